// Where things live: home, temporary and XDG folders, read from the environment at each call
// so that tests can point them at a fresh folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zarnik::fs {

inline constexpr const char* kAppIdentifier = "pro.zarnik.desktop";
inline constexpr const char* kProductName = "Zarnik";

// HOME when set and non-empty, else the password database; nullopt when neither knows.
std::optional<std::filesystem::path> home_dir();
// home_dir(), or "." when it is unknown.
std::filesystem::path home_or_dot();
// TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();
// $XDG_DATA_HOME (absolute), else ~/.local/share.
std::filesystem::path data_home();
// $XDG_CACHE_HOME (absolute), else ~/.cache.
std::filesystem::path cache_home();
// <data home>/pro.zarnik.desktop/logs
std::filesystem::path log_dir();
// <log dir>/Zarnik.log
std::filesystem::path log_file();
// <cache home>/pro.zarnik.desktop
std::filesystem::path app_cache_dir();
// ~/.zarnik-desktop (with "." for an unknown home).
std::filesystem::path desktop_data_dir();

// A path as text for the page or a log: UTF-8 with invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The directory holding the running executable.
std::filesystem::path exe_dir();

// Whether the file system can report metadata for p, following symbolic links.
bool exists(const std::filesystem::path& p);

}  // namespace zarnik::fs
