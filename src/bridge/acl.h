// Who may call commands: only the main frame of the window "main", showing a page at the
// hosted frontend's origin (or at the origin of the environment's DESKTOP_FRONTEND_URL).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/environment.h"
#include "platform/settings/settings.h"

namespace zarnik::bridge {

struct CallSource {
    std::string window;  // window label
    bool main_frame = true;
    std::string page_uri;  // the URI of the page making the call
};

// "scheme://host:port" with the scheme and host in lower case and the default port filled in;
// nullopt for a URI without a host.
std::optional<std::string> origin_of(std::string_view uri);

// The base URLs whose origins may call: the frontend's, then DESKTOP_FRONTEND_URL's when the
// environment has a non-empty one.
std::vector<std::string> allowed_bases(const Settings& settings, const Environment& environment);

bool call_allowed(const CallSource& src, const Settings& settings, const Environment& environment);

std::string acl_refusal_text(std::string_view command);

}  // namespace zarnik::bridge
