/*
 * Exercises the code runner in two ways: by calling its functions directly with the environment of
 * a fresh temporary home, and by starting the zarnik-invoke program and reading one JSON answer
 * from each output line. The tests fix the exact texts, exit codes and sizes of results, then look
 * at what is left behind. Files are checked by listing the home's temporary folder. Processes are
 * checked by polling /proc, since a killed process may take a moment to vanish. A Result that is
 * not ok means that the run could not be made, while a program that fails, dies or is stopped
 * still gives an ok Result holding success false.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "code_runner/runner.h"
#include "platform/json/json.h"
#include "platform/process/child.h"
#include "test_support.h"

namespace zarnik {
namespace {

namespace cr = code_runner;
namespace stdfs = std::filesystem;

// A fresh home and temporary folder; rustc is rustup's proxy, which finds its toolchains through
// the real home, so that is kept.
class Runner : public ::testing::Test {
protected:
    // The members are initialised in the order of their declaration, so m_rustup is ready before
    // m_home and can be handed to it in the body. When no rustup folder was found, the variable is
    // left alone instead of being set to an empty path.
    Runner() : m_rustup(real_rustup()), m_home() {
        if (!m_rustup.empty()) m_home.set("RUSTUP_HOME", m_rustup);
    }
    // RUSTUP_HOME wins whenever it is set, without a check that the folder exists. Otherwise
    // .rustup in the real home is taken, but only if it exists, and an empty string means that
    // neither was found.
    static std::string real_rustup() {
        if (const char* r = std::getenv("RUSTUP_HOME")) return r;
        const char* h = std::getenv("HOME");
        if (h && stdfs::exists(stdfs::path(h) / ".rustup")) return (stdfs::path(h) / ".rustup").string();
        return "";
    }
    // Files that a run may leave in the temporary folder.
    std::vector<std::string> leftovers() const {
        // rfind with position 0 tests for a prefix. Names with other beginnings are not reported,
        // so tests that need a stricter answer check that the whole folder is empty. A Main.java
        // planted by a test would be reported, which is why the Java test lists the folder itself.
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(m_home.tmp())) {
            const auto n = e.path().filename().string();
            if (n.rfind("zarnik_run_", 0) == 0 || n.rfind("Main.", 0) == 0) out.push_back(n);
        }
        return out;
    }
    // Asked of m_home again on each call, so a variable that a test sets halfway, such as PATH in
    // MissingRuntimesAreNamed, counts for the runs after it.
    Environment env() const { return m_home.environment(); }
    std::string m_rustup;
    test::TempHome m_home;
};

// Whether the program is on the search path the tests' runs use (this process's PATH).
bool installed(const char* program) {
    // An unset PATH is passed on as no value, which keeps it apart from a PATH that is set but
    // empty.
    const char* path = std::getenv("PATH");
    return process::which(program, path ? std::optional<std::string_view>(path) : std::nullopt).has_value();
}

// The full text expected when a program cannot be started because it does not exist; 2 is the
// number of ENOENT. The tests compare it exactly, so a change of wording in the runner has to be
// made here too.
std::string not_found(const std::string& program) {
    return "'" + program + "' not found or not installed: No such file or directory (os error 2)";
}

// Whether the process is gone (reaped, or a zombie left to init) within two seconds.
bool ends_soon(pid_t pid) {
    // 200 rounds of 10 ms make the two seconds. An empty stat text means that the /proc entry is
    // gone, and the state letter follows the closing bracket of the command name, as in "42
    // (sleep) Z 1".
    for (int k = 0; k < 200; ++k) {
        const auto stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Covers the four ways a run can end: an exit status of its own, death by a signal, success, and a
// program that cannot be started. Only the last gives a failed Result.
TEST_F(Runner, ExecAnswersOutputsAndStatus) {
    auto r = cr::exec("bash", {"-c", "echo out; echo err >&2; exit 3"}, env(), 30);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdout, "out\n");
    EXPECT_EQ(r->stderr, "err\n");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->success);

    // A program killed by a signal has no exit status, so -1 stands in for it. What it wrote
    // before its death is kept, unlike after a time-out.
    r = cr::exec("bash", {"-c", "echo before; kill -9 $$"}, env(), 30);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->stdout, "before\n");

    // Output that is not valid UTF-8 is repaired, not refused. The lone byte ff becomes one U+FFFD
    // (EF BF BD), and the cut-off sequence e2 82 at the end becomes one as well, not one for each
    // byte.
    r = cr::exec("bash", {"-c", "printf 'a\\xffb\\xe2\\x82'"}, env(), 30);
    ASSERT_TRUE(r.ok());
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the escape \xBD.
    EXPECT_EQ(r->stdout, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->exit_code, 0);

    r = cr::exec("no-such-program-zarnik", {}, env(), 30);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), not_found("no-such-program-zarnik"));
}

// Bash itself is still running at the limit, held by its wait, so this is a real time-out. The
// case where only a background process is left over is tested in
// BackgroundProcessesEndWithTheirOutputsOrAtTheLimit.
TEST_F(Runner, ExecTimeOutKillsTheWholeGroup) {
    const auto pidfile = m_home.root() / "grandchild.pid";
    // The grandchild would outlive a kill of bash alone.
    auto r = cr::exec("bash", {"-c", "sleep 60 & echo $! > " + pidfile.string() + "; echo lost; wait"}, env(), 1);
    ASSERT_TRUE(r.ok()) << r.error();
    // The script did print "lost" before the limit, but a time-out discards the collected output
    // and puts its own message in stderr.
    EXPECT_EQ(r->stdout, "");
    EXPECT_EQ(r->stderr, "⏱ Timeout: program ran for more than 1s");
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(r->success);
    EXPECT_TRUE(ends_soon(std::stoi(test::read_file(pidfile))));
}

TEST_F(Runner, OutputOfBackgroundProcessesIsCollectedUntilItsEnd) {
    auto r = cr::run_bash("echo start; (sleep 0.3; echo late) & exit 0", env());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdout, "start\nlate\n");
    EXPECT_EQ(r->stderr, "");
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->success);
    EXPECT_GE(r->elapsed_ms, 300u);  // until the output was complete
    EXPECT_TRUE(leftovers().empty());
}

// In both halves bash prints the process id of its background sleep and exits, so stdout holds
// just that number for ends_soon. The difference is whether sleep still holds the output streams.
TEST_F(Runner, BackgroundProcessesEndWithTheirOutputsOrAtTheLimit) {
    // Outputs closed: the answer comes when the program exits, and the group ends then.
    auto r = cr::exec("bash", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!; exit 2"}, env(), 30);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 2);
    EXPECT_LT(r->elapsed_ms, 10000u);
    EXPECT_TRUE(ends_soon(std::stoi(r->stdout)));

    // Outputs held open: the answer (the program's own status and output) comes at the limit.
    r = cr::exec("bash", {"-c", "sleep 60 & echo $!"}, env(), 1);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->stderr, "");
    EXPECT_GE(r->elapsed_ms, 1000u);
    EXPECT_TRUE(ends_soon(std::stoi(r->stdout)));
}

// The bound applies to each stream by itself: in the first case stdout is filled to the bound
// while the 4 bytes on stderr are kept beside it. The stream that overflows is cut at exactly the
// bound, and the limit message is then added to stderr, whichever stream it was.
TEST_F(Runner, OutputPastItsBoundStopsTheRunAtOnce) {
    constexpr std::size_t bound = 1 << 20;
    struct Case {
        const char* script;
        std::string stdout_head;  // the start of what was collected
        std::size_t stdout_size;
        std::string stderr_head;
        std::size_t stderr_size;  // before the limit line, which starts a line of its own
        const char* stream;
    };
    // In the second case stderr is cut at 1048576 bytes: "partial" takes 7, and the remaining
    // 1048569 are an odd number of bytes of "y\n" pairs, so the text ends in y. A line feed is
    // added before the message, hence bound + 1. In the first case "err\n" already ends its line
    // and stays at 4, and in the third stderr is empty and gets none.
    const Case cases[] = {
        {"echo err >&2; yes", "y\ny\n", bound, "err\n", 4, "stdout"},
        {"echo out; printf partial >&2; yes >&2", "out\n", 4, "partialy\ny\n", bound + 1, "stderr"},
        // A background process that floods after the program exited: its whole group ends.
        {"(sleep 0.2; exec yes) & echo $!; exit 0", "", bound, "", 0, "stdout"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // The scripts would write for ever and the time limit is 30 seconds, so an answer within
        // 10 shows that the bound ended the run and not the clock.
        auto r = cr::exec("bash", {"-c", c.script}, env(), 30, bound);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.script;
        EXPECT_EQ(r->stdout.size(), c.stdout_size) << c.script;
        EXPECT_EQ(r->stdout.rfind(c.stdout_head, 0), 0u) << c.script;
        const std::string limit = cr::output_limit_text(c.stream, bound);
        EXPECT_EQ(limit, std::string("Output limit: program wrote more than 1 MiB to ") + c.stream + " and was stopped");
        ASSERT_EQ(r->stderr.size(), c.stderr_size + limit.size()) << c.script;
        EXPECT_EQ(r->stderr.substr(c.stderr_size), limit) << c.script;
        EXPECT_EQ(r->stderr.rfind(c.stderr_head, 0), 0u) << c.script;
        if (c.stderr_size > 0) {
            EXPECT_EQ(r->stderr[c.stderr_size - 1], '\n') << c.script;
        }
        EXPECT_EQ(r->exit_code, -1) << c.script;
        EXPECT_FALSE(r->success) << c.script;
        // An empty head marks the script whose output starts with a process id that cannot be
        // known beforehand. The first line is that id, and everything after it comes from the
        // flood.
        if (c.stdout_head.empty()) {
            const auto nl = r->stdout.find('\n');
            EXPECT_TRUE(ends_soon(std::stoi(r->stdout.substr(0, nl)))) << "the flooding process lives on";
        }
    }
}

// An endless print in any language: the program's memory stays bounded (checked from outside
// with an address-space limit far below what collecting it whole would take), the source goes,
// and the next command is answered.
TEST_F(Runner, EndlessPrintKeepsTheProgramsMemoryBounded) {
    // Skipped as a whole without gcc, because the second command compiles a C program and its
    // answer is checked like that of the first.
    if (!installed("gcc")) GTEST_SKIP() << "gcc is checked by the not-found test";
    const auto script = m_home.root() / "script.txt";
    test::write_file(script,
                     "run_native_code {\"language\":\"python\",\"code\":\"while True: print('hello world'*1000)\"}\n"
                     "run_native_code {\"language\":\"c\",\"code\":\"#include <stdio.h>\\nint main(void) "
                     "{ for (;;) puts(\\\"hello\\\"); }\"}\n"
                     "run_native_code {\"language\":\"python\",\"code\":\"print('next')\"}\n");
    // The limit is set in a shell that then replaces itself with the program through exec, so it
    // holds for zarnik-invoke and is inherited by the processes it starts. The input is /dev/null,
    // so the commands come from the script alone.
    const auto r = test::run_shell("bash -c " +
                                   test::shell_quote(test::memory_limit(600000) + "exec " + std::string(ZARNIK_BIN_DIR) +
                                                     "/zarnik-invoke --script " + script.string()) +
                                   " </dev/null",
                                   m_home);
    std::vector<nlohmann::json> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(answers.size(), 3u) << r.err.substr(0, 2000);
    const std::string limit = cr::output_limit_text("stdout", cr::MAX_OUTPUT_BYTES);
    // The first two answers are the endless Python and C programs. Both must hold exactly the
    // maximum, with the limit message alone in stderr, since neither wrote anything there. The
    // third answer shows that the program still works afterwards.
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& ok = answers[k]["ok"];
        ASSERT_TRUE(ok.is_object()) << answers[k].dump().substr(0, 300);
        EXPECT_EQ(ok["stdout"].get<std::string>().size(), cr::MAX_OUTPUT_BYTES);
        EXPECT_EQ(ok["stderr"], limit);
        EXPECT_EQ(ok["exit_code"], -1);
        EXPECT_EQ(ok["success"], false);
    }
    EXPECT_EQ(answers[2]["ok"]["stdout"], "next\n");
    EXPECT_TRUE(leftovers().empty());
}

// Under an address-space limit, where collecting a run's outputs (or even reserving room for
// them) fails: every command still answers, a run whose output could not be kept answers a
// failure, and the program goes on.
TEST_F(Runner, OutputThatCannotBeCollectedFailsTheRunNotTheProgram) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit an address-space limit";
#endif
    const auto script = m_home.root() / "script.txt";
    test::write_file(script,
                     "run_native_code {\"language\":\"bash\",\"code\":\"echo hi\"}\n"
                     "run_native_code {\"language\":\"bash\",\"code\":\"head -c 15000000 /dev/zero\"}\n"
                     "get_app_build_info {}\n");
    // The limits are in KiB, the unit of ulimit -v. Several are tried because the amount of free
    // memory decides at which point an allocation fails, and the expectations below have to hold
    // wherever that is.
    for (const int kib : {95000, 100000, 110000, 130000}) {
        const auto r = test::run_shell("bash -c " + test::shell_quote("ulimit -v " + std::to_string(kib) + "; exec " +
                                                                      std::string(ZARNIK_BIN_DIR) +
                                                                      "/zarnik-invoke --script " + script.string()) +
                                       " </dev/null");
        std::vector<nlohmann::json> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(answers.size(), 3u) << kib << " KiB: " << r.err.substr(0, 2000);
        // The C++ runtime of GCC prints these words when an exception, such as a failed
        // allocation, leaves the program uncaught.
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << kib;
        // Either kind of answer is accepted for the runs, because whether the memory suffices
        // depends on the limit and the machine. What is not accepted is a line with neither key.
        for (const auto& a : answers) EXPECT_TRUE(a.contains("ok") || a.contains("error")) << a.dump().substr(0, 200);
        // A run that answers ok has its whole output; one that could not keep it says so.
        if (answers[1].contains("ok")) {
            EXPECT_EQ(answers[1]["ok"]["stdout"].get<std::string>().size(), 15000000u);
        }
        EXPECT_EQ(answers[2], nlohmann::json::parse(R"({"ok":{"build":"153","version":"0.1.55"}})")) << kib;
        EXPECT_TRUE(leftovers().empty()) << kib;
    }
}

// The processes of this machine, as /proc tells them (zombies left out).
struct Proc {
    pid_t pid;
    pid_t ppid;
    pid_t pgid;
    std::string cmdline;  // the arguments joined by blanks
};

// Takes one snapshot of /proc. Processes come and go while it is read, so an entry whose stat text
// is empty or incomplete is passed over and not treated as an error.
std::vector<Proc> processes() {
    std::vector<Proc> out;
    for (const auto& e : stdfs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Only folders named entirely in digits belong to processes; /proc also holds entries such
        // as "self" and "meminfo".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_file(e.path() / "stat");
        // The last closing bracket is sought because a command name may contain brackets itself.
        // In "42 (a) b) S 7 42" it is the one after b: the state S stands 2 places after it, and
        // the parent 7 and the group 42 are read from 4 places after it.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::istringstream fields(stat.substr(close + 4));
        Proc p{std::stoi(name), 0, 0, test::read_file(e.path() / "cmdline")};
        fields >> p.ppid >> p.pgid;
        // The kernel ends each argument with a zero byte, the last one too, so the joined text
        // ends in a blank. The search for " Main " in the Java case relies on that when Main is
        // the last argument.
        std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
        out.push_back(std::move(p));
    }
    return out;
}

// Looks for members of the group and not for one process id, since a child of the step can outlive
// the step itself and still belong to its group. The scans take time of their own, so the wait is
// somewhat longer than two seconds.
bool group_ends_soon(pid_t pgid) {
    for (int k = 0; k < 200; ++k) {
        const auto all = processes();
        if (std::none_of(all.begin(), all.end(), [&](const Proc& p) { return p.pgid == pgid; })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The program ending in order (SIGTERM, SIGINT) in the middle of a run ends the run's whole
// process group and removes its files and folders, in each kind of run and step; a killed
// program (SIGKILL) leaves no process of the run either.
TEST_F(Runner, EndingTheProgramEndsItsRunsAndTheirFiles) {
    struct Case {
        const char* language;
        const char* needs;
        const char* code;
        // The blanks around Main in the Java case tell the running program from the compile step,
        // whose command line has Main.java.
        const char* step;  // in the command line of the step to end the program in
        int sig;
    };
    const Case cases[] = {
        {"bash", "bash", "sleep 300; echo done", ".sh", SIGTERM},
        {"c", "gcc", "#include <unistd.h>\nint main(void) { sleep(300); return 0; }", ".out", SIGINT},
        {"go", "go", "package main\nimport \"time\"\nfunc main() { time.Sleep(300 * time.Second) }", "zarnik_run_",
         SIGTERM},
        {"java", "javac", "try { Thread.sleep(300000); } catch (InterruptedException e) {}", " Main ", SIGTERM},
        {"bash", "bash", "sleep 300; echo done", ".sh", SIGKILL},
    };
    for (const auto& c : cases) {
        // A language that is not installed is passed over, so one machine may test fewer cases
        // than another without a failure.
        if (!installed(c.needs)) continue;
        const std::string label = std::string(c.language) + " " + strsignal(c.sig);
        const auto script = m_home.root() / "script.txt";
        // The dump writes line feeds within the code as \n escapes, which keeps the command on a
        // single line of the script.
        test::write_file(script, "run_native_code " + nlohmann::json({{"language", c.language}, {"code", c.code}}).dump() + "\n");
        auto driver = process::spawn({.program = std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke",
                                      .args = {"--script", script.string()}});
        ASSERT_TRUE(driver.ok()) << driver.error();
        const pid_t driver_pid = driver.value()->pid();
        std::optional<Proc> step;
        // Waits for at least 30 seconds (3000 rounds of 10 ms), because compiled languages need
        // time before the step in question starts.
        for (int k = 0; k < 3000 && !step; ++k) {
            // The step is a direct child of the program that leads a process group of its own,
            // recognised by a group id equal to its process id. The command line then tells it
            // from the other steps of the same run.
            for (const auto& p : processes())
                if (p.ppid == driver_pid && p.pgid == p.pid && p.cmdline.find(c.step) != std::string::npos) step = p;
            if (!step) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(step.has_value()) << label;
        driver.value()->send_signal(c.sig);
        const auto st = driver.value()->wait(std::chrono::seconds(10));
        ASSERT_TRUE(st.has_value()) << label;
        // The program must end by the very signal it was sent, also after tidying up, so that
        // whoever started it sees a death by signal and not an ordinary exit status.
        EXPECT_EQ(st->signal, std::optional<int>(c.sig)) << label << ": " << st->describe();
        EXPECT_TRUE(group_ends_soon(step->pgid)) << label << ": " << step->cmdline;
        // SIGKILL cannot be caught, so the program gets no chance to remove its files; only the
        // end of the processes is demanded there.
        if (c.sig != SIGKILL) {
            EXPECT_TRUE(leftovers().empty()) << label;
        }
    }
}

// Both amounts are far larger than a pipe holds, so the two streams have to be emptied while the
// program runs. Reading stdout to its end first would hang: Python would block on a full stderr
// and never close stdout.
TEST_F(Runner, SeveralMegabytesOfOutputFinishNormally) {
    auto r = cr::exec("python3", {"-c", "import sys; sys.stdout.write('x' * 6000000); sys.stderr.write('y' * 3000000)"}, env(), 30);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success) << r->stderr.substr(0, 200);
    EXPECT_EQ(r->stdout.size(), 6000000u);
    EXPECT_EQ(r->stderr.size(), 3000000u);
}

TEST_F(Runner, GoBuildsInAFolderOfItsOwnThatIsRemovedOnEveryPath) {
    if (!installed("go")) GTEST_SKIP() << "go is checked by the not-found test";
    // The program prints the value of GOTMPDIR, which is how the test learns the name of a folder
    // that is gone by the time the run returns.
    auto r = cr::run_go("package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Print(os.Getenv(\"GOTMPDIR\")) }", env());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->success) << r->stderr;
    const stdfs::path build = r->stdout;
    EXPECT_EQ(build.parent_path(), m_home.tmp());
    EXPECT_EQ(build.filename().string().rfind("zarnik_run_" + std::to_string(::getpid()) + "_go.", 0), 0u) << build;
    EXPECT_FALSE(stdfs::exists(build));
    // Stricter than leftovers(): nothing at all may remain, whatever its name.
    EXPECT_TRUE(stdfs::is_empty(m_home.tmp()));

    // A killed go tool cannot clean up after itself.
    r = cr::run_go("package main\nfunc main() { for {} }", env(), 1);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stderr, "⏱ Timeout: program ran for more than 1s");
    EXPECT_TRUE(stdfs::is_empty(m_home.tmp()));
}

// Each Java run compiles in a folder of its own, which alone is its class path: every class it
// makes goes with it, and nothing under a fixed name in the shared temporary folder (another
// user's Main.java included) is read, written or in the way.
TEST_F(Runner, JavaRunsInAFolderOfItsOwn) {
    if (!installed("javac")) GTEST_SKIP() << "javac is checked by the not-found test";
    const auto planted = m_home.tmp() / "Main.java";
    test::write_file(planted, "class Planted {}");
    // Giving a file to another user takes privileges, so this test has to run as root or with an
    // equal right; otherwise it stops here.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    // The code makes three class files, with a second class and an anonymous one beside Main, to
    // show that all of them land in the same folder. It then prints the class path and the
    // permissions of that folder, which can only be seen while the run lasts.
    auto r = cr::run_java(
        "import java.nio.file.*;\n"
        "import java.nio.file.attribute.*;\n"
        "class Helper { static String name() { return \"helper\"; } }\n"
        "public class Main { public static void main(String[] a) throws Exception {\n"
        "  Runnable r = new Runnable() { public void run() { System.out.println(Helper.name()); } };\n"
        "  r.run();\n"
        "  Path cp = Paths.get(System.getProperty(\"java.class.path\"));\n"
        "  System.out.println(cp);\n"
        "  System.out.println(PosixFilePermissions.toString(Files.getPosixFilePermissions(cp)));\n"
        "} }",
        env());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->success) << r->stderr;
    std::istringstream out(r->stdout);
    std::string helper, folder, mode;
    std::getline(out, helper);
    std::getline(out, folder);
    std::getline(out, mode);
    EXPECT_EQ(helper, "helper");
    EXPECT_EQ(stdfs::path(folder).parent_path(), m_home.tmp());
    EXPECT_EQ(stdfs::path(folder).filename().string().rfind("zarnik_run_" + std::to_string(::getpid()) + "_java.", 0), 0u)
        << folder;
    // Only the owner may enter, list or change the folder, so other users of the shared temporary
    // folder cannot reach the sources and classes in it.
    EXPECT_EQ(mode, "rwx------");
    // Main.class, Main$1.class and Helper.class went with their folder; the planted file stayed.
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(m_home.tmp())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Main.java"});
    EXPECT_EQ(test::read_file(planted), "class Planted {}");

    // The compiler still names the file Main.java.
    r = cr::run_java("int x = ;", env());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stderr.rfind("Compile error:\n", 0), 0u) << r->stderr;
    EXPECT_NE(r->stderr.find("/Main.java:3: error:"), std::string::npos) << r->stderr;
    EXPECT_FALSE(r->success);
    left.clear();
    for (const auto& e : stdfs::directory_iterator(m_home.tmp())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Main.java"});
}

// Two Java runs at the same moment (as two program instances would make them) keep apart.
TEST_F(Runner, JavaRunsAtOnceKeepApart) {
    if (!installed("javac")) GTEST_SKIP() << "javac is checked by the not-found test";
    // Both start as failures, so a thread that never stored its result would be caught by the
    // check of ok() below. Each thread writes only its own variable, and they are read after both
    // joins.
    Result<cr::RunResult> a = fail(""), b = fail("");
    std::thread ta([&] { a = cr::run_java("System.out.println(\"A\");", env()); });
    std::thread tb([&] { b = cr::run_java("System.out.println(\"B\");", env()); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->stdout, "A\n") << a->stderr;
    EXPECT_EQ(b->stdout, "B\n") << b->stderr;
    EXPECT_TRUE(stdfs::is_empty(m_home.tmp()));
}

// The marker is searched as plain text with its case respected: "// package main" counts even
// within a comment and leaves the code unchanged, while "Package main" does not count and gets
// wrapped. The Go frame mentions fmt.Println once more because Go refuses to compile an import
// that is not used.
TEST(Frames, WrapUnlessTheMarkerOccursAnywhere) {
    struct Case {
        std::string (*wrap)(const std::string&);
        const char* code;
        const char* expected;
    };
    const Case cases[] = {
        {cr::wrap_go, "fmt.Println(1)",
         "package main\n\nimport \"fmt\"\n\nfunc main() {\nfmt.Println(1)\n_ = fmt.Println // suppress unused "
         "import\n}"},
        {cr::wrap_go, "// package main\nx", "// package main\nx"},
        {cr::wrap_go, "Package main", "package main\n\nimport \"fmt\"\n\nfunc main() {\nPackage main\n_ = fmt.Println "
                                      "// suppress unused import\n}"},
        {cr::wrap_rust, "println!(\"a\");", "fn main() {\nprintln!(\"a\");\n}"},
        {cr::wrap_rust, "/* fn main() */", "/* fn main() */"},
        {cr::wrap_java, "System.out.println(1);",
         "public class Main {\n    public static void main(String[] args) {\nSystem.out.println(1);\n    }\n}"},
        {cr::wrap_java, "// class Main\n", "// class Main\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.wrap(c.code), c.expected) << c.code;
}

