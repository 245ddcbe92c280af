#pragma once

#include "platform/json/json.h"

namespace zarnik::lib {

inline constexpr const char* kBuild = "153";
inline constexpr const char* kVersion = "0.1.55";

// {"build":"153","version":"0.1.55"}, both strings.
json::Json app_build_info();

}  // namespace zarnik::lib
