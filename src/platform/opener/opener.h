// Opens a file or URL with the desktop's default application, through `xdg-open` found on the
// executable search path. The launcher gets the target as its one argument, never through a
// shell, and is not waited for: a browser started by it may live for hours.
#pragma once

#include <chrono>
#include <string>

#include "platform/core/result.h"

namespace zarnik::opener {

// How long open() watches the launcher for an early failure (no handler for the target,
// a bad argument) before leaving it to run on its own.
inline constexpr std::chrono::milliseconds kFailureWindow{250};

// Any thread. Fails with the system error text when the launcher cannot be started, or with
// "xdg-open exited with status N" when it fails within `failure_window`. A launcher still
// running after that is reaped in the background, so it never stays a zombie.
Result<void> open(const std::string& target, std::chrono::milliseconds failure_window = kFailureWindow);

}  // namespace zarnik::opener
