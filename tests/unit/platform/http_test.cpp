#include "platform/http/http.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace http = zarnik::http;
using zarnik::ErrorKind;
using zarnik::test::FakeServer;
using zarnik::test::fake_path;

namespace {

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_fake = std::make_unique<FakeServer>(std::vector<std::string>{"python3", fake_path("http_fake.py")}); }
    static void TearDownTestSuite() { s_fake.reset(); }
    static std::string url(const std::string& path) { return s_fake->url(path); }
    static nlohmann::json echo(const http::Request& req) {
        auto r = http::fetch(req);
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
        return r ? nlohmann::json::parse(r->body) : nlohmann::json();
    }
    static std::string sent_header(const nlohmann::json& e, const std::string& name) {
        for (const auto& h : e["headers"])
            if (h[0] == name) return h[1];
        return "<absent>";
    }
    static inline std::unique_ptr<FakeServer> s_fake;
};

TEST_F(HttpTest, GetAnswersStatusHeadersAndBody) {
    auto r = http::fetch(http::Request::get(url("/headers")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "12345");
    EXPECT_EQ(r->headers.get("content-length"), "5");
    EXPECT_EQ(r->headers.get("X-LINKED-SIZE"), "4096");
    EXPECT_EQ(r->headers.get("x-custom"), "yes");
    EXPECT_EQ(r->headers.get("x-missing"), std::nullopt);
    EXPECT_EQ(r->url, url("/headers"));
}

TEST_F(HttpTest, HeadHasNoBodyButItsHeaders) {
    auto r = http::fetch(http::Request::head(url("/headers")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->headers.get("Content-Length"), "5");
    EXPECT_EQ(echo(http::Request::get(url("/echo")))["method"], "GET");
}

TEST_F(HttpTest, ErrorStatusIsAResponse) {
    auto r = http::fetch(http::Request::get(url("/status/503")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "status 503");
}

TEST_F(HttpTest, PostSendsJsonBodyBearerAndCustomHeadersInOrder) {
    auto e = echo(http::Request::post(url("/echo"))
                      .bearer("k-123")
                      .header("X-API-KEY", "abc")
                      .json_body(R"({"q":"xin chào"})"));
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["body"], R"({"q":"xin chào"})");
    EXPECT_EQ(sent_header(e, "Authorization"), "Bearer k-123");
    EXPECT_EQ(sent_header(e, "X-API-KEY"), "abc");
    EXPECT_EQ(sent_header(e, "Content-Type"), "application/json");
    EXPECT_EQ(sent_header(e, "Expect"), "<absent>");
}

TEST_F(HttpTest, FormBodyKeepsOrderAndPercentEncodes) {
    auto e = echo(http::Request::post(url("/echo"))
                      .form_body({{"code", "4/a b"}, {"redirect_uri", "http://127.0.0.1:5"}, {"e", "x@y~ä"}}));
    EXPECT_EQ(e["body"], "code=4%2Fa%20b&redirect_uri=http%3A%2F%2F127.0.0.1%3A5&e=x%40y~%C3%A4");
    EXPECT_EQ(sent_header(e, "Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpTest, PostWithoutBodySendsEmptyBody) {
    auto e = echo(http::Request::post(url("/echo")));
    EXPECT_EQ(e["body"], "");
    EXPECT_EQ(sent_header(e, "Content-Length"), "0");
}

TEST_F(HttpTest, OmittedHeaderOfTheClientDoesNotGoOut) {
    EXPECT_EQ(sent_header(echo(http::Request::get(url("/echo"))), "Accept"), "*/*");
    EXPECT_EQ(sent_header(echo(http::Request::get(url("/echo")).omit_header("Accept")), "Accept"), "<absent>");
}

TEST_F(HttpTest, HeadersThatCannotGoOutAreRefusedBeforeSending) {
    using namespace std::string_literals;
    struct Case {
        std::string name, value, text;
    };
    const Case cases[] = {
        {"X-A", "1\r\nX-B: 2", "invalid HTTP header `X-A`: header value contains a control character (U+000D)"},
        {"X-A", "1\nX-B: 2", "invalid HTTP header `X-A`: header value contains a control character (U+000A)"},
        // libcurl would send "abcd" alone.
        {"X-API-KEY", "abcd\0efgh"s, "invalid HTTP header `X-API-KEY`: header value contains a NUL character"},
        {"X-A", "a\x01" "b", "invalid HTTP header `X-A`: header value contains a control character (U+0001)"},
        {"X-A", "a\x7f", "invalid HTTP header `X-A`: header value contains a control character (U+007F)"},
        {"X\0A"s, "v", "invalid HTTP header name: header name contains a NUL character"},
        {"X-A:", "v", "invalid HTTP header name \"X-A:\""},
        {"X A", "v", "invalid HTTP header name \"X A\""},
        {"X-A\r\nX-B", "v", "invalid HTTP header name \"X-A\\r\\nX-B\""},
        {"", "v", "invalid HTTP header name \"\""},
    };
    for (const auto& c : cases) {
        auto r = http::fetch(http::Request::get(url("/echo")).header(c.name, c.value));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error(), c.text);
    }
    auto bearer = http::fetch(http::Request::get(url("/echo")).bearer("tok\0en"s));
    ASSERT_FALSE(bearer.ok());
    EXPECT_EQ(bearer.error(), "invalid HTTP header `Authorization`: header value contains a NUL character");
    auto omitted = http::fetch(http::Request::get(url("/echo")).omit_header("Acc\0ept"s));
    ASSERT_FALSE(omitted.ok());
    EXPECT_EQ(omitted.error(), "invalid HTTP header name: header name contains a NUL character");
    // A tab inside a value is allowed by HTTP and goes out as it is.
    EXPECT_EQ(sent_header(echo(http::Request::get(url("/echo")).header("X-A", "a\tb")), "X-A"), "a\tb");
}

TEST_F(HttpTest, UrlWithNulIsRefusedBeforeSending) {
    using namespace std::string_literals;
    auto r = http::fetch(http::Request::get(url("/echo") + "\0/elsewhere"s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error(), "URL contains a NUL character");
}

TEST_F(HttpTest, HttpsOnlyRequestNeverGoesOutInClear) {
    const std::string port = std::to_string(s_fake->port());
    const struct {
        std::string url, text;
    } cases[] = {
        {url("/echo"), "the URL must use https, not http"},
        {"HTTP://127.0.0.1:" + port + "/echo", "the URL must use https, not http"},
        // Without a scheme libcurl would take http.
        {"127.0.0.1:" + port + "/echo", "the URL must use https, not http"},
        {"ftp://127.0.0.1:" + port + "/echo", "the URL must use https, not ftp"},
    };
    for (const auto& c : cases) {
        auto r = http::fetch(http::Request::post(c.url).header("X-API-KEY", "secret").require_https());
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.kind(), ErrorKind::invalid_input) << c.url;
        EXPECT_EQ(r.error(), c.text) << c.url;
    }
    // The same request without the mark goes out.
    EXPECT_EQ(echo(http::Request::post(url("/echo")).header("X-API-KEY", "secret"))["method"], "POST");
}

TEST_F(HttpTest, RedirectsFollowedUpToTheLimit) {
    struct Case {
        int limit;
        int hops;
        bool ok;
        int status;
    };
    for (const Case& c : {Case{0, 2, true, 302}, Case{5, 3, true, 200}, Case{3, 3, true, 200}, Case{2, 3, false, 0}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " hops " << c.hops);
        auto r = http::fetch(http::Request::get(url("/redirect/" + std::to_string(c.hops))).follow(c.limit));
        ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
        if (!c.ok) {
            EXPECT_EQ(r.kind(), ErrorKind::failed);
            EXPECT_NE(r.error().find("redirect"), std::string::npos) << r.error();
            continue;
        }
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r->body, "landed");
            EXPECT_EQ(r->url, url("/redirect/0"));
            EXPECT_EQ(r->headers.get("Location"), std::nullopt);  // only the final response's headers
        } else {
            EXPECT_EQ(r->headers.get("location"), "/redirect/1");
        }
    }
}

TEST_F(HttpTest, StreamPastTheRedirectLimitFailsWithoutShowingTheRedirect) {
    int heads = 0;
    std::string body;
    http::StreamHandlers h;
    h.on_head = [&](const http::Head&) { ++heads; return true; };
    h.on_data = [&](std::string_view piece) { body.append(piece); return true; };
    auto r = http::stream(http::Request::get(url("/redirect/3")).follow(2), h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::failed);
    EXPECT_NE(r.error().find("redirect"), std::string::npos) << r.error();
    EXPECT_EQ(heads, 0);
    EXPECT_EQ(body, "");
}

TEST_F(HttpTest, StreamDeliversPiecesAsTheyArrive) {
    std::vector<std::string> pieces;
    int head_status = 0;
    auto r = http::stream(http::Request::get(url("/stream?pieces=aa,bb,cc&delay=100")),
                          {.on_head = [&](const http::Head& h) {
                               head_status = h.status;
                               EXPECT_TRUE(pieces.empty());
                               return true;
                           },
                           .on_data = [&](std::string_view p) {
                               pieces.emplace_back(p);
                               return true;
                           }});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(r->headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(pieces, (std::vector<std::string>{"aa", "bb", "cc"}));
}

TEST_F(HttpTest, DataHandlerCancels) {
    int calls = 0;
    auto r = http::stream(http::Request::get(url("/stream?pieces=a,b,c,d&delay=50")),
                          {.on_data = [&](std::string_view) { return ++calls < 2; }});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::cancelled);
    EXPECT_TRUE(http::head_arrived(r.err()));
    EXPECT_EQ(calls, 2);
}

TEST_F(HttpTest, HeadHandlerCancelsBeforeAnyBody) {
    bool data = false;
    auto r = http::stream(http::Request::get(url("/status/500")), {.on_head = [](const http::Head& h) { return h.status == 200; },
                                                                   .on_data = [&](std::string_view) { return data = true; }});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::cancelled);
    EXPECT_EQ(r.code(), 500);  // the status of the head that was refused
    EXPECT_FALSE(data);
}

