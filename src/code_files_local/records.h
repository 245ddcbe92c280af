// The records of the code file store: the stored file, a listing entry and the save request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/record.h"

namespace zarnik::code_files_local {

struct LocalCodeFile {
    std::string id;
    std::string name;
    std::string language;
    std::string code;
    std::string created_at;
    std::string updated_at;
    static constexpr std::string_view record_name = "LocalCodeFile";
    static constexpr auto fields = std::tuple{
        json::field("id", &LocalCodeFile::id),           json::field("name", &LocalCodeFile::name),
        json::field("language", &LocalCodeFile::language), json::field("code", &LocalCodeFile::code),
        json::field("created_at", &LocalCodeFile::created_at),
        json::field("updated_at", &LocalCodeFile::updated_at)};
};

struct LocalCodeFileMeta {
    std::string id;
    std::string name;
    std::string language;
    std::string created_at;
    std::string updated_at;
    std::uint64_t size_bytes = 0;
    static constexpr std::string_view record_name = "LocalCodeFileMeta";
    static constexpr auto fields = std::tuple{
        json::field("id", &LocalCodeFileMeta::id),
        json::field("name", &LocalCodeFileMeta::name),
        json::field("language", &LocalCodeFileMeta::language),
        json::field("created_at", &LocalCodeFileMeta::created_at),
        json::field("updated_at", &LocalCodeFileMeta::updated_at),
        json::field("size_bytes", &LocalCodeFileMeta::size_bytes)};
};

struct SaveLocalFileRequest {
    std::optional<std::string> id;
    std::string name;
    std::string language;
    std::string code;
    static constexpr std::string_view record_name = "SaveLocalFileRequest";
    static constexpr auto fields = std::tuple{
        json::field("id", &SaveLocalFileRequest::id), json::field("name", &SaveLocalFileRequest::name),
        json::field("language", &SaveLocalFileRequest::language),
        json::field("code", &SaveLocalFileRequest::code)};
};

}  // namespace zarnik::code_files_local
