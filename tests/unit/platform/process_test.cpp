#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/child.h"
#include "platform/text/text.h"
#include "test_support.h"

namespace zarnik {
namespace {

using namespace std::chrono_literals;
using process::Command;
using process::Output;

// Alive means present and not a zombie waiting for its new parent to reap it.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return false;
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return !alive(pid);
}

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

// Runs `body` in a forked copy of this test program (a program of its own, ended when body
// returns), which reports two numbers through `report`. Answers them, 0 for those it did not
// report. Forked while this process has started no child yet, the copy starts its own spawner.
std::array<int32_t, 2> in_forked_program(const std::function<void(std::function<void(int32_t, int32_t)> report)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {0, 0};
    const pid_t mid = ::fork();
    if (mid == 0) {
        ::close(fds[0]);
        body([&](int32_t a, int32_t b) {
            const int32_t both[2] = {a, b};
            if (::write(fds[1], both, sizeof both) != sizeof both) ::_exit(2);
        });
        ::_exit(0);
    }
    ::close(fds[1]);
    std::array<int32_t, 2> got{0, 0};
    if (mid > 0 && ::read(fds[0], got.data(), sizeof got) != static_cast<ssize_t>(sizeof got)) got = {0, 0};
    ::close(fds[0]);
    int st;
    if (mid > 0) ::waitpid(mid, &st, 0);
    return got;
}

TEST(Process, CollectsLargeInterleavedOutputsOnBothPipes) {
    // Each stream gets far more than a pipe holds, alternately, so a reader that drained only one
    // pipe at a time would deadlock.
    auto r = process::run(sh("i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' a; "
                             "head -c 100000 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done"),
                          60s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, std::string(4'000'000, 'a'));
    EXPECT_EQ(r->err, std::string(4'000'000, 'b'));
}

TEST(Process, ExitCodesAndSignalsAreTold) {
    const struct {
        std::string script;
        std::optional<int> code, signal;
        std::string text;
    } cases[] = {
        {"exit 0", 0, std::nullopt, "exit status: 0"},
        {"exit 3", 3, std::nullopt, "exit status: 3"},
        {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
        {"kill -KILL $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        auto r = process::run(sh(c.script), 10s);
        ASSERT_TRUE(r.ok()) << c.script;
        EXPECT_EQ(r->status.code, c.code) << c.script;
        EXPECT_EQ(r->status.signal, c.signal) << c.script;
        EXPECT_EQ(r->status.describe(), c.text);
        EXPECT_EQ(r->status.success(), c.text == "exit status: 0");
    }
}

TEST(Process, SpawnFailuresCarryErrnoAndSystemText) {
    test::TempHome home;
    const auto plain = home.root() / "not-executable";
    test::write_file(plain, "#!/bin/sh\n");
    const struct {
        Command cmd;
        int err;
    } cases[] = {
        {Command{.program = "zarnik-no-such-program"}, ENOENT},
        {Command{.program = (home.root() / "missing").string()}, ENOENT},
        {Command{.program = plain.string()}, EACCES},
        {Command{.program = "true", .cwd = home.root() / "no-such-folder"}, ENOENT},
    };
    for (const auto& c : cases) {
        auto s = process::spawn(c.cmd);
        ASSERT_FALSE(s.ok()) << c.cmd.program;
        EXPECT_EQ(s.kind(), ErrorKind::os) << c.cmd.program;
        EXPECT_EQ(s.code(), c.err) << c.cmd.program;
        EXPECT_EQ(s.error(), text::os_error_text(c.err));
    }
    auto r = process::run(Command{.program = "zarnik-no-such-program"}, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(r.kind(), ErrorKind::os);
    EXPECT_EQ(r.code(), ENOENT);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    // The shell leaves a grandchild behind; the limit must end both.
    auto r = process::run(sh("sleep 30 & echo $!; sleep 30"), 300ms);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    const pid_t grandchild = std::stoi(r->out);
    EXPECT_TRUE(gone_within(grandchild, 3s));
}

TEST(Process, GroupEndsWithItsLeader) {
    // A background grandchild still holding the pipes must not keep a finished probe waiting.
    auto r = process::run(sh("sleep 30 & echo $!"), 10s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->status.success());
    EXPECT_TRUE(gone_within(std::stoi(r->out), 3s));
}

TEST(Process, GroupWithoutKillLeavesWhatTheLeaderStarted) {
    // A launcher that starts an application in the background and returns.
    Command c = sh("sleep 30 & echo $!");
    c.new_process_group = true;
    c.kill_group = false;
    c.stdout_to = Output::collect();
    pid_t grandchild = -1;
    {
        auto s = process::spawn(c);
        ASSERT_TRUE(s.ok());
        auto st = s.value()->try_wait();
        for (int i = 0; i < 500 && !st; ++i, std::this_thread::sleep_for(10ms)) st = s.value()->try_wait();
        ASSERT_TRUE(st && st->success());
        // The background sleep holds the pipe, so only the leader's end is awaited here.
        std::string out;
        for (int i = 0; i < 500 && out.find('\n') == std::string::npos; ++i, std::this_thread::sleep_for(10ms))
            out += s.value()->take_stdout();
        grandchild = std::stoi(out);
    }
    EXPECT_TRUE(alive(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST(Process, ReleaseKillsAndReaps) {
    pid_t pid;
    {
        auto s = process::spawn(Command{.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(s.ok());
        pid = s.value()->pid();
        EXPECT_FALSE(s.value()->try_wait().has_value());
        EXPECT_FALSE(s.value()->wait(50ms).has_value());
    }
    // Reaped by us, so not even a zombie is left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, KillFromAnotherThreadEndsAWait) {
    auto s = process::spawn(Command{.program = "sleep", .args = {"30"}, .stdout_to = Output::collect()});
    ASSERT_TRUE(s.ok());
    auto& child = *s.value();
    std::thread killer([&] {
        std::this_thread::sleep_for(100ms);
        child.kill();
    });
    auto st = child.wait();
    killer.join();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, SIGKILL);
    child.kill();  // idempotent
}

TEST(Process, TryWaitSeesTheEnd) {
    auto s = process::spawn(Command{.program = "true"});
    ASSERT_TRUE(s.ok());
    auto st = s.value()->wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success());
    EXPECT_TRUE(s.value()->try_wait()->success());
}

// The child gets this process's environment (its PATH is kept here), with env added to it or
// replacing in it (HOME).
TEST(Process, EnvironmentIsAddedAndReplaced) {
    const char* kept = std::getenv("PATH");
    ASSERT_NE(kept, nullptr);
    auto r = process::run(Command{.program = "sh",
                                  .args = {"-c", "echo \"$PATH $HOME $LLAMA_API_KEY\""},
                                  .env = {{"HOME", "new"}, {"LLAMA_API_KEY", "k3y"}}},
                          10s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, std::string(kept) + " new k3y\n");
}

// The record's PATH finds the program and becomes the child's PATH; a PATH of env wins; with
// neither, the lookup searches the default path, not this process's PATH.
TEST(Process, SearchPathOfTheRecord) {
    test::TempHome home;
    const auto bin = home.root() / "bin";
    test::write_file(bin / "zarnik-stand-in", "#!/bin/sh\necho \"$PATH\"\n");
    std::filesystem::permissions(bin / "zarnik-stand-in", std::filesystem::perms::owner_all);
    const std::string path = bin.string() + ":/usr/bin:/bin";
    auto r = process::run(Command{.program = "zarnik-stand-in", .search_path = path}, 10s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, path + "\n");

    r = process::run(Command{.program = "zarnik-stand-in", .env = {{"PATH", "/usr/bin:/bin"}}, .search_path = path}, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

    EXPECT_FALSE(process::run(Command{.program = "zarnik-stand-in"}, 10s).ok());
    EXPECT_EQ(process::which("sh"), process::which("sh", std::string_view(DEFAULT_SEARCH_PATH)));
    EXPECT_FALSE(process::run(Command{.program = "sh", .search_path = std::string("a\0b", 3)}, 10s).ok());
}

TEST(Process, PathOfTheChildIsUsedForLookup) {
    test::TempHome home;
    const auto bin = home.root() / "bin";
    test::write_file(bin / "zarnik-stand-in", "#!/bin/sh\necho stand-in \"$@\"\n");
    std::filesystem::permissions(bin / "zarnik-stand-in", std::filesystem::perms::owner_all);
    auto r = process::run(Command{.program = "zarnik-stand-in",
                                  .args = {"a b", "$HOME", "*"},
                                  .env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}},
                          10s);
    ASSERT_TRUE(r.ok()) << r.error();
    // Arguments reach the program as they are, with no shell in between.
    EXPECT_EQ(r->out, "stand-in a b $HOME *\n");
}

TEST(Process, WhichTakesTheFirstExecutableOnThePath) {
    test::TempHome home;
    const auto a = home.root() / "a", b = home.root() / "b", c = home.root() / "c";
    test::write_file(a / "tool", "not executable");
    test::write_file(b / "tool", "#!/bin/sh\n");
    test::write_file(c / "tool", "#!/bin/sh\n");
    std::filesystem::create_directories(a / "dir-tool");
    std::filesystem::permissions(b / "tool", std::filesystem::perms::owner_all);
    std::filesystem::permissions(c / "tool", std::filesystem::perms::owner_all);
    const std::string path = a.string() + ":" + b.string() + ":" + c.string();
    EXPECT_EQ(process::which("tool", path), b / "tool");
    EXPECT_EQ(process::which("dir-tool", a.string()), std::nullopt);
    EXPECT_EQ(process::which("absent", path), std::nullopt);
    EXPECT_EQ(process::which((c / "tool").string()), c / "tool");
    EXPECT_EQ(process::which((a / "tool").string()), std::nullopt);
    EXPECT_EQ(process::which(""), std::nullopt);
    EXPECT_TRUE(process::which("sh").has_value());
}

TEST(Process, OutputsGoToFilesWithoutFollowingLinks) {
    test::TempHome home;
    const auto log = home.root() / "server.log";
    Command c = sh("echo out; echo err >&2");
    c.stdout_to = Output::file(log);
    c.stderr_to = Output::file(home.root() / "err.log");
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.value()->wait(10s).has_value());
    EXPECT_EQ(test::read_file(log), "out\n");
    EXPECT_EQ(test::read_file(home.root() / "err.log"), "err\n");
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    c.stdout_to = Output::file(log, /*append=*/true);
    auto again = process::spawn(c);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.value()->wait(10s).has_value());
    EXPECT_EQ(test::read_file(log), "out\nout\n");

    const auto target = home.root() / "target";
    test::write_file(target, "keep");
    std::filesystem::create_symlink(target, home.root() / "link.log");
    c.stdout_to = Output::file(home.root() / "link.log");
    auto linked = process::spawn(c);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.code(), ELOOP);
    EXPECT_EQ(test::read_file(target), "keep");

    // A fifo would block the spawn or feed someone's reader: without a reader the open fails at
    // once, with one it is refused as no regular file. A folder cannot be written.
    ASSERT_EQ(::mkfifo((home.root() / "fifo.log").c_str(), 0600), 0);
    c.stdout_to = Output::file(home.root() / "fifo.log");
    EXPECT_EQ(process::spawn(c).code(), ENXIO);
    const int reader = ::open((home.root() / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(process::spawn(c).code(), EINVAL);
    ::close(reader);
    c.stdout_to = Output::file(home.root());
    EXPECT_EQ(process::spawn(c).code(), EISDIR);
}

TEST(Process, OutputFileOfAnotherUserIsRefusedUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    test::TempHome home;
    const auto theirs = home.root() / "theirs.log";
    test::write_file(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    Command c = sh("echo secret");
    c.stdout_to = Output::file(theirs);
    auto s = process::spawn(c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), EPERM);
    EXPECT_EQ(test::read_file(theirs), "theirs");
}

TEST(Process, CallbacksGetLinesAndChunksAsTheyArrive) {
    std::mutex mu;
    std::vector<std::string> lines;
    std::string chunks;
    Command c = sh("printf 'one\\r\\ntwo\\n\\nthree'; printf 'e1\\ne2' >&2");
    c.stdout_to = Output::lines([&](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
    });
    c.stderr_to = Output::chunks([&](std::string_view b) {
        std::lock_guard lk(mu);
        chunks.append(b);
    });
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.value()->wait(10s).has_value());
    // wait returns only after every callback has run.
    std::lock_guard lk(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(chunks, "e1\ne2");
}

TEST(Process, LinesArriveBeforeTheProgramEnds) {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    Command c = sh("echo 10%; sleep 30");
    c.stdout_to = Output::lines([&](std::string_view l) {
        std::lock_guard lk(mu);
        got = l == "10%";
        cv.notify_all();
    });
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return got; }));
}

TEST(Process, CollectKeepsAtMostItsLimit) {
    Command c = sh("head -c 100000 /dev/zero");
    c.stdout_to = Output::collect(10);
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.value()->wait(10s)->success());
    EXPECT_EQ(s.value()->take_stdout().size(), 10u);
    EXPECT_FALSE(s.value()->stdout_overflowed());  // dropped, not stopped
    // run keeps a bound it is given.
    auto r = process::run(c, 10s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), 10u);
}

TEST(Process, OutputPastItsBoundKillsTheGroupAtOnce) {
    // An endless writer, and a grandchild that would outlive a kill of the shell alone.
    Command c = sh("sleep 30 & echo $!; echo err >&2; yes");
    c.stdout_to = Output::collect(100000, process::Overflow::kill);
    c.stderr_to = Output::collect(100000, process::Overflow::kill);
    c.new_process_group = true;
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    const auto st = s.value()->wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE(s.value()->stdout_overflowed());
    EXPECT_FALSE(s.value()->stderr_overflowed());
    const std::string out = s.value()->take_stdout();
    ASSERT_EQ(out.size(), 100000u);
    EXPECT_EQ(s.value()->take_stderr(), "err\n");
    EXPECT_TRUE(gone_within(std::stoi(out), 3s));
}

TEST(Process, DrainedGroupIsCollectedUntilItsOutputsEnd) {
    Command c = sh("echo start; (sleep 0.3; echo late; echo late-err >&2) & exit 0");
    c.stdout_to = Output::collect();
    c.stderr_to = Output::collect();
    c.new_process_group = true;
    c.drain_group = true;
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    const auto st = s.value()->wait(10s);
    ASSERT_TRUE(st && st->success());
    EXPECT_EQ(s.value()->take_stdout(), "start\nlate\n");
    EXPECT_EQ(s.value()->take_stderr(), "late-err\n");

    // A background process that keeps the outputs open: the leader's status is known at once,
    // and the group ends with the kill.
    c = sh("sleep 30 & echo $!; exit 4");
    c.stdout_to = Output::collect();
    c.new_process_group = true;
    c.drain_group = true;
    auto held = process::spawn(c);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(held.value()->wait(300ms).has_value());
    const auto leader = held.value()->try_wait();
    ASSERT_TRUE(leader.has_value());
    EXPECT_EQ(leader->code, 4);
    const pid_t grandchild = std::stoi(held.value()->take_stdout());
    EXPECT_TRUE(alive(grandchild));
    held.value()->kill();
    EXPECT_TRUE(gone_within(grandchild, 3s));
    EXPECT_EQ(held.value()->try_wait()->code, 4);
}

// A fault on the pump thread (here a callback that throws; in the program, no memory left for
// collected bytes) ends only that child: it is killed with its group, its outputs end, waiters
// wake, and the fault is told; the program and other children go on.
TEST(Process, FaultWhileReadingEndsTheChildNotTheProgram) {
    Command c = sh("sleep 30 & echo $!; echo boom; sleep 30");
    c.new_process_group = true;
    pid_t grandchild = -1;
    c.stdout_to = Output::lines([&](std::string_view l) {
        if (l == "boom") throw std::runtime_error("a callback failed");
        grandchild = std::stoi(std::string(l));
    });
    c.stderr_to = Output::collect();
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    const auto st = s.value()->wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_EQ(s.value()->output_fault(), std::optional<std::string>("a callback failed"));
    EXPECT_TRUE(gone_within(grandchild, 3s));

    auto ok = process::run(sh("echo fine"), 10s);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->out, "fine\n");
}

