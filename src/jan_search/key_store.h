// The Serper key: SERPER_API_KEY of the environment record first, else `serper_api_key` of
// jan-config.json in the per-user folder (read and written through platform/app_files). The
// key is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/env/environment.h"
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

// The effective key, "" when none. A config that cannot be used (missing, not a regular file,
// larger than its bound, not JSON, not an object) holds no key.
std::string get_serper_key(const Environment& env);
// The first control character of the key (U+0000-001F, U+007F-009F), if any. Such a key cannot
// go into the X-API-KEY header: it is refused when stored and when searching.
std::optional<char32_t> key_control_char(std::string_view key);
// "abcd...wxyz" for nine bytes or more, "****" for one to eight, "" for none.
std::string mask_key(std::string_view key);
SerperKeyStatus get_serper_key_status(const Environment& env);
// Stores the key as given, keeping every other member; the file is replaced whole and is
// readable by its owner only. A key holding a control character is refused (invalid_input). A
// config that cannot be read is replaced by one holding the key alone, except one larger than
// its bound, which may hold the user's members: it is kept as it is and the key is not stored
// (too_large).
Result<void> set_serper_key(const std::string& key, const Environment& env);

}  // namespace zarnik::jan_search
