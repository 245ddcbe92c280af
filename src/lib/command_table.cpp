#include "lib/command_table.h"

namespace zarnik::lib {

bool CommandTable::dispatch(const std::string& name, json::Value args, CallEnv& env, Reply reply) const {
    auto it = m_entries.find(name);
    if (it == m_entries.end()) return false;
    const Entry& e = it->second;
    if (e.run == Run::main_thread) {
        reply(e.body(args, env));
        return true;
    }
    env.app.spawn([&e, &env, args = std::move(args), reply = std::move(reply)]() mutable {
        reply(e.body(args, env));
    });
    return true;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace zarnik::lib
