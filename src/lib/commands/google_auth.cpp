#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_google_auth_commands(CommandTable&) {}

}  // namespace zarnik::lib
