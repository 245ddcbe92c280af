// The way in for every call from a page, shared by the window and the driver: the access rule
// first, then the command table.
#pragma once

#include "lib/acl.h"
#include "lib/command_table.h"

namespace zarnik::lib {

// Main thread. A refused or unknown call is answered before this returns, and no decoding or
// command body runs for it.
void route_call(const CommandTable& table, const CallSource& source, const Settings& settings,
                const std::string& command, json::Value args, CallEnv& env, Reply reply);

}  // namespace zarnik::lib
