#include <strings.h>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "in_time.h"
#include "jan_search/web_search.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "test_support.h"

namespace zarnik::jan_search {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr const char* KEY = "sk-test-0123456789abcdefSECRET";

// A fake Serper over HTTPS with a self-signed certificate, trusted through SSL_CERT_FILE.
class WebSearch : public ::testing::Test {
protected:
    void SetUp() override {
        const auto cert = (home.root() / "cert.pem").string();
        const auto key = (home.root() / "key.pem").string();
        auto made = test::run_shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert);
        ASSERT_EQ(made.status, 0) << made.err;
        dir = home.root() / "fake";
        sfs::create_directories(dir);
        fake = std::make_unique<test::FakeServer>(std::vector<std::string>{
            "python3", test::fake_path("serper_fake.py"), "--cert", cert, "--key", key, "--dir", dir.string()});
        home.set("SSL_CERT_FILE", cert);
        home.set("SERPER_API_KEY", KEY);
        app_log = home.root() / "app.log";
        log::init(log::Config{.console = log::Console::None, .file = app_log});
        target = SearchTarget{.endpoint = fake->url("/search", "https"), .timeout = 5s};
    }
    void TearDown() override { log::init(log::Config{.console = log::Console::Stderr}); }

    void answer(int status, const std::string& body, double head_delay = 0, double body_delay = 0) {
        test::write_file(dir / "answer.json",
                         json::dump(json::Value{{"status", status}, {"body", body}, {"head_delay", head_delay},
                                                {"body_delay", body_delay}}));
    }
    json::Value request() const { return json::parse(test::read_file(dir / "request.json"))->value; }
    std::string header(const std::string& name) const {
        const json::Value req = request();
        for (const auto& h : req["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
        return "<none>";
    }
    std::string search_log() const { return test::read_file(home.search_log()); }
    Result<std::string> search(const std::string& query, std::optional<std::uint64_t> n) const {
        return web_search(query, n, target, home.environment());
    }

    test::TempHome home;
    sfs::path dir, app_log;
    std::unique_ptr<test::FakeServer> fake;
    SearchTarget target;
};

TEST_F(WebSearch, SendsTheRequestAndFormatsTheAnswer) {
    const std::string body = R"({"organic":[{"title":"Giá vàng","snippet":"184,000","link":"https://g"}]})";
    answer(200, body);
    auto r = search("Giá vàng \"SJC\"", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto req = request();
    EXPECT_EQ(req["path"], "/search");
    EXPECT_EQ(req["body"], "{\"gl\":\"vn\",\"hl\":\"vi\",\"num\":5,\"q\":\"Giá vàng \\\"SJC\\\"\"}");
    EXPECT_EQ(header("X-API-KEY"), KEY);
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(r->rfind("## Google Search Results: \"Giá vàng \"SJC\"\"\n\n⚠️", 0), 0u);
    EXPECT_NE(r->find("1. **Giá vàng**\n   184,000\n   Source: https://g\n\n"), std::string::npos);
    EXPECT_NE(r->find("⚠️ Lưu ý đơn vị"), std::string::npos);

    const std::string slog = search_log();
    EXPECT_NE(slog.find("] QUERY n=5 — \"Giá vàng \"SJC\"\"\n"), std::string::npos) << slog;
    EXPECT_NE(slog.find("] RAW_BYTES=" + std::to_string(body.size()) + " — query=\"Giá vàng \"SJC\"\"\n"), std::string::npos) << slog;
    EXPECT_NE(slog.find("] RAW_PREVIEW — {\"organic\""), std::string::npos) << slog;
    EXPECT_NE(slog.find("] FORMATTED_OUTPUT —\n## Google Search Results:"), std::string::npos) << slog;
    const std::string alog = test::read_file(app_log);
    EXPECT_NE(alog.find("[app_lib::jan_search][INFO] [Jan Search] 🔍 query=\"Giá vàng \"SJC\"\" n=5"), std::string::npos) << alog;
    EXPECT_NE(alog.find("[Jan Search] ✅ raw response " + std::to_string(body.size()) + " bytes"), std::string::npos) << alog;
    EXPECT_NE(alog.find("[Jan Search] 📝 formatted " + std::to_string(r->size()) + " chars for model"),
              std::string::npos) << alog;
    // The key goes to Serper only.
    EXPECT_EQ(slog.find(KEY), std::string::npos);
    EXPECT_EQ(alog.find(KEY), std::string::npos);
}

TEST_F(WebSearch, NumberOfResults) {
    answer(200, "{}");
    const struct {
        std::optional<std::uint64_t> asked;
        int sent;
    } cases[] = {{std::nullopt, 5}, {3, 3}, {50, 10}, {0, 0}, {10, 10}};
    for (const auto& c : cases) {
        ASSERT_TRUE(search("q", c.asked).ok());
        EXPECT_EQ(json::parse(request()["body"].get<std::string>())->value["num"], c.sent);
    }
}

TEST_F(WebSearch, HttpErrorQuotesAPreview) {
    answer(401, std::string(600, 'x'));
    auto r = search("q", 3);
    ASSERT_FALSE(r.ok());
    const std::string want = "Serper API error HTTP 401 Unauthorized: " + std::string(500, 'x');
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(r.kind(), ErrorKind::http_status);
    EXPECT_EQ(r.code(), 401);
    EXPECT_NE(search_log().find("] ERROR " + want + " — query=\"q\"\n"), std::string::npos);
    EXPECT_NE(test::read_file(app_log).find("[ERROR] [Jan Search] ❌ " + want), std::string::npos);
}

TEST_F(WebSearch, BodyThatIsNotJsonIsAnAnswer) {
    answer(200, "<html>rate limited</html>");
    auto r = search("q", 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "Search results for \"q\": (could not parse response)");
}

TEST_F(WebSearch, PreviewsEndOnCharacterBoundaries) {
    std::string body = "\"";
    while (body.size() < 10000) body += "ệ";  // three bytes each: byte 2000 splits one
    body += "\"";
    answer(200, body);
    ASSERT_TRUE(search("q", 1).ok());
    const std::string slog = search_log();
    const std::string marker = "] RAW_PREVIEW — ";
    const auto at = slog.find(marker);
    ASSERT_NE(at, std::string::npos);
    const auto end = slog.find('\n', at);
    const std::string preview = slog.substr(at + marker.size(), end - at - marker.size());
    EXPECT_EQ(preview.size(), 1999u);  // '"' then 666 whole letters
    EXPECT_EQ(preview, body.substr(0, 1999));
}

TEST_F(WebSearch, TimeLimitCoversHeadAndBody) {
    target.timeout = 700ms;
    answer(200, "{}", 3);
    auto head = search("slow", 3);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().rfind("Serper network error: ", 0), 0u) << head.error();
    EXPECT_EQ(head.kind(), ErrorKind::timed_out);
    EXPECT_NE(search_log().find("] ERROR Serper network error: "), std::string::npos);

    answer(200, R"({"organic":[{"title":"late"}]})", 0, 3);
    auto body = search("slow body", 3);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().rfind("Serper response read error: ", 0), 0u) << body.error();
    EXPECT_EQ(body.kind(), ErrorKind::timed_out);
    EXPECT_EQ(search_log().find("query=\"slow body\"\n", search_log().find("QUERY n=3 — \"slow body\"") + 30),
              std::string::npos)
        << "no log line after the query line for a read error";
}

// An answer is a few kilobytes; one without end is refused at the bound, not held whole until
// the time-out.
TEST_F(WebSearch, ReplyPastTheBoundFailsAtOnce) {
    test::write_file(dir / "answer.json", "{\"endless\": true}");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = search("endless", 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Serper response read error: the reply is larger than 8 MiB");
    EXPECT_EQ(r.kind(), ErrorKind::too_large);
    EXPECT_EQ(search_log().find("ERROR"), std::string::npos) << "no log line for a read error";
}

TEST_F(WebSearch, NetworkAndTrustFailures) {
    home.unset("SSL_CERT_FILE");
    home.set("SSL_CERT_FILE", (home.root() / "empty.pem").string());
    test::write_file(home.root() / "empty.pem", "");
    auto untrusted = search("q", 1);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().rfind("Serper network error: ", 0), 0u);

    fake->stop();
    auto gone = search("q", 1);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().rfind("Serper network error: ", 0), 0u) << gone.error();
}

