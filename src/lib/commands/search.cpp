#include "jan_search/debug_log.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

namespace {
struct DebugLogArgs {
    std::string msg;
    static constexpr auto fields = std::tuple{json::field("msg", &DebugLogArgs::msg)};
};
}  // namespace

void add_search_commands(CommandTable& t) {
    t.add<DebugLogArgs>("jan_debug_log", Run::main_thread, [](DebugLogArgs a, CallEnv&) -> Answer {
        jan_search::debug_log(a.msg);
        return json::Json(nullptr);
    });
}

}  // namespace zarnik::lib
