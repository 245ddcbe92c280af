// The program's own places: the per-user folder `~/.zarnik-desktop` (its config file
// `jan-config.json`, the code files' folder `code-files`, an optional `iris` program) and the
// folder of the running executable. Every such path is computed here, from the environment
// record, and `jan-config.json` is read and written only here. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/json/json.h"

namespace zarnik::app_files {

inline constexpr const char* USER_FOLDER_NAME = ".zarnik-desktop";
inline constexpr const char* CONFIG_NAME = "jan-config.json";
// The config holds a key and a folder name: a file larger than this (1 MiB) is not read.
inline constexpr std::uint64_t MAX_CONFIG_BYTES = std::uint64_t{1} << 20;

// ~/.zarnik-desktop; none when no home folder is known.
std::optional<std::filesystem::path> user_folder(const Environment& env);
// ~/.zarnik-desktop, with "." in place of an unknown home (a folder below the working folder).
std::filesystem::path user_folder_or_relative(const Environment& env);
// <user_folder_or_relative>/jan-config.json. Creates nothing.
std::filesystem::path config_path(const Environment& env);
// <user folder>/code-files; none when no home folder is known.
std::optional<std::filesystem::path> code_files_folder(const Environment& env);
// <user folder>/iris; none when no home folder is known.
std::optional<std::filesystem::path> user_iris(const Environment& env);

// The config's root object. Fails when there is no config to use: kind too_large for a file
// over MAX_CONFIG_BYTES, which is not read (and is logged at Warn, since the user's settings in
// it are then ignored); any other kind for a missing or unreadable file, anything but a regular
// file (a FIFO is never waited for), text that is not JSON, or a root that is not an object.
Result<json::Value> read_config(const Environment& env);
// Makes the config's folder, with its parents. Fails with the system's error text.
Result<void> create_config_folder(const Environment& env);
// Replaces the config with `object`: members in ascending byte order at every depth, two blanks
// per level, no line feed at the end. Written beside the file and renamed over it, so a failed
// write keeps the old one; readable and writable by its owner only, since it holds a secret.
// Fails with the file layer's text (the system's error text).
Result<void> write_config(const Environment& env, const json::Value& object);

// The folder holding the running executable; none when the executable's path is unknown.
std::optional<std::filesystem::path> program_folder(const Environment& env);

}  // namespace zarnik::app_files
