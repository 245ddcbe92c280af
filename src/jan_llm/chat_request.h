// The body of a streaming chat-completion request to the model server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jan_llm/records.h"

namespace zarnik::jan_llm {

inline constexpr std::uint32_t DEFAULT_MAX_TOKENS = 8000;
inline constexpr float DEFAULT_TEMPERATURE = 0.7f;

// Compact JSON with the keys of every object in ascending byte order; the temperature goes out
// as the 64-bit widening of its 32-bit value (0.7 -> 0.699999988079071). No `model` key: the
// server answers with the model it was started with.
std::string build_chat_body(const std::vector<ChatMessagePayload>& messages,
                            const std::optional<std::vector<ToolSchema>>& tools,
                            std::optional<float> temperature, std::optional<std::uint32_t> max_tokens);

}  // namespace zarnik::jan_llm
