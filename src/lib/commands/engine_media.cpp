#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_engine_media_commands(CommandTable&) {}

}  // namespace zarnik::lib
