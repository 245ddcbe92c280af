#include "lib/commands/registry.h"

namespace zarnik::lib {

CommandTable build_command_table() {
    CommandTable t;
    add_shell_commands(t);
    add_engine_state_commands(t);
    add_engine_discovery_commands(t);
    add_engine_server_commands(t);
    add_engine_media_commands(t);
    add_fs_commands(t);
    add_search_commands(t);
    add_code_files_commands(t);
    add_code_runner_commands(t);
    add_google_auth_commands(t);
    return t;
}

}  // namespace zarnik::lib
