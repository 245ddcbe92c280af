// The headless driver's whole run, shared by zarnik-invoke and the test drivers, which add
// commands of their own or a thread starter that fails on purpose.
#pragma once

#include <functional>

#include "bridge/command_table.h"
#include "platform/runtime/runtime.h"

namespace zarnik::invoke {

struct Setup {
    // Called once on the program's table before the first command (test drivers only).
    std::function<void(bridge::CommandTable&)> extra_commands;
    runtime::ThreadStarter starter = runtime::start_detached_thread;
};

// Main thread. Parses the command line, runs the commands and ends the process with the driver's
// exit status.
[[noreturn]] void run(int argc, char** argv, const Setup& setup = {});

}  // namespace zarnik::invoke
