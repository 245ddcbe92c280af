#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_code_runner_commands(CommandTable&) {}

}  // namespace zarnik::lib
