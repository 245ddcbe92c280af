// Installation settings: built-in defaults, replaced key by key by a JSON settings file
// (ZARNIK_SETTINGS, else zarnik-settings.json beside the executable).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/core/result.h"
#include "platform/env/environment.h"

namespace zarnik {

inline constexpr const char* SETTINGS_FILE_NAME = "zarnik-settings.json";
// A settings file holds a dozen addresses: a larger one (1 MiB) is refused unread.
inline constexpr std::uint64_t MAX_SETTINGS_BYTES = std::uint64_t{1} << 20;

struct Settings {
    std::string frontend_url;
    std::string update_manifest_url;
    std::string update_public_key;
    std::string google_client_id;
    std::string google_client_secret;
    std::string google_auth_endpoint;
    std::string google_token_endpoint;
    std::string google_userinfo_endpoint;
    std::string serper_endpoint;
    std::map<std::string, std::string> model_repo_bases;  // family -> base URL
    std::string default_model_url;
    std::string jan_website;

    static Settings defaults();
    // Defaults overlaid with the settings file, when there is one: the environment's
    // ZARNIK_SETTINGS, else SETTINGS_FILE_NAME in the program's folder when present. A file that
    // exists but cannot be read (a FIFO or device included: it is never waited for), is larger
    // than MAX_SETTINGS_BYTES or holds a wrong value is an error, never silently ignored.
    static Result<Settings> load(const Environment& env);
    static Result<Settings> load_file(const std::filesystem::path& file);
};

}  // namespace zarnik
