// The command table: every command the page can call, declared once with its argument record,
// how it runs (on the main thread or as a task) and the module function behind it. Argument
// decoding is generic, so every command refuses bad arguments with the same texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "jan_llm/state.h"
#include "platform/app/app_handle.h"
#include "platform/json/record.h"

namespace zarnik::lib {

enum class Run { main_thread, task };

// What the program supplies to a call, never the page. Lives for the whole run.
struct CallEnv {
    AppHandle& app;
    jan_llm::JanLLMState& state;
    // Turns the page's channel argument into a channel; the driver replaces any value.
    std::function<Result<std::shared_ptr<Channel>>(const json::Value&)> make_channel;
};

using Answer = Result<json::Json>;
// Called exactly once per call, from the thread that finished it.
using Reply = std::function<void(Answer)>;

// An argument of type ChannelArg is decoded by CallEnv::make_channel.
struct ChannelArg {
    std::shared_ptr<Channel> channel;
};

// Argument records list their keys exactly as the page sends them:
//   struct ListFilesArgs { std::string folderPath; bool recursive;
//       static constexpr auto fields = std::tuple{json::field("folderPath", &ListFilesArgs::folderPath),
//                                                 json::field("recursive", &ListFilesArgs::recursive)}; };
struct NoArgs {
    static constexpr std::tuple<> fields{};
};

namespace detail {

template <class Args>
Result<Args> decode_args(std::string_view command, const json::Value& args, CallEnv& env) {
    Args out{};
    std::optional<Error> err;
    const auto one = [&](const auto& f) {
        if (err) return;
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        const std::string key(f.name);
        const json::Value* v = nullptr;
        if (args.is_object()) {
            auto it = args.find(key);
            if (it != args.end()) v = &*it;
        }
        if constexpr (std::is_same_v<M, ChannelArg>) {
            if (!v) {
                err = fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                       key, command, command, key));
                return;
            }
            auto ch = env.make_channel(*v);
            if (!ch) {
                err = fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, ch.error()));
                return;
            }
            out.*(f.member) = ChannelArg{std::move(ch).value()};
        } else {
            if (!v) {
                if constexpr (!json::is_optional<M>::value)
                    err = fail(fmt::format(
                        "invalid args `{}` for command `{}`: command {} missing required key {}", key,
                        command, command, key));
                return;
            }
            auto r = json::decode<M>(*v);
            if (!r) {
                err = fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, r.error()));
                return;
            }
            out.*(f.member) = std::move(r).value();
        }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, Args::fields);
    if (err) return std::move(*err);
    return out;
}

}  // namespace detail

// A module's typed result as the page's answer.
template <class T>
Answer to_answer(Result<T> r) {
    if (!r) return std::move(r).take_error();
    return json::encode(r.value());
}
inline Answer to_answer(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return json::Json(nullptr);
}

class CommandTable {
public:
    using Body = std::function<Answer(const json::Value& args, CallEnv& env)>;

    // f(Args, CallEnv&) -> Answer
    template <class Args, class F>
    void add(std::string name, Run run, F f) {
        std::string cmd = name;
        m_entries[std::move(name)] = Entry{run, [cmd, f = std::move(f)](const json::Value& a, CallEnv& env) -> Answer {
                                               auto args = detail::decode_args<Args>(cmd, a, env);
                                               if (!args) return std::move(args).take_error();
                                               return f(std::move(args).value(), env);
                                           }};
    }

    bool contains(std::string_view name) const { return m_entries.count(std::string(name)) > 0; }

    // The calling thread is the main thread. Unknown name: false, and reply is not called.
    // Known: a main-thread command is answered before this returns; a task answers later.
    bool dispatch(const std::string& name, json::Value args, CallEnv& env, Reply reply) const;

private:
    struct Entry {
        Run run;
        Body body;
    };
    std::unordered_map<std::string, Entry> m_entries;
};

// The program's table: the commands of every module, and the shell's own commands.
CommandTable build_command_table();

std::string not_found_text(std::string_view name);

}  // namespace zarnik::lib
