/*
 * Checks a call's source and name, then hands it to the table, which replies from then on. Each
 * path that stops early replies once itself and returns.
 */
#include "bridge/route.h"

#include "platform/runtime/fault.h"

namespace zarnik::bridge {
namespace {

// Answers a call that may not go on; true when it may.
bool admitted(const CommandTable& table, const CallSource& source, const Settings& settings,
              const std::string& command, const CallEnv& env, const Reply& reply) {
    // The source is tested before the name, so a refused page gets the same kind of answer whether
    // or not the command exists.
    if (!call_allowed(source, settings, env.app.environment())) {
        reply(fail(acl_refusal_text(command)));
        return false;
    }
    if (!table.contains(command)) {
        reply(fail(not_found_text(command)));
        return false;
    }
    return true;
}

}  // namespace

void route_call(const CommandTable& table, const CallSource& source, const Settings& settings,
                const std::string& command, json::Value args, CallEnv& env, Reply reply) {
    if (!admitted(table, source, settings, command, env, reply)) return;
    // The result can be ignored: admitted() has already found the name, so dispatch() will take
    // over the reply.
    table.dispatch(command, std::move(args), env, std::move(reply));
}

void route_page_call(const CommandTable& table, const CallSource& source, const Settings& settings,
                     const std::string& command, std::string_view args_text, CallEnv& env, Reply reply) {
    if (!admitted(table, source, settings, command, env, reply)) return;
    // The guard turns an exception from the parser into an error that can be answered.
    auto parsed = runtime::guarded("Command " + command, [&] { return json::parse(args_text); });
    if (!parsed) {
        reply(fail(fmt::format("invalid args for command `{}`: {}", command, parsed.error())));
        return;
    }
    table.dispatch(command, std::move(parsed->value), env, std::move(reply));
}

}  // namespace zarnik::bridge
