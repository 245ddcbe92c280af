#pragma once

#include <optional>
#include <string>

#include "platform/core/result.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

namespace zarnik::lib {

// The set-up shared by the window and the driver: installation settings, then the logger
// (console plus Zarnik.log in the log folder).
Result<Settings> prepare_process(log::Console console);

// The two WebKit variables that the window program sets before GTK starts.
inline constexpr const char* kWebkitEnvironment[] = {"WEBKIT_DISABLE_DMABUF_RENDERER",
                                                     "WEBKIT_DISABLE_COMPOSITING_MODE"};

// A value that is unset (nullptr) or not valid UTF-8 becomes "1"; a valid one stays (nullopt).
std::optional<std::string> webkit_env_replacement(const char* current);

// Applies that rule to both variables, in order.
void prepare_webkit_environment();

// The frontend base URL the main window opens, checked to be an absolute http(s) URL.
Result<std::string> main_window_url(const Settings& settings);

}  // namespace zarnik::lib
