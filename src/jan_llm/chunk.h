// Applying one data line of the chat stream to the running exchange.
#pragma once

#include <string>
#include <vector>

#include "platform/app/app_handle.h"
#include "platform/json/json.h"

namespace zarnik::jan_llm {

// Fragments naming an index above this are dropped, so a broken stream cannot grow the list
// without bound.
inline constexpr std::size_t MAX_TOOL_CALL_INDEX = 127;

// Sends each non-empty `delta.content` of each choice as a `chunk` message at once, keeps the
// latest real `finish_reason`, and merges `delta.tool_calls` fragments by their index into
// entries {"function":{"arguments","name"},"id","type":"function"}. Anything of another shape is
// passed over; never fails. channel may be null (nothing is sent). Called on the exchange's
// thread; the list and the text belong to that exchange alone.
void process_sse_chunk(Channel* channel, const json::Value& chunk, std::vector<json::Value>& tool_calls,
                       std::string& finish_reason);

// A fresh entry: empty id, name and arguments.
json::Value tool_call_placeholder();

}  // namespace zarnik::jan_llm
