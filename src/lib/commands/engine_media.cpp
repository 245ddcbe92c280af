#include "jan_llm/download.h"
#include "jan_llm/iris.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_engine_media_commands(CommandTable& t) {
    t.add<jan_llm::DownloadArgs>("jan_download_model", Run::task,
                                 [](jan_llm::DownloadArgs a, CallEnv& env) -> Answer {
                                     return to_answer(jan_llm::download_model(a, env.app));
                                 });
    t.add<jan_llm::IrisArgs>("jan_iris_generate", Run::task, [](jan_llm::IrisArgs a, CallEnv& env) -> Answer {
        return to_answer(jan_llm::iris_generate(a, env.app));
    });
}

}  // namespace zarnik::lib
