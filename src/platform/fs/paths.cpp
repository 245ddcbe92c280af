/*
 * Derives the program's folders from an Environment by joining path pieces; the joined folders are
 * neither created nor checked here. The log folder builds on the data home, the cache folder on
 * the cache home.
 */
#include "platform/fs/paths.h"

#include <sys/stat.h>

#include "platform/text/text.h"

namespace zarnik::fs {

std::filesystem::path home_or_dot(const Environment& env) { return env.home.value_or(std::filesystem::path(".")); }

std::filesystem::path data_home(const Environment& env) {
    return env.xdg_data_home.value_or(home_or_dot(env) / ".local/share");
}
std::filesystem::path cache_home(const Environment& env) {
    return env.xdg_cache_home.value_or(home_or_dot(env) / ".cache");
}
std::filesystem::path log_dir(const Environment& env) { return data_home(env) / APP_IDENTIFIER / "logs"; }
std::filesystem::path log_file(const Environment& env) { return log_dir(env) / (std::string(PRODUCT_NAME) + ".log"); }
std::filesystem::path app_cache_dir(const Environment& env) { return cache_home(env) / APP_IDENTIFIER; }

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// A dangling link counts as absent, and so does a path under a folder this user may not search.
bool exists(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace zarnik::fs
