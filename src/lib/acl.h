// Who may call commands: only the main frame of the window "main", showing a page at the
// hosted frontend's origin (or at the origin of DESKTOP_FRONTEND_URL when that is set).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

bool call_allowed(const CallSource& src, const Settings& settings);

std::string acl_refusal_text(std::string_view command);

}  // namespace zarnik::lib