TEST_F(WebSearch, NoKeyIsRefusedBeforeAnyRequest) {
    home.unset("SERPER_API_KEY");
    auto r = search("hỏi gì", 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Chưa cấu hình SERPER_API_KEY. Vào Settings → Jan Mode để nhập key.");
    EXPECT_NE(search_log().find("] ERROR no_key — query=\"hỏi gì\"\n"), std::string::npos);
    EXPECT_FALSE(sfs::exists(dir / "request.json"));
}

TEST_F(WebSearch, KeysWithControlCharactersAreNeverSent) {
    home.unset("SERPER_API_KEY");
    const struct {
        std::string key, reason;
    } cases[] = {
        // Today's libraries would cut this one to "abcd".
        {"abcd\0efgh"s, "header value contains a NUL character"},
        {"abcd\x01" "efgh", "header value contains a control character (U+0001)"},
        {"abcdefgh\x7f", "header value contains a control character (U+007F)"},
        {"abcd\r\nX-Other: efgh", "header value contains a control character (U+000D)"},
        {"abcd\tefgh", "header value contains a control character (U+0009)"},
        {"abcd\xc2\x85" "efgh", "header value contains a control character (U+0085)"},
    };
    for (const auto& c : cases) {
        test::write_file(home.home() / ".zarnik-desktop/jan-config.json",
                         json::dump(json::Value{{"serper_api_key", c.key}}));
        auto r = search("q", 1);
        ASSERT_FALSE(r.ok()) << c.reason;
        const std::string want = "Serper network error: invalid HTTP header `X-API-KEY`: " + c.reason;
        EXPECT_EQ(r.error(), want);
        EXPECT_EQ(r.kind(), ErrorKind::invalid_input);
        EXPECT_NE(search_log().find("] ERROR " + want + " — query=\"q\"\n"), std::string::npos) << search_log();
    }
    EXPECT_FALSE(sfs::exists(dir / "connections")) << "nothing may reach Serper";
    EXPECT_EQ(search_log().find("efgh"), std::string::npos) << "the key is never logged";
}

TEST_F(WebSearch, EndpointsThatCannotCarryTheKeyAreRefusedBeforeConnecting) {
    const auto plain_dir = home.root() / "plain";
    sfs::create_directories(plain_dir);
    test::FakeServer plain({"python3", test::fake_path("serper_fake.py"), "--dir", plain_dir.string()});
    const std::string port = std::to_string(plain.port());
    const struct {
        std::string endpoint, reason;
    } cases[] = {
        {plain.url("/search"), "the URL must use https, not http"},
        {"HTTP://127.0.0.1:" + port + "/search", "the URL must use https, not http"},
        {"127.0.0.1:" + port + "/search", "the URL must use https, not http"},
        {"ftp://127.0.0.1:" + port + "/search", "the URL must use https, not ftp"},
        {fake->url("/search", "https") + "\0.example"s, "URL contains a NUL character"},
    };
    for (const auto& c : cases) {
        target.endpoint = c.endpoint;
        auto r = search("q", 1);
        ASSERT_FALSE(r.ok()) << c.endpoint;
        EXPECT_EQ(r.error(), "Serper network error: " + c.reason) << c.endpoint;
        EXPECT_EQ(r.kind(), ErrorKind::invalid_input);
    }
    EXPECT_FALSE(sfs::exists(plain_dir / "connections")) << "the plain server saw a connection";
    EXPECT_FALSE(sfs::exists(dir / "connections")) << "the https server saw a connection";
    // The plain server does record a client that reaches it.
    ASSERT_TRUE(http::fetch(http::Request::post(plain.url("/search"))).ok());
    EXPECT_TRUE(sfs::exists(plain_dir / "connections"));
}

TEST_F(WebSearch, SpecialFilesNeverHoldASearch) {
    answer(200, "{}");
    const auto fifo_log = home.tmp() / "fifo.log";
    test::make_fifo(fifo_log);
    home.set("ZARNIK_SEARCH_LOG", fifo_log.string());
    Result<std::string> r = fail("not run");
    EXPECT_TRUE(test::returns_within(1s, fifo_log, [&] { r = search("q", 1); }));
    EXPECT_TRUE(r.ok()) << r.error();
    home.unset("SERPER_API_KEY");
    EXPECT_TRUE(test::returns_within(1s, fifo_log, [&] { r = search("q", 1); }));
    EXPECT_EQ(r.error(), "Chưa cấu hình SERPER_API_KEY. Vào Settings → Jan Mode để nhập key.");

    // A FIFO as the key store's config means no key.
    home.set("ZARNIK_SEARCH_LOG", home.search_log().string());
    const auto fifo_config = home.home() / ".zarnik-desktop/jan-config.json";
    test::make_fifo(fifo_config);
    EXPECT_TRUE(test::returns_within(1s, fifo_config, [&] { r = search("q", 1); }));
    EXPECT_EQ(r.error(), "Chưa cấu hình SERPER_API_KEY. Vào Settings → Jan Mode để nhập key.");
    EXPECT_NE(search_log().find("] ERROR no_key — query=\"q\"\n"), std::string::npos);
}

}  // namespace
}  // namespace zarnik::jan_search

