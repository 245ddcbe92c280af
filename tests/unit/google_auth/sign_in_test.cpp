// Sign-in end to end: zarnik-invoke runs open_google_auth against a fake of Google's endpoints,
// with a stand-in `xdg-open` first on PATH that plays the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "fake_server.h"
#include "google_auth/exchange.h"
#include "google_auth/google_auth.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/sha256.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/fault.h"
#include "test_support.h"
#include "unit/bridge/fake_app.h"

namespace zarnik::google_auth {
namespace {

using namespace std::chrono_literals;

constexpr const char* CLIENT_ID = "1234-test.apps.googleusercontent.com";
// The space, slash and plus sign have to reach the token endpoint as %20, %2F and %2B.
constexpr const char* CLIENT_SECRET = "GOCSPX-se cret/+";
constexpr const char* FRONTEND = "https://app.zarnik.test";
// The two tokens are not handed to the fake; they have to match what google_fake.py answers with.
// The slash in ACCESS stays raw in the event and becomes %2F in the script.
constexpr const char* ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.sig";
constexpr const char* ACCESS = "ya29.fake-access/token";

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        const auto nl = s.find('\n', start);
        // Without a further line feed nl is npos and the count is huge; substr cuts it to the rest
        // of the text. A line feed at the very end adds no empty line.
        out.push_back(s.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// The answer comes first from the command, but the task runs meanwhile: its outcome may be
// printed before the answer. Returns the answer line and the other lines in their order.
std::pair<std::string, std::vector<std::string>> answer_and_outcome(const std::string& out) {
    std::pair<std::string, std::vector<std::string>> r;
    for (auto& l : lines_of(out)) {
        // The beginning of the line tells an answer from the event and eval lines. With several
        // answers the last is kept.
        if (l.rfind("{\"ok\":", 0) == 0 || l.rfind("{\"error\":", 0) == 0) r.first = l;
        else r.second.push_back(l);
    }
    return r;
}

std::string quoted(const std::string& s) { return json::dump(json::Json(s)); }

// A fresh home with the fake Google, the stand-in browser and a settings file naming both.
class Rig {
public:
    explicit Rig(const std::string& google_mode, const std::string& browser_mode = "follow") {
        const auto bin = home.root() / "bin";
        std::filesystem::create_directories(bin);
        // The stand-in browser gets its settings from its launcher, whoever starts it.
        test::write_file(bin / "xdg-open", "#!/bin/sh\nexport FAKE_BROWSER_MODE=" + test::shell_quote(browser_mode) +
                                               " FAKE_BROWSER_RECORD=" + test::shell_quote(browser_record().string()) +
                                               "\nexec python3 " + test::shell_quote(test::fake_path("browser_xdg_open.py")) +
                                               " \"$@\"\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        home.set("PATH", bin.string() + ":/usr/bin:/bin");
        home.unset("GOOGLE_OAUTH_CLIENT_ID");
        home.unset("GOOGLE_CLIENT_SECRET");
        home.unset("DESKTOP_FRONTEND_URL");
        google = std::make_unique<test::FakeServer>(std::vector<std::string>{
            "python3", test::fake_path("google_fake.py"), "--mode", google_mode, "--record", google_record().string()});
        settings.frontend_url = FRONTEND;
        settings.google_client_id = CLIENT_ID;
        settings.google_client_secret = CLIENT_SECRET;
        settings.google_auth_endpoint = google->url("/o/oauth2/v2/auth");
        settings.google_token_endpoint = google->url("/token");
        settings.google_userinfo_endpoint = google->url("/oauth2/v2/userinfo");
        write_settings();
    }

    // Has to be called again after a change to settings, because the program started by sign_in
    // reads the file and not this object.
    void write_settings() {
        const json::Value s = {{"frontend_url", settings.frontend_url},
                               {"google_client_id", settings.google_client_id},
                               {"google_client_secret", settings.google_client_secret},
                               {"google_auth_endpoint", settings.google_auth_endpoint},
                               {"google_token_endpoint", settings.google_token_endpoint},
                               {"google_userinfo_endpoint", settings.google_userinfo_endpoint}};
        test::write_file(home.root() / "settings.json", json::dump(s));
        home.set("ZARNIK_SETTINGS", (home.root() / "settings.json").string());
    }

    test::RunResult sign_in(std::vector<std::string> options = {}) const {
        // The caller's options come before the command. The command answers as soon as the browser
        // is open, so --linger keeps the program there for the outcome that follows.
        options.insert(options.end(), {"--linger", "20", "open_google_auth"});
        return test::invoke(home, options);
    }

    std::filesystem::path browser_record() const { return home.root() / "browser.json"; }
    std::filesystem::path google_record() const { return home.root() / "google.jsonl"; }

    // What the stand-in browser of the n-th call saw; it finishes on its own, shortly after the
    // listener answers.
    json::Value browser(int call = 0) const {
        // The first call's record has the plain name, the second's ends in .1, and so on.
        auto path = browser_record();
        if (call > 0) path += "." + std::to_string(call);
        for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
        auto p = json::parse(test::read_file(path));
        // A record that can't be parsed becomes an empty object, so that value() gives a test its
        // default instead of an exception.
        return p ? p->value : json::Value::object();
    }

    std::vector<json::Value> google_requests() const {
        // One JSON object per line, in the order of the requests; a line that doesn't parse is
        // left out.
        std::vector<json::Value> out;
        for (const auto& l : lines_of(test::read_file(google_record())))
            if (auto p = json::parse(l)) out.push_back(p->value);
        return out;
    }

    std::string log_file() const {
        return test::read_file(home.home() / ".local/share/pro.zarnik.desktop/logs/Zarnik.log");
    }

    // Declared first and so destroyed last, after the fake that keeps its record in this
    // directory.
    test::TempHome home;
    std::unique_ptr<test::FakeServer> google;
    Settings settings = Settings::defaults();
};

unsigned answered_port(const std::string& line) {
    const std::string prefix = "{\"ok\":\"Browser opened, listening on port ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // A wrong line is reported above and gives 0, as substr and stoul might throw on it. On a
    // right one stoul stops at the quote after the number.
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<unsigned>(std::stoul(line.substr(prefix.size())));
}

std::string error_eval_line(const std::string& text) {
    // Two layers of encoding: the text is percent-encoded for the address, and the finished script
    // is then quoted as JSON.
    return "{\"eval\":{\"window\":\"main\",\"script\":" +
           quoted(std::string("window.location.href = '") + FRONTEND + "/desktop-auth#error=" +
                  http::percent_encode(text) + "'; ") +
           "}}";
}

TEST(SignIn, SuccessDeliversTheTokensByEventAndNavigation) {
    Rig rig("ok");
    const auto r = rig.sign_in();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto [ok, lines] = answer_and_outcome(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    const unsigned port = answered_port(ok);
    EXPECT_EQ(lines[0], std::string("{\"event\":\"google-auth-result\",\"payload\":{\"id_token\":\"") + ID_TOKEN +
                            "\",\"access_token\":\"" + ACCESS + "\",\"email\":\"first.last@example.com\"}}");
    EXPECT_EQ(lines[1], std::string("{\"eval\":{\"window\":\"main\",\"script\":\"window.location.href = '") +
                            FRONTEND + "/desktop-auth#id_token=" + ID_TOKEN +
                            "&access_token=ya29.fake-access%2Ftoken&email=first.last%40example.com';\"}}");

    // The browser got the success page; the redirect URI carried the answered port.
    const auto b = rig.browser();
    EXPECT_EQ(b.value("answer", ""), success_response());
    const std::string url = b.value("url", "");
    EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "&"), std::string::npos)
        << url;

    // The token request: the form body in its field order, with the verifier of the challenge.
    const auto reqs = rig.google_requests();
    // The authorization page, the token exchange and the user info, in that order.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["problems"], json::Value::array());
    EXPECT_EQ(reqs[1]["content_type"], "application/x-www-form-urlencoded");
    EXPECT_TRUE(reqs[1].value("verifier_matches", false));
    const std::string body = reqs[1].value("body", "");
    // The code came percent-encoded in the callback, was decoded, and is encoded again here. The
    // verifier is random and stands last in the body, so everything before it is matched as a
    // prefix and the rest is taken as the verifier.
    const std::string head = "code=4%2F0AX4XfWh-fake%2Bcode&client_id=1234-test.apps.googleusercontent.com"
                             "&client_secret=GOCSPX-se%20cret%2F%2B&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(port) + "&grant_type=authorization_code&code_verifier=";
    ASSERT_EQ(body.substr(0, head.size()), head);
    const std::string verifier = body.substr(head.size());
    EXPECT_EQ(verifier.size(), 86u);
    // The browser's URL must carry the hash of the very verifier that was sent to the token
    // endpoint.
    EXPECT_NE(url.find("&code_challenge=" + crypto::base64url_encode(crypto::sha256(verifier)) + "&"),
              std::string::npos);
    EXPECT_EQ(reqs[2]["authorization"], std::string("Bearer ") + ACCESS);

    // Logged, but never the code, the verifier or the secret.
    const std::string log = rig.log_file();
    EXPECT_NE(log.find("Opening Google OAuth URL (port=" + std::to_string(port) + ")"), std::string::npos);
    // The log shows the first 12 characters of the client ID, then three dots.
    EXPECT_NE(log.find(std::string("[Auth] frontend_base=") + FRONTEND + "  client_id=1234-test.ap...\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Callback: GET /?code=[hidden]&scope=email%20openid HTTP/1.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OAuth success for: first.last@example.com"), std::string::npos);
    EXPECT_NE(log.find(std::string("Navigating WKWebView to /desktop-auth (base=") + FRONTEND +
                       ") for: first.last@example.com"),
              std::string::npos);
    // Fragments are searched for, so that a value is found raw or encoded: se cret matches the raw
    // secret, cret%2F its encoded form, and 0AX4XfWh the code in either. The standard error output
    // is held to the same rule as the log file.
    for (const std::string& secret : {std::string("0AX4XfWh"), verifier, std::string("se cret"), std::string("cret%2F")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
}

TEST(SignIn, FailuresReachThePageByEventAndNavigation) {
    struct Case {
        std::string google_mode, browser_mode, text;
        // Whether the browser saw the success page. It is sent once a code has arrived, before the
        // token exchange, so a failed exchange still leaves the page in the browser.
        bool browser_answered;
    };
    const Case cases[] = {
        {"deny", "follow", "Google OAuth denied: access_denied", false},
        {"ok", "favicon", "No code in callback. Path: GET /favicon.ico HTTP/1.1", false},
        {"token_error", "follow", "Token exchange error: invalid_grant \u2014 Bad Request", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig(c.google_mode, c.browser_mode);
        const auto r = rig.sign_in();
        // The command itself has succeeded by opening the browser; the failure comes later,
        // through the task.
        EXPECT_EQ(r.status, 0);
        const auto [ok, lines] = answer_and_outcome(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
        answered_port(ok);
        EXPECT_EQ(lines[0], "{\"event\":\"google-auth-error\",\"payload\":" + quoted(c.text) + "}");
        EXPECT_EQ(lines[1], error_eval_line(c.text));
        // The default ? differs from an empty answer, so a missing record can't pass for a browser
        // that got nothing.
        EXPECT_EQ(rig.browser().value("answer", "?"), c.browser_answered ? success_response() : "");
        EXPECT_NE(rig.log_file().find("[ERROR] OAuth error: " + c.text + "\n"), std::string::npos);
    }
}

TEST(SignIn, TokenReplyThatIsNotJsonFails) {
    Rig rig("token_not_json");
    const auto [ok, lines] = answer_and_outcome(rig.sign_in().out);
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "{\"event\":\"google-auth-error\",\"payload\":\"Token parse failed: ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The parser's wording is left open; after the prefix come at least two characters of it,
    // besides the closing quote and brace.
    EXPECT_GT(lines[0].size(), prefix.size() + 3);
    EXPECT_EQ(lines[1].rfind(std::string("{\"eval\":{\"window\":\"main\",\"script\":\"window.location.href = '") +
                                 FRONTEND + "/desktop-auth#error=Token%20parse%20failed%3A%20",
                             0),
              0u)
        << lines[1];
}

TEST(SignIn, UserInfoWithoutEmailStillSucceeds) {
    Rig rig("no_email");
    const auto [ok, lines] = answer_and_outcome(rig.sign_in().out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"email\":\"\"}}"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("&email=';\"}}"), std::string::npos) << lines[1];
}

TEST(SignIn, WithoutMainWindowOnlyTheEventIsDelivered) {
    for (const std::string mode : {"ok", "deny"}) {
        SCOPED_TRACE(mode);
        Rig rig(mode);
        const auto r = rig.sign_in({"--no-main-window"});
        const auto [ok, lines] = answer_and_outcome(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].rfind(mode == "ok" ? "{\"event\":\"google-auth-result\"" : "{\"event\":\"google-auth-error\"", 0),
                  0u);
        // For a failure the missing window goes unreported; the event still carries the error.
        const bool logged = r.err.find("[ERROR] Could not get webview window 'main' for navigation") != std::string::npos;
        EXPECT_EQ(logged, mode == "ok");
    }
}

TEST(SignIn, CommandFailuresAnswerWithoutEventOrBrowser) {
    struct Case {
        std::optional<std::string> env_id, env_secret;
        bool no_launcher;
        std::string text;
    };
    // These fail before a callback task exists, so the command itself answers with the error and
    // exit status 1. nullopt leaves the variable unset, as Rig has it, while an empty string
    // overrides the setting.
    const Case cases[] = {
        {"", std::nullopt, false, "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID"},
        {"", "", false, "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID"},
        {std::nullopt, "", false, "Google OAuth not configured: set GOOGLE_CLIENT_SECRET"},
        {std::nullopt, std::nullopt, true, "Failed to open browser: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig("ok");
        if (c.env_id) rig.home.set("GOOGLE_OAUTH_CLIENT_ID", *c.env_id);
        if (c.env_secret) rig.home.set("GOOGLE_CLIENT_SECRET", *c.env_secret);
        // The directory is not created, so xdg-open can't be found and the launch fails with
        // ENOENT, error 2.
        if (c.no_launcher) rig.home.set("PATH", (rig.home.root() / "empty").string());
        const auto r = rig.sign_in();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"error\":" + quoted(c.text) + "}\n");
        // No record means that the fake was not asked for anything.
        EXPECT_FALSE(std::filesystem::exists(rig.google_record()));
    }
}

TEST(SignIn, EnvironmentCredentialsAndFrontendTakeThePlaceOfTheSettings) {
    Rig rig("ok");
    rig.home.set("GOOGLE_OAUTH_CLIENT_ID", "short-id");
    rig.home.set("GOOGLE_CLIENT_SECRET", "env-secret");
    rig.home.set("DESKTOP_FRONTEND_URL", "http://127.0.0.1:3000/");
    const auto r = rig.sign_in({"--origin", "http://127.0.0.1:3000"});
    const auto [ok, lines] = answer_and_outcome(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    // The override is joined as it is, so its slash at the end gives a double one.
    EXPECT_EQ(lines[1].rfind("{\"eval\":{\"window\":\"main\",\"script\":\"window.location.href = "
                             "'http://127.0.0.1:3000//desktop-auth#id_token=",
                             0),
              0u)
        << lines[1];
    EXPECT_NE(rig.browser().value("url", "").find("?client_id=short-id&"), std::string::npos);
    EXPECT_NE(rig.google_requests().at(1).value("body", "").find("&client_secret=env-secret&"), std::string::npos);
    // An ID of 8 characters is shown in full, and the dots still follow.
    EXPECT_NE(r.err.find("[Auth] frontend_base=http://127.0.0.1:3000/  client_id=short-id...\n"), std::string::npos)
        << r.err;
}

TEST(SignIn, SpareConnectionsBeforeTheRedirectDoNotEndTheSignIn) {
    for (const std::string mode : {"preconnect", "closed_spare", "junk"}) {
        SCOPED_TRACE(mode);
        Rig rig("ok", mode);
        const auto r = rig.sign_in();
        const auto [ok, lines] = answer_and_outcome(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
        EXPECT_EQ(lines[0].rfind("{\"event\":\"google-auth-result\"", 0), 0u) << lines[0];
        EXPECT_NE(lines[1].find("&email=first.last%40example.com';"), std::string::npos) << lines[1];
        EXPECT_EQ(rig.browser().value("answer", ""), success_response());
        // The idle spare is still held when the redirect comes, and is closed with the others.
        const bool dropped = r.err.find("Closed a callback connection without a request line: ") != std::string::npos;
        // closed_spare and junk leave a log line for the dropped connection. With preconnect the
        // connection is still waiting when the code arrives, and closing it then isn't logged.
        EXPECT_EQ(dropped, mode != "preconnect") << r.err;
    }
}

// The first attempt is left in the browser; the second is finished.
TEST(SignIn, ANewSignInEndsThePendingOne) {
    Rig rig("ok", "ignore,follow");
    // Both commands run in one program, since the second has to find the first one still pending
    // there.
    test::write_file(rig.home.root() / "two.txt", "open_google_auth {}\nopen_google_auth {}\n");
    const auto r = test::invoke(rig.home, {"--linger", "20", "--script", (rig.home.root() / "two.txt").string()});
    std::vector<std::string> answers, outcomes;
    // Two answers are expected here, so the lines are split by their beginning instead of with
    // answer_and_outcome, which keeps one.
    for (const auto& l : lines_of(r.out)) (l.rfind("{\"ok\":", 0) == 0 ? answers : outcomes).push_back(l);
    ASSERT_EQ(answers.size(), 2u) << r.out << r.err;
    const unsigned first = answered_port(answers[0]);
    // One event and one script: both belong to the second attempt, as the first delivers nothing.
    ASSERT_EQ(outcomes.size(), 2u) << r.out;
    EXPECT_EQ(outcomes[0].rfind("{\"event\":\"google-auth-result\"", 0), 0u) << outcomes[0];
    EXPECT_NE(rig.browser(1).value("answer", "").find("200 OK"), std::string::npos);
    EXPECT_NE(r.err.find("[INFO] Sign-in on port " + std::to_string(first) + " ended: a newer sign-in took its place\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
}

// True just when the system refuses the connection. A listening port accepts instead, and the
// listener then sees a connection that closes without a request.
bool refuses_connections(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // errno is read before close, which may overwrite it.
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// The same with a short wait: the ended attempt's time-out would otherwise come within the test.
TEST(SignIn, AnEndedAttemptClosesItsListenerAndDeliversNothing) {
    Rig rig("ok", "ignore,follow");
    test::FakeApp app(rig.home.environment(), rig.settings);
    // Shared by both calls; through it the second finds the first and ends it.
    PendingSignIn pending;
    Limits limits;
    limits.callback.accept_wait = 1500ms;
    auto a = open_google_auth(app, pending, limits);
    ASSERT_TRUE(a) << a.error();
    const unsigned first = answered_port("{\"ok\":\"" + *a);
    // This probe reaches the first attempt's listener as a spare connection, which doesn't end its
    // wait.
    EXPECT_FALSE(refuses_connections(first));
    auto b = open_google_auth(app, pending, limits);
    ASSERT_TRUE(b) << b.error();
    bool closed = false;
    // The listener is closed in the background, so the check is repeated, for about 2 seconds at
    // most.
    for (int i = 0; i < 40 && !closed; ++i, std::this_thread::sleep_for(50ms)) closed = refuses_connections(first);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(app.rt.wait_idle(5s));
    std::this_thread::sleep_for(limits.callback.accept_wait);  // past the first attempt's time-out
    // The lists are filled from the tasks' threads, and mu guards them.
    std::lock_guard lk(app.mu);
    // A time-out of the first attempt would show as a second event, google-auth-error.
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "google-auth-result");
    ASSERT_EQ(app.scripts.size(), 1u);
    EXPECT_NE(app.scripts[0].find("#id_token="), std::string::npos);
}

// No thread for the callback task: the command answers its fault, the listener closes and
// nothing reaches the page.
TEST(SignIn, NoThreadForTheCallbackTaskIsTheCommandsFault) {
    Rig rig("ok", "ignore");
    test::FakeApp app(rig.home.environment(), rig.settings);
    app.no_threads = true;
    PendingSignIn pending;
    auto r = runtime::guarded("Command open_google_auth", [&] { return open_google_auth(app, pending); });
    ASSERT_FALSE(r.ok());
    // guarded puts the command's name in front of the fault; the end is the system's text for
    // EAGAIN, which a failed thread start reports.
    EXPECT_EQ(r.error(), "Command open_google_auth failed: internal error: Resource temporarily unavailable");
    // The command gave no answer with the port in it, so the port is taken from the URL that the
    // browser was opened with; the browser starts before the thread is tried.
    const std::string url = rig.browser().value("url", ""), marker = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    const auto at = url.find(marker);
    ASSERT_NE(at, std::string::npos) << url;
    const unsigned port = static_cast<unsigned>(std::stoul(url.substr(at + marker.size())));
    EXPECT_TRUE(refuses_connections(port));
    std::lock_guard lk(app.mu);
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(app.scripts.empty());
}

// The long waits of the task, with short limits through the internal functions.
TEST(CallbackTask, NoBrowserWithinTheLimitIsATimeOutOutcome) {
    test::TempHome home;
    home.unset("DESKTOP_FRONTEND_URL");
    Settings s = Settings::defaults();
    s.frontend_url = FRONTEND;
    test::FakeApp app(home.environment(), s);
    auto listener = bind_callback_listener();
    ASSERT_TRUE(listener);
    Limits limits;
    limits.callback.accept_wait = 300ms;
    // Called directly, so the task runs to its end on this thread and the lists can be read
    // without a lock. Without a code the exchange isn't reached, so the values after the listener
    // don't matter.
    run_callback_task(app, Handover{std::move(listener).value(), "v", "http://127.0.0.1:1", "id", "secret"}, limits);
    const std::string text = "OAuth timeout: browser did not complete login within 120 seconds";
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0], std::make_pair(std::string("google-auth-error"), quoted(text)));
    ASSERT_EQ(app.scripts.size(), 1u);
    EXPECT_EQ(app.scripts[0], std::string("window.location.href = '") + FRONTEND +
                                  "/desktop-auth#error=OAuth%20timeout%3A%20browser%20did%20not%20complete%20login%20"
                                  "within%20120%20seconds'; ");
}

unsigned closed_port() {
    // The system picks a free port and the listener gives it up again on return, which leaves a
    // number where a connection is expected to be refused. Without a listener the answer is 1.
    auto l = bind_callback_listener();
    return l ? l->port() : 1;  // closed again when l goes
}

TEST(Exchange, TokenRequestThatCannotBeSentOrHangsFails) {
    Rig rig("token_stall");
    // The last field is the request time-out: the fake stalls the token reply, and 500 ms end the
    // wait.
    TokenExchange x{rig.google->url("/token"), rig.google->url("/oauth2/v2/userinfo"), "c", "id", "s",
                    "http://127.0.0.1:1", "v", 500ms};
    auto r = exchange_code_for_tokens(x);  // bounded by the request time-out
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Token request failed: ", 0), 0u) << r.error();

    x.token_endpoint = "http://127.0.0.1:" + std::to_string(closed_port()) + "/token";
    r = exchange_code_for_tokens(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Token request failed: ", 0), 0u) << r.error();
}

TEST(SignIn, UserInfoFailuresHaveTheirTexts) {
    for (const std::string mode : {"userinfo_not_json", "userinfo_closed"}) {
        SCOPED_TRACE(mode);
        // userinfo_closed is not a mode of the fake: it runs as ok, and the user-info address is
        // moved to a port where nothing listens.
        Rig rig(mode == "userinfo_closed" ? "ok" : mode);
        if (mode == "userinfo_closed") {
            rig.settings.google_userinfo_endpoint = "http://127.0.0.1:" + std::to_string(closed_port()) + "/u";
            rig.write_settings();
        }
        const auto [ok, lines] = answer_and_outcome(rig.sign_in().out);
        ASSERT_EQ(lines.size(), 2u);
        const std::string prefix = mode == "userinfo_closed" ? "UserInfo request failed: " : "UserInfo parse failed: ";
        EXPECT_EQ(lines[0].rfind("{\"event\":\"google-auth-error\",\"payload\":\"" + prefix, 0), 0u) << lines[0];
    }
}

// Google's replies are a few kilobytes; one without end fails the sign-in at the bound instead of
// being held until the time-out.
TEST(SignIn, RepliesPastTheBoundFailAtOnce) {
    for (const std::string mode : {"token_endless", "userinfo_endless"}) {
        SCOPED_TRACE(mode);
        Rig rig(mode);
        // Taken after the Rig is up, so starting the fake doesn't count against the 8 seconds.
        const auto t0 = std::chrono::steady_clock::now();
        const auto [ok, lines] = answer_and_outcome(rig.sign_in().out);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
        // Going past the bound is reported as a parse failure, not as a failed request.
        const std::string text =
            (mode == "token_endless" ? "Token parse failed: " : "UserInfo parse failed: ") +
            std::string("the reply is larger than 1 MiB");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "{\"event\":\"google-auth-error\",\"payload\":" + quoted(text) + "}");
        EXPECT_EQ(lines[1], error_eval_line(text));
    }
}

// A refused access token is no sign-in, whatever the body holds.
TEST(SignIn, UserInfoReplyWithAFailingStatusFails) {
    const std::string google_401 =
        "{\n  \"error\": {\n    \"code\": 401,\n    \"message\": \"Request had invalid authentication credentials. "
        "Expected OAuth 2 access token, login cookie or other valid authentication credential. See https://develo";
    // The body is cut after 200 characters, here in the middle of a word. The check keeps the
    // wanted text at that length if it is edited.
    ASSERT_EQ(google_401.size(), 200u);
    struct Case {
        std::string mode, text;
    };
    // The cut counts characters, not bytes: 199 times x plus one two-byte letter is 200 characters
    // but 201 bytes, and a cut at 200 bytes would split the letter.
    const Case cases[] = {
        {"userinfo_401", "UserInfo request failed: HTTP 401 Unauthorized: " + google_401},
        // 200 characters, the last of them two bytes long.
        {"userinfo_500_utf8", "UserInfo request failed: HTTP 500 Internal Server Error: " + std::string(199, 'x') + "\u0110"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Rig rig(c.mode);
        const auto r = rig.sign_in();
        const auto [ok, lines] = answer_and_outcome(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        // The body's line feeds and quotes are escaped in the event and percent-encoded in the
        // script, while the log takes them as they are.
        EXPECT_EQ(lines[0], "{\"event\":\"google-auth-error\",\"payload\":" + quoted(c.text) + "}");
        EXPECT_EQ(lines[1], error_eval_line(c.text));
        EXPECT_NE(r.err.find("[ERROR] OAuth error: " + c.text + "\n"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace zarnik::google_auth