TEST_F(HttpTest, KeepGoingStopsASilentStream) {
    const auto until = std::chrono::steady_clock::now() + 300ms;
    std::string got;
    auto r = http::stream(http::Request::get(url("/stall")),
                          {.on_data = [&](std::string_view p) { got += p; return true; },
                           .keep_going = [&] { return std::chrono::steady_clock::now() < until; }});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::cancelled);
    EXPECT_TRUE(http::head_arrived(r.err()));
    EXPECT_EQ(got, "x");
}

TEST_F(HttpTest, WholeRequestTimeoutBeforeAndDuringBody) {
    for (const std::string path : {"/slowhead", "/stall"}) {
        auto r = http::fetch(http::Request::get(url(path)).with_timeout(300ms));
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.kind(), ErrorKind::timed_out) << path;
        EXPECT_EQ(http::head_arrived(r.err()), path == "/stall");
        EXPECT_FALSE(r.error().empty());
    }
}

TEST_F(HttpTest, TruncatedBodyIsAReadFailure) {
    auto r = http::fetch(http::Request::get(url("/truncated")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::failed);
    EXPECT_TRUE(http::head_arrived(r.err()));
}

TEST_F(HttpTest, BodiesReadWholeAreBounded) {
    const std::uint64_t bound = 64 << 10;
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {"/body?size=65536", true},
        {"/body?size=65536&chunked=1", true},
        {"/body?size=65537", false},           // announced: refused before any byte of it
        {"/body?size=65537&chunked=1", false},  // no length: refused at the byte past the bound
        {"/endless", false},
        {"/announce?size=65537", false},  // refused at its head, without waiting for a body
    };
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = http::fetch(http::Request::get(url(c.path)).with_max_body(bound).with_timeout(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.path;
        ASSERT_EQ(r.ok(), c.ok) << c.path << (r ? "" : r.error());
        if (c.ok) {
            EXPECT_EQ(r->body, std::string(bound, 'x')) << c.path;
            continue;
        }
        EXPECT_EQ(r.kind(), ErrorKind::too_large) << c.path;
        EXPECT_EQ(r.error(), "the reply is larger than 64 KiB") << c.path;
        EXPECT_EQ(r.code(), 200) << c.path;  // the head had arrived: a read failure
    }
}

TEST_F(HttpTest, FetchIsBoundedUnlessTheRequestSaysOtherwiseAndStreamIsNot) {
    auto r = http::fetch(http::Request::get(url("/endless")).with_timeout(10s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::too_large);
    EXPECT_EQ(r.error(), "the reply is larger than 16 MiB");

    auto exact = http::fetch(http::Request::get(url("/body?size=1000&chunked=1")).with_max_body(1000));
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->body.size(), 1000u);
    auto small = http::fetch(http::Request::get(url("/body?size=1001&chunked=1")).with_max_body(1000));
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error(), "the reply is larger than 1000 bytes");

    // A stream hands its pieces on: no bound of the client's own.
    std::uint64_t got = 0;
    auto s = http::stream(http::Request::get(url("/body?size=" + std::to_string(20 << 20) + "&chunked=1")),
                          {.on_data = [&](std::string_view p) { got += p.size(); return true; }});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(got, std::uint64_t{20} << 20);
    // A HEAD's length announces nothing to read.
    EXPECT_TRUE(http::fetch(http::Request::head(url("/body?size=5000")).with_max_body(10)).ok());
}