// The group of a child that dies with the program dies with it too, even when the program is
// killed; while the program lives, the guard goes with its child and leaves nothing behind.
TEST(Process, GroupThatDiesWithTheProgramEndsWhenItIsKilled) {
    // The guards of this process: children named zarnik-guard.
    const auto guards = [] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string stat = test::read_file(e.path() / "stat");
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
            if (stat.substr(open + 1, close - open - 1) != "zarnik-guard") continue;
            if (std::stoi(stat.substr(close + 4)) == ::getpid()) ++n;
        }
        return n;
    };
    // First, while this process has started no child yet.
    const int32_t grandchild = in_forked_program([](auto report) {
        Command c = sh("sleep 30 & echo $!; wait");
        c.new_process_group = true;
        c.die_with_parent = true;
        c.stdout_to = Output::lines([&](std::string_view l) {
            report(std::stoi(std::string(l)), 0);
            ::kill(::getpid(), SIGKILL);  // the program is killed while the group runs
        });
        auto s = process::spawn(c);
        std::this_thread::sleep_for(10s);
    })[0];
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, 3s)) << "outlived the killed program";

    {
        Command c = sh("sleep 30 & echo $!; wait");
        c.new_process_group = true;
        c.die_with_parent = true;
        c.stdout_to = Output::lines([](std::string_view) {});
        auto s = process::spawn(c);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(guards(), 1);
    }
    EXPECT_EQ(guards(), 0);  // ended and reaped with its child
}

