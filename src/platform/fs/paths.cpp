#include "platform/fs/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/text/text.h"

namespace zarnik::fs {
namespace {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
    return std::nullopt;
}

std::filesystem::path xdg(const char* var, const char* fallback) {
    if (auto v = env_nonempty(var); v && !v->empty() && (*v)[0] == '/') return *v;
    return home_or_dot() / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env_nonempty("HOME")) return std::filesystem::path(*h);
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
        *res->pw_dir)
        return std::filesystem::path(res->pw_dir);
    return std::nullopt;
}

std::filesystem::path home_or_dot() { return home_dir().value_or(std::filesystem::path(".")); }

std::filesystem::path temp_dir() {
    if (auto t = env_nonempty("TMPDIR")) return *t;
    return "/tmp";
}

std::filesystem::path data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path log_dir() { return data_home() / kAppIdentifier / "logs"; }
std::filesystem::path log_file() { return log_dir() / (std::string(kProductName) + ".log"); }
std::filesystem::path app_cache_dir() { return cache_home() / kAppIdentifier; }
std::filesystem::path desktop_data_dir() { return home_or_dot() / ".zarnik-desktop"; }

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::filesystem::path exe_dir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return p.parent_path();
}

bool exists(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace zarnik::fs
