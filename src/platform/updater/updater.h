// The updater: a signed update manifest, the check for a newer release, and the download and
// installation of the platform's artifact, which is verified against the installation's
// minisign public key before anything is written over the program.
//
// Manifest (JSON at the setting `update_manifest_url`):
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-31T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature>"}}}
// `notes` and `pub_date` may be missing or null; `signature` is the signature file's text or
// its base64 form.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/http/http.h"
#include "platform/json/record.h"
#include "platform/settings/settings.h"
#include "platform/updater/minisign.h"

namespace zarnik::updater {

struct Artifact {
    std::string url;
    std::string signature;
    static constexpr std::string_view record_name = "Artifact";
    static constexpr auto fields =
        std::tuple{json::field("url", &Artifact::url), json::field("signature", &Artifact::signature)};
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, Artifact> platforms;  // by platform key
    static constexpr std::string_view record_name = "UpdateManifest";
    static constexpr auto fields = std::tuple{
        json::field("version", &Manifest::version), json::field("notes", &Manifest::notes),
        json::field("pub_date", &Manifest::pub_date), json::field("platforms", &Manifest::platforms)};
};

// A release newer than the running program, with this platform's artifact.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    Artifact artifact;
};

// The manifest's key for this build: "linux-x86_64", "linux-aarch64", ...
std::string platform_key();

// The manifest's text, read as a record. Errors: "the update manifest is not valid JSON: {}",
// "the update manifest is not a JSON object", or "the update manifest is unusable: {}" with the
// reader's text and its place ("missing field `version` at line 1 column 16").
Result<Manifest> parse_manifest(std::string_view text);

struct Config {
    std::string manifest_url;
    PublicKey key;
    std::string current_version;
    std::string platform = platform_key();
    // Where a downloaded update waits for its installation.
    std::filesystem::path staging_dir;
    http::Network network;
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds artifact_timeout{std::chrono::seconds(7200)};
    // An artifact whose body stalls fails long before the artifact time-out.
    http::LowSpeed artifact_low_speed{.bytes_per_second = 1, .window = std::chrono::seconds(60)};
};

// The window program's file name; the driver lives beside it.
inline constexpr std::string_view WINDOW_PROGRAM = "zarnik";

// The file an installation replaces: the AppImage named by APPIMAGE when set, else the window
// program `zarnik` in the running executable's folder. That is the running program itself in
// the window, and never the driver's own file when the driver installs. Empty when neither is
// known, which install() refuses: nothing in the working folder is ever replaced.
std::filesystem::path install_target(const Environment& env);

class Updater {
public:
    // From the installation settings; the staging folder is in the application's cache folder.
    // The error (shown after "Updater unavailable: ") says which setting is missing or
    // unusable; without a usable key there is no updater at all.
    static Result<Updater> from_settings(const Settings& s, const Environment& env, std::string current_version);
    explicit Updater(Config c) : m_cfg(std::move(c)) {}

    // Any thread; blocks on the network. No release newer than the running version: nullopt.
    Result<std::optional<Release>> check() const;

    // Any thread. Fetches the newer release's artifact, verifies it, and keeps it in the
    // staging folder for install(). Fails when there is nothing newer.
    Result<Release> download() const;
    // Any thread. Verifies the staged download again, as the very bytes that will replace
    // `target`, and renames them over it; `target` keeps its permissions. On any failure
    // `target` is left as it was.
    Result<std::string> install(const std::filesystem::path& target) const;
    // download() and install() in one pass, fetching straight beside `target`.
    Result<Release> download_and_install(const std::filesystem::path& target) const;

    const Config& config() const { return m_cfg; }

private:
    // check(), requiring a newer release, with its parsed signature.
    Result<std::pair<Release, Signature>> newer_release() const;

    Config m_cfg;
};

}  // namespace zarnik::updater
