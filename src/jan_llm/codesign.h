// Re-signing `llama-server` before each start, for macOS's library validation. It runs the same
// on every system; where `codesign` cannot be started it answers a failure, which the load only
// logs as a warning.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/env/environment.h"

namespace zarnik::jan_llm {

// Re-signing a large server build can take a while; a hung tool must still not hang a load.
inline constexpr std::chrono::milliseconds TOOL_LIMIT{std::chrono::seconds(60)};

// <temp>/zarnik-llama-ents.plist
std::string entitlements_path(const Environment& env);
// The 392-byte property list written there.
std::string_view entitlements_plist();

// Any thread; blocks for the tools (each bounded by `limit`). Writes the entitlements file,
// re-signs the program and the /usr/local/ and /opt/homebrew/ libraries it links to.
// Failures: "Cannot write entitlements plist: {}", "codesign failed: {}".
// The tools are looked up on the environment's PATH.
Result<void> prepare_llama_server(const std::string& program, const Environment& env,
                                  std::chrono::milliseconds limit = TOOL_LIMIT);

}  // namespace zarnik::jan_llm
