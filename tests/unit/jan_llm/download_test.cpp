// jan_download_model against a fake model hub on 127.0.0.1, mostly through zarnik-invoke so the
// events are checked exactly as the page receives them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "jan_llm/download.h"
#include "test_support.h"
#include "unit/jan_llm/invoked.h"
#include "unit/bridge/fake_app.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

TEST(DownloadProgress, PercentChangesAndTenMegabyteSteps) {
    const std::uint64_t MB = 1 << 20;
    jan_llm::ProgressRule unknown(0);
    auto s = unknown.add(1000);
    EXPECT_TRUE(s.emit);  // the first piece always counts
    EXPECT_EQ(s.percent, 0u);
    EXPECT_FALSE(unknown.add(10 * MB - 2000).emit);  // 9.99.. MB
    s = unknown.add(1000);
    EXPECT_TRUE(s.emit);
    EXPECT_EQ(s.downloaded_mb, 10u);
    EXPECT_FALSE(unknown.add(MB).emit);

    jan_llm::ProgressRule known(1000);
    EXPECT_EQ(known.add(5).percent, 0u);
    EXPECT_FALSE(known.add(4).emit);  // still 0 %
    s = known.add(1);
    EXPECT_TRUE(s.emit);
    EXPECT_EQ(s.percent, 1u);
    s = known.add(5000);  // past the announced total
    EXPECT_EQ(s.percent, 99u);
    EXPECT_TRUE(s.emit);
    EXPECT_FALSE(known.add(5000).emit);
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        log = home.root() / "hub.log";
        hub = std::make_unique<test::FakeServer>(
            std::vector<std::string>{"python3", test::fake_path("model_hub.py"), log.string()});
        dest = home.root() / "models";
    }
    std::string url(const std::string& path) const { return hub->url(path); }
    test::Invoked run(const json& args) { return test::invoke_command(home, "jan_download_model", args, "jan-download-progress"); }
    // Requests the hub saw, as "METHOD PATH".
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(log));
        std::string line;
        while (std::getline(in, line)) {
            auto j = json::parse(line);
            out.push_back(j["method"].get<std::string>() + " " + j["path"].get<std::string>());
        }
        return out;
    }
    std::vector<std::string> folder() const {
        std::vector<std::string> out;
        for (const auto& e : sfs::directory_iterator(dest)) out.push_back(e.path().filename());
        return out;
    }
    static std::string http_query(const std::string& v) {
        std::string out;
        for (unsigned char c : v) out += fmt::format("%{:02X}", c);
        return out;
    }
    static bool is_pattern(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (static_cast<unsigned char>(bytes[i]) != i % 251) return false;
        return true;
    }

    test::TempHome home;
    sfs::path log;
    sfs::path dest;
    std::unique_ptr<test::FakeServer> hub;
};