TEST_F(Runner, EachLanguageRunsWithTheMachinesRuntime) {
    struct Case {
        const char* language;
        const char* needs;  // the program that must be installed
        const char* code;
        const char* out;
    };
    // Go, Rust and Java appear twice, once as bare statements that need the frame and once as a
    // complete program that must be left alone. The é checks that text outside ASCII survives the
    // way in and out, and std::optional needs a compiler set to C++17 or later.
    const Case cases[] = {
        {"python", "python3", "print('py é')", "py é\n"},
        {"javascript", "node", "console.log('js')", "js\n"},
        {"bash", "bash", "echo sh", "sh\n"},
        {"go", "go", "fmt.Println(\"go\")", "go\n"},
        {"go", "go", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"own\") }", "own\n"},
        {"c", "gcc", "#include <stdio.h>\n#include <math.h>\nint main(){printf(\"%.0f\\n\", sqrt(16.0));}", "4\n"},
        {"cpp", "g++", "#include <iostream>\n#include <optional>\nint main(){std::optional<int> o{7}; std::cout << *o << '\\n';}",
         "7\n"},
        {"rust", "rustc", "println!(\"rs\");", "rs\n"},
        {"rust", "rustc", "fn main() { println!(\"own\"); }", "own\n"},
        {"java", "javac", "System.out.println(\"java\");", "java\n"},
        {"java", "javac", "public class Main { public static void main(String[] a) { System.out.println(\"own\"); } }",
         "own\n"},
    };
    for (const auto& c : cases) {
        // The run is made before looking whether the runtime is installed, so a missing one is
        // tested too: it must give the not-found error and leave no files.
        auto r = cr::run_native_code(c.language, c.code, env());
        if (!installed(c.needs)) {
            ASSERT_FALSE(r.ok()) << c.language;
            EXPECT_EQ(r.error(), not_found(c.needs)) << c.language;
        } else {
            ASSERT_TRUE(r.ok()) << c.language << ": " << r.error();
            EXPECT_EQ(r->stdout, c.out) << c.language << ": " << r->stderr;
            EXPECT_TRUE(r->success) << c.language;
            EXPECT_EQ(r->exit_code, 0) << c.language;
        }
        EXPECT_TRUE(leftovers().empty()) << c.language;
    }
}

