#include "lib/startup.h"

#include <glib.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/fs/paths.h"

namespace zarnik::lib {

Result<Settings> prepare_process(log::Console console) {
    log::init(log::Config{console, fs::log_file(), log::Level::Info, log::kMaxFileBytes});
    return Settings::load();
}

std::optional<std::string> webkit_env_replacement(const char* current) {
    if (current && g_utf8_validate(current, -1, nullptr)) return std::nullopt;
    return std::string("1");
}

void prepare_webkit_environment() {
    for (const char* name : kWebkitEnvironment) {
        if (auto v = webkit_env_replacement(std::getenv(name))) setenv(name, v->c_str(), 1);
    }
}

Result<std::string> main_window_url(const Settings& settings) {
    g_autoptr(GError) err = nullptr;
    g_autoptr(GUri) uri = g_uri_parse(settings.frontend_url.c_str(), G_URI_FLAGS_NONE, &err);
    if (!uri)
        return fail(fmt::format("invalid frontend URL `{}`: {}", settings.frontend_url,
                                err ? err->message : "unknown error"));
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    const bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    if (!web || !host || !*host)
        return fail(fmt::format("invalid frontend URL `{}`: not an http or https URL with a host",
                                settings.frontend_url));
    return settings.frontend_url;
}

}  // namespace zarnik::lib
