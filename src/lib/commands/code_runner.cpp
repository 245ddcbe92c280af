#include "code_runner/runner.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {
namespace {

struct RunArgs {
    std::string language;
    std::string code;
    static constexpr auto fields =
        std::tuple{json::field("language", &RunArgs::language), json::field("code", &RunArgs::code)};
};

}  // namespace

void add_code_runner_commands(CommandTable& t) {
    t.add<RunArgs>("run_native_code", Run::task, [](RunArgs a, CallEnv&) -> Answer {
        return to_answer(code_runner::run_native_code(a.language, a.code));
    });
    t.add<NoArgs>("check_native_runtimes", Run::task, [](NoArgs, CallEnv&) -> Answer {
        return json::encode(code_runner::check_native_runtimes());
    });
}

}  // namespace zarnik::lib
