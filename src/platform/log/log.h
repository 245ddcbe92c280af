// The program's one logger: lines "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC,
// Info and above, to a console stream and to a size-limited file. Safe from any thread, and
// never blocks on the console: a thread of the logger's own writes there (see flush_console).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarnik::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view LIB = "app_lib";
inline constexpr std::string_view JAN_LLM = "app_lib::jan_llm";
inline constexpr std::string_view JAN_FS = "app_lib::jan_fs";
inline constexpr std::string_view JAN_SEARCH = "app_lib::jan_search";
inline constexpr std::string_view GOOGLE_AUTH = "app_lib::google_auth";
inline constexpr std::string_view CODE_RUNNER = "app_lib::code_runner";
inline constexpr std::string_view CODE_FILES = "app_lib::code_files_local";

inline constexpr std::uintmax_t MAX_FILE_BYTES = 40000;

// The most bytes of one message that are logged; a longer one is cut at a character boundary
// and marked (cap_message), so that a line fits in the file well within MAX_FILE_BYTES.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16384;

// Console lines waiting for a console that does not take them are held up to this many bytes;
// beyond it they are dropped (and counted in a line of their own once the console takes lines
// again). The file gets every line.
inline constexpr std::size_t MAX_QUEUED_CONSOLE_BYTES = std::size_t{1} << 20;

enum class Console { Stdout, Stderr, None };

struct Config {
    Console console = Console::Stdout;
    // Empty: no file. The folder is created with its parents when missing.
    std::filesystem::path file;
    Level level = Level::Info;
    std::uintmax_t max_file_bytes = MAX_FILE_BYTES;
};

// Replaces the current set-up. Before init, lines go to standard error only.
void init(const Config& cfg);

// "[2025-01-31][08:15:02][target][INFO] message" for the given UNIX time, without a newline.
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message);

// "MESSAGE [log message cut: N bytes in all]" with MESSAGE cut to MAX_MESSAGE_BYTES at a
// character boundary; a shorter message unchanged.
std::string cap_message(std::string_view message);

void write(std::string_view target, Level level, std::string_view message);

// Any thread. Waits up to `limit` until the console has taken every line logged so far, for a
// program about to end; false when it has not (or lines were dropped).
bool flush_console(std::chrono::milliseconds limit);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(target, Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(target, Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(target, Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(target, Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace zarnik::log
