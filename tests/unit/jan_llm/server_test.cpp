#include "jan_llm/server.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "jan_llm/hardware.h"
#include "jan_llm/status.h"
#include "platform/log/log.h"
#include "fake_server.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace zarnik::jan_llm {
namespace {

// Alive and not a zombie.
bool alive(pid_t pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A Jan installation in a fresh home whose llama-server is the fake.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        set("FAKE_LLAMA_RECORD", record_path().string());
        log::init({log::Console::None, log_path(), log::Level::Info});
    }
    void TearDown() override { log::init({log::Console::Stderr, {}, log::Level::Info}); }

    std::filesystem::path record_path() const { return home.root() / "record.json"; }
    std::filesystem::path log_path() const { return home.root() / "zarnik.log"; }
    json::Value record() const { return json::Value::parse(test::read_file(record_path())); }
    pid_t recorded_pid() const { return record()["pid"].get<pid_t>(); }
    // The pid of a server once it has written its record (after its start).
    pid_t started_server() const {
        for (int i = 0; i < 500; ++i) {
            const auto v = json::Value::parse(test::read_file(record_path()), nullptr, false);
            if (v.is_object() && v.contains("pid")) return v["pid"].get<pid_t>();
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no server started";
        return -1;
    }
    std::filesystem::path stderr_file() const { return home.tmp() / "llama-server-stderr.log"; }

    static LoadModelRequest request(std::optional<std::int32_t> ngl, std::optional<bool> flash) {
        return LoadModelRequest{"/models/qwen ä.gguf", ngl, 2048u, 4, flash, std::string("f16")};
    }
    // The fake as Jan's llama-server, with the test's FAKE_LLAMA_* settings as they are now.
    void write_server() const {
        test::write_launcher(home.home() / ".jan/engines/llama.cpp/llama-server",
                             {"python3", test::fake_path("llama_server.py")}, home, "FAKE_LLAMA_");
    }
    // A setting of the fake, which its launcher then carries.
    void set(const std::string& name, const std::string& value) {
        home.set(name, value);
        write_server();
    }
    Result<std::uint16_t> load(const LoadModelRequest& req, HealthLimits limits = fast()) {
        return load_model(state, req, "https://jan.ai", home.environment(), limits);
    }
    static HealthLimits fast() {
        HealthLimits l;
        l.interval = 100ms;
        l.limit = 10s;
        return l;
    }

    test::TempHome home;
    JanLLMState state;
};

TEST_F(ServerTest, LoadStartsTheServerWithTheKeyInItsEnvironmentOnly) {
    auto port = load(request(99, true));
    ASSERT_TRUE(port.ok()) << port.error();
    const auto rec = record();
    const std::string cores_batch = std::to_string(std::min<std::uint32_t>(2 * logical_cpus(), 16));
    const std::vector<std::string> want = {
        "--no-webui", "--jinja", "--model", "/models/qwen ä.gguf", "--port", std::to_string(*port), "--host", "127.0.0.1",
        "--ctx-size", "2048", "--n-gpu-layers", "99", "--threads", "4", "--threads-batch", cores_batch,
        "--batch-size", "2048", "--ubatch-size", "1024", "--cont-batching", "--defrag-thold", "0.1",
        "--cache-type-k", "f16", "--log-disable", "--cache-type-v", "f16", "--mlock", "--flash-attn"};
    EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(rec["api_key_env"], state.api_key);
    EXPECT_EQ(rec["argv"].dump().find(state.api_key), std::string::npos);

    const auto status = get_status(state);
    EXPECT_TRUE(status.loaded);
    EXPECT_EQ(status.port, *port);
    EXPECT_EQ(status.model_id, "/models/qwen ä.gguf");
    EXPECT_EQ(state.stderr_log.get(), stderr_file());
    EXPECT_FALSE(state.cpu_only.get());

    const std::string log = test::read_file(log_path());
    EXPECT_NE(log.find("Starting llama-server: /models/qwen ä.gguf → port " + std::to_string(*port) +
                       " | gpu_layers=99 ctx=2048 threads=4 threads_batch=" + cores_batch + " flash=true cache_k/v=f16"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("✅ llama-server ready on port " + std::to_string(*port)), std::string::npos);
    EXPECT_EQ(log.find(state.api_key), std::string::npos);

    const pid_t pid = recorded_pid();
    unload_model(state);
    EXPECT_TRUE(gone_within(pid, 1s));
    EXPECT_FALSE(get_status(state).loaded);
    EXPECT_EQ(state.stderr_log.get(), std::nullopt);
    EXPECT_NE(test::read_file(log_path()).find("llama-server stopped"), std::string::npos);
}

TEST_F(ServerTest, CpuOnlyWithoutFlashAttention) {
    auto port = load(request(0, false));
    ASSERT_TRUE(port.ok()) << port.error();
    const auto argv = record()["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 27u);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 10, argv.end()),
              (std::vector<std::string>{"--n-gpu-layers", "0", "--threads", "4", "--threads-batch", argv[15], "--batch-size", "512",
                                        "--ubatch-size", "256", "--cont-batching", "--defrag-thold", "0.1", "--cache-type-k", "f16",
                                        "--log-disable", "--mlock"}));
    EXPECT_TRUE(state.cpu_only.get());
    EXPECT_NE(test::read_file(log_path()).find("[Jan] ⚠️  CPU-only mode (gpu_layers=0). Inference will be slow (~1-2 tok/s). ctx=2048 reduces prefill time."),
              std::string::npos);
}

TEST_F(ServerTest, WaitsWhileTheServerIsLoading) {
    set("FAKE_LLAMA_LOAD_MS", "700");
    auto port = load(request(1, false));
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_TRUE(get_status(state).loaded);
}

TEST_F(ServerTest, EarlyExitQuotesTheErrorOutputTail) {
    struct Case {
        const char* mode;
        const char* code;
        const char* err;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"exit", "3", "l1\nl2\nl3\nl4\nl5\nl6\n", "llama-server thoát sớm (exit 3). l3 | l4 | l5 | l6"},
        {"exit", "1", "", "llama-server thoát sớm (exit 1). Kiểm tra model file có đúng không."},
        {"exit", "1", " \t\n", "llama-server thoát sớm (exit 1). Kiểm tra model file có đúng không."},
        {"exit", "2", "only line\r\n\r\n", "llama-server thoát sớm (exit 2). only line | "},
        {"signal", "0", "dying\n", "llama-server thoát sớm (exit -1). dying"},
    };
    for (const auto& c : cases) {
        set("FAKE_LLAMA_MODE", c.mode);
        set("FAKE_LLAMA_EXIT", c.code);
        set("FAKE_LLAMA_STDERR", c.err);
        auto r = load(request(1, false));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(state.process.with([](auto& p) { return p != nullptr; }), false);
        EXPECT_FALSE(get_status(state).loaded);
    }
}

TEST_F(ServerTest, NeverHealthyIsKilledAtTheLimit) {
    set("FAKE_LLAMA_MODE", "never");
    HealthLimits l = fast();
    l.limit = 2s;
    l.progress_every = 1s;
    auto r = load(request(1, false), l);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "llama-server không khởi động được sau 2s. Cần ≥4 GB RAM free cho model 2.6 GB. Log: " + stderr_file().string());
    EXPECT_FALSE(alive(recorded_pid()));
    EXPECT_NE(test::read_file(log_path()).find("⏳ llama-server loading... 1s / 2s"), std::string::npos);
    EXPECT_FALSE(get_status(state).loaded);
}