// Security: a text cut at a NUL by the system would run something other than what was asked.
TEST(Process, NulInAnyTextIsRefusedBeforeAnythingStarts) {
    test::TempHome home;
    const auto marker = home.root() / "started";
    const std::string touch = "touch " + marker.string();
    using namespace std::string_literals;
    const struct {
        Command cmd;
        std::string reason;
    } cases[] = {
        {Command{.program = "sh\0x"s, .args = {"-c", touch}}, "program name contains a NUL character"},
        {Command{.program = "sh", .args = {"-c", touch, "a\0b"s}}, "argument contains a NUL character"},
        {Command{.program = "sh", .args = {"-c", touch}, .env = {{"A\0B"s, "v"}}},
         "environment name contains a NUL character"},
        {Command{.program = "sh", .args = {"-c", touch}, .env = {{"A", "v\0w"s}}},
         "environment value contains a NUL character"},
        {Command{.program = "sh", .args = {"-c", touch}, .cwd = home.root().string() + "\0/x"s},
         "working folder contains a NUL character"},
        {Command{.program = "sh", .args = {"-c", touch}, .stdout_to = Output::file(home.root().string() + "/log\0x"s)},
         "path contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto s = process::spawn(c.cmd);
        ASSERT_FALSE(s.ok()) << c.reason;
        EXPECT_EQ(s.kind(), ErrorKind::invalid_input);
        EXPECT_EQ(s.code(), EINVAL);
        EXPECT_EQ(s.error(), c.reason);
        auto p = process::spawn_persistent(c.cmd);
        ASSERT_FALSE(p.ok()) << c.reason;
        EXPECT_EQ(p.error(), c.reason);
        auto r = process::run(c.cmd, 10s);
        ASSERT_FALSE(r.ok()) << c.reason;
        EXPECT_EQ(r.error(), c.reason);
        EXPECT_EQ(r.kind(), ErrorKind::invalid_input);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(home.root() / "log"));
    // The same command without the NUL does start.
    ASSERT_TRUE(process::run(Command{.program = "sh", .args = {"-c", touch}}, 10s).ok());
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Process, ChildStartsCleanAndInTheGivenFolder) {
    test::TempHome home;
    // Ignored signals and stray descriptors of ours must not reach the program.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    auto r = process::run(Command{.program = "sh",
                                  .args = {"-c", "pwd; grep SigIgn /proc/self/status; ls /proc/self/fd; cat"},
                                  .cwd = home.root()},
                          10s);
    ::close(stray);
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(r.ok());
    // The shell's own: ls lists 0-2 and its directory descriptor; cat reads the empty input.
    // Only SIGPIPE's disposition is ours to check: the C library's two internal real-time
    // signals may arrive ignored from whatever started the test run, and it refuses to reset them.
    const std::string cwd = std::filesystem::canonical(home.root()).string() + "\n";
    ASSERT_EQ(r->out.rfind(cwd, 0), 0u) << r->out;
    const auto sig = r->out.find("SigIgn:\t");
    ASSERT_NE(sig, std::string::npos) << r->out;
    const unsigned long long ignored = std::stoull(r->out.substr(sig + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
    EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << r->out;
    EXPECT_EQ(r->out.substr(r->out.find('\n', sig) + 1), "0\n1\n2\n3\n");
}

TEST(Process, AddressSpaceLimitReachesTheChild) {
    Command c = sh("ulimit -v");
    c.limits.push_back(process::ResourceLimit::address_space(200ull << 20));
    c.stdout_to = Output::collect();
    auto s = process::spawn(c);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.value()->wait(10s).has_value());
    EXPECT_EQ(s.value()->take_stdout(), "204800\n");
}

// The parent-death signal belongs to the forking thread; a persistent spawn must survive the end
// of the thread that asked for it, and still die with the program.
TEST(Process, PersistentChildOutlivesItsThreadButNotTheProgram) {
    const auto [pid, lived] = in_forked_program([](auto report) {
        pid_t pid = -1;
        std::thread([&] {
            auto s = process::spawn_persistent(Command{.program = "sleep", .args = {"30"}});
            if (s.ok()) pid = s.value().release()->pid();  // leaked on purpose: only the kernel ends it
        }).join();
        std::this_thread::sleep_for(200ms);
        report(pid, alive(pid) ? 1 : 0);
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(lived, 1) << "killed when the asking thread ended";
    EXPECT_TRUE(gone_within(pid, 3s)) << "outlived the program";
}

}  // namespace
}  // namespace zarnik
