#include "lib/build_info.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_shell_commands(CommandTable& t) {
    t.add<NoArgs>("get_app_build_info", Run::main_thread,
                  [](NoArgs, CallEnv&) -> Answer { return app_build_info(); });
}

}  // namespace zarnik::lib
