// The bridge's own commands, besides the modules': the update check, the updater's commands for
// the page, the opener and the page's debug log. Any thread unless said otherwise; the update
// commands block for their network work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/json/json.h"
#include "platform/settings/settings.h"

namespace zarnik::bridge {

// check_for_updates: {"available":false}, or {"available":true,"body","currentVersion","version"}.
Result<json::Json> check_for_updates(const Settings& settings, const Environment& env);

// updater.check: null when nothing is newer, else {"body","currentVersion","date","version"}.
Result<json::Json> updater_check(const Settings& settings, const Environment& env);
// updater.download, updater.install, updater.download_and_install: {"version"}.
Result<json::Json> updater_download(const Settings& settings, const Environment& env);
Result<json::Json> updater_install(const Settings& settings, const Environment& env);
Result<json::Json> updater_download_and_install(const Settings& settings, const Environment& env);

// opener.open: a web, mail or phone link, or a file or folder.
Result<void> open_target(const std::optional<std::string>& url, const std::optional<std::string>& path,
                         const Environment& env);

// jan_debug_log. Main thread. Writes the page's message to the application log as "[JS] {msg}".
void debug_log(std::string_view msg);

}  // namespace zarnik::bridge
