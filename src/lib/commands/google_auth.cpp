#include "google_auth/google_auth.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

void add_google_auth_commands(CommandTable& t) {
    t.add<NoArgs>("open_google_auth", Run::task,
                  [](NoArgs, CallEnv& env) -> Answer { return to_answer(google_auth::open_google_auth(env.app)); });
}

}  // namespace zarnik::lib
