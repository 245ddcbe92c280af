// The user's folders and files as chat context: listing the readable documents of a folder,
// reading one as text or as base64, opening one with the desktop's default application, and
// the native folder chooser. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/json/record.h"

namespace zarnik::jan_fs {

struct LocalFileInfo {
    std::string name;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string extension;
    bool is_dir = false;
    static constexpr std::string_view record_name = "LocalFileInfo";
    static constexpr auto fields = std::tuple{
        json::field("name", &LocalFileInfo::name), json::field("path", &LocalFileInfo::path),
        json::field("size_bytes", &LocalFileInfo::size_bytes),
        json::field("extension", &LocalFileInfo::extension), json::field("is_dir", &LocalFileInfo::is_dir)};
};

// Folder levels a recursive listing may descend below the chosen folder.
inline constexpr std::uint32_t RECURSIVE_DEPTH = 3;

// The largest file a base64 read takes; its answer is a third larger still, and the page gets
// it in one message. A larger file fails before it is read.
inline constexpr std::uint64_t MAX_BASE64_BYTES = std::uint64_t{256} << 20;

// The lower-cased extension of a file name ("" for none, and for ".name").
std::string extension_of(std::string_view file_name);
bool is_supported_extension(std::string_view lower_ext);

// The most files one listing holds: its answer, some 150 bytes a file, reaches the page in one
// message. A tree with more fails the listing instead of filling memory.
inline constexpr std::size_t MAX_LISTED_FILES = 100000;

// Appends the supported files under `folder` (`folder_text` is how its path is written); with
// `depth` > 0 it also walks that many folder levels below. Links are followed, but each folder
// is walked once, however many ways lead to it. What cannot be read is skipped; false when it
// stopped because the list would pass `max_files`.
bool collect_files(const std::string& folder_text, std::vector<LocalFileInfo>& list, std::uint32_t depth,
                   std::size_t max_files = MAX_LISTED_FILES);

// Task thread. The supported files, sorted by lower-cased name (stable). More than `max_files`
// fail with "Thư mục chứa quá nhiều file: PATH (hơn N file)".
Result<std::vector<LocalFileInfo>> list_files(const std::string& folder_path, bool recursive,
                                              std::size_t max_files = MAX_LISTED_FILES);
// Task thread. Text files (read in pieces, checked whole for UTF-8, capped), PDF and DOCX
// through their extractors (the PDF helper beside the running executable). Only regular files
// are read.
Result<std::string> read_file(const std::string& file_path, const Environment& env);
// Blocking. The file's bytes in standard padded base64, up to MAX_BASE64_BYTES.
Result<std::string> read_file_base64(const std::string& file_path);
// Main thread. Through the desktop opener, which is started and not waited for.
Result<void> open_file(const std::string& path, const Environment& env);

}  // namespace zarnik::jan_fs
