/*
 * Folds the parsed objects of a chat stream into one running exchange. Each call to
 * process_sse_chunk walks the choices, sends text to the page right away, and leaves the finish
 * reason and the tool calls in the caller's variables. Those two carry over from call to call, so
 * the objects must come in stream order: tool-call arguments are put together by appending. Values
 * of an unexpected type are skipped one at a time, without losing their neighbours.
 */
#include "jan_llm/chunk.h"

#include <algorithm>

#include "jan_llm/records.h"

namespace zarnik::jan_llm {

// The arguments must start as a string, not null: apply_fragment takes a string reference to them
// and appends in place.
json::Value tool_call_placeholder() {
    json::Value e = json::Value::object();
    e["id"] = "";
    e["type"] = "function";
    e["function"] = json::Value{{"name", ""}, {"arguments", ""}};
    return e;
}

namespace {

void send_chunk(Channel* channel, const std::string& delta) {
    if (!channel) return;
    try {
        channel->send(stream_event::chunk(delta));
    } catch (...) {
        // A message the page cannot get is lost; the exchange goes on.
    }
}

// The fragment's index when it is a JSON integer of 0 or more, else 0; an index beyond the
// bound reads as MAX_TOOL_CALL_INDEX + 1.
std::size_t fragment_index(const json::Value& fragment) {
    constexpr std::size_t beyond = MAX_TOOL_CALL_INDEX + 1;
    const auto it = fragment.find("index");
    if (it == fragment.end()) return 0;
    // The bound is applied while the value is still 64 bits wide, so a huge index cannot wrap into
    // a valid one when narrowed: 5000000000 gives 128.
    if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), beyond);
    if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 ? std::min<std::int64_t>(it->get<std::int64_t>(), beyond) : 0;
    // An integer too long for 64 bits is far beyond the bound; floats (1.5, 1e0) count as 0.
    if (json::beyond_range(*it) == json::BeyondRange::positive_integer) return beyond;
    return 0;
}

void apply_fragment(const json::Value& fragment, std::vector<json::Value>& tool_calls) {
    if (!fragment.is_object()) {
        // Not an object: no index, no id, no function; it still names entry 0.
        if (tool_calls.empty()) tool_calls.push_back(tool_call_placeholder());
        return;
    }
    const std::size_t i = fragment_index(fragment);
    // Dropped before the list grows. Below the bound, gaps are filled: index 2 on an empty list
    // also creates entries 0 and 1.
    if (i > MAX_TOOL_CALL_INDEX) return;
    while (tool_calls.size() <= i) tool_calls.push_back(tool_call_placeholder());
    // Taken only after the growth above, since push_back may move the entries.
    json::Value& entry = tool_calls[i];
    if (const auto id = fragment.find("id"); id != fragment.end() && id->is_string()) entry["id"] = *id;
    const auto fn = fragment.find("function");
    if (fn == fragment.end() || !fn->is_object()) return;
    // An empty name in a later fragment must not wipe the one already received.
    if (const auto name = fn->find("name"); name != fn->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
        entry["function"]["name"] = *name;
    // Arguments arrive in pieces: {"a": followed by 1} ends as {"a":1}. They are joined as text
    // and not parsed here, because a single piece need not be valid JSON.
    if (const auto args = fn->find("arguments"); args != fn->end() && args->is_string())
        entry["function"]["arguments"].get_ref<std::string&>() += args->get_ref<const std::string&>();
}

}  // namespace

void process_sse_chunk(Channel* channel, const json::Value& chunk, std::vector<json::Value>& tool_calls,
                       std::string& finish_reason) {
    if (!chunk.is_object()) return;
    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) return;
    for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        if (const auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string()) {
            const auto& s = fr->get_ref<const std::string&>();
            // An empty reason or the text "null" means the choice is still running, so the earlier
            // value stays.
            if (!s.empty() && s != "null") finish_reason = s;
        }
        const auto delta = choice.find("delta");
        // The finish reason is read before this point, so a closing choice that has no delta still
        // delivers it.
        if (delta == choice.end() || !delta->is_object()) continue;
        if (const auto c = delta->find("content"); c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty())
            send_chunk(channel, c->get_ref<const std::string&>());
        const auto calls = delta->find("tool_calls");
        if (calls == delta->end() || !calls->is_array()) continue;
        for (const auto& fragment : *calls) apply_fragment(fragment, tool_calls);
    }
}

}  // namespace zarnik::jan_llm