TEST_F(ServerTest, SecondLoadKillsTheFirstServer) {
    auto first = load(request(1, false));
    ASSERT_TRUE(first.ok()) << first.error();
    const pid_t first_pid = recorded_pid();
    auto second = load(request(2, false));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(alive(first_pid));
    EXPECT_NE(recorded_pid(), first_pid);
    EXPECT_TRUE(alive(recorded_pid()));
    EXPECT_EQ(get_status(state).port, *second);
}

TEST_F(ServerTest, OverlappingLoadsEndWithOneServer) {
    set("FAKE_LLAMA_LOAD_MS", "300");
    Result<std::uint16_t> a = fail("not run"), b = fail("not run");
    std::thread t([&] { a = load(request(1, false)); });
    b = load(request(1, false));
    t.join();
    // The one asked for later wins; the other finished first or was replaced while it waited.
    ASSERT_TRUE(a.ok() || b.ok());
    for (const auto* r : {&a, &b}) {
        if (r->ok()) continue;
        EXPECT_EQ(r->error(), LOAD_CANCELLED_TEXT);
        EXPECT_EQ(r->kind(), ErrorKind::cancelled);
    }
    const auto port = get_status(state).port;
    EXPECT_TRUE((a.ok() && port == *a) || (b.ok() && port == *b));
    const pid_t last = recorded_pid();
    EXPECT_TRUE(alive(last));
    state.shutdown();
    EXPECT_TRUE(gone_within(last, 1s));
}

