// Opens a file or URL with the desktop's default application, through `xdg-open` found on the
// executable search path. The launcher gets the target as its one argument, never through a
// shell, and is not waited for: open() answers once it has started (a browser started by it may
// live for hours). A watcher thread reaps it whenever it ends and logs a failing exit at Warn.
#pragma once

#include <chrono>
#include <string>

#include "platform/core/result.h"

namespace zarnik::opener {

// Any thread; on the main thread it never waits for the launcher. Fails with the system error
// text when the launcher cannot be started, and refuses a target holding NUL ("target contains
// a NUL character") before starting anything. A caller on a task thread that wants an early
// failure (no handler for the target) reported may watch for `failure_window` first; it then
// fails with "xdg-open exited with status N" when the launcher fails within it.
Result<void> open(const std::string& target, std::chrono::milliseconds failure_window = {});

}  // namespace zarnik::opener
