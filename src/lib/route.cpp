#include "lib/route.h"

namespace zarnik::lib {

void route_call(const CommandTable& table, const CallSource& source, const Settings& settings,
                const std::string& command, json::Value args, CallEnv& env, Reply reply) {
    if (!call_allowed(source, settings)) {
        reply(fail(acl_refusal_text(command)));
        return;
    }
    if (!table.dispatch(command, std::move(args), env, reply)) reply(fail(not_found_text(command)));
}

}  // namespace zarnik::lib
