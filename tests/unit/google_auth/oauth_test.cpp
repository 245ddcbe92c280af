/*
 * Checks the parts of the sign-in that need no connection: the PKCE pair, the lookup of
 * credentials and frontend address, the authorization URL, the reading of the redirect's request
 * and of the token and user-info replies, and the scripts that send the page on. Most tests walk a
 * table of inputs and wanted results, with a failure compared by its text. The credential and
 * frontend functions get nothing but the settings as an argument, so overrides reach them through
 * the variables that a TempHome sets and unsets.
 */
#include <gtest/gtest.h>

#include <set>

#include "google_auth/oauth.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace zarnik::google_auth {
namespace {

TEST(Pkce, VerifierAndChallengeHaveTheirFormAndMatch) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto p = generate_pkce_pair();
        // 86 characters are 64 bytes in base64url without padding (512 bits / 6 = 85.3, rounded
        // up); 43 are the 32 bytes of a SHA-256.
        ASSERT_EQ(p.verifier.size(), 86u);
        ASSERT_EQ(p.challenge.size(), 43u);
        for (const auto& s : {p.verifier, p.challenge})
            EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos)
                << s;
        // The hash is taken over the verifier's text as it is sent, not over the bytes it encodes.
        EXPECT_EQ(p.challenge, crypto::base64url_encode(crypto::sha256(p.verifier)));
        seen.insert(p.verifier);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// The test above uses the same two helpers for its wanted value, so a mistake in them would cancel
