#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "test_support.h"

namespace zarnik {
namespace {

TEST(Log, LineFormatIsUtc) {
    // 2025-01-31 08:15:02 UTC
    EXPECT_EQ(log::format_line(1738311302, "app_lib::jan_llm", log::Level::Info, "llama-server stopped"),
              "[2025-01-31][08:15:02][app_lib::jan_llm][INFO] llama-server stopped");
    EXPECT_EQ(log::format_line(0, "t", log::Level::Warn, "w"), "[1970-01-01][00:00:00][t][WARN] w");
    EXPECT_EQ(log::format_line(0, "t", log::Level::Error, "e"), "[1970-01-01][00:00:00][t][ERROR] e");
}

TEST(Log, InfoAndAboveReachTheFile) {
    test::TempHome home;
    const auto file = home.root() / "logs/Zarnik.log";
    log::init({log::Console::None, file, log::Level::Info, log::MAX_FILE_BYTES});
    log::info("t", "one {}", 1);
    log::debug("t", "dropped");
    log::warn("t", "two");
    log::error("t", "three");
    const std::string s = test::read_file(file);
    EXPECT_NE(s.find("[t][INFO] one 1\n"), std::string::npos);
    EXPECT_EQ(s.find("dropped"), std::string::npos);
    EXPECT_NE(s.find("[t][WARN] two\n"), std::string::npos);
    EXPECT_NE(s.find("[t][ERROR] three\n"), std::string::npos);
    log::init({log::Console::Stderr, {}, log::Level::Info, log::MAX_FILE_BYTES});
}

TEST(Log, StartsAnewBeforeCrossingTheLimit) {
    test::TempHome home;
    const auto file = home.root() / "Zarnik.log";
    log::init({log::Console::None, file, log::Level::Info, 200});
    // Each line: 32 bytes of prefix plus the message and a newline: 93 bytes.
    const std::string msg(60, 'a');
    log::info("t", "{}", msg);
    log::info("t", "{}", msg);
    const auto two = std::filesystem::file_size(file);
    EXPECT_LT(two, 200u);
    log::info("t", "third {}", msg);  // would cross 200 bytes
    const std::string s = test::read_file(file);
    EXPECT_EQ(s.find("[t][INFO] third"), 22u) << s;  // the file starts with that line
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
    // A single line longer than the limit still lands in an empty file.
    log::init({log::Console::None, home.root() / "b.log", log::Level::Info, 10});
    log::info("t", "{}", msg);
    EXPECT_NE(test::read_file(home.root() / "b.log").find(msg), std::string::npos);
    log::init({log::Console::Stderr, {}, log::Level::Info, log::MAX_FILE_BYTES});
}

// Lines written while another thread replaces the set-up: every line lands whole, in one of the
// files, and a level change takes effect (a ThreadSanitizer build also checks that the level is
// never read while it is being written).
TEST(Log, WritesWhileTheSetUpChanges) {
    test::TempHome home;
    const auto a = home.root() / "a.log";
    const auto b = home.root() / "b.log";
    log::init({log::Console::None, a, log::Level::Info, 1u << 30});
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 500; ++i) log::info("t", "w{} line {}", t, i);
        });
    for (int i = 0; i < 200; ++i)
        log::init({log::Console::None, i % 2 ? a : b, i % 3 ? log::Level::Info : log::Level::Warn, 1u << 30});
    for (auto& w : writers) w.join();
    log::init({log::Console::None, a, log::Level::Warn, 1u << 30});
    log::info("t", "after warn-only");
    const std::string all = test::read_file(a) + test::read_file(b);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = all.find("[t][INFO] w", at)) != std::string::npos; ++at) ++lines;
    EXPECT_LE(lines, 2000u);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(lines));
    EXPECT_EQ(all.find("after warn-only"), std::string::npos);
    log::init({log::Console::Stderr, {}, log::Level::Info, log::MAX_FILE_BYTES});
}

// A message is cut at a character boundary with a marker; the line still has its format, and
// the file keeps to its limit however long the messages are.
TEST(Log, LongMessagesAreCutAtACharacterBoundary) {
    EXPECT_EQ(log::cap_message("short"), "short");
    const std::string exact(log::MAX_MESSAGE_BYTES, 'a');
    EXPECT_EQ(log::cap_message(exact), exact);
    // "é" is two bytes: an odd cap would split the last one.
    std::string wide;
    while (wide.size() < 200000) wide += "é";
    const std::string cut = log::cap_message("x" + wide);
    const std::string kept = "x" + wide.substr(0, log::MAX_MESSAGE_BYTES - 2);
    EXPECT_EQ(cut, kept + " [log message cut: 200001 bytes in all]");

    test::TempHome home;
    const auto file = home.root() / "Zarnik.log";
    log::init({log::Console::None, file, log::Level::Info, log::MAX_FILE_BYTES});
    for (int k = 0; k < 5; ++k) log::info("app_lib::jan_search", "[JS] {}", wide);
    const std::string s = test::read_file(file);
    EXPECT_LE(s.size(), log::MAX_FILE_BYTES);
    EXPECT_EQ(s.find("[app_lib::jan_search][INFO] [JS] é"), 22u) << s.substr(0, 80);
    EXPECT_TRUE(s.ends_with("é [log message cut: 200005 bytes in all]\n")) << s.substr(s.size() - 80);
    log::init({log::Console::Stderr, {}, log::Level::Info, log::MAX_FILE_BYTES});
}

// A console that takes nothing (a pipe nobody reads) holds up no thread that logs: lines that do
// not fit wait in a bounded queue or are dropped, and once the console reads again a line says
// how many were dropped.
TEST(Log, AConsoleThatDoesNotReadBlocksNoOne) {
    log::init({log::Console::Stderr, {}, log::Level::Info, log::MAX_FILE_BYTES});
    ASSERT_TRUE(log::flush_console(std::chrono::seconds(5)));  // nothing of earlier tests goes into the pipe
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(p[1], STDERR_FILENO), STDERR_FILENO);
    ::close(p[1]);
    const std::string msg(log::MAX_MESSAGE_BYTES, 'm');
    auto burst = std::async(std::launch::async, [&] {
        for (int k = 0; k < 200; ++k) log::info("t", "{} {}", k, msg);  // 3 MiB against a 64 KiB pipe
    });
    const bool returned = burst.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "logging waited for the console";
    EXPECT_FALSE(log::flush_console(std::chrono::milliseconds(50)));
    // Now read: every line that got through arrives whole, then the count of the dropped ones.
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(log::flush_console(std::chrono::seconds(5)));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(p[0]);
    burst.wait();
    // Every line either arrived whole or is counted by a note.
    std::size_t whole = 0, dropped = 0, notes = 0;
    const std::string note = "[app_lib][WARN] ";
    const std::string note_end = " log line(s) were dropped: the console was not taking them\n";
    for (std::size_t at = 0, end; at < got.size(); at = end + 1) {
        end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line arrived cut";
        const std::string line = got.substr(at, end - at + 1);
        if (line.find("[t][INFO] ") == 22 && line.size() > log::MAX_MESSAGE_BYTES) {
            ++whole;
        } else {
            ASSERT_EQ(line.find(note), 22u) << line;
            ASSERT_TRUE(line.ends_with(note_end)) << line;
            dropped += std::stoul(line.substr(22 + note.size()));
            ++notes;
        }
    }
    EXPECT_GT(whole, 0u);
    EXPECT_GT(notes, 0u);
    EXPECT_EQ(whole + dropped, 200u);
    EXPECT_EQ(got.find("[t][INFO] 0 mmm"), 22u);
}

}  // namespace
}  // namespace zarnik
