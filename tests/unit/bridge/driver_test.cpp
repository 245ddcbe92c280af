#include <gtest/gtest.h>

#include "test_support.h"
#include "unit/jan_search/in_time.h"

namespace zarnik {
namespace {

TEST(Driver, AnswersOnePerLineWithExitStatus) {
    test::TempHome home;
    auto r = test::invoke(home, {"get_app_build_info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n");
    r = test::invoke(home, {"jan_get_status", "{}"});
    EXPECT_EQ(r.out, "{\"ok\":{\"loaded\":false,\"model_id\":\"\",\"port\":0}}\n");
    r = test::invoke(home, {"nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"Command nope not found\"}\n");
}

TEST(Driver, ForeignOriginIsRefusedBeforeAnything) {
    test::TempHome home;
    auto r = test::invoke(home, {"--origin", "http://127.0.0.1:1", "jan_debug_log", "{\"msg\":\"secret-line\"}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"Command jan_debug_log not allowed by ACL\"}\n");
    EXPECT_EQ(r.err.find("secret-line"), std::string::npos);
}

TEST(Driver, DebugLogGoesToStderrAndTheLogFile) {
    test::TempHome home;
    auto r = test::invoke(home, {"jan_debug_log", "{\"msg\":\"[CRASH] onerror: x\"}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    EXPECT_NE(r.err.find("[app_lib::jan_search][INFO] [JS] [CRASH] onerror: x"), std::string::npos) << r.err;
    const auto log = test::read_file(home.home() / ".local/share/pro.zarnik.desktop/logs/Zarnik.log");
    EXPECT_NE(log.find("[JS] [CRASH] onerror: x\n"), std::string::npos);
    // An empty message still makes its line.
    r = test::invoke(home, {"jan_debug_log", "{\"msg\":\"\"}"});
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    EXPECT_NE(r.err.find("[app_lib::jan_search][INFO] [JS] \n"), std::string::npos) << r.err;
}

TEST(Driver, UsageErrors) {
    test::TempHome home;
    EXPECT_EQ(test::invoke(home, {}).status, 2);
    EXPECT_EQ(test::invoke(home, {"get_app_build_info", "{bad"}).status, 2);
    EXPECT_EQ(test::invoke(home, {"--linger"}).status, 2);
    EXPECT_EQ(test::invoke(home, {"--bogus", "x"}).status, 2);
}

// A FIFO named as the settings file stops the start at once instead of holding it.
TEST(Driver, SettingsFifoIsAStartFailureNotAWait) {
    test::TempHome home;
    const auto fifo = home.root() / "settings.json";
    test::make_fifo(fifo);
    home.set("ZARNIK_SETTINGS", fifo.string());
    test::RunResult r;
    EXPECT_TRUE(test::returns_within(std::chrono::seconds(5), fifo, [&] { r = test::invoke(home, {"get_app_build_info"}); }));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zarnik-invoke: cannot read settings file " + fifo.string() + ": not a regular file\n");
}

// --linger takes any number of seconds: a huge or infinite one still ends once the tasks have;
// not-a-number is no number of seconds.
TEST(Driver, LingerOfAnySize) {
    test::TempHome home;
    for (const char* seconds : {"inf", "1e300", "1e12"}) {
        const auto r = test::invoke(home, {"--linger", seconds, "get_app_build_info"});
        EXPECT_EQ(r.status, 0) << seconds << ": " << r.err;
        EXPECT_EQ(r.out, "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n") << seconds;
    }
    EXPECT_EQ(test::invoke(home, {"--linger", "nan", "get_app_build_info"}).status, 2);
}

TEST(Driver, ScriptRunsAgainstOneState) {
    test::TempHome home;
    const auto f = home.root() / "s.txt";
    test::write_file(f, "# comment\njan_get_status {}\n\nget_app_build_info\njan_debug_log {}\n");
    auto r = test::invoke(home, {"--script", f.string()});
    EXPECT_EQ(r.out,
              "{\"ok\":{\"loaded\":false,\"model_id\":\"\",\"port\":0}}\n"
              "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n"
              "{\"error\":\"invalid args `msg` for command `jan_debug_log`: command jan_debug_log missing required key msg\"}\n");
    EXPECT_EQ(r.status, 1);
}

// Chat arguments whose one tool's `parameters` nest `depth` arrays.
std::string deep_tool_args(std::size_t depth) {
    return R"({"channel":1,"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}]}";
}

// The place of the first level past the limit: the parameters start at level 5.
std::string deep_tool_refusal() {
    const std::size_t params = deep_tool_args(1).find("[]");
    return "recursion limit exceeded at line 1 column " + std::to_string(params + 125);
}

TEST(Driver, DeepArgumentsAreRefusedAndTheScriptGoesOn) {
    test::TempHome home;
    const auto f = home.root() / "s.txt";
    test::write_file(f, "jan_stream_chat " + deep_tool_args(200000) + "\njan_get_status {}\n");
    auto r = test::invoke(home, {"--script", f.string()});
    // Worded as the window words arguments it cannot read.
    EXPECT_EQ(r.out, "{\"error\":\"invalid args for command `jan_stream_chat`: " + deep_tool_refusal() +
                         "\"}\n{\"ok\":{\"loaded\":false,\"model_id\":\"\",\"port\":0}}\n");
    EXPECT_EQ(r.status, 0);
    // A refused caller gets the refusal, not the reader's text.
    r = test::invoke(home, {"--origin", "http://127.0.0.1:1", "--script", f.string()});
    EXPECT_EQ(r.out, "{\"error\":\"Command jan_stream_chat not allowed by ACL\"}\n"
                     "{\"error\":\"Command jan_get_status not allowed by ACL\"}\n");
}

TEST(Driver, DeepArgsJsonIsAUsageError) {
    test::TempHome home;
    // Within the limit of one program argument; a small stack makes any deep recursion fatal.
    const auto r = test::run_shell("ulimit -s 1024; exec " + std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke jan_stream_chat " +
                                   test::shell_quote(deep_tool_args(50000)) + " </dev/null", home);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("zarnik-invoke: ARGS_JSON is not valid JSON: " + deep_tool_refusal() + "\n"), std::string::npos)
        << r.err;
    // At the limit it reads: 128 levels in all.
    const auto ok = test::run_shell("ulimit -s 1024; exec " + std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke jan_stream_chat " +
                                    test::shell_quote(deep_tool_args(124)) + " </dev/null", home);
    EXPECT_EQ(ok.status, 1);
    EXPECT_EQ(ok.err.find("ARGS_JSON"), std::string::npos) << ok.err;
    EXPECT_EQ(ok.out.find("recursion limit"), std::string::npos) << ok.out;
}

// 200,000 objects that each repeat a key, 121 levels down, in an argument nobody reads (2.8 MB):
// the reader's note of each duplicate costs a constant, whatever the depth. Under an address
// space far below the gigabyte that a note holding its object's whole path needed, the command
// answers and the same run goes on.
TEST(Driver, ManyDeepDuplicateKeysStayWithinBoundedMemory) {
    test::TempHome home;
    std::string pad = "[";
    for (int k = 0; k < 200000; ++k) pad += k ? R"(,{"a":1,"a":2})" : R"({"a":1,"a":2})";
    pad += "]";
    for (int k = 0; k < 120; ++k) pad = R"({"k":)" + pad + "}";
    const auto f = home.root() / "s.txt";
    test::write_file(f, R"(jan_debug_log {"msg":"padded","pad":)" + pad + "}\nget_app_build_info {}\n");
    const std::string run = test::memory_limit(256 * 1024) + "exec " +
                            test::shell_quote(std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke") + " --script " +
                            test::shell_quote(f.string());
    const auto r = test::run_shell("timeout -s KILL 20 bash -c " + test::shell_quote(run) + " </dev/null", home);
    EXPECT_EQ(r.out, "{\"ok\":null}\n{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n") << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, 0);
}

// Standard error is a FIFO that nobody reads (a launcher that never reads its pipe): log lines
// that do not fit wait or are dropped, and every command still answers. Each 200 KB message is
// cut in the log file, which keeps to its 40000 bytes.
TEST(Driver, AConsoleThatIsNotReadHoldsUpNoCommand) {
    test::TempHome home;
    const auto f = home.root() / "s.txt";
    const std::string big(200000, 'x');
    std::string script;
    for (int k = 0; k < 10; ++k) script += R"(jan_debug_log {"msg":")" + big + "\"}\n";
    test::write_file(f, script + "get_app_build_info {}\n");
    const auto fifo = home.root() / "console";
    const std::string run = "mkfifo " + test::shell_quote(fifo.string()) + " && exec 3<>" +
                            test::shell_quote(fifo.string()) + " && timeout -s KILL 5 " +
                            test::shell_quote(std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke") + " --script " +
                            test::shell_quote(f.string()) + " 2>" + test::shell_quote(fifo.string());
    const auto r = test::run_shell("bash -c " + test::shell_quote(run) + " </dev/null", home);
    std::string expected;
    for (int k = 0; k < 10; ++k) expected += "{\"ok\":null}\n";
    EXPECT_EQ(r.out, expected + "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n");
    EXPECT_EQ(r.status, 0);
    const auto log = test::read_file(home.home() / ".local/share/pro.zarnik.desktop/logs/Zarnik.log");
    EXPECT_LE(log.size(), 40000u);
    EXPECT_NE(log.find("[app_lib::jan_search][INFO] [JS] xxx"), std::string::npos);
    EXPECT_NE(log.find("x [log message cut: 200005 bytes in all]\n"), std::string::npos) << log.substr(0, 100);
}

}  // namespace
}  // namespace zarnik
