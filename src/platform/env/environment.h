// The outside facts the program reads at start: its environment variables, the user's home from
// the password database, and the path of its own executable. They are read once, by
// `read_process_environment`, into one `Environment` that is then carried with every call
// (`AppHandle::environment()`); no other code reads the process environment. Each variable has
// one rule, stated at its member. Children still inherit the process environment as it is.
//
// Tests build an Environment from variables of their own with `read_environment`, which applies
// the same rules, so no test changes the process environment.
//
// Thread safety: an Environment is a plain value; once made it is only read, from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zarnik {

// What a program lookup searches when PATH is unset.
inline constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";
// Where each web search is traced unless ZARNIK_SEARCH_LOG names another file.
inline constexpr const char* DEFAULT_SEARCH_LOG = "/tmp/jan-search.log";

struct Environment {
    // HOME when set and not empty, else this user's home in the password database; none when
    // neither names one (each user of it says what takes its place then).
    std::optional<std::filesystem::path> home;
    // TMPDIR when set and not empty, else "/tmp".
    std::filesystem::path temp_dir{"/tmp"};
    // XDG_DATA_HOME / XDG_CACHE_HOME when set to an absolute path, else none (fs/paths.h then
    // takes ~/.local/share and ~/.cache).
    std::optional<std::filesystem::path> xdg_data_home;
    std::optional<std::filesystem::path> xdg_cache_home;
    // PATH when set, even empty (an empty entry means the working folder); none when unset, and
    // lookups then search DEFAULT_SEARCH_PATH.
    std::optional<std::string> path;
    // DESKTOP_FRONTEND_URL, GOOGLE_OAUTH_CLIENT_ID and GOOGLE_CLIENT_SECRET: the value when the
    // variable is set and valid UTF-8, used as it is, also when empty; else none, and the
    // installation setting stays in force.
    std::optional<std::string> desktop_frontend_url;
    std::optional<std::string> google_oauth_client_id;
    std::optional<std::string> google_client_secret;
    // SERPER_API_KEY when set, not empty and valid UTF-8; else none (jan-config.json's key).
    std::optional<std::string> serper_api_key;
    // ZARNIK_SETTINGS when set and not empty: the settings file.
    std::optional<std::filesystem::path> settings_file;
    // SSL_CERT_FILE when set and not empty: the CA bundle HTTPS peers are checked against,
    // instead of the system store.
    std::optional<std::string> ssl_cert_file;
    // no_proxy, else NO_PROXY, when set and not empty: hosts the HTTP client reaches without a
    // proxy, besides the loopback addresses (never proxied).
    std::optional<std::string> no_proxy;
    // APPIMAGE when set and not empty: the AppImage an update replaces.
    std::optional<std::filesystem::path> appimage;
    // ZARNIK_SEARCH_LOG when set and not empty, else DEFAULT_SEARCH_LOG: the search log.
    std::filesystem::path search_log{DEFAULT_SEARCH_LOG};
    // The running program's own file (the target of /proc/self/exe); none when it cannot be read.
    std::optional<std::filesystem::path> program;
};

// Variable name -> value, for the variables that are set.
using Variables = std::map<std::string, std::string>;

// The rules above applied to `vars`. `account_home` stands for the password database's answer
// (used only when HOME gives none), `program` for the executable's path.
Environment read_environment(const Variables& vars, std::optional<std::filesystem::path> account_home = std::nullopt,
                             std::optional<std::filesystem::path> program = std::nullopt);

// The one reader of the process: its environment, the password database and /proc/self/exe.
// Main thread, at start, before any other thread runs (the environment may not be read while
// another thread changes it).
Environment read_process_environment();

}  // namespace zarnik
