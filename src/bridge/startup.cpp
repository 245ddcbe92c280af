/*
 * Prepares the process, validates the main window's address and tidies up at exit. The WebKit
 * variables must be set before other threads start, since changing the environment while another
 * thread reads it is a data race.
 */
#include "bridge/startup.h"

#include <glib.h>

#include <cstdlib>

#include <fmt/format.h>

#include "code_runner/runner.h"
#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"

namespace zarnik::bridge {

Result<Startup> prepare_process(log::Console console) {
    Environment environment = read_process_environment();
    // The log path needs the environment, and the logger is ready before the settings are loaded,
    // so it is available if loading fails.
    log::init(log::Config{console, fs::log_file(environment), log::Level::Info, log::MAX_FILE_BYTES});
    auto settings = Settings::load(environment);
    if (!settings) return std::move(settings).take_error();
    return Startup{std::move(environment), std::move(settings).value()};
}

std::optional<std::string> webkit_env_replacement(const char* current) {
    // The length -1 means the text ends at its NUL. A user's own "0" is valid and therefore stays.
    if (current && g_utf8_validate(current, -1, nullptr)) return std::nullopt;
    return std::string("1");
}

std::vector<std::pair<std::string, std::string>> webkit_environment_changes(
    const std::function<const char*(const char*)>& current) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* name : WEBKIT_ENVIRONMENT)
        if (auto v = webkit_env_replacement(current(name))) out.emplace_back(name, std::move(*v));
    return out;
}

void prepare_webkit_environment() {
    const auto current = [](const char* name) -> const char* { return std::getenv(name); };
    // All pairs are worked out before the first setenv. The final 1 allows overwriting, without
    // which an invalid existing value would remain.
    for (const auto& [name, value] : webkit_environment_changes(current)) setenv(name.c_str(), value.c_str(), 1);
}

void end_in_order() noexcept {
    code_runner::end_live_runs();
    fs::discard_staged_in_flight();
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

}  // namespace zarnik::bridge
