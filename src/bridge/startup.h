#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

namespace zarnik::bridge {

// What the program runs with, made once at start and never changed afterwards.
struct Startup {
    Environment environment;
    Settings settings;
};

// Main thread, at start, before any other thread. The set-up shared by the window and the
// driver: the environment record (its one reading of the process), the logger (console plus
// Zarnik.log in the log folder), then the installation settings. Fails with the settings' text.
Result<Startup> prepare_process(log::Console console);

// The two WebKit variables that the window program sets before GTK starts.
inline constexpr const char* WEBKIT_ENVIRONMENT[] = {"WEBKIT_DISABLE_DMABUF_RENDERER",
                                                     "WEBKIT_DISABLE_COMPOSITING_MODE"};

// A value that is unset (nullptr) or not valid UTF-8 becomes "1"; a valid one stays (nullopt).
std::optional<std::string> webkit_env_replacement(const char* current);

// That rule applied to both variables, in order: the (name, value) pairs to set, for the values
// `current` gives (nullptr for an unset variable).
std::vector<std::pair<std::string, std::string>> webkit_environment_changes(
    const std::function<const char*(const char*)>& current);

// Main thread, first thing, before GTK starts and before any other thread: sets those pairs in
// the process environment, which WebKit reads (the one place that changes it).
void prepare_webkit_environment();

// Any thread, once, when the program ends in order (the window closed, SIGINT, SIGTERM): ends
// every live code run with its files, and removes the staged files still being written, so an
// exit leaves no process and no partial file behind.
void end_in_order() noexcept;

// The frontend base URL the main window opens, checked to be an absolute http(s) URL.
Result<std::string> main_window_url(const Settings& settings);

}  // namespace zarnik::bridge
