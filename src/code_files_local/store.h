// The code file store: one JSON file per code file in ~/.zarnik-desktop/code-files (the home
// folder of the environment record; without one every call fails with "Cannot determine home
// directory"), read afresh by every call; no index and no state in memory. Every function may
// be called from any thread;
// two calls on one id race only in that the last write wins, and a reader always sees a whole
// record because files are replaced by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "code_files_local/records.h"
#include "platform/core/result.h"
#include "platform/env/environment.h"

namespace zarnik::code_files_local {

// A stored file larger than this reads as unreadable (skipped by the listing, "File not found"
// for a read): far beyond any code file, it only bounds what a planted file can make us hold.
inline constexpr std::uint64_t MAX_STORED_BYTES = std::uint64_t{64} << 20;

// The folder, made (with its parents) when nothing exists at its path.
Result<std::filesystem::path> code_files_dir(const Environment& env);

// "{microseconds since the epoch, hex}-{random 32 bits, hex}"; a clock before the epoch counts as 0.
std::string new_id();
std::string make_id(std::int64_t micros_since_epoch, std::uint32_t random);

// UTC to the second, "2023-11-14T22:13:20Z"; a clock before the epoch counts as 0.
std::string now_iso();
std::string iso_time(std::int64_t secs_since_epoch);

// The stored file form: indented by two blanks, fields in order, no final line break.
Result<std::string> stored_form(const LocalCodeFile& f);
// Reads a stored file's text; messages end with " at line L column C".
Result<LocalCodeFile> read_record(std::string_view text);

Result<std::vector<LocalCodeFileMeta>> list_files(const Environment& env);
Result<LocalCodeFile> read_file(const std::string& id, const Environment& env);
Result<LocalCodeFile> save_file(const SaveLocalFileRequest& req, const Environment& env);
Result<LocalCodeFileMeta> rename_file(const std::string& id, const std::string& new_name, const Environment& env);
Result<void> delete_file(const std::string& id, const Environment& env);
// The folder's path as text for the page.
Result<std::string> dir_text(const Environment& env);

}  // namespace zarnik::code_files_local
