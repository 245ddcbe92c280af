// The native folder chooser: `zenity` from the environment's search path (PATH).
#pragma once

#include <optional>
#include <string>

#include "platform/env/environment.h"

namespace zarnik::jan_fs {

// Task thread; stays pending while the dialog is open. The chosen folder's path, or nullopt
// when the chooser is missing, fails or is cancelled.
std::optional<std::string> open_folder_dialog(const Environment& env);

}  // namespace zarnik::jan_fs