// out; a published pair does not let it.
TEST(Pkce, ChallengeIsTheS256OfTheVerifierText) {
    // RFC 7636, appendix B.
    EXPECT_EQ(crypto::base64url_encode(crypto::sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Credentials, EnvironmentOverridesThenSettings) {
    struct Case {
        std::optional<std::string> env_id, env_secret;
        std::string set_id, set_secret;
        std::string want;  // "id|secret" or the failure text
    };
    // An unset variable (nullopt) leaves the setting in force, while an empty one replaces it and
    // so counts as not configured. The ID is checked before the secret: with both empty, the
    // message names the ID.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "sid", "ssec", "sid|ssec"},
        {"eid", "esec", "sid", "ssec", "eid|esec"},
        {"eid", std::nullopt, "sid", "ssec", "eid|ssec"},
        {"", std::nullopt, "sid", "ssec", "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID"},
        {"", "", "sid", "ssec", "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID"},
        {std::nullopt, "", "sid", "ssec", "Google OAuth not configured: set GOOGLE_CLIENT_SECRET"},
        {std::nullopt, std::nullopt, "", "", "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID"},
        {std::nullopt, std::nullopt, "sid", "", "Google OAuth not configured: set GOOGLE_CLIENT_SECRET"},
        {" eid ", " esec ", "", "", " eid | esec "},  // untrimmed
        {"\xFF", std::nullopt, "sid", "ssec", "sid|ssec"},  // not valid UTF-8: the setting stays
    };
    for (const auto& c : cases) {
        test::TempHome home;
        if (c.env_id) home.set("GOOGLE_OAUTH_CLIENT_ID", *c.env_id);
        else home.unset("GOOGLE_OAUTH_CLIENT_ID");
        if (c.env_secret) home.set("GOOGLE_CLIENT_SECRET", *c.env_secret);
        else home.unset("GOOGLE_CLIENT_SECRET");
        Settings s = Settings::defaults();
        s.google_client_id = c.set_id;
        s.google_client_secret = c.set_secret;
        const auto r = get_google_credentials(s);
        EXPECT_EQ(r ? r->client_id + "|" + r->client_secret : r.error(), c.want) << c.want;
    }
}

TEST(FrontendBase, OverrideIsUsedAsItIs) {
    test::TempHome home;
    Settings s = Settings::defaults();
    s.frontend_url = "https://front.example";
    home.unset("DESKTOP_FRONTEND_URL");
    EXPECT_EQ(get_frontend_base(s), "https://front.example");
    home.set("DESKTOP_FRONTEND_URL", "http://127.0.0.1:3000/");
    EXPECT_EQ(get_frontend_base(s), "http://127.0.0.1:3000/");
    home.set("DESKTOP_FRONTEND_URL", "");
    // An empty override wins here too, but gives an empty base where the credentials would report
    // a failure.
    EXPECT_EQ(get_frontend_base(s), "");
}

TEST(AuthorizationUrl, HasTheQueryInItsOrderWithEncodedValues) {
    // The client ID carries a space and an @ to show the encoding: %20, not a plus sign, and %40.
    // Dots, hyphens and underscores pass unchanged.
    EXPECT_EQ(authorization_url("https://accounts.example/o/oauth2/v2/auth", "123-abc.apps user@x",
                                redirect_uri_for(5123), "CHALLENGE_-"),
              "https://accounts.example/o/oauth2/v2/auth?client_id=123-abc.apps%20user%40x"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123&response_type=code"
              "&scope=openid%20email%20profile&code_challenge=CHALLENGE_-&code_challenge_method=S256"
              "&access_type=offline&prompt=select_account");
}

TEST(ExtractQueryParam, FollowsTheRequestLineRules) {
    struct Case {
        std::string request, key;
        // nullopt for a name that isn't there, an empty string for one with no text after its
        // equals sign or with bytes that aren't UTF-8.
        std::optional<std::string> want;
    };
    // The query starts at the first question mark and a pair splits at its first equals sign: in
    // ?a=1?code=2&code=3 the first pair is a with the value 1?code=2, so code is 3. A name without
    // an equals sign is passed over, the first match wins, a plus sign stays, and %zz stays
    // because it isn't hexadecimal.
    const Case cases[] = {
        {"GET /?code=4/abc&scope=email HTTP/1.1\r\nHost: x\r\n\r\n", "code", "4/abc"},
        {"GET /?code=4/abc&scope=email HTTP/1.1\r\n", "scope", "email"},
        {"GET /?xcode=1&code=first&code=second HTTP/1.1\r\n", "code", "first"},
        {"GET /?code&code=v HTTP/1.1", "code", "v"},
        {"GET /?code= HTTP/1.1", "code", ""},
        {"GET /?code=a%2Fb%2fc+d%zz HTTP/1.1", "code", "a/b/c+d%zz"},
        {"GET /?code=%FF%FE HTTP/1.1", "code", ""},
        {"GET /?a=1?code=2&code=3 HTTP/1.1", "code", "3"},
        {"GET /?a=1&b=x?y HTTP/1.1", "b", "x?y"},
        {"GET /?c%6fde=1 HTTP/1.1", "code", std::nullopt},  // names are compared undecoded
        {"GET /?error=access_denied HTTP/1.1\r\n", "error", "access_denied"},
        {"GET /?error=access_denied HTTP/1.1\r\n", "code", std::nullopt},
        {"GET /favicon.ico HTTP/1.1\r\n", "code", std::nullopt},
        {"GET   \t/?code=sp   HTTP/1.1", "code", "sp"},
        {"  GET /?code=lead HTTP/1.1", "code", "lead"},
        {"GET\u00A0/?code=nbsp\u3000HTTP/1.1", "code", "nbsp"},  // Unicode white space separates words too
        {"GET", "code", std::nullopt},
        {"", "code", std::nullopt},
        {"GET /?k=a=b HTTP/1.1", "k", "a=b"},
        {"GET /x HTTP/1.1\r\nReferer: /?code=no\r\n", "code", std::nullopt},  // first line only
        {"GET /?code=nolineend", "code", "nolineend"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_query_param(c.request, c.key), c.want) << c.request;
}

TEST(RequestFirstLine, DropsOnlyTheLineEnd) {
    EXPECT_EQ(request_first_line("GET / HTTP/1.1\r\nHost: x"), "GET / HTTP/1.1");
    EXPECT_EQ(request_first_line("GET / HTTP/1.1\n"), "GET / HTTP/1.1");
    EXPECT_EQ(request_first_line("GET /"), "GET /");
    EXPECT_EQ(request_first_line(""), "");
}

TEST(MaskedRequestLine, HidesCodeAndStateValuesOnly) {
    // Repeated codes are hidden too, though extract_query_param takes the first alone. xcode and a
    // code without an equals sign stay, and the white space around the words keeps its bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"GET /?state=s3&code=4/0AX-secret&scope=email%20openid HTTP/1.1",
         "GET /?state=[hidden]&code=[hidden]&scope=email%20openid HTTP/1.1"},
        {"GET /?code=a&code=b&xcode=c&code HTTP/1.1", "GET /?code=[hidden]&code=[hidden]&xcode=c&code HTTP/1.1"},
        {"GET /?error=access_denied HTTP/1.1", "GET /?error=access_denied HTTP/1.1"},
        {"GET /favicon.ico HTTP/1.1", "GET /favicon.ico HTTP/1.1"},
        {"GET /?code=x", "GET /?code=[hidden]"},
        {"GET\u00A0/?code=x\u3000HTTP/1.1", "GET\u00A0/?code=[hidden]\u3000HTTP/1.1"},
        {"GET", "GET"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(masked_request_line(in), out) << in;
}

TEST(Replies, TokenReaderAcceptsTextAndNullAndRefusesTheRest) {
    struct Case {
        std::string body;
        std::string want;  // id|access|error|description with "-" for absent, or the failure
    };
    // Flattens a reply into one line, so the table can hold successes and failures alike. Null and
    // a missing field both show as a hyphen.
    const auto show = [](const Result<TokenResponse>& r) -> std::string {
        if (!r) return r.error();
        const auto o = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
        return o(r->id_token) + "|" + o(r->access_token) + "|" + o(r->error) + "|" + o(r->error_description);
    };
    // Unknown fields are skipped, even when repeated or of another type; a known field that
    // repeats or has the wrong type fails the whole reply.
    const Case cases[] = {
        {R"({"id_token":"i","access_token":"a","expires_in":3599,"scope":["x"]})", "i|a|-|-"},
        {R"({"id_token":null,"error":"invalid_grant","error_description":"Bad Request"})",
         "-|-|invalid_grant|Bad Request"},
        {R"({"id_token":"i","id_token":"j"})", "duplicate field `id_token`"},
        {R"({"other":1,"other":2,"access_token":"a"})", "-|a|-|-"},
        {R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
        {R"({"error":true})", "invalid type: boolean `true`, expected a string"},
        {R"(["i","a"])", "invalid type: sequence, expected struct TokenResponse"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(read_token_response(c.body)), c.want) << c.body;
    EXPECT_FALSE(read_token_response("<html>Bad Gateway</html>"));
    EXPECT_FALSE(read_token_response(""));
}

TEST(Replies, UserInfoReader) {
    EXPECT_EQ(read_userinfo_response(R"({"email":"a@b.c","verified_email":true})")->email, "a@b.c");
    EXPECT_EQ(read_userinfo_response(R"({"id":"1"})")->email, std::nullopt);
    EXPECT_EQ(read_userinfo_response(R"({"email":"a","email":"b"})").error(), "duplicate field `email`");
    EXPECT_EQ(read_userinfo_response(R"({"email":["a"]})").error(), "invalid type: sequence, expected a string");
}

TEST(Replies, TokenChecksInOrder) {
    // The braces below fill id_token, access_token, error and error_description in that order.
    const auto check = [](TokenResponse t) {
        auto r = tokens_from(t);
        return r ? r->id_token + "|" + r->access_token : r.error();
    };
    // An error wins even when both tokens are present; then the ID token is asked for, then the
    // access token. Without a description the text still ends in the dash and a space, and a
    // description without an error is ignored.
    EXPECT_EQ(check({"i", "a", "invalid_grant", "Code was already redeemed."}),
              "Token exchange error: invalid_grant \u2014 Code was already redeemed.");
    EXPECT_EQ(check({std::nullopt, std::nullopt, "invalid_client", std::nullopt}),
              "Token exchange error: invalid_client \u2014 ");
    EXPECT_EQ(check({std::nullopt, "a", std::nullopt, std::nullopt}), "No id_token in response");
    EXPECT_EQ(check({"i", std::nullopt, std::nullopt, std::nullopt}), "No access_token in response");
    EXPECT_EQ(check({"i", "a", std::nullopt, "ignored"}), "i|a");
}

TEST(Navigation, ScriptsCarryEncodedValues) {
    // The values travel in the fragment, after the #, which a browser doesn't send to the server.
    // The slash in the token becomes %2F.
    EXPECT_EQ(success_script("https://f.example", {"h.p.s", "ya29.a/b", "first.last@gmail.com"}),
              "window.location.href = 'https://f.example/desktop-auth#id_token=h.p.s&access_token=ya29.a%2Fb"
              "&email=first.last%40gmail.com';");
    EXPECT_EQ(success_script("https://f.example/", {"i", "a", ""}),
              "window.location.href = 'https://f.example//desktop-auth#id_token=i&access_token=a&email=';");
    EXPECT_EQ(failure_script("https://f.example", "Google OAuth denied: access_denied"),
              "window.location.href = 'https://f.example/desktop-auth#error=Google%20OAuth%20denied%3A%20access_denied'; ");
    // The quote must become %27: a raw one would end the JavaScript string early.
    EXPECT_EQ(failure_script("https://f.example", "x'y"),
              "window.location.href = 'https://f.example/desktop-auth#error=x%27y'; ");
}

}  // namespace
}  // namespace zarnik::google_auth
