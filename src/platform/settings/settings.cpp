#include "platform/settings/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/paths.h"

#ifndef ZARNIK_FRONTEND_URL
#define ZARNIK_FRONTEND_URL "https://zarnik.pro"
#endif
#ifndef ZARNIK_UPDATE_MANIFEST_URL
#define ZARNIK_UPDATE_MANIFEST_URL ""
#endif
#ifndef ZARNIK_UPDATE_PUBLIC_KEY
#define ZARNIK_UPDATE_PUBLIC_KEY ""
#endif
#ifndef ZARNIK_DEFAULT_MODEL_URL
#define ZARNIK_DEFAULT_MODEL_URL ""
#endif
#ifndef ZARNIK_GOOGLE_CLIENT_ID
#define ZARNIK_GOOGLE_CLIENT_ID ""
#endif
#ifndef ZARNIK_GOOGLE_CLIENT_SECRET
#define ZARNIK_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef ZARNIK_SERPER_ENDPOINT
#define ZARNIK_SERPER_ENDPOINT "https://google.serper.dev/search"
#endif

namespace zarnik {

Settings Settings::defaults() {
    Settings s;
    s.frontend_url = ZARNIK_FRONTEND_URL;
    s.update_manifest_url = ZARNIK_UPDATE_MANIFEST_URL;
    s.update_public_key = ZARNIK_UPDATE_PUBLIC_KEY;
    s.google_client_id = ZARNIK_GOOGLE_CLIENT_ID;
    s.google_client_secret = ZARNIK_GOOGLE_CLIENT_SECRET;
    s.google_auth_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
    s.google_token_endpoint = "https://oauth2.googleapis.com/token";
    s.google_userinfo_endpoint = "https://www.googleapis.com/oauth2/v2/userinfo";
    s.serper_endpoint = ZARNIK_SERPER_ENDPOINT;
    // The model hub's public repositories of the catalogue's three families.
    s.model_repo_bases = {
        {"jan-v3-4b", "https://huggingface.co/janhq/Jan-v3-4B-base-instruct-gguf/resolve/main"},
        {"qwen3-4b-thinking-2507", "https://huggingface.co/unsloth/Qwen3-4B-Thinking-2507-GGUF/resolve/main"},
        {"qwen3-1.7b", "https://huggingface.co/unsloth/Qwen3-1.7B-GGUF/resolve/main"},
    };
    s.default_model_url = ZARNIK_DEFAULT_MODEL_URL;
    s.jan_website = "https://jan.ai";
    return s;
}

Result<Settings> Settings::load_file(const std::filesystem::path& file) {
    Settings s = defaults();
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read settings file {}", fs::path_text(file)));
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail(fmt::format("settings file {} is not a JSON object", fs::path_text(file)));

    const std::pair<const char*, std::string Settings::*> texts[] = {
        {"frontend_url", &Settings::frontend_url},
        {"update_manifest_url", &Settings::update_manifest_url},
        {"update_public_key", &Settings::update_public_key},
        {"google_client_id", &Settings::google_client_id},
        {"google_client_secret", &Settings::google_client_secret},
        {"google_auth_endpoint", &Settings::google_auth_endpoint},
        {"google_token_endpoint", &Settings::google_token_endpoint},
        {"google_userinfo_endpoint", &Settings::google_userinfo_endpoint},
        {"serper_endpoint", &Settings::serper_endpoint},
        {"default_model_url", &Settings::default_model_url},
        {"jan_website", &Settings::jan_website},
    };
    for (const auto& [key, member] : texts) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string())
            return fail(fmt::format("settings file {}: `{}` must be a string", fs::path_text(file), key));
        s.*member = it->get<std::string>();
    }
    if (auto it = j.find("model_repo_bases"); it != j.end() && !it->is_null()) {
        if (!it->is_object())
            return fail(fmt::format("settings file {}: `model_repo_bases` must be an object",
                                    fs::path_text(file)));
        for (auto& [family, base] : it->items()) {
            if (!base.is_string())
                return fail(fmt::format("settings file {}: `model_repo_bases.{}` must be a string",
                                        fs::path_text(file), family));
            s.model_repo_bases[family] = base.get<std::string>();
        }
    }
    return s;
}

Result<Settings> Settings::load() {
    if (const char* f = std::getenv("ZARNIK_SETTINGS"); f && *f) return load_file(f);
    const auto beside = fs::exe_dir() / "zarnik-settings.json";
    if (fs::exists(beside)) return load_file(beside);
    return defaults();
}

}  // namespace zarnik
