// The page side of the bridge. Two scripts, both injected into the top frame only, before every
// page load:
//  - the relay, in a script world of our own: the only world that can reach the native message
//    handler, so neither the page's scripts nor any sub-frame can post to it directly;
//  - `__ZARNIK__`, in the page's world, which talks to the relay through DOM events whose
//    details are texts.
// Answers return through the relay (the reply to its message, handed on as a DOM event). Events
// and channel messages are handed to the relay too, by scripts run in its world: it passes them
// on only when the document it runs in is at a trusted origin, so that the document which
// actually receives them decides, not the address the native side saw last. New-window requests
// are confirmed by the relay in the same way (see RELAY_SCRIPT). All of it travels on WebKit's
// one connection to the page in the order sent, so a command's channel messages always arrive
// before its answer.
//
// The relay's message, one text: the sending document's address, "\n", the call's head
// `[ID,"COMMAND"]`, "\n", the arguments as JSON. The head comes first so that a call can be
// judged, and refused, before its arguments are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarnik::shell {

inline constexpr std::string_view BRIDGE_WORLD = "zarnik";
inline constexpr std::string_view HANDLER_NAME = "zarnik";

// The relay for a window whose trusted pages are those at the origins of `trusted_bases`.
std::string relay_script(const std::vector<std::string>& trusted_bases);
extern const char* const BRIDGE_SCRIPT;

}  // namespace zarnik::shell
