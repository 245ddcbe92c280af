// The program's one logger: lines "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC,
// Info and above, to a console stream and to a size-limited file. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarnik::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kLib = "app_lib";
inline constexpr std::string_view kJanLlm = "app_lib::jan_llm";
inline constexpr std::string_view kJanFs = "app_lib::jan_fs";
inline constexpr std::string_view kJanSearch = "app_lib::jan_search";
inline constexpr std::string_view kGoogleAuth = "app_lib::google_auth";
inline constexpr std::string_view kCodeRunner = "app_lib::code_runner";
inline constexpr std::string_view kCodeFiles = "app_lib::code_files_local";

inline constexpr std::uintmax_t kMaxFileBytes = 40000;

enum class Console { Stdout, Stderr, None };

struct Config {
    Console console = Console::Stdout;
    // Empty: no file. The folder is created with its parents when missing.
    std::filesystem::path file;
    Level level = Level::Info;
    std::uintmax_t max_file_bytes = kMaxFileBytes;
};

// Replaces the current set-up. Before init, lines go to standard error only.
void init(const Config& cfg);

// "[2025-01-31][08:15:02][target][INFO] message" for the given UNIX time, without a newline.
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message);

void write(std::string_view target, Level level, std::string_view message);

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