TEST_F(Runner, CompileErrors) {
    if (installed("gcc")) {
        auto r = cr::run_c("int main() { syntax", env());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->stdout, "");
        EXPECT_EQ(r->stderr.rfind("Compile error:\n", 0), 0u) << r->stderr;
        // The compiler's message quotes the path of the source file. temp_path gives the same path
        // for the same ending and environment within this process, so the test can ask for it
        // after the run.
        EXPECT_NE(r->stderr.find(cr::temp_path("c", env()).string()), std::string::npos) << r->stderr;
        EXPECT_NE(r->exit_code, 0);
        EXPECT_FALSE(r->success);
        EXPECT_TRUE(leftovers().empty());
    }
    if (installed("rustc")) {
        // The marker in a comment: compiled unchanged, so there is no main.
        auto r = cr::run_rust("// fn main()\nlet x = 1;", env());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->stderr.rfind("Compile error:\n", 0), 0u) << r->stderr;
        EXPECT_FALSE(r->success);
        // A compile step past its limit.
        r = cr::run_rust("println!(\"x\");", env(), {0, 15});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->stderr, "Compile error:\n⏱ Timeout: program ran for more than 0s");
        EXPECT_EQ(r->exit_code, -1);
        EXPECT_TRUE(leftovers().empty());
    }
    if (installed("go")) {
        // Go has one step: its own message, no "Compile error:".
        auto r = cr::run_go("// package main\nfmt.Println(1)", env());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->stderr.find("Compile error:"), std::string::npos);
        EXPECT_FALSE(r->stderr.empty());
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(Runner, CompiledProgramPastItsLimit) {
    if (!installed("gcc")) GTEST_SKIP() << "gcc is checked by the not-found test";
    // The compile step has 30 seconds and the program one. The message lacks the "Compile error:"
    // line because it was the second step that ran out of time.
    auto r = cr::run_c("int main(void) { for (;;) {} }", env(), {30, 1});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stderr, "⏱ Timeout: program ran for more than 1s");
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Runner, InterpretedRunPastItsLimitLeavesNothing) {
    auto r = cr::run_bash("echo partial; sleep 30", env(), 1);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdout, "");
    EXPECT_EQ(r->stderr, "⏱ Timeout: program ran for more than 1s");
    EXPECT_FALSE(r->success);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Runner, MissingRuntimesAreNamed) {
    // An empty folder as the whole search path makes every runtime missing, even on a machine that
    // has them. It works only because programs are looked up in the PATH of the environment passed
    // in and not in that of this process.
    const auto empty = m_home.root() / "empty-bin";
    stdfs::create_directories(empty);
    m_home.set("PATH", empty.string());
    const std::pair<const char*, const char*> cases[] = {
        {"python", "python3"}, {"javascript", "node"}, {"bash", "bash"}, {"go", "go"},
        {"c", "gcc"},          {"cpp", "g++"},         {"rust", "rustc"}, {"java", "javac"},
    };
    for (const auto& [language, program] : cases) {
        auto r = cr::run_native_code(language, "x", env());
        ASSERT_FALSE(r.ok()) << language;
        EXPECT_EQ(r.error(), not_found(program));
        // For languages that need a source file, the failed start must not leave that file behind.
        EXPECT_TRUE(leftovers().empty()) << language;
    }
    const auto infos = cr::check_native_runtimes(env());
    // A missing runtime is still listed, with installed false and an empty version, so callers get
    // an entry for each of the eight languages.
    ASSERT_EQ(infos.size(), 8u);
    for (const auto& i : infos) {
        EXPECT_FALSE(i.installed) << i.language;
        EXPECT_EQ(i.version, "");
    }
}