TEST_F(Download, SmallFileEventsAndAnswer) {
    const auto u = url("/file/m.gguf?size=5000");
    auto r = run({{"url", u}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
    const std::string path = (dest / "m.gguf").string();
    ASSERT_EQ(r.status, 0) << r.answer << r.err;
    EXPECT_EQ(r.answer, json({{"ok", path}}));
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_EQ(r.events.front().dump(), R"({"done":false,"downloaded_mb":0,"percent":0,"total_mb":0})");
    EXPECT_EQ(r.events.back().dump(),
              json::parse(R"({"done":true,"downloaded_mb":0,"path":")" + path + R"(","percent":100,"total_mb":0})").dump());
    for (std::size_t i = 1; i + 1 < r.events.size(); ++i) EXPECT_EQ(r.events[i]["done"], false);
    const auto body = test::read_file(dest / "m.gguf");
    EXPECT_EQ(body.size(), 5000u);
    EXPECT_TRUE(is_pattern(body));
    EXPECT_EQ(folder(), std::vector<std::string>{"m.gguf"});
    // The URL held a "?", so it went out unchanged, HEAD first.
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /file/m.gguf?size=5000", "GET /file/m.gguf?size=5000"}));
    EXPECT_NE(r.err.find("[app_lib::jan_llm][INFO] Downloading model from " + u + " (5000 bytes)"), std::string::npos);
    EXPECT_NE(r.err.find("[app_lib::jan_llm][INFO] Model downloaded to " + path), std::string::npos);
}

TEST_F(Download, HeadersOfBothRequests) {
    auto r = run({{"url", url("/file/m.gguf?size=10")}, {"destDir", dest.string()}});
    ASSERT_EQ(r.status, 0);
    std::istringstream in(test::read_file(log));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(json::parse(line), json({{"method", "HEAD"}, {"path", "/file/m.gguf?size=10"},
                                       {"user_agent", "Zarnik-Desktop/1.0"}, {"accept", nullptr}}));
    std::getline(in, line);
    EXPECT_EQ(json::parse(line), json({{"method", "GET"}, {"path", "/file/m.gguf?size=10"},
                                       {"user_agent", "Zarnik-Desktop/1.0"}, {"accept", "*/*"}}));
}

TEST_F(Download, QueryIsAppendedButNotShown) {
    const auto u = url("/missing/m.gguf");
    auto r = run({{"url", u}, {"destDir", dest.string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.answer, json({{"error", "HTTP 404 Not Found from " + u}}));
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /missing/m.gguf?download=true",
                                                    "GET /missing/m.gguf?download=true"}));
    EXPECT_NE(r.err.find("Downloading model from " + u + " ("), std::string::npos) << r.err;
    EXPECT_TRUE(folder().empty());
    ASSERT_EQ(r.events.size(), 1u);  // the start event only, no final one
    EXPECT_EQ(r.events[0]["done"], false);

    // A bodiless success without "?" also gets the query.
    sfs::remove(log);
    r = run({{"url", url("/file/empty.gguf")}, {"destDir", dest.string()}, {"destFilename", "e.gguf"}});
    EXPECT_EQ(r.status, 0) << r.answer;
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /file/empty.gguf?download=true",
                                                    "GET /file/empty.gguf?download=true"}));
    EXPECT_EQ(sfs::file_size(dest / "e.gguf"), 0u);
}

TEST_F(Download, PresenceThresholdAtTheByte) {
    sfs::create_directories(dest);
    const auto target = dest / "m.gguf";
    const auto args = json{{"url", url("/file/m.gguf?size=3000")}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}};

    test::write_file(target, "");
    ASSERT_EQ(::truncate(target.c_str(), 100'000'001), 0);  // sparse
    auto r = run(args);
    EXPECT_EQ(r.answer, json({{"ok", target.string()}}));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].dump(), json::parse(R"({"done":true,"path":")" + target.string() + R"(","percent":100})").dump());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(sfs::file_size(target), 100'000'001u);
    EXPECT_NE(r.err.find("Model already present at " + target.string()), std::string::npos);

    ASSERT_EQ(::truncate(target.c_str(), 100'000'000), 0);
    r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sfs::file_size(target), 3000u);
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Download, DefaultsFromTheSettingAndTheHomeFolder) {
    const auto u = url("/file/default.gguf?size=1000");
    const auto settings = home.root() / "settings.json";
    test::write_file(settings, json{{"default_model_url", u}}.dump());
    home.set("ZARNIK_SETTINGS", settings.string());
    auto r = run(json::object());
    const auto want = home.home() / "jan/models/jan-v3-4b/Jan-v3-4b-base-instruct-Q4_K_M.gguf";
    EXPECT_EQ(r.answer, json({{"ok", want.string()}}));
    EXPECT_EQ(sfs::file_size(want), 1000u);
    EXPECT_EQ(requests().back(), "GET /file/default.gguf?size=1000");

    // destDirName names the folder under jan/models; destDir wins over it; null is absent.
    r = run({{"destDirName", "other"}, {"url", nullptr}});
    EXPECT_EQ(r.answer, json({{"ok", (home.home() / "jan/models/other/Jan-v3-4b-base-instruct-Q4_K_M.gguf").string()}}));
    r = run({{"destDirName", "ignored"}, {"destDir", dest.string()}});
    EXPECT_EQ(r.answer, json({{"ok", (dest / "Jan-v3-4b-base-instruct-Q4_K_M.gguf").string()}}));
    EXPECT_FALSE(sfs::exists(home.home() / "jan/models/ignored"));
}

