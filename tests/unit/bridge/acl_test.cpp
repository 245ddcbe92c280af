/*
 * Checks which page calls the bridge lets through. A call is described by its window label,
 * whether it comes from the main frame, and the page address; bridge::call_allowed weighs these
 * against the settings and the environment. TempHome supplies that environment, so a test sets or
 * clears DESKTOP_FRONTEND_URL on it before taking home.environment(). The last test looks at the
 * list of bases itself.
 */
#include <gtest/gtest.h>

#include "bridge/acl.h"
#include "test_support.h"

namespace zarnik {
namespace {

TEST(Acl, OnlyTheMainFrameOfMainAtTheFrontendOrigin) {
    test::TempHome home;
    // With the variable unset, frontend_url is the one origin that can match.
    home.unset("DESKTOP_FRONTEND_URL");
    Settings s = Settings::defaults();
    s.frontend_url = "https://zarnik.pro";
    // The second row passes because host names ignore case and 443 is the default port of https.
    // The evil.test rows hold the right origin as text, so a prefix or substring match would let
    // them through.
    const struct {
        bridge::CallSource src;
        bool allowed;
    } cases[] = {
        {{"main", true, "https://zarnik.pro/chat?x=1"}, true},
        {{"main", true, "https://ZARNIK.pro:443/"}, true},
        {{"main", true, "http://zarnik.pro/"}, false},
        {{"main", true, "https://zarnik.pro:8443/"}, false},
        {{"main", true, "https://zarnik.pro.evil.test/"}, false},
        {{"main", true, "https://evil.test/?https://zarnik.pro"}, false},
        {{"main", false, "https://zarnik.pro/"}, false},
        {{"other", true, "https://zarnik.pro/"}, false},
        {{"main", true, "data:text/html,hi"}, false},
        {{"main", true, "about:blank"}, false},
        {{"main", true, ""}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge::call_allowed(c.src, s, home.environment()), c.allowed) << c.src.window << " " << c.src.page_uri;
}

TEST(Acl, DesktopFrontendUrlIsAllowedToo) {
    test::TempHome home;
    Settings s = Settings::defaults();
    s.frontend_url = "https://zarnik.pro";
    // The /app path plays no part in the match: /desktop-auth on port 5173 passes, while port 5174
    // is another origin.
    home.set("DESKTOP_FRONTEND_URL", "http://127.0.0.1:5173/app");
    const Environment env = home.environment();
    EXPECT_TRUE(bridge::call_allowed({"main", true, "http://127.0.0.1:5173/desktop-auth"}, s, env));
    EXPECT_TRUE(bridge::call_allowed({"main", true, "https://zarnik.pro/"}, s, env));
    EXPECT_FALSE(bridge::call_allowed({"main", true, "http://127.0.0.1:5174/"}, s, env));
    EXPECT_EQ(bridge::acl_refusal_text("x"), "Command x not allowed by ACL");
}

// The one rule of DESKTOP_FRONTEND_URL (set and valid UTF-8) holds for the access rule as for
// sign-in; an empty value names no origin, so only the frontend's remains.
TEST(Acl, DesktopFrontendUrlFollowsTheRecordsRule) {
    test::TempHome home;
    Settings s = Settings::defaults();
    s.frontend_url = "https://zarnik.pro";
    const struct {
        std::optional<std::string> value;
        std::vector<std::string> bases;
    } cases[] = {
        {std::nullopt, {"https://zarnik.pro"}},
        {"", {"https://zarnik.pro"}},
        {"http://127.0.0.1:9/\xff", {"https://zarnik.pro"}},
        {"http://127.0.0.1:9/", {"https://zarnik.pro", "http://127.0.0.1:9/"}},
    };
    for (const auto& c : cases) {
        // One home serves all rows, so the unset row must clear the variable, not merely skip
        // setting it.
        if (c.value) home.set("DESKTOP_FRONTEND_URL", *c.value);
        else home.unset("DESKTOP_FRONTEND_URL");
        EXPECT_EQ(bridge::allowed_bases(s, home.environment()), c.bases) << c.value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace zarnik
