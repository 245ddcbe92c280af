/*
 * Tests a link's prefix and passes accepted links to the opener.
 */
#include "bridge/links.h"

#include <fmt/format.h>

#include "platform/opener/opener.h"

namespace zarnik::bridge {

bool opens_externally(std::string_view url) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
        if (url.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

Result<void> open_link(const std::string& url, const Environment& env) {
    if (!opens_externally(url)) return fail(fmt::format("Not allowed to open url {}", url));
    return opener::open(url, env);
}

}  // namespace zarnik::bridge
