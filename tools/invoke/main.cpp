// zarnik-invoke: runs the program's commands without a window, through the same command table,
// decoding and access rule as the window, printing what the page would receive.
//
//   zarnik-invoke [--no-main-window] [--origin URL] [--linger SECONDS] COMMAND [ARGS_JSON]
//   zarnik-invoke [--no-main-window] [--origin URL] [--linger SECONDS] --script FILE
//
// Standard output: one compact JSON value per line: {"event":NAME,"payload":P},
// {"channel":M}, {"eval":{"window":"main","script":S}}, and once per command {"ok":V} or
// {"error":TEXT}. Exit status: 0 ok, 1 error, 2 usage.
#include "invoke/driver.h"

int main(int argc, char** argv) { zarnik::invoke::run(argc, argv); }
