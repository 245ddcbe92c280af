// The Serper key: SERPER_API_KEY first, else `serper_api_key` of ~/.zarnik-desktop/jan-config.json.
// The key is never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/json/record.h"

namespace zarnik::jan_search {

struct SerperKeyStatus {
    bool has_key = false;
    std::string masked;
    static constexpr std::string_view record_name = "SerperKeyStatus";
    static constexpr auto fields = std::tuple{json::field("has_key", &SerperKeyStatus::has_key),
                                              json::field("masked", &SerperKeyStatus::masked)};
};

// ~/.zarnik-desktop/jan-config.json ("." for an unknown home). Creates nothing.
std::filesystem::path config_path();
// The config's root object; nullopt for a missing or unreadable file, bad JSON or a non-object.
// Anything but a regular file under the name (a FIFO, a device) counts as unreadable, and the
// open never blocks.
std::optional<json::Value> read_config();
// The effective key, "" when none.
std::string get_serper_key();
// The first control character of the key (U+0000-001F, U+007F-009F), if any. Such a key cannot
// go into the X-API-KEY header: it is refused when stored and when searching.
std::optional<char32_t> key_control_char(std::string_view key);
// "abcd...wxyz" for nine bytes or more, "****" for one to eight, "" for none.
std::string mask_key(std::string_view key);
SerperKeyStatus get_serper_key_status();
// Stores the key as given, keeping every other member; the file is replaced whole and is
// readable by its owner only. A key holding a control character is refused (invalid_input).
Result<void> set_serper_key(const std::string& key);

}  // namespace zarnik::jan_search
