#include "jan_llm/chat_request.h"

namespace zarnik::jan_llm {

std::string build_chat_body(const std::vector<ChatMessagePayload>& messages,
                            const std::optional<std::vector<ToolSchema>>& tools,
                            std::optional<float> temperature, std::optional<std::uint32_t> max_tokens) {
    json::Value body = json::Value::object();
    body["max_tokens"] = max_tokens.value_or(DEFAULT_MAX_TOKENS);
    json::Value msgs = json::Value::array();
    for (const auto& m : messages) {
        json::Value o = json::Value::object();
        o["role"] = m.role;
        o["content"] = m.content;
        if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
        if (m.tool_calls) o["tool_calls"] = json::to_sorted(json::encode(*m.tool_calls));
        msgs.push_back(std::move(o));
    }
    body["messages"] = std::move(msgs);
    body["min_p"] = 0.05;
    body["repeat_penalty"] = 1.05;
    body["stream"] = true;
    body["temperature"] = static_cast<double>(temperature.value_or(DEFAULT_TEMPERATURE));
    if (tools && !tools->empty()) {
        body["tool_choice"] = "auto";
        body["tools"] = json::to_sorted(json::encode(*tools));
    }
    body["top_k"] = 40;
    return json::dump(body);
}

}  // namespace zarnik::jan_llm
