#include "platform/env/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "platform/text/text.h"

extern char** environ;

namespace zarnik {
namespace {

std::optional<std::string> get(const Variables& vars, const char* name) {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> non_empty(const Variables& vars, const char* name) {
    auto v = get(vars, name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// An override of an installation setting: any valid text counts, the empty one included.
std::optional<std::string> utf8(const Variables& vars, const char* name) {
    auto v = get(vars, name);
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::filesystem::path> absolute(const Variables& vars, const char* name) {
    auto v = non_empty(vars, name);
    if (!v || (*v)[0] != '/') return std::nullopt;
    return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> account_home() {
    const long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
        return std::filesystem::path(res->pw_dir);
    return std::nullopt;
}

}  // namespace

Environment read_environment(const Variables& vars, std::optional<std::filesystem::path> account,
                             std::optional<std::filesystem::path> program) {
    Environment e;
    if (auto h = non_empty(vars, "HOME")) e.home = std::filesystem::path(*h);
    else e.home = std::move(account);
    if (auto t = non_empty(vars, "TMPDIR")) e.temp_dir = *t;
    e.xdg_data_home = absolute(vars, "XDG_DATA_HOME");
    e.xdg_cache_home = absolute(vars, "XDG_CACHE_HOME");
    e.path = get(vars, "PATH");
    e.desktop_frontend_url = utf8(vars, "DESKTOP_FRONTEND_URL");
    e.google_oauth_client_id = utf8(vars, "GOOGLE_OAUTH_CLIENT_ID");
    e.google_client_secret = utf8(vars, "GOOGLE_CLIENT_SECRET");
    if (auto k = non_empty(vars, "SERPER_API_KEY"); k && text::is_valid_utf8(*k)) e.serper_api_key = std::move(k);
    if (auto s = non_empty(vars, "ZARNIK_SETTINGS")) e.settings_file = std::filesystem::path(*s);
    e.ssl_cert_file = non_empty(vars, "SSL_CERT_FILE");
    e.no_proxy = non_empty(vars, "no_proxy");
    if (!e.no_proxy) e.no_proxy = non_empty(vars, "NO_PROXY");
    if (auto a = non_empty(vars, "APPIMAGE")) e.appimage = std::filesystem::path(*a);
    if (auto l = non_empty(vars, "ZARNIK_SEARCH_LOG")) e.search_log = *l;
    e.program = std::move(program);
    return e;
}

Environment read_process_environment() {
    Variables vars;
    for (char** p = environ; p && *p; ++p) {
        const std::string_view entry(*p);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // The first of a name counts, as getenv finds it.
        vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    std::optional<std::filesystem::path> home;
    if (!non_empty(vars, "HOME")) home = account_home();
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return read_environment(vars, std::move(home), ec ? std::nullopt : std::optional(std::move(exe)));
}

}  // namespace zarnik
