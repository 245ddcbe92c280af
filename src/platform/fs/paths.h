// Where things live: the folders that follow from the environment record (home, data and cache
// folders, the log file), and paths as text. Every function is pure and safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/env/environment.h"

namespace zarnik::fs {

inline constexpr const char* APP_IDENTIFIER = "pro.zarnik.desktop";
inline constexpr const char* PRODUCT_NAME = "Zarnik";

// The home folder, or "." when it is unknown.
std::filesystem::path home_or_dot(const Environment& env);
// $XDG_DATA_HOME, else <home or .>/.local/share.
std::filesystem::path data_home(const Environment& env);
// $XDG_CACHE_HOME, else <home or .>/.cache.
std::filesystem::path cache_home(const Environment& env);
// <data home>/pro.zarnik.desktop/logs
std::filesystem::path log_dir(const Environment& env);
// <log dir>/Zarnik.log
std::filesystem::path log_file(const Environment& env);
// <cache home>/pro.zarnik.desktop
std::filesystem::path app_cache_dir(const Environment& env);

// A path as text for the page or a log: UTF-8 with invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Whether the file system can report metadata for p, following symbolic links.
bool exists(const std::filesystem::path& p);

}  // namespace zarnik::fs