namespace zarnik::jan_search {
namespace {

// The search and key commands as the page sees them, through the headless driver.
TEST_F(WebSearch, CommandsThroughTheDriver) {
    home.unset("SERPER_API_KEY");
    const auto settings = home.root() / "settings.json";
    test::write_file(settings, "{\"serper_endpoint\":\"" + target.endpoint + "\"}");
    home.set("ZARNIK_SETTINGS", settings.string());

    auto r = test::invoke(home, {"jan_get_serper_key_status"});
    EXPECT_EQ(r.out, "{\"ok\":{\"has_key\":false,\"masked\":\"\"}}\n");
    r = test::invoke(home, {"jan_web_search", "{\"query\":\"x\"}"});
    EXPECT_EQ(r.out, "{\"error\":\"Chưa cấu hình SERPER_API_KEY. Vào Settings → Jan Mode để nhập key.\"}\n");
    r = test::invoke(home, {"jan_set_serper_key", std::string("{\"key\":\"") + KEY + "\"}"});
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    EXPECT_NE(r.err.find("✅ Serper API key saved to config"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(KEY), std::string::npos);
    r = test::invoke(home, {"jan_get_serper_key_status", "{}"});
    EXPECT_EQ(r.out, "{\"ok\":{\"has_key\":true,\"masked\":\"sk-t...CRET\"}}\n");

    answer(200, R"({"peopleAlsoAsk":[{"question":"Vì sao?"}]})");
    r = test::invoke(home, {"jan_web_search", "{\"query\":\"trời\",\"numResults\":2}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":\"## Google Search Results: \\\"trời\\\"\\n\\n### Related Questions:\\n- Vì sao?\\n\\n\"}\n");
    EXPECT_EQ(header("X-API-KEY"), KEY);
    // The driver traces into the test's own search log (ZARNIK_SEARCH_LOG), never /tmp's.
    EXPECT_NE(search_log().find("] QUERY n=2 — \"trời\"\n"), std::string::npos) << search_log();
    r = test::invoke(home, {"jan_web_search", "{\"query\":\"x\",\"numResults\":-1}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("{\"error\":\"invalid args `numResults` for command `jan_web_search`: ", 0), 0u) << r.out;
}

// A reply without end, seen from outside: within an address space far below what holding it
// to the time-out took (gigabytes), the search fails by its bound and the next command answers.
TEST_F(WebSearch, EndlessReplyThroughTheDriverStaysSmall) {
    const auto settings = home.root() / "settings.json";
    test::write_file(settings, "{\"serper_endpoint\":\"" + target.endpoint + "\"}");
    home.set("ZARNIK_SETTINGS", settings.string());
    test::write_file(dir / "answer.json", "{\"endless\": true}");
    const auto script = home.root() / "calls.txt";
    test::write_file(script, "jan_web_search {\"query\":\"endless\"}\njan_get_serper_key_status {}\n");
    const std::string run = test::memory_limit(1048576) + "exec " + std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke --script " +
                            script.string();
    const auto r = test::run_shell("bash -c " + test::shell_quote(run) + " </dev/null", home);
    EXPECT_EQ(r.out,
              "{\"error\":\"Serper response read error: the reply is larger than 8 MiB\"}\n"
              "{\"ok\":{\"has_key\":true,\"masked\":\"sk-t...CRET\"}}\n")
        << r.err;
}

}  // namespace
}  // namespace zarnik::jan_search
