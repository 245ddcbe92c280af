// The page side of the bridge. Two scripts, both injected into the top frame only, before every
// page load:
//  - the relay, in a script world of our own: the only world that can reach the native message
//    handler, so neither the page's scripts nor any sub-frame can post to it directly;
//  - `__ZARNIK__`, in the page's world, which talks to the relay through DOM events whose
//    details are JSON texts.
// Answers return through the relay (the reply to its message, handed on as a DOM event); events
// and channel messages come back as scripts run in the page's world. Both travel on WebKit's one
// connection to the page in the order they were sent, so a command's channel messages always
// arrive before its answer.
#pragma once

#include <string_view>

namespace zarnik::shell {

inline constexpr std::string_view kBridgeWorld = "zarnik";
inline constexpr std::string_view kHandlerName = "zarnik";

extern const char* const kRelayScript;
extern const char* const kBridgeScript;

}  // namespace zarnik::shell
