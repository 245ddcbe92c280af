#include "bridge/acl.h"

#include <glib.h>

#include <fmt/format.h>

namespace zarnik::bridge {

std::optional<std::string> origin_of(std::string_view uri) {
    const std::string u(uri);
    g_autoptr(GUri) parsed = g_uri_parse(u.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return std::nullopt;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (!scheme || !host || !*host) return std::nullopt;
    g_autofree gchar* s = g_ascii_strdown(scheme, -1);
    g_autofree gchar* h = g_ascii_strdown(host, -1);
    int port = g_uri_get_port(parsed);
    if (port < 0) {
        if (g_str_equal(s, "https")) port = 443;
        else if (g_str_equal(s, "http")) port = 80;
    }
    return fmt::format("{}://{}:{}", s, h, port);
}

std::vector<std::string> allowed_bases(const Settings& settings, const Environment& environment) {
    std::vector<std::string> out{settings.frontend_url};
    // Sign-in returns the window to this base, so its origin may call as well. An empty one
    // names no origin.
    if (const auto& base = environment.desktop_frontend_url; base && !base->empty()) out.push_back(*base);
    return out;
}

bool call_allowed(const CallSource& src, const Settings& settings, const Environment& environment) {
    if (src.window != "main" || !src.main_frame) return false;
    const auto page = origin_of(src.page_uri);
    if (!page) return false;
    for (const auto& base : allowed_bases(settings, environment))
        if (const auto o = origin_of(base); o && *o == *page) return true;
    return false;
}

std::string acl_refusal_text(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace zarnik::bridge