// A server that never becomes healthy no longer holds up what is asked for after its load: the
// unload ends the load in its health wait, whether the server answers "/health" with 503 or
// holds the probe's connection open.
TEST_F(ServerTest, UnloadEndsALoadStuckInItsHealthWait) {
    for (const char* mode : {"never", "mute"}) {
        set("FAKE_LLAMA_MODE", mode);
        std::filesystem::remove(record_path());
        HealthLimits l = fast();
        l.limit = 60s;
        l.probe_timeout = 30s;
        Result<std::uint16_t> stuck = fail("not run");
        std::thread t([&] { stuck = load(request(1, false), l); });
        const pid_t pid = started_server();
        std::this_thread::sleep_for(500ms);  // well into the wait (and, when mute, into a probe)
        const auto t0 = std::chrono::steady_clock::now();
        unload_model(state);
        const auto took = std::chrono::steady_clock::now() - t0;
        t.join();
        EXPECT_LT(took, 2s) << mode;
        ASSERT_FALSE(stuck.ok()) << mode;
        EXPECT_EQ(stuck.error(), LOAD_CANCELLED_TEXT);
        EXPECT_EQ(stuck.kind(), ErrorKind::cancelled);
        EXPECT_FALSE(alive(pid)) << mode;
        EXPECT_FALSE(get_status(state).loaded);
    }
    const std::string log = test::read_file(log_path());
    EXPECT_NE(log.find("llama-server load cancelled on port "), std::string::npos) << log;
    EXPECT_NE(log.find("llama-server stopped"), std::string::npos) << log;
}

TEST_F(ServerTest, SecondLoadReplacesALoadStuckInItsHealthWait) {
    set("FAKE_LLAMA_NEVER_MODEL", "/models/stuck.gguf");
    HealthLimits l = fast();
    l.limit = 60s;
    LoadModelRequest stuck_req = request(1, false);
    stuck_req.model_path = "/models/stuck.gguf";
    Result<std::uint16_t> stuck = fail("not run");
    std::thread t([&] { stuck = load(stuck_req, l); });
    const pid_t first = started_server();
    const auto t0 = std::chrono::steady_clock::now();
    auto second = load(request(1, false));
    const auto took = std::chrono::steady_clock::now() - t0;
    t.join();
    EXPECT_LT(took, 2s);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error(), LOAD_CANCELLED_TEXT);
    EXPECT_FALSE(alive(first));
    EXPECT_NE(recorded_pid(), first);
    EXPECT_TRUE(alive(recorded_pid()));
    const auto status = get_status(state);
    EXPECT_EQ(status.port, *second);
    EXPECT_EQ(status.model_id, "/models/qwen ä.gguf");
}

// The program's end does not wait for a load: the load's server is killed all the same, and no
// load starts one afterwards.
TEST_F(ServerTest, ShutdownEndsALoadInItsHealthWait) {
    set("FAKE_LLAMA_MODE", "never");
    HealthLimits l = fast();
    l.limit = 60s;
    Result<std::uint16_t> stuck = fail("not run");
    std::thread t([&] { stuck = load(request(1, false), l); });
    const pid_t pid = started_server();
    state.shutdown();
    t.join();
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error(), LOAD_CANCELLED_TEXT);
    EXPECT_FALSE(alive(pid));
    std::filesystem::remove(record_path());
    set("FAKE_LLAMA_MODE", "normal");
    auto after = load(request(1, false));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.kind(), ErrorKind::cancelled);
    EXPECT_FALSE(std::filesystem::exists(record_path()));
}

