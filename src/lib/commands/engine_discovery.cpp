#include "jan_llm/catalogue.h"
#include "jan_llm/hardware.h"
#include "jan_llm/jan_paths.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

namespace {

struct CheckDefaultModelArgs {
    std::optional<std::string> quant;
    static constexpr auto fields = std::tuple{json::field("quant", &CheckDefaultModelArgs::quant)};
};

}  // namespace

void add_engine_discovery_commands(CommandTable& t) {
    t.add<NoArgs>("jan_detect_hardware", Run::task, [](NoArgs, CallEnv&) -> Answer {
        return json::encode(jan_llm::detect_hardware());
    });
    t.add<NoArgs>("jan_find_paths", Run::task, [](NoArgs, CallEnv&) -> Answer {
        return json::encode(jan_llm::resolve_jan_paths());
    });
    t.add<NoArgs>("jan_list_models", Run::task, [](NoArgs, CallEnv&) -> Answer {
        return json::encode(jan_llm::list_models());
    });
    t.add<NoArgs>("jan_list_nano_quants", Run::task, [](NoArgs, CallEnv& env) -> Answer {
        return json::encode(jan_llm::list_nano_quants(env.app.settings()));
    });
    t.add<CheckDefaultModelArgs>("jan_check_default_model", Run::task,
                                 [](CheckDefaultModelArgs a, CallEnv&) -> Answer {
                                     return json::encode(jan_llm::check_default_model(a.quant));
                                 });
}

}  // namespace zarnik::lib
