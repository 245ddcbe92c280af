// The native folder chooser: `zenity` from the search path.
#pragma once

#include <optional>
#include <string>

namespace zarnik::jan_fs {

// Task thread; stays pending while the dialog is open. The chosen folder's path, or nullopt
// when the chooser is missing, fails or is cancelled.
std::optional<std::string> open_folder_dialog();

}  // namespace zarnik::jan_fs
