/*
 * Builds the settings in two layers: defaults fixed when the program is compiled, then the values
 * a JSON settings file gives. load picks the source: the file the environment names, else one
 * beside the program, else the defaults alone. load_file starts from the defaults, decodes the
 * file into a record of optional fields and copies over only those present. A failure at any step
 * ends the load with a text that names the file, so a caller gets either complete settings or an
 * error, never a half-applied file.
 */
#include "platform/settings/settings.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/app_files/app_files.h"
#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/json/record.h"

// An installation may replace seven defaults when it is built, through the CMake cache
// variables of the same names (CMakeLists.txt), which reach this file as compile definitions;
// an empty one keeps the default written here.
#if !defined(ZARNIK_FRONTEND_URL) || !defined(ZARNIK_UPDATE_MANIFEST_URL) || !defined(ZARNIK_UPDATE_PUBLIC_KEY) || \
    !defined(ZARNIK_DEFAULT_MODEL_URL) || !defined(ZARNIK_GOOGLE_CLIENT_ID) ||                          \
    !defined(ZARNIK_GOOGLE_CLIENT_SECRET) || !defined(ZARNIK_SERPER_ENDPOINT)
#error "the build passes the installation's defaults (CMakeLists.txt)"
#endif

namespace zarnik {
namespace {

// An empty definition counts as not given, so a build cannot use one to blank out a non-empty
// fallback; a settings file can, see put in load_file.
std::string built_or(std::string_view built, std::string_view fallback) {
    return std::string(built.empty() ? fallback : built);
}

}  // namespace

// Every default of the settings, in one place.
Settings Settings::defaults() {
    Settings s;
    s.frontend_url = built_or(ZARNIK_FRONTEND_URL, "https://zarnik.pro");
    s.update_manifest_url = built_or(ZARNIK_UPDATE_MANIFEST_URL, "https://releases.zarnik.pro/desktop/latest.json");
    // No key: no updater.
    s.update_public_key = built_or(ZARNIK_UPDATE_PUBLIC_KEY, "");
    // No client is compiled in unless the installation builds one in; no secret ever by default.
    s.google_client_id = built_or(ZARNIK_GOOGLE_CLIENT_ID, "");
    s.google_client_secret = built_or(ZARNIK_GOOGLE_CLIENT_SECRET, "");
    // The three endpoints below have no build-time definition; only a settings file changes them.
    s.google_auth_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
    s.google_token_endpoint = "https://oauth2.googleapis.com/token";
    s.google_userinfo_endpoint = "https://www.googleapis.com/oauth2/v2/userinfo";
    s.serper_endpoint = built_or(ZARNIK_SERPER_ENDPOINT, "https://google.serper.dev/search");
    // The model hub's public repositories of the catalogue's three families.
    s.model_repo_bases = {
        {"jan-v3-4b", "https://huggingface.co/janhq/Jan-v3-4B-base-instruct-gguf/resolve/main"},
        {"qwen3-4b-thinking-2507", "https://huggingface.co/unsloth/Qwen3-4B-Thinking-2507-GGUF/resolve/main"},
        {"qwen3-1.7b", "https://huggingface.co/unsloth/Qwen3-1.7B-GGUF/resolve/main"},
    };
    s.default_model_url = built_or(
        ZARNIK_DEFAULT_MODEL_URL,
        "https://huggingface.co/janhq/Jan-v3-4b-base-instruct-gguf/resolve/main/Jan-v3-4b-base-instruct-Q4_K_M.gguf"
        "?download=true");
    s.jan_website = "https://jan.ai";
    return s;
}

namespace {

// The settings file: every key may be missing or null, which keeps the default; unknown keys
// are ignored.
struct SettingsFile {
    // Optional, so that a key left out stays distinct from one set to an empty string.
    std::optional<std::string> frontend_url;
    std::optional<std::string> update_manifest_url;
    std::optional<std::string> update_public_key;
    std::optional<std::string> google_client_id;
    std::optional<std::string> google_client_secret;
    std::optional<std::string> google_auth_endpoint;
    std::optional<std::string> google_token_endpoint;
    std::optional<std::string> google_userinfo_endpoint;
    std::optional<std::string> serper_endpoint;
    std::optional<std::map<std::string, std::string>> model_repo_bases;
    std::optional<std::string> default_model_url;
    std::optional<std::string> jan_website;
    static constexpr std::string_view record_name = "SettingsFile";
    // Ties each JSON key to its member. A new string setting needs a member, an entry here, a
    // default in defaults() and a put line in load_file; without the last, its value would be
    // decoded and then dropped.
    static constexpr auto fields = std::tuple{
        json::field("frontend_url", &SettingsFile::frontend_url),
        json::field("update_manifest_url", &SettingsFile::update_manifest_url),
        json::field("update_public_key", &SettingsFile::update_public_key),
        json::field("google_client_id", &SettingsFile::google_client_id),
        json::field("google_client_secret", &SettingsFile::google_client_secret),
        json::field("google_auth_endpoint", &SettingsFile::google_auth_endpoint),
        json::field("google_token_endpoint", &SettingsFile::google_token_endpoint),
        json::field("google_userinfo_endpoint", &SettingsFile::google_userinfo_endpoint),
        json::field("serper_endpoint", &SettingsFile::serper_endpoint),
        json::field("model_repo_bases", &SettingsFile::model_repo_bases),
        json::field("default_model_url", &SettingsFile::default_model_url),
        json::field("jan_website", &SettingsFile::jan_website)};
};

// The settings' own words for a value of the wrong type, by where it is.
std::string wrong_value(const json::Path& at) {
    // A path of two steps is an entry inside the map: {"model_repo_bases": {"qwen3-1.7b": 5}}
    // gives "`model_repo_bases.qwen3-1.7b` must be a string". Both map cases come before the
    // general one, which would name only the first key and ask for a string even where an object
    // belongs.
    if (at.size() == 2 && at[0].key == "model_repo_bases") return fmt::format("`model_repo_bases.{}` must be a string", at[1].key);
    if (at.size() == 1 && at[0].key == "model_repo_bases") return "`model_repo_bases` must be an object";
    // Right only while every other setting is a string; one of another type needs a case of its
    // own above.
    return fmt::format("`{}` must be a string", at.empty() ? std::string() : at[0].key);
}

}  // namespace

Result<Settings> Settings::load_file(const std::filesystem::path& file) {
    Settings s = defaults();
    const std::string name = fs::path_text(file);
    // Never waits on a FIFO or device named as the settings file, and never holds more than the
    // bound: the program would not start otherwise.
    auto read = fs::read_regular(file, MAX_SETTINGS_BYTES);
    if (!read) {
        // The size in this text is written out, not computed from MAX_SETTINGS_BYTES, so the two
        // have to change together.
        if (read.kind() == ErrorKind::too_large)
            return fail(fmt::format("settings file {} is larger than 1 MiB", name));
        if (read.kind() == ErrorKind::invalid_input)
            return fail(fmt::format("cannot read settings file {}: {}", name, read.error()));
        // For the remaining kinds only the path is told, without the reader's own words.
        return fail(fmt::format("cannot read settings file {}", name));
    }
    // Kept whole until the end, because the place of a decoding fault is worked out from this
    // text.
    const std::string text = std::move(read).value();

    auto parsed = json::parse(text);
    if (!parsed) return fail(fmt::format("settings file {}: {}", name, parsed.error()));
    // Checked ahead of decoding, so that valid JSON such as [] or 5 gets a plain message about the
    // whole file instead of one about a field.
    if (!parsed->value.is_object()) return fail(fmt::format("settings file {} is not a JSON object", name));
    json::Fault fault;
    // Hands the decoder what the parser recorded in dups, and a place to write the fault that the
    // error branch below reads.
    const json::DecodeCtx ctx{&parsed->dups, &fault};
    auto decoded = json::decode<SettingsFile>(parsed->value, ctx);
    if (!decoded) {
        const std::string place = json::position(text, json::fault_offset(text, fault));
        // A value fault gets the wording of wrong_value, built from its path; any other fault
        // keeps the decoder's own words. Both end with the place in the file.
        if (fault.where == json::Fault::Where::value)
            return fail(fmt::format("settings file {}: {}{}", name, wrong_value(fault.path), place));
        return fail(fmt::format("settings file {}: {}{}", name, decoded.error(), place));
    }

    const SettingsFile& f = *decoded;
    // Presence alone decides: an empty string in the file does replace the default, while a
    // missing or null key leaves it.
    const auto put = [](std::string& to, const std::optional<std::string>& from) {
        if (from) to = *from;
    };
    put(s.frontend_url, f.frontend_url);
    put(s.update_manifest_url, f.update_manifest_url);
    put(s.update_public_key, f.update_public_key);
    put(s.google_client_id, f.google_client_id);
    put(s.google_client_secret, f.google_client_secret);
    put(s.google_auth_endpoint, f.google_auth_endpoint);
    put(s.google_token_endpoint, f.google_token_endpoint);
    put(s.google_userinfo_endpoint, f.google_userinfo_endpoint);
    put(s.serper_endpoint, f.serper_endpoint);
    put(s.default_model_url, f.default_model_url);
    put(s.jan_website, f.jan_website);
    // Merged family by family, not replaced as a whole: a file naming only "qwen3-1.7b" changes
    // that base and keeps the other two, a new family is added, and an empty object changes
    // nothing. A file therefore cannot remove a default family.
    if (f.model_repo_bases)
        for (const auto& [family, base] : *f.model_repo_bases) s.model_repo_bases[family] = base;
    return s;
}

Result<Settings> Settings::load(const Environment& env) {
    // A file named by the environment is final: when it cannot be loaded, the error is returned,
    // with no fall back to the file beside the program or to the defaults.
    if (env.settings_file) return load_file(*env.settings_file);
    if (const auto folder = app_files::program_folder(env)) {
        const auto beside = *folder / SETTINGS_FILE_NAME;
        // Here absence is normal and leads on to the defaults, hence the test before loading. Once
        // the file exists, a fault in it fails the load just as for a named one.
        if (fs::exists(beside)) return load_file(beside);
    }
    return defaults();
}

}  // namespace zarnik
