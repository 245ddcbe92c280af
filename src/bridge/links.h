// Links that the page may hand to the desktop's default handler.
#pragma once

#include <string_view>

#include "platform/core/result.h"
#include "platform/env/environment.h"

namespace zarnik::bridge {

// http, https, mailto and tel addresses only.
bool opens_externally(std::string_view url);

// Any thread; blocks briefly while the launcher starts. Refuses other schemes.
Result<void> open_link(const std::string& url, const Environment& env);

}  // namespace zarnik::bridge
