// The program's identity: its version and build number, both set by the build (CMakeLists.txt).
#pragma once

#include "platform/json/json.h"

namespace zarnik::bridge {

extern const char* const BUILD;    // "153"
extern const char* const VERSION;  // "0.1.55"

// {"build":"153","version":"0.1.55"}, both strings.
json::Json app_build_info();

}  // namespace zarnik::bridge
