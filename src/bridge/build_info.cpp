#include "bridge/build_info.h"

#ifndef ZARNIK_VERSION
#error "the build passes the version (CMakeLists.txt)"
#endif

namespace zarnik::bridge {

const char* const kBuild = ZARNIK_BUILD;
const char* const kVersion = ZARNIK_VERSION;

json::Json app_build_info() {
    json::Value v = json::Value::object();
    v["build"] = kBuild;
    v["version"] = kVersion;
    return json::to_ordered(v);
}

}  // namespace zarnik::bridge
