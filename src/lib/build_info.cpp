#include "lib/build_info.h"

namespace zarnik::lib {

json::Json app_build_info() {
    json::Value v = json::Value::object();
    v["build"] = kBuild;
    v["version"] = kVersion;
    return json::to_ordered(v);
}

}  // namespace zarnik::lib