TEST_F(HttpTest, StalledBodyFailsBelowTheLowSpeedLimit) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = http::fetch(http::Request::get(url("/stall")).with_timeout(20s).with_low_speed_limit({1, 1s}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::timed_out) << r.error();
    EXPECT_TRUE(http::head_arrived(r.err()));
    EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // A steady trickle is not a stall.
    auto ok = http::fetch(http::Request::get(url("/stream?pieces=a,b,c,d,e&delay=250")).with_low_speed_limit({1, 1s}));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "abcde");
}

int open_descriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

// An exception must not unwind through libcurl: the transfer would stay in its callback
// forever, its handles could not be freed, and its connection would stay open.
TEST_F(HttpTest, HandlerThatThrowsEndsTheTransferAndReachesTheCaller) {
    struct Case {
        std::string name;
        http::StreamHandlers handlers;
    };
    const auto boom = [](const char* where) { return std::runtime_error(std::string("thrown in ") + where); };
    const Case cases[] = {
        {"on_head", {.on_head = [&](const http::Head&) -> bool { throw boom("on_head"); }}},
        {"on_data", {.on_data = [&](std::string_view) -> bool { throw boom("on_data"); }}},
        {"keep_going", {.keep_going = [&]() -> bool { throw boom("keep_going"); }}},
    };
    const int before = open_descriptors();
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) {
            try {
                auto r = http::stream(http::Request::get(url("/endless")).with_timeout(5s), c.handlers);
                ADD_FAILURE() << c.name << " returned " << (r ? "ok" : r.error());
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), "thrown in " + c.name);
            }
        }
        EXPECT_EQ(open_descriptors(), before) << c.name;
    }
    // Out of memory in a handler stays what it was.
    EXPECT_THROW((void)http::stream(http::Request::get(url("/headers")),
                                    {.on_data = [](std::string_view) -> bool { throw std::bad_alloc(); }}),
                 std::bad_alloc);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(http::fetch(http::Request::get(url("/headers"))).ok());
}

