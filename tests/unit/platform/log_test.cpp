#include <gtest/gtest.h>

#include <filesystem>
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
    log::init({log::Console::None, file, log::Level::Info, log::kMaxFileBytes});
    log::info("t", "one {}", 1);
    log::debug("t", "dropped");
    log::warn("t", "two");
    log::error("t", "three");
    const std::string s = test::read_file(file);
    EXPECT_NE(s.find("[t][INFO] one 1\n"), std::string::npos);
    EXPECT_EQ(s.find("dropped"), std::string::npos);
    EXPECT_NE(s.find("[t][WARN] two\n"), std::string::npos);
    EXPECT_NE(s.find("[t][ERROR] three\n"), std::string::npos);
    log::init({log::Console::Stderr, {}, log::Level::Info, log::kMaxFileBytes});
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
    log::init({log::Console::Stderr, {}, log::Level::Info, log::kMaxFileBytes});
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
    log::init({log::Console::Stderr, {}, log::Level::Info, log::kMaxFileBytes});
}

}  // namespace
}  // namespace zarnik
