/*
 * Checks start-up values: the replacements for two WebKit variables, the frontend URL, and the
 * bundled loading page. The variables are read through a lookup function handed in, so the tests
 * work on a plain map and leave the process environment alone. The URL test varies one field of
 * the default settings, and the page test reads the HTML from the source tree.
 */
#include <map>

#include <gtest/gtest.h>

#include "bridge/startup.h"
#include "test_support.h"

namespace zarnik::bridge {
namespace {

TEST(WebkitEnvironment, UnsetOrNotUnicodeBecomesOneValidValuesStay) {
    struct Case {
        const char* current;
        std::optional<std::string> replacement;
    };
    // Null stands for an unset variable and is replaced; an empty string is a set, valid value and
    // stays. The byte 0xff cannot occur in UTF-8, and the third value ends in a lead byte whose
    // continuation is missing.
    const Case cases[] = {
        {nullptr, "1"}, {"\xff\xfe", "1"}, {"a\xc3", "1"}, {"0", std::nullopt}, {"", std::nullopt},
        {"1", std::nullopt}, {"Đúng", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webkit_env_replacement(c.current), c.replacement) << (c.current ? c.current : "(unset)");
}

TEST(WebkitEnvironment, AppliesToBothVariables) {
    std::map<std::string, std::string> vars{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}};
    // Holds vars by reference, so the edits below show in the next call. The returned pointer is
    // into the map's own string and is good until that entry changes.
    const auto lookup = [&](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    using Changes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(webkit_environment_changes(lookup), (Changes{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}));
    vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "\xc0";
    // The vectors are compared in order: the DMABUF entry comes first, although the map sorts the
    // two names the other way round.
    EXPECT_EQ(webkit_environment_changes(lookup),
              (Changes{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}));
    vars["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0";
    vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "0";
    EXPECT_TRUE(webkit_environment_changes(lookup).empty());
}

TEST(MainWindowUrl, AcceptsWebUrlsOnly) {
    Settings s = Settings::defaults();
    for (const char* good : {"https://zarnik.pro", "http://127.0.0.1:8080/app/"}) {
        s.frontend_url = good;
        auto r = main_window_url(s);
        ASSERT_TRUE(r.ok()) << good;
        EXPECT_EQ(*r, good);
    }
    for (const char* bad : {"", "zarnik.pro", "file:///etc/passwd", "javascript:alert(1)", "https://"}) {
        s.frontend_url = bad;
        auto r = main_window_url(s);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().rfind("invalid frontend URL `" + std::string(bad) + "`: ", 0), 0u) << r.error();
    }
}

}  // namespace
}  // namespace zarnik::bridge

namespace zarnik::bridge {
namespace {

// The packaged loading page must show without any other file or the network.
TEST(LoadingPage, IsOneSelfContainedFile) {
    const std::string page = test::read_file(std::string(ZARNIK_SOURCE_DIR) + "/desktop-shell/index.html");
    ASSERT_FALSE(page.empty());
    for (const char* loads : {"src=", "<link", "url(", "@import", "href=", "fetch(", "XMLHttpRequest"})
        EXPECT_EQ(page.find(loads), std::string::npos) << loads;
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("id=\"status\">Đang khởi động...<"), std::string::npos);
}

}  // namespace
}  // namespace zarnik::bridge