TEST(Http, RefusedConnectionIsAConnectFailure) {
    // A port that was free a moment ago: bind, read the port, close.
    int port;
    {
        FakeServer s({"python3", fake_path("http_fake.py")});
        port = s.port();
    }
    auto r = http::fetch(http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/").with_connect_timeout(2s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::connect_failed);
    EXPECT_FALSE(http::head_arrived(r.err()));
    EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

// A request that cannot be sent as it is, which is not the client failing to start.
TEST(Http, MalformedUrlIsAnInvalidRequest) {
    auto r = http::fetch(http::Request::get("not a url"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.kind() == ErrorKind::invalid_input) << r.error();
    EXPECT_EQ(http::fetch(http::Request::get("file:///etc/passwd")).kind(), ErrorKind::invalid_input);
}

class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = home.root();
        cert = (dir / "cert.pem").string();
        key = (dir / "key.pem").string();
        auto made = zarnik::test::run_shell(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert);
        ASSERT_EQ(made.status, 0) << made.err;
        fake = std::make_unique<FakeServer>(std::vector<std::string>{"python3", fake_path("http_fake.py"), "--cert", cert, "--key", key});
    }
    // The client's trust and proxy settings from the test's environment record.
    http::Network net() const { return http::Network::of(home.environment()); }
    zarnik::test::TempHome home;
    std::string cert, key;
    std::unique_ptr<FakeServer> fake;
};

TEST_F(HttpsTest, TrustsTheBundleNamedBySslCertFile) {
    home.set("SSL_CERT_FILE", cert);
    auto r = http::fetch(http::Request::get(fake->url("/headers", "https")).via(net()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "12345");
}

TEST_F(HttpsTest, HttpsOnlyRequestFollowsNoRedirectToPlainHttp) {
    home.set("SSL_CERT_FILE", cert);
    FakeServer plain({"python3", fake_path("http_fake.py")});
    const std::string to_plain = fake->url("/goto?to=" + http::percent_encode(plain.url("/echo")), "https");
    auto r = http::fetch(http::Request::get(to_plain).via(net()).header("X-API-KEY", "secret").follow(3).require_https());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::invalid_input) << r.error();
    // An https request may still be followed to http when it carries no such mark.
    auto followed = http::fetch(http::Request::get(to_plain).via(net()).follow(3));
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(followed->url, plain.url("/echo"));
    // And to https when it does.
    auto https = http::fetch(
        http::Request::get(fake->url("/goto?to=" + http::percent_encode(fake->url("/headers", "https")), "https"))
            .via(net())
            .follow(3)
            .require_https());
    ASSERT_TRUE(https.ok()) << https.error();
    EXPECT_EQ(https->body, "12345");
}

TEST_F(HttpsTest, UntrustedCertificateIsATlsFailure) {
    home.unset("SSL_CERT_FILE");
    auto r = http::fetch(http::Request::get(fake->url("/headers", "https")).via(net()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::tls_failed) << r.error();
    EXPECT_FALSE(r.error().empty());
}

TEST_F(HttpsTest, CertificateForAnotherHostIsRefused) {
    home.set("SSL_CERT_FILE", cert);
    auto r = http::fetch(http::Request::get("https://localhost:" + std::to_string(fake->port()) + "/headers").via(net()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::tls_failed) << r.error();
}

TEST(HttpText, StatusText) {
    struct Case {
        int status;
        const char* text;
    };
    for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{401, "401 Unauthorized"},
                          Case{503, "503 Service Unavailable"}, Case{429, "429 Too Many Requests"},
                          Case{599, "599 <unknown status code>"}, Case{299, "299 <unknown status code>"}})
        EXPECT_EQ(http::status_text(c.status), c.text);
    EXPECT_EQ(http::reason_phrase(599), "");
    EXPECT_TRUE(http::is_success(204));
    EXPECT_FALSE(http::is_success(302));
}

TEST(HttpText, PercentEncode) {
    EXPECT_EQ(http::percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(http::percent_encode("a b@c/đ"), "a%20b%40c%2F%C4%91");
    EXPECT_EQ(http::percent_encode(""), "");
}

}  // namespace
