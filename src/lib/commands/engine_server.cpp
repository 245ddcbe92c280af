#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_engine_server_commands(CommandTable&) {}

}  // namespace zarnik::lib
