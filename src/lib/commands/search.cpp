#include "jan_search/debug_log.h"
#include "jan_search/key_store.h"
#include "jan_search/web_search.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

namespace {
struct DebugLogArgs {
    std::string msg;
    static constexpr auto fields = std::tuple{json::field("msg", &DebugLogArgs::msg)};
};
struct SetKeyArgs {
    std::string key;
    static constexpr auto fields = std::tuple{json::field("key", &SetKeyArgs::key)};
};
struct WebSearchArgs {
    std::string query;
    std::optional<std::uint64_t> numResults;
    static constexpr auto fields = std::tuple{json::field("query", &WebSearchArgs::query),
                                              json::field("numResults", &WebSearchArgs::numResults)};
};
}  // namespace

void add_search_commands(CommandTable& t) {
    t.add<DebugLogArgs>("jan_debug_log", Run::main_thread, [](DebugLogArgs a, CallEnv&) -> Answer {
        jan_search::debug_log(a.msg);
        return json::Json(nullptr);
    });
    t.add<SetKeyArgs>("jan_set_serper_key", Run::task,
                      [](SetKeyArgs a, CallEnv&) { return to_answer(jan_search::set_serper_key(a.key)); });
    t.add<NoArgs>("jan_get_serper_key_status", Run::task,
                  [](NoArgs, CallEnv&) -> Answer { return json::encode(jan_search::get_serper_key_status()); });
    t.add<WebSearchArgs>("jan_web_search", Run::task, [](WebSearchArgs a, CallEnv& env) {
        return to_answer(jan_search::web_search(
            a.query, a.numResults, jan_search::SearchTarget{.endpoint = env.app.settings().serper_endpoint}));
    });
}

}  // namespace zarnik::lib
