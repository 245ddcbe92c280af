#pragma once

#include "platform/core/result.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

namespace zarnik::lib {

// The set-up shared by the window and the driver: installation settings, then the logger
// (console plus Zarnik.log in the log folder).
Result<Settings> prepare_process(log::Console console);

}  // namespace zarnik::lib
