#include "bridge/build_info.h"

#ifndef ZARNIK_VERSION
#error "the build passes the version (CMakeLists.txt)"
#endif

namespace zarnik::bridge {

const char* const BUILD = ZARNIK_BUILD;
const char* const VERSION = ZARNIK_VERSION;

json::Json app_build_info() {
    json::Value v = json::Value::object();
    v["build"] = BUILD;
    v["version"] = VERSION;
    return json::to_ordered(v);
}

}  // namespace zarnik::bridge