TEST_F(Download, SizeFromLinkedHeaderOrGetOrNowhere) {
    const std::uint64_t MB = 1 << 20;
    struct Case {
        std::string path;
        std::uint64_t size;
        std::uint64_t total_mb;   // in every event
        bool percent_known;       // percent follows the bytes (else stays 0)
    };
    const Case cases[] = {
        {"/linked/m.gguf", 3 * MB, 3, true},
        {"/nohead/m.gguf", 3 * MB, 2720, true},  // HEAD unanswered: the GET's length serves percent
        {"/bare/m.gguf", 25 * MB + 7, 2720, false},
    };
    for (const auto& c : cases) {
        auto r = run({{"url", url(c.path + "?size=" + std::to_string(c.size))}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
        ASSERT_EQ(r.status, 0) << c.path << r.answer;
        EXPECT_EQ(sfs::file_size(dest / "m.gguf"), c.size);
        std::uint64_t last_mb = 0;
        for (std::size_t i = 0; i < r.events.size(); ++i) {
            const auto& e = r.events[i];
            EXPECT_EQ(e["total_mb"], c.total_mb) << c.path << e;
            if (i == 0 || i + 1 == r.events.size()) continue;
            EXPECT_LE(e["percent"].get<int>(), 99);
            if (!c.percent_known) {
                EXPECT_EQ(e["percent"], 0);
                if (i > 1) {
                    EXPECT_GE(e["downloaded_mb"].get<std::uint64_t>(), last_mb + 10) << e;
                }
            }
            last_mb = e["downloaded_mb"];
        }
        EXPECT_EQ(r.events.back()["percent"], 100);
        EXPECT_EQ(r.events.back()["downloaded_mb"], c.size >> 20);
        if (c.percent_known) {
            EXPECT_EQ(r.events[r.events.size() - 2]["percent"], 99) << c.path;
        } else {
            EXPECT_EQ(r.events.size(), 2u + 3u) << c.path;  // start, 0 MB, 10, 20, final
        }
    }
}

// The probe's length is the file's: a longer body is another file, or one that never ends
// (which would fill the disk; it fails at the first byte past the length).
TEST_F(Download, BodyLongerThanTheProbeSaidFails) {
    const auto target = dest / "m.gguf";
    for (const std::string path : {"/longer/m.gguf?size=3000000&announce=1000000",
                                   "/longer/m.gguf?size=3000000&announce=1000000&nolength=1"}) {
        auto r = run({{"url", url(path)}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.answer, json({{"error", "Stream error: the body is longer than the 1000000 bytes announced"}})) << path;
        EXPECT_FALSE(sfs::exists(target)) << path;
        EXPECT_TRUE(folder().empty()) << path;
        ASSERT_FALSE(r.events.empty()) << path;
        EXPECT_EQ(r.events.back()["done"], false) << path;
        for (const auto& e : r.events) EXPECT_LE(e["percent"].get<int>(), 99) << path << e;
    }
    // Exactly the announced length is the whole file.
    auto r = run({{"url", url("/longer/m.gguf?size=1000000&announce=1000000")}, {"destDir", dest.string()},
                  {"destFilename", "m.gguf"}});
    EXPECT_EQ(r.status, 0) << r.answer;
    EXPECT_EQ(sfs::file_size(target), 1000000u);
}

// A body that stops coming fails by the low-speed limit, not after the two-hour time-out.
TEST_F(Download, StalledBodyFailsAndLeavesNoFile) {
    test::FakeApp app(home.environment());
    jan_llm::DownloadLimits limits;
    limits.timeout = std::chrono::seconds(20);
    limits.low_speed = {.bytes_per_second = 1, .window = std::chrono::seconds(1)};
    const auto t0 = std::chrono::steady_clock::now();
    // A small start, as libcurl averages the speed over the last few seconds.
    auto r = jan_llm::download_model(
        {url("/stall/m.gguf?size=3000000&after=1"), dest.string(), std::nullopt, std::string("m.gguf")}, app, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Stream error: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
    EXPECT_TRUE(folder().empty());
}

TEST_F(Download, DroppedConnectionLeavesNoFile) {
    const auto target = dest / "m.gguf";
    sfs::create_directories(dest);
    test::write_file(target, "small leftover");
    auto r = run({{"url", url("/drop/m.gguf?size=3000000&after=1048427")}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.answer["error"].get<std::string>().starts_with("Stream error: ")) << r.answer;
    EXPECT_TRUE(folder().empty());  // neither the leftover nor a partial file
    EXPECT_EQ(r.events.back()["done"], false);
}

// A reply without a length of its own that closes early looks whole to the client; the
// probe's length shows it is not.
TEST_F(Download, BodyShorterThanTheProbeSaidFails) {
    const std::uint64_t MB = 1 << 20;
    for (const std::string probe : {"length", "linked"}) {
        auto r = run({{"url", url("/cut/m.gguf?size=" + std::to_string(20 * MB) + "&after=" + std::to_string(11 * MB) +
                                  "&probe=" + probe)},
                      {"destDir", dest.string()},
                      {"destFilename", "m.gguf"}});
        EXPECT_EQ(r.status, 1) << probe;
        EXPECT_EQ(r.answer, json({{"error", "Stream error: the body ended after 11534336 of the 20971520 bytes announced"}}))
            << probe;
        EXPECT_TRUE(folder().empty()) << probe;
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.back()["done"], false) << probe;
        EXPECT_EQ(r.events.front()["total_mb"], 20) << probe;
    }
    // Without a probe's length the end of the connection is the end of the body.
    auto r = run({{"url", url("/cut/m.gguf?size=0&after=5000")}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
    EXPECT_EQ(r.status, 0) << r.answer;
    EXPECT_EQ(sfs::file_size(dest / "m.gguf"), 5000u);
}

// The probe's Content-Length is read by the download itself, so a malformed one falls back to
// x-linked-size instead of losing the whole reply.
TEST_F(Download, MalformedProbeLengthFallsBackToLinkedSize) {
    for (const std::string value : {"abc", "-5", "", "12abc", "0x10"}) {
        sfs::remove(log);
        const auto u = url("/badlength/m.gguf?size=3145728&value=" + http_query(value));
        auto r = run({{"url", u}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
        ASSERT_EQ(r.status, 0) << value << r.answer;
        EXPECT_NE(r.err.find("Downloading model from " + u + " (3145728 bytes)"), std::string::npos) << value << r.err;
        for (const auto& e : r.events) EXPECT_EQ(e["total_mb"], 3) << value << e;
        EXPECT_EQ(sfs::file_size(dest / "m.gguf"), 3145728u);
    }
    // A well-formed length still comes first, "+" included.
    const auto u = url("/badlength/m.gguf?size=3145728&value=%2B2097152");
    auto r = run({{"url", u}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
    EXPECT_NE(r.err.find("(2097152 bytes)"), std::string::npos) << r.err;
    EXPECT_EQ(r.events.front()["total_mb"], 2);
}

// A NUL would cut a name or the address where the system reads it.
TEST_F(Download, NulIsRefusedBeforeAnythingIsMadeOrFetched) {
    const std::string nul("\0", 1);
    struct Case {
        json args;
        std::string want;
    };
    const Case cases[] = {
        {{{"destFilename", "x.gguf" + nul + ".txt"}}, "Cannot create file: path contains a NUL character"},
        {{{"destDir", (dest / ("sub" + nul + "dir")).string()}}, "Cannot create models dir: path contains a NUL character"},
        {{{"destDir", nullptr}, {"destDirName", "m" + nul + "/evil"}},
         "Cannot create models dir: path contains a NUL character"},
        {{{"url", url("/file/x.gguf?size=10") + nul + "&size=20"}}, "Request failed: URL contains a NUL character"},
    };
    for (const auto& c : cases) {
        json args = {{"url", url("/file/x.gguf?size=10")}, {"destDir", dest.string()}};
        args.update(c.args);
        if (args["destDir"].is_null()) args.erase("destDir");
        auto r = run(args);
        EXPECT_EQ(r.answer, json({{"error", c.want}})) << args;
        EXPECT_TRUE(r.events.empty()) << args;
    }
    EXPECT_FALSE(sfs::exists(dest));
    EXPECT_FALSE(sfs::exists(home.home() / "jan"));
    EXPECT_TRUE(requests().empty());
}

TEST_F(Download, KilledProgramLeavesNoFileUnderTheTargetName) {
    const auto args = json{{"url", url("/stall/m.gguf?size=3000000&after=2000000")}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}};
    const auto r = test::run_shell("timeout -s KILL 3 " + std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke jan_download_model " +
                                   test::shell_quote(args.dump()) + " </dev/null", home);
    EXPECT_NE(r.out.find("\"downloaded_mb\":1"), std::string::npos) << r.out;  // it was writing
    EXPECT_FALSE(sfs::exists(dest / "m.gguf"));
    for (const auto& name : folder()) EXPECT_FALSE(name.ends_with(".gguf")) << name;
}

// zarnik-invoke running in the background, its standard output read as it comes.
class Background {
public:
    Background(const test::TempHome& home, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string bin = std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke";
        auto env = home.child_environment();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(fds[1], 1);
            ::dup2(null, 0);
            ::dup2(null, 2);
            std::vector<char*> argv{const_cast<char*>(bin.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (m_pid > 0) end(SIGKILL);
        ::close(m_out);
    }
    // Reads until `what` has shown up in the output, for a few seconds at most.
    bool wait_for(const std::string& what) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_text.find(what) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends `sig` and answers how the process ended (as waitpid tells it).
    int end(int sig) {
        ::kill(m_pid, sig);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// Staged files hold a lock while they are written: a killed run's file is free and goes with
// the next download of its target, a live one in another process stays, and an orderly end
// (SIGTERM) removes its own.
TEST_F(Download, StaleStagedFilesGoLiveOnesStay) {
    const auto stall = json{{"url", url("/stall/m.gguf?size=3000000&after=2000000")}, {"destDir", dest.string()},
                            {"destFilename", "m.gguf"}}.dump();
    const auto parts = [&] {
        std::vector<std::string> out;
        for (const auto& name : folder())
            if (name.ends_with(".part")) out.push_back(name);
        return out;
    };

    Background killed(home, {"jan_download_model", stall});
    ASSERT_TRUE(killed.wait_for("\"downloaded_mb\":1"));
    const int st = killed.end(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    const auto stale = parts();
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_TRUE(stale[0].starts_with(".m.gguf.")) << stale[0];

    // The next download of the target removes it first.
    Background live(home, {"jan_download_model", stall});
    ASSERT_TRUE(live.wait_for("\"downloaded_mb\":1"));
    const auto live_parts = parts();
    ASSERT_EQ(live_parts.size(), 1u);
    EXPECT_NE(live_parts[0], stale[0]);

    // A third process downloads the same target meanwhile and must leave the live file alone.
    auto r = run({{"url", url("/file/m.gguf?size=5000")}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
    ASSERT_EQ(r.status, 0) << r.answer;
    EXPECT_EQ(sfs::file_size(dest / "m.gguf"), 5000u);
    EXPECT_EQ(parts(), live_parts);

    // SIGTERM ends the live download in order: its file goes, the process ends by the signal.
    const int term = live.end(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(term) && WTERMSIG(term) == SIGTERM) << term;
    EXPECT_EQ(folder(), std::vector<std::string>{"m.gguf"});
}

TEST_F(Download, RedirectsUpToTwenty) {
    auto r = run({{"url", url("/redirect/20/file/m.gguf?size=100")}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
    EXPECT_EQ(r.status, 0) << r.answer;
    EXPECT_EQ(sfs::file_size(dest / "m.gguf"), 100u);
    EXPECT_EQ(r.events.front()["total_mb"], 0);  // the probe followed them too (100 bytes)

    r = run({{"url", url("/redirect/21/file/n.gguf?size=100")}, {"destDir", dest.string()}, {"destFilename", "n.gguf"}});
    EXPECT_EQ(r.status, 1);
    // One redirect too many is a failed request, not an answer with the redirect's status.
    EXPECT_EQ(r.answer["error"].get<std::string>().rfind("Request failed: ", 0), 0u) << r.answer;
    EXPECT_FALSE(sfs::exists(dest / "n.gguf"));
}

TEST_F(Download, FolderThatCannotBeMade) {
    test::write_file(home.root() / "plain", "x");
    auto r = run({{"url", url("/file/m.gguf?size=1")}, {"destDir", (home.root() / "plain" / "sub").string()}});
    EXPECT_EQ(r.answer, json({{"error", "Cannot create models dir: Not a directory (os error 20)"}}));
    EXPECT_TRUE(r.events.empty());
}

TEST_F(Download, TargetsThatCannotBeMade) {
    // A folder in the target's place refuses the file before any byte is written.
    sfs::create_directories(dest / "m.gguf" / "inside");
    auto r = run({{"url", url("/file/m.gguf?size=3000")}, {"destDir", dest.string()}, {"destFilename", "m.gguf"}});
    EXPECT_EQ(r.answer, json({{"error", "Cannot create file: Is a directory (os error 21)"}}));
    EXPECT_EQ(folder(), std::vector<std::string>{"m.gguf"});
    EXPECT_EQ(r.events.size(), 1u);  // the start event only

    // A file in the folder's place: mkdir's own word for it.
    test::write_file(home.root() / "plain", "x");
    r = run({{"url", url("/file/m.gguf?size=1")}, {"destDir", (home.root() / "plain").string()}});
    EXPECT_EQ(r.answer, json({{"error", "Cannot create models dir: File exists (os error 17)"}}));
    EXPECT_TRUE(r.events.empty());
}

TEST_F(Download, TwoDownloadsOfOneTargetTakeTurns) {
    test::FakeApp app(home.environment());
    const std::string u = url("/gate/m.gguf?size=100000001");
    jan_llm::DownloadArgs args{u, dest.string(), std::nullopt, std::string("m.gguf")};
    Result<std::string> first = fail(""), second = fail("");
    std::thread a([&] { first = jan_llm::download_model(args, app); });
    // Wait until the first one is fetching its body.
    for (int i = 0; i < 500 && requests().size() < 2; ++i) usleep(10000);
    ASSERT_EQ(requests().size(), 2u);
    std::thread b([&] { second = jan_llm::download_model(args, app); });
    usleep(200000);
    EXPECT_EQ(requests().size(), 2u);  // the second one waits instead of fetching
    test::write_file(log.string() + ".open", "");
    a.join();
    b.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*first, (dest / "m.gguf").string());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(sfs::file_size(dest / "m.gguf"), 100'000'001u);
    EXPECT_EQ(folder(), std::vector<std::string>{"m.gguf"});
    // The second download's only event is the already-present one.
    EXPECT_EQ(app.events.back().second,
              json::parse(R"({"done":true,"path":")" + *first + R"(","percent":100})").dump());
}

}  // namespace
}  // namespace zarnik