// The server is taken out of the state before it is killed: ending it (here its output reader
// is still busy) does not hold the state's lock.
TEST_F(ServerTest, StoppingAServerDoesNotHoldTheProcessLock) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    process::Command cmd{.program = "sh", .args = {"-c", "echo ready; exec sleep 60"}};
    cmd.stdout_to = process::Output::lines([&](std::string_view) {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    auto child = process::spawn(std::move(cmd));
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t pid = (*child)->pid();
    state.process.set(std::move(child).value());
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
    }
    std::thread stopper([&] { unload_model(state); });
    ASSERT_TRUE(gone_within(pid, 5s));  // killed; the stop now waits for the output reader
    std::this_thread::sleep_for(100ms);
    auto reader = std::async(std::launch::async, [&] { return state.process.with([](auto& p) { return p != nullptr; }); });
    const bool free = reader.wait_for(2s) == std::future_status::ready;
    {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(free);
    EXPECT_FALSE(reader.get());
}

TEST(LoadOrder, TurnsInTheOrderAskedAndALaterAskSupersedes) {
    LoadOrder order;
    std::mutex mu;
    std::vector<std::string> seen;
    const auto note = [&](std::string s) {
        std::lock_guard lk(mu);
        seen.push_back(std::move(s));
    };
    const auto asked = [&](std::uint64_t n) {
        for (int i = 0; i < 500 && order.asked() < n; ++i) std::this_thread::sleep_for(10ms);
        return order.asked() >= n;
    };
    std::atomic<bool> hold{true};
    std::thread a([&] {
        auto turn = order.begin();
        note(turn.superseded() ? "a superseded" : "a");
        note(turn.pause(30s) ? "a slept" : "a woken");
        while (hold) std::this_thread::sleep_for(5ms);
    });
    ASSERT_TRUE(asked(1));
    std::thread b([&] { note(order.begin().superseded() ? "b superseded" : "b"); });
    ASSERT_TRUE(asked(2));
    std::thread c([&] { note(order.begin().superseded() ? "c superseded" : "c"); });
    ASSERT_TRUE(asked(3));
    hold = false;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a woken", "b superseded", "c"}));
    order.close();
    EXPECT_TRUE(order.begin().superseded());
}

TEST_F(ServerTest, MissingProgramStopsTheRunningServerAndSaysWhereJanIs) {
    auto first = load(request(1, false));
    ASSERT_TRUE(first.ok()) << first.error();
    const pid_t pid = recorded_pid();
    std::filesystem::remove(home.home() / ".jan/engines/llama.cpp/llama-server");
    auto r = load(request(1, false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Không tìm thấy llama-server binary. Hãy cài Jan (https://jan.ai) trước.");
    EXPECT_FALSE(alive(pid));
    const auto s = get_status(state);
    EXPECT_FALSE(s.loaded);
    EXPECT_EQ(s.port, 0);
}

// The error-output file sits in a shared temporary folder: whatever already holds its name and is
// not our own plain file is left alone, the server starts with its error output dropped, and no
// later text quotes that file (not the state's record, not an early exit's answer).
TEST_F(ServerTest, ErrorOutputFileThatCannotBeOpenedIsDroppedNotFollowed) {
    set("FAKE_LLAMA_STDERR", "server says\n");
    const auto target = home.root() / "someone-elses.txt";
    test::write_file(target, "keep\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"link", [&] { std::filesystem::create_symlink(target, stderr_file()); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(stderr_file().c_str(), 0644), 0); }},
        {"folder", [&] { std::filesystem::create_directory(stderr_file()); }},
        {"another user's file",
         [&] {
             test::write_file(stderr_file(), "their secret\n");
             ASSERT_EQ(::chown(stderr_file().c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        if (std::string(c.what) == "another user's file" && ::geteuid() != 0) continue;
        std::filesystem::remove_all(stderr_file());
        c.plant();
        set("FAKE_LLAMA_MODE", "normal");
        auto loaded = load(request(1, false));
        ASSERT_TRUE(loaded.ok()) << c.what << ": " << loaded.error();
        EXPECT_EQ(state.stderr_log.get(), std::nullopt) << c.what;

        set("FAKE_LLAMA_MODE", "exit");
        set("FAKE_LLAMA_EXIT", "3");
        auto exited = load(request(1, false));
        ASSERT_FALSE(exited.ok()) << c.what;
        EXPECT_EQ(exited.error(), "llama-server thoát sớm (exit 3). Kiểm tra model file có đúng không.") << c.what;
        EXPECT_EQ(test::read_file(target), "keep\n") << c.what;
    }
    EXPECT_EQ(test::read_file(stderr_file()), "their secret\n");
}

TEST_F(ServerTest, ProgramThatCannotStart) {
    const auto bin = home.home() / ".jan/engines/llama.cpp/llama-server";
    std::filesystem::remove(bin);
    test::write_file(bin, "not a program");
    auto r = load(request(1, false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Không thể khởi động llama-server: Permission denied (os error 13)");
}

TEST_F(ServerTest, UnloadWithNothingRunning) {
    unload_model(state);
    EXPECT_NE(test::read_file(log_path()).find("llama-server stopped"), std::string::npos);
}

// The whole road through the headless driver: load, chat, status, unload against one state.
TEST_F(ServerTest, LoadAndChatThroughTheDriver) {
    const auto script = home.root() / "script.txt";
    test::write_file(script,
                     "jan_load_model {\"request\":{\"model_path\":\"/m.gguf\",\"n_gpu_layers\":0,\"ctx_size\":1024}}\n"
                     "jan_stream_chat {\"channel\":1,\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}\n"
                     "jan_get_status\n"
                     "jan_unload_model\n"
                     "jan_get_status\n");
    const auto r = test::invoke(home, {"--script", script.string()});
    const auto pid = recorded_pid();
    const auto port = record()["argv"][5].get<std::string>();
    EXPECT_EQ(r.out, "{\"ok\":" + port + "}\n"
                     "{\"channel\":{\"event\":\"chunk\",\"data\":{\"delta\":\"Xin \"}}}\n"
                     "{\"channel\":{\"event\":\"chunk\",\"data\":{\"delta\":\"chào\"}}}\n"
                     "{\"channel\":{\"event\":\"chunk\",\"data\":{\"delta\":\"!\"}}}\n"
                     "{\"channel\":{\"event\":\"done\",\"data\":{\"finish_reason\":\"stop\",\"tool_calls\":null}}}\n"
                     "{\"ok\":null}\n"
                     "{\"ok\":{\"loaded\":true,\"model_id\":\"/m.gguf\",\"port\":" + port + "}}\n"
                     "{\"ok\":null}\n"
                     "{\"ok\":{\"loaded\":false,\"model_id\":\"\",\"port\":0}}\n")
        << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(r.err.find(state.api_key), std::string::npos);
}

TEST_F(ServerTest, BadRequestIsRefusedAndLeavesTheServerRunning) {
    const auto script = home.root() / "script.txt";
    test::write_file(script,
                     "jan_load_model {\"request\":{\"model_path\":\"/m.gguf\",\"n_gpu_layers\":0}}\n"
                     "jan_load_model {\"request\":{\"n_gpu_layers\":0}}\n"
                     "jan_get_status\n");
    const auto r = test::invoke(home, {"--script", script.string()});
    EXPECT_NE(r.out.find("{\"error\":\"invalid args `request` for command `jan_load_model`: missing field `model_path`\"}\n"
                         "{\"ok\":{\"loaded\":true,"),
              std::string::npos)
        << r.out;
}

// The server dies with the program, even when the program is killed outright.
TEST_F(ServerTest, ServerDiesWithAKilledProgram) {
    const auto script = home.root() / "script.txt";
    test::write_file(home.root() / "scripts.json", R"({"wait": [{"sleep": 20000}]})");
    set("FAKE_LLAMA_SCRIPTS", (home.root() / "scripts.json").string());
    set("FAKE_LLAMA_BODIES", (home.root() / "bodies.txt").string());
    test::write_file(script,
                     "jan_load_model {\"request\":{\"model_path\":\"/m.gguf\",\"n_gpu_layers\":0}}\n"
                     "jan_stream_chat {\"channel\":1,\"messages\":[{\"role\":\"user\",\"content\":\"wait\"}]}\n");
    auto child_env = home.child_environment();
    const pid_t driver = fork();
    ASSERT_GE(driver, 0);
    if (driver == 0) {
        const std::string bin = std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke";
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> envp;
        for (auto& e : child_env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execle(bin.c_str(), bin.c_str(), "--script", script.c_str(), static_cast<char*>(nullptr), envp.data());
        _exit(127);
    }
    // Wait until the chat request has reached the server.
    for (int i = 0; i < 200 && !std::filesystem::exists(home.root() / "bodies.txt"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(home.root() / "bodies.txt"));
    const pid_t server = recorded_pid();
    ASSERT_TRUE(alive(server));
    kill(driver, SIGKILL);
    waitpid(driver, nullptr, 0);
    EXPECT_TRUE(gone_within(server, 1s));
}

TEST(FindFreePort, HoldsTheChosenPortUntilReleased) {
    auto p = find_free_port();
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_NE(p->port, 0);
    auto q = find_free_port();
    ASSERT_TRUE(q.ok());
    EXPECT_NE(p->port, q->port);
}

}  // namespace
}  // namespace zarnik::jan_llm
