#include "jan_llm/status.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_engine_state_commands(CommandTable& t) {
    t.add<NoArgs>("jan_get_status", Run::task, [](NoArgs, CallEnv& env) -> Answer {
        return json::encode(jan_llm::get_status(env.state));
    });
}

}  // namespace zarnik::lib
