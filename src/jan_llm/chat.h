// One chat turn with the local model server, streamed to the page's channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "jan_llm/records.h"
#include "jan_llm/state.h"
#include "platform/app/app_handle.h"
#include "platform/core/result.h"

namespace zarnik::jan_llm {

struct ChatRequest {
    std::vector<ChatMessagePayload> messages;
    std::optional<std::vector<ToolSchema>> tools;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
};

struct ChatLimits {
    std::chrono::milliseconds stream_limit{std::chrono::seconds(180)};
    std::chrono::milliseconds cpu_stream_limit{std::chrono::seconds(600)};
    std::chrono::seconds progress_every{30};
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(3)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
};

// Any thread; blocks for the whole exchange and never waits for a load (it reads the state's
// fields one lock at a time, and holds none while probing, sending or streaming). Two chats may
// run at once. Probes the server, sends the request and relays every text piece as a `chunk`
// message the moment its line is complete; closes with one `done` or one `error` message (none
// when no model is loaded or no HTTP client can be made). The failure text is the one sent as
// `error`. channel may be null; it is used from the calling thread only.
Result<void> stream_chat(JanLLMState& state, Channel* channel, const ChatRequest& req, const ChatLimits& limits = {});

inline constexpr const char* NO_MODEL_TEXT = "Chưa load model. Vui lòng chọn model trong Jan Mode.";

}  // namespace zarnik::jan_llm