TEST_F(Runner, UnsupportedLanguagesWriteNothing) {
    // Names are matched exactly: another case, a short form, a leading blank or an empty name is
    // refused, and the message quotes the name unchanged.
    for (const char* l : {"Python", "js", "ts", "c++", " python", ""}) {
        auto r = cr::run_native_code(l, "print(1)", env());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("Unsupported language on desktop: '") + l + "'");
    }
    EXPECT_TRUE(stdfs::is_empty(m_home.tmp()));
}

// Security: the fixed names in a shared temporary folder cannot be planted by someone else.
TEST_F(Runner, PlantedTemporaryNamesAreRefused) {
    const auto victim = m_home.root() / "victim.txt";
    test::write_file(victim, "keep");
    // The name can be foreseen from the ending and the environment, which lets the test put
    // something in its place before the run.
    const auto src = cr::temp_path("py", env());
    // Writing through this link would overwrite victim.txt, so the file's text is compared after
    // the refusal. Error 17 is EEXIST, meaning that the name is already taken.
    stdfs::create_symlink(victim, src);
    auto r = cr::run_python("print(1)", env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot write temp file: File exists (os error 17)");
    EXPECT_EQ(test::read_file(victim), "keep");
    // Removes the link itself and not the file it points to, so victim.txt can serve again below.
    stdfs::remove(src);

    // Someone else's file under the name is neither used nor removed.
    test::write_file(src, "import os; os.system('touch pwned')");
    ASSERT_EQ(::chown(src.c_str(), 65534, 65534), 0);
    r = cr::run_python("print(1)", env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot write temp file: File exists (os error 17)");
    EXPECT_TRUE(stdfs::exists(src));
    stdfs::remove(src);

    // The compiled program's name too, before the compiler could write through it.
    stdfs::create_symlink(victim, cr::temp_path("out", env()));
    r = cr::run_c("int main(void) { return 0; }", env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot write temp file: File exists (os error 17)");
    EXPECT_EQ(test::read_file(victim), "keep");
    // The run was refused because of the output name, and the C source must not remain after that
    // either.
    EXPECT_FALSE(stdfs::exists(cr::temp_path("c", env())));
    stdfs::remove(cr::temp_path("out", env()));

    // Our own stale file of that name is simply replaced.
    test::write_file(src, "old");
    r = cr::run_python("print(2)", env());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdout, "2\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Runner, RunsAreSerialised) {
    if (!installed("gcc") || !installed("g++")) GTEST_SKIP() << "needs gcc and g++";
    // C and C++ share the compiled program's name; without the lock they would swap programs.
    Result<cr::RunResult> a = fail(""), b = fail("");
    // The two programs print different letters, so a mix-up of the shared output name would show
    // as the wrong letter in a result.
    std::thread t1([&] { a = cr::run_native_code("c", "#include <stdio.h>\nint main(void){puts(\"A\");}", env()); });
    std::thread t2([&] { b = cr::run_native_code("cpp", "#include <cstdio>\nint main(){std::puts(\"B\");}", env()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->stdout, "A\n");
    EXPECT_EQ(b->stdout, "B\n");
}

TEST_F(Runner, ProbeReadsTheFirstLineOfBothOutputs) {
    const auto script = m_home.root() / "v.sh";
    // The outputs are joined as "a  b \r\nsecond". The first line is cut at the line feed and
    // loses its trailing blank and carriage return, while the blanks inside it stay, giving "a
    // b".
    test::write_file(script, "printf 'a'; printf '  b \\r\\nsecond' >&2; exit 4");
    auto [ok, version] = cr::probe("bash", {script.string()}, env());
    EXPECT_TRUE(ok);
    EXPECT_EQ(version, "a  b");  // stdout ends without a line feed, so the two lines join
    std::tie(ok, version) = cr::probe("false", {}, env());
    EXPECT_TRUE(ok);  // installed whatever the exit status
    EXPECT_EQ(version, "");
    std::tie(ok, version) = cr::probe("no-such-program-zarnik", {"--version"}, env());
    EXPECT_FALSE(ok);
    EXPECT_EQ(version, "");
    // A query that never ends is ended at the limit, its group with it, and counts as absent.
    const auto hang = m_home.root() / "hang.sh";
    const auto mark = m_home.root() / "child.pid";
    // The script prints "v1" before it hangs, yet the version must come back empty: what was read
    // is not used once the limit of 300 ms has passed.
    test::write_file(hang, "sleep 30 & echo $! > '" + mark.string() + "'; echo v1; wait");
    const auto start = std::chrono::steady_clock::now();
    std::tie(ok, version) = cr::probe("bash", {hang.string()}, env(), std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(ok);
    EXPECT_EQ(version, "");
    // The line feed written by echo has to go, because the number becomes part of a path in /proc.
    const std::string grandchild = test::read_file(mark).substr(0, test::read_file(mark).find('\n'));
    const auto gone = [&] {
        const std::string stat = test::read_file("/proc/" + grandchild + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
    };
    // Polls for about two seconds (100 rounds of 20 ms), since the killed process needs a moment
    // to disappear or become a zombie.
    for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone()) << grandchild;

    const auto infos = cr::check_native_runtimes(env());
    ASSERT_EQ(infos.size(), 8u);
    // The order is part of the contract: entry k of the answer belongs to entry k of
    // RUNTIME_PROBES, and the loop compares both by the same index.
    const char* order[] = {"python", "javascript", "go", "c", "cpp", "java", "rust", "bash"};
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(infos[k].language, order[k]);
        // The expected value comes from this process's own PATH, so the comparison holds only as
        // long as env() passes the same search path to the probes.
        EXPECT_EQ(infos[k].installed, installed(std::string(cr::RUNTIME_PROBES[k].program).c_str()));
    }
    if (infos[0].installed) {
        EXPECT_EQ(infos[0].version.rfind("Python 3", 0), 0u) << infos[0].version;
    }
    if (infos[7].installed) {
        EXPECT_EQ(infos[7].version.rfind("GNU bash", 0), 0u) << infos[7].version;
    }
}

TEST_F(Runner, ThroughTheBridge) {
    // The raw string needs the delimiter x because the JSON itself contains a closing bracket
    // followed by a quote, which would end a plain one.
    auto r = test::invoke(m_home, {"run_native_code", R"x({"language":"python","code":"print('hi')"})x"});
    EXPECT_EQ(r.status, 0);
    // Only the start is compared, up to elapsed_ms, because the time differs from run to run. This
    // also fixes the names and the order of the keys.
    EXPECT_EQ(r.out.rfind(R"({"ok":{"stdout":"hi\n","stderr":"","exit_code":0,"success":true,"elapsed_ms":)", 0), 0u)
        << r.out;
    r = test::invoke(m_home, {"run_native_code", R"({"language":"js","code":"1"})"});
    EXPECT_EQ(r.out, "{\"error\":\"Unsupported language on desktop: 'js'\"}\n");
    // A missing argument is reported by the bridge under the error key in the same way as a
    // failure of the runner, and the text names both the key and the command.
    r = test::invoke(m_home, {"run_native_code", R"({"language":"python"})"});
    EXPECT_EQ(r.out,
              "{\"error\":\"invalid args `code` for command `run_native_code`: command run_native_code missing "
              "required key code\"}\n");
    r = test::invoke(m_home, {"check_native_runtimes"});
    EXPECT_EQ(r.out.rfind(R"({"ok":[{"language":"python","installed":)", 0), 0u) << r.out;
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace zarnik
