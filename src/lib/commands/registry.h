// Each module's commands are declared in one file here; build_command_table() gathers them.
#pragma once

#include "lib/command_table.h"

namespace zarnik::lib {

void add_shell_commands(CommandTable& t);          // build info, update check, opener, updater
void add_engine_state_commands(CommandTable& t);   // status
void add_engine_discovery_commands(CommandTable& t);  // hardware, paths, models, catalogue
void add_engine_server_commands(CommandTable& t);  // load, unload, chat
void add_engine_media_commands(CommandTable& t);   // download, image generation
void add_fs_commands(CommandTable& t);
void add_search_commands(CommandTable& t);
void add_code_files_commands(CommandTable& t);
void add_code_runner_commands(CommandTable& t);
void add_google_auth_commands(CommandTable& t);

}  // namespace zarnik::lib
