// The initialisation script: the contract with the hosted page. It marks the page as running in
// the desktop program, collects page errors in `__ZARNIK_ERRORS__` and forwards them to
// `jan_debug_log` through the bridge.
#pragma once

namespace zarnik::bridge {

extern const char* const INIT_SCRIPT;

}  // namespace zarnik::bridge
