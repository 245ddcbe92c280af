#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_fs_commands(CommandTable&) {}

}  // namespace zarnik::lib
