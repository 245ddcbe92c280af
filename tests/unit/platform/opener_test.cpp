#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/opener/opener.h"
#include "test_support.h"

namespace zarnik {
namespace {

// A stand-in `xdg-open` on PATH that records its arguments, one per line.
class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = home.root() / "bin";
        std::filesystem::create_directories(bin);
        home.set("PATH", bin.string() + ":/usr/bin:/bin");
    }
    void launcher(const std::string& body) {
        const auto p = bin / "xdg-open";
        test::write_file(p, "#!/bin/sh\n" + body + "\n");
        chmod(p.c_str(), 0755);
    }
    std::filesystem::path record() const { return home.root() / "args.txt"; }

    test::TempHome home;
    std::filesystem::path bin;
};

TEST_F(OpenerTest, PassesTheTargetAsOneArgumentWithoutAShell) {
    launcher("printf '%s\\n' \"$#\" \"$@\" > " + record().string());
    const std::string target = "/tmp/a b; touch " + (home.root() / "pwned").string() + " $(id) 'q'";
    auto r = opener::open(target, home.environment(), std::chrono::seconds(5));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(record()), "1\n" + target + "\n");
    EXPECT_FALSE(std::filesystem::exists(home.root() / "pwned"));
}

TEST_F(OpenerTest, WhatTheLauncherStartsOutlivesIt) {
    // Like a real launcher: start the application in the background and return at once.
    const auto done = home.root() / "app-ran";
    launcher("(sleep 0.3; touch " + done.string() + ") &\nexit 0");
    ASSERT_TRUE(opener::open("/some/file.pdf", home.environment(), std::chrono::seconds(5)).ok());
    for (int i = 0; i < 300 && !std::filesystem::exists(done); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(done));
}

TEST_F(OpenerTest, MissingLauncherIsTheSystemError) {
    home.set("PATH", bin.string());
    auto r = opener::open("https://example.invalid/", home.environment());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(OpenerTest, EarlyFailureIsReported) {
    launcher("exit 3");
    auto r = opener::open("/nowhere", home.environment(), std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "xdg-open exited with status 3");
}

// The default never waits for the launcher: the call answers while it still runs, and a failing
// exit later reaches the log at Warn.
TEST_F(OpenerTest, LaterFailureIsLoggedNotWaitedFor) {
    const auto log_file = home.root() / "test.log";
    log::init({log::Console::None, log_file, log::Level::Info, 1 << 30});
    const auto release = home.root() / "release";
    const auto started = home.root() / "started";
    // Runs until the test lets it go, then fails.
    launcher("touch " + started.string() + "\nwhile [ ! -e " + release.string() + " ]; do sleep 0.01; done\nexit 3");
    auto r = opener::open("/some/file.pdf", home.environment());
    const bool answered_first = !std::filesystem::exists(release);
    test::write_file(release, "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(answered_first);
    std::string log;
    for (int i = 0; i < 500 && log.find("Desktop opener failed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = test::read_file(log_file);
    }
    log::init({log::Console::Stderr, {}, log::Level::Info, log::MAX_FILE_BYTES});
    EXPECT_TRUE(std::filesystem::exists(started));
    EXPECT_NE(log.find("[app_lib][WARN] Desktop opener failed: xdg-open exited with status 3\n"), std::string::npos)
        << log;
}

TEST_F(OpenerTest, TargetWithNulIsRefusedBeforeAnythingStarts) {
    launcher("touch " + record().string());
    auto r = opener::open(std::string("/tmp/a\0b", 8), home.environment());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "target contains a NUL character");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(OpenerTest, LongRunningLauncherIsNotWaitedForAndIsReaped) {
    const auto pidfile = home.root() / "pid";
    launcher("echo $$ > " + pidfile.string() + "\nsleep 1");
    auto r = opener::open("https://example.invalid/", home.environment());
    ASSERT_TRUE(r.ok()) << r.error();
    std::string pid;
    for (int i = 0; i < 300 && pid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = test::read_file(pidfile);
    }
    ASSERT_FALSE(pid.empty());
    pid.erase(pid.find_last_not_of('\n') + 1);
    // Once the launcher ends, the background reaper collects it: no zombie stays behind.
    const auto proc = std::filesystem::path("/proc") / pid;
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = !std::filesystem::exists(proc);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zarnik
