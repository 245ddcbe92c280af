/*
 * Exercises the loopback listener that takes the OAuth redirect, and the delivery of a sign-in's
 * outcome to the page. The listener tests play both ends in one process: wait_async runs
 * wait_for_callback on a second thread while a Browser sends raw bytes from the test's own, so the
 * listener has to be declared before the future. Tests that look at the log put a LogCapture
 * first, since the log's target is shared by the whole process. The delivery tests use no sockets
 * and read what a FakeApp has recorded.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "google_auth/callback.h"
#include "google_auth/deliver.h"
#include "platform/log/log.h"
#include "test_support.h"
#include "unit/bridge/fake_app.h"

namespace zarnik::google_auth {
namespace {

using namespace std::chrono_literals;

// The browser's side of the loopback connection.
class Browser {
public:
    explicit Browser(unsigned port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    }
    ~Browser() { ::close(m_fd); }
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test program. A failed ASSERT_EQ leaves this function, not the
    // test that called it.
    void send(const std::string& s) { ASSERT_EQ(::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // Closes the sending half alone: the listener reads an end of stream, while receive_all can
    // still take an answer.
    void finish_sending() { ::shutdown(m_fd, SHUT_WR); }
    // Everything until the program closes the connection.
    std::string receive_all() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(m_fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int m_fd = -1;
};

// Sends the program's log lines to a file of a fresh home for the life of the object.
class LogCapture {
public:
    // The member home is built before this body runs and destroyed after the destructor's body, so
    // the log has its directory for as long as it writes there.
    LogCapture() { log::init({log::Console::None, home.root() / "g.log"}); }
    ~LogCapture() { log::init({log::Console::Stderr, {}}); }
    std::string text() const { return test::read_file(home.root() / "g.log"); }

private:
    test::TempHome home;
};

net::LoopbackListener listening() {
    auto l = bind_callback_listener();
    EXPECT_TRUE(l);
    return std::move(l).value();
}

// First the wait for a callback as a whole, then the wait for a request line on one connection.
const CallbackLimits SHORT{3s, 3s};

// The listener is captured by reference, the limits and keep_going by copy. A future from
// std::async blocks in its destructor until the task is done, so a test that stops early at an
// ASSERT still keeps the listener alive for the waiting thread.
std::future<Result<std::string>> wait_async(net::LoopbackListener& l, CallbackLimits limits = SHORT,
                                            std::function<bool()> keep_going = {}) {
    return std::async(std::launch::async, [&l, limits, keep_going] { return wait_for_callback(l, limits, keep_going); });
}

TEST(SuccessPage, IsTheExactAnswer) {
    // The size counts bytes: accented letters take two or three in UTF-8. It has to agree with the
    // Content-Length in the header below.
    EXPECT_EQ(AUTH_SUCCESS_PAGE.size(), 384u);
    const std::string r = success_response();
    EXPECT_EQ(r.substr(0, r.size() - 384),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 384\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.substr(r.size() - 384), AUTH_SUCCESS_PAGE);
    EXPECT_NE(AUTH_SUCCESS_PAGE.find("<h2>&#10003; \xC4\x90\xC4\x83ng nh\xE1\xBA\xADp th\xC3\xA0nh c\xC3\xB4ng!</h2>"),
              std::string::npos);
    EXPECT_EQ(AUTH_SUCCESS_PAGE.back(), '>');
}

TEST(Listener, BindsTheLoopbackOnAFreshPort) {
    auto a = listening();
    auto b = listening();
    EXPECT_GT(a.port(), 0u);
    EXPECT_NE(a.port(), b.port());
}

TEST(Listener, CodeIsAnsweredWithTheSuccessPage) {
    LogCapture capture;
    auto l = listening();
    auto waited = wait_async(l);
    Browser b(l.port());
    b.send("GET /?state=st4te&code=4%2F0AX-TheCode&scope=email%20openid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(b.receive_all(), success_response());
    auto code = waited.get();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, "4/0AX-TheCode");
    const std::string log = capture.text();
    EXPECT_NE(log.find("[app_lib::google_auth][INFO] Waiting for OAuth callback..."), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Callback: GET /?state=[hidden]&code=[hidden]&scope=email%20openid HTTP/1.1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("TheCode"), std::string::npos);
    EXPECT_EQ(log.find("st4te"), std::string::npos);
}

TEST(Listener, RequestsWithoutCodeFailAndTheBrowserGetsNothing) {
    struct Case {
        std::string request, want;
    };
    // A line of plain text counts as a request even when it isn't HTTP, as hello shows, and so
    // ends the wait with a failure.
    const Case cases[] = {
        {"GET /?error=access_denied HTTP/1.1\r\nHost: x\r\n\r\n", "Google OAuth denied: access_denied"},
        {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "No code in callback. Path: GET /favicon.ico HTTP/1.1"},
        {"hello\n", "No code in callback. Path: hello"},
    };
    for (const auto& c : cases) {
        auto l = listening();
        auto waited = wait_async(l);
        Browser b(l.port());
        b.send(c.request);
        b.finish_sending();
        EXPECT_EQ(b.receive_all(), "");
        auto r = waited.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
}

// A request without a code settles the wait just as one with a code does: the icon request takes
// the single result, and the later code can't change it.
TEST(Listener, OnlyTheFirstConnectionIsServed) {
    auto l = listening();
    auto waited = wait_async(l);
    Browser icon(l.port());
    icon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
    EXPECT_EQ(waited.get().error(), "No code in callback. Path: GET /favicon.ico HTTP/1.1");
    Browser late(l.port());  // still queued on the open listener, never accepted
    late.send("GET /?code=late HTTP/1.1\r\n\r\n");
}

TEST(Listener, NoConnectionTimesOut) {
    auto l = listening();
    // Runs on the test's own thread, as no browser has to act meanwhile. The text names 120
    // seconds although the limit here is 200 ms.
    auto r = wait_for_callback(l, {200ms, 3s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "OAuth timeout: browser did not complete login within 120 seconds");
}

TEST(Listener, SilentConnectionIsClosedAndTheWaitGoesOn) {
    LogCapture capture;
    auto l = listening();
    // The connection is dropped after 300 ms and the whole wait ends at 1500 ms, which leaves over
    // a second in which the future must still be pending.
    auto waited = wait_async(l, {1500ms, 300ms});
    Browser b(l.port());
    EXPECT_EQ(b.receive_all(), "");  // closed by the listener after its read wait
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "OAuth timeout: browser did not complete login within 120 seconds");
    // The 300 ms read wait is printed in whole seconds, hence 0.
    EXPECT_NE(capture.text().find("[INFO] Closed a callback connection without a request line: nothing within 0 seconds\n"),
              std::string::npos)
        << capture.text();
}

// Browsers open spare connections before the one with the redirect, and may close them unused.
TEST(Listener, SpareConnectionsDoNotEndTheWait) {
    LogCapture capture;
    auto l = listening();
    auto waited = wait_async(l);
    Browser idle(l.port());
    {
        Browser closed(l.port());
    }
    Browser empty(l.port());
    empty.finish_sending();
    Browser tls(l.port());
    // The explicit length keeps the two zero bytes; a plain literal would end at the first. With
    // the line feed at the end, the connection is refused for its content and not for want of a
    // line end.
    tls.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12));
    Browser no_line_end(l.port());
    // A code without a line end after it is no request once the sending side closes; its text must
    // not reach the log either.
    no_line_end.send("GET /?code=not-this-one HTTP/1.1");
    no_line_end.finish_sending();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);

    Browser real(l.port());
    real.send("GE");
    std::this_thread::sleep_for(50ms);  // a request line may arrive in pieces
    real.send("T /?code=the-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(real.receive_all(), success_response());
    auto code = waited.get();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, "the-code");
    EXPECT_EQ(idle.receive_all(), "");  // closed, never answered
    EXPECT_EQ(tls.receive_all(), "");
    const std::string log = capture.text();
    EXPECT_NE(log.find("without a request line: closed by the browser\n"), std::string::npos) << log;
    EXPECT_NE(log.find("without a request line: not an HTTP request\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-this-one"), std::string::npos) << log;
}

// While the held connections are at their bound, further ones wait in the system's queue.
TEST(Listener, HeldConnectionsAreBounded) {
    // a and b fill the bound of 2, so real is answered when one of them has run out of its 500 ms.
    // start is taken before the wait begins, which makes 500 ms a firm lower bound.
    auto l = listening();
    const auto start = std::chrono::steady_clock::now();
    auto waited = wait_async(l, {3s, 500ms, 2});
    Browser a(l.port()), b(l.port());
    std::this_thread::sleep_for(100ms);
    Browser real(l.port());
    real.send("GET /?code=c HTTP/1.1\r\n\r\n");
    EXPECT_EQ(real.receive_all(), success_response());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // not before the idle two went
    EXPECT_EQ(*waited.get(), "c");
}

TEST(Listener, EndedWaitSendsNothing) {
    auto l = listening();
    std::atomic<bool> going{true};
    auto waited = wait_async(l, SHORT, [&] { return going.load(); });
    Browser b(l.port());
    std::this_thread::sleep_for(100ms);
    going = false;
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.kind(), ErrorKind::cancelled);
    EXPECT_EQ(b.receive_all(), "");
}

TEST(Listener, OneReadOfAtMost8192BytesIsTheWholeRequest) {
    auto l = listening();
    auto waited = wait_async(l);
    Browser b(l.port());
    // The code's piece starts past the 8192nd byte, so it is not part of the request.
    b.send("GET /?pad=" + std::string(8200, 'x') + "&code=beyond HTTP/1.1\r\n\r\n");
    b.finish_sending();
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, 36), "No code in callback. Path: GET /?pad");
    // The request has no line end within its 8192 bytes and still counts, with the whole piece as
    // its first line: 27 characters of text plus 8192 bytes make 8219.
    EXPECT_EQ(r.error().size(), std::string("No code in callback. Path: ").size() + 8192);
}

TEST(Delivery, SuccessEmitsThenNavigates) {
    test::TempHome home;
    home.unset("DESKTOP_FRONTEND_URL");
    Settings s = Settings::defaults();
    s.frontend_url = "https://f.example";
    test::FakeApp app(home.environment(), s);
    deliver_success(app, {"idt", "act", "me@x.org"});
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "google-auth-result");
    EXPECT_EQ(app.events[0].second, R"({"id_token":"idt","access_token":"act","email":"me@x.org"})");
    ASSERT_EQ(app.scripts.size(), 1u);
    EXPECT_EQ(app.scripts[0],
              "window.location.href = 'https://f.example/desktop-auth#id_token=idt&access_token=act&email=me%40x.org';");
}

TEST(Delivery, WithoutMainWindowOnlyTheEventAndForSuccessTheErrorLine) {
    LogCapture capture;
    test::TempHome home;
    test::FakeApp app(home.environment());
    app.main_window = false;
    deliver_success(app, {"i", "a", ""});
    deliver_failure(app, "No id_token in response");
    const std::string log = capture.text();
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1].first, "google-auth-error");
    // The error event's payload is a bare JSON string, quotes included, where success sends an
    // object.
    EXPECT_EQ(app.events[1].second, "\"No id_token in response\"");
    EXPECT_TRUE(app.scripts.empty());
    EXPECT_NE(log.find("[ERROR] Could not get webview window 'main' for navigation\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] OAuth error: No id_token in response\n"), std::string::npos) << log;
}

TEST(Delivery, FailureNavigatesToTheErrorPath) {
    test::TempHome home;
    home.set("DESKTOP_FRONTEND_URL", "http://127.0.0.1:9/");
    test::FakeApp app(home.environment());
    // The text tokens_from gives when the reply has no description. The dash becomes its three
    // UTF-8 bytes %E2%80%94, the last space %20, and the slash ending the base is kept.
    deliver_failure(app, "Token exchange error: invalid_grant \u2014 ");
    ASSERT_EQ(app.scripts.size(), 1u);
    EXPECT_EQ(app.scripts[0],
              "window.location.href = 'http://127.0.0.1:9//desktop-auth#error=Token%20exchange%20error%3A%20invalid_grant%20%E2%80%94%20'; ");
}

}  // namespace
}  // namespace zarnik::google_auth
