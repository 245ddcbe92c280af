#include "bridge/command_table.h"

#include "platform/runtime/fault.h"

namespace zarnik::bridge {

Result<void> CommandTable::check() const {
    if (m_duplicate) return fail(fmt::format("command `{}` is declared twice", *m_duplicate));
    return {};
}

bool CommandTable::dispatch(const std::string& name, json::Value args, CallEnv& env, Reply reply) const {
    auto it = m_entries.find(name);
    if (it == m_entries.end()) return false;
    const std::string& key = it->first;  // lives as long as the table
    const Entry& e = it->second;
    if (e.run == Run::main_thread) {
        const std::string task = "command " + key;
        runtime::TaskName scope(task);
        reply(runtime::guarded("Command " + key, [&] { return e.body(args, env); }));
        return true;
    }
    // Shared, so that the call can still be answered when its thread cannot be started.
    struct Call {
        json::Value args;
        Reply reply;
    };
    auto call = std::make_shared<Call>(Call{std::move(args), std::move(reply)});
    const std::string what = "Command " + key;
    auto started = runtime::guarded(what, [&]() -> Result<void> {
        auto s = env.app.spawn([&key, &e, &env, call] {
            const std::string task = "command " + key;
            runtime::TaskName scope(task);
            Answer a = runtime::guarded("Command " + key, [&] { return e.body(call->args, env); });
            call->args = json::Value();  // released by the body already, unless decoding faulted
            call->reply(std::move(a));
        });
        if (!s) return runtime::report_fault(what, s.error());
        return {};
    });
    if (!started) call->reply(std::move(started).take_error());
    return true;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace zarnik::bridge
