// Installation settings: built-in defaults, replaced key by key by a JSON settings file
// (ZARNIK_SETTINGS, else zarnik-settings.json beside the executable).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/core/result.h"

namespace zarnik {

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
    // Defaults overlaid with the settings file, when there is one. A file that exists but
    // cannot be read or holds a wrong value is an error, never silently ignored.
    static Result<Settings> load();
    static Result<Settings> load_file(const std::filesystem::path& file);
};

}  // namespace zarnik
