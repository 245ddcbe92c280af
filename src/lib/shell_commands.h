// The bridge's own commands, besides the modules': the update check, the updater's commands for
// the page and the opener. Any thread; each blocks for its network or launcher work.
#pragma once

#include <optional>
#include <string>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/settings/settings.h"

namespace zarnik::lib {

// check_for_updates: {"available":false}, or {"available":true,"body","currentVersion","version"}.
Result<json::Json> check_for_updates(const Settings& settings);

// updater.check: null when nothing is newer, else {"body","currentVersion","date","version"}.
Result<json::Json> updater_check(const Settings& settings);
// updater.download, updater.install, updater.download_and_install: {"version"}.
Result<json::Json> updater_download(const Settings& settings);
Result<json::Json> updater_install(const Settings& settings);
Result<json::Json> updater_download_and_install(const Settings& settings);

// opener.open: a web, mail or phone link, or a file or folder.
Result<void> open_target(const std::optional<std::string>& url, const std::optional<std::string>& path);

}  // namespace zarnik::lib
