#include "jan_llm/records.h"

namespace zarnik::jan_llm::stream_event {

namespace {
j::Json event(const char* name, j::Json data) {
    j::Json e = j::Json::object();
    e["event"] = name;
    e["data"] = std::move(data);
    return e;
}
}  // namespace

j::Json chunk(const std::string& delta) {
    j::Json d = j::Json::object();
    d["delta"] = delta;
    return event("chunk", std::move(d));
}

j::Json done(const std::string& finish_reason, const std::optional<std::vector<j::Value>>& tool_calls) {
    j::Json d = j::Json::object();
    d["finish_reason"] = finish_reason;
    d["tool_calls"] = j::encode(tool_calls);
    return event("done", std::move(d));
}

j::Json error(const std::string& error) {
    j::Json d = j::Json::object();
    d["error"] = error;
    return event("error", std::move(d));
}

}  // namespace zarnik::jan_llm::stream_event
