// Who may call commands: only the main frame of the window "main", showing a page at the
// hosted frontend's origin (or at the origin of DESKTOP_FRONTEND_URL when that is set).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings/settings.h"

namespace zarnik::lib {

struct CallSource {
    std::string window;  // window label
    bool main_frame = true;
    std::string page_uri;  // the URI of the page making the call
};

// "scheme://host:port" with the scheme and host in lower case and the default port filled in;
// nullopt for a URI without a host.
std::optional<std::string> origin_of(std::string_view uri);

// The base URLs whose origins may call: the frontend's, then DESKTOP_FRONTEND_URL's when set.
std::vector<std::string> allowed_bases(const Settings& settings);

bool call_allowed(const CallSource& src, const Settings& settings);

std::string acl_refusal_text(std::string_view command);

}  // namespace zarnik::lib
