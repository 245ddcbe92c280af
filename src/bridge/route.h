// The way in for every call from a page, shared by the window and the driver: the access rule
// first, then the command table.
#pragma once

#include "bridge/acl.h"
#include "bridge/command_table.h"

namespace zarnik::bridge {

// Main thread. A refused or unknown call is answered before this returns, and no decoding or
// command body runs for it.
void route_call(const CommandTable& table, const CallSource& source, const Settings& settings,
                const std::string& command, json::Value args, CallEnv& env, Reply reply);

// The same for a call whose arguments are still the page's JSON text: they are read only once
// the call is allowed and its name known, so a refused page's arguments are never parsed.
// Arguments that cannot be read answer "invalid args for command `NAME`: REASON".
void route_page_call(const CommandTable& table, const CallSource& source, const Settings& settings,
                     const std::string& command, std::string_view args_text, CallEnv& env, Reply reply);

}  // namespace zarnik::bridge
