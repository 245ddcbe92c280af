// The command table: every command the page can call, declared once with its argument record,
// how it runs (on the main thread or as a task) and the module function behind it. Argument
// decoding is generic, so every command refuses bad arguments with the same texts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jan_llm/state.h"
#include "platform/app/app_handle.h"
#include "platform/json/record.h"

namespace zarnik::bridge {

enum class Run { main_thread, task };

// What the program supplies to a call, never the page. Lives for the whole run and is shared
// by every task: never changed after set-up, and make_channel is called from task threads.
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

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// A module's own return value as the page's answer: a Result's error is the failure text, its
// value (or any plain value) is encoded as a record, nothing at all is null.
template <class T>
Answer to_answer(T&& v) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, Result<void>>) {
        if (!v) return std::move(v).take_error();
        return json::Json(nullptr);
    } else if constexpr (is_result<V>::value) {
        if (!v) return std::move(v).take_error();
        return json::encode(v.value());
    } else {
        return json::encode(v);
    }
}

}  // namespace detail

// The command table. Not thread-safe while it is being filled; once built it is only read, from
// any thread.
class CommandTable {
public:
    // Decodes the arguments, releases them (a page's large values, such as images, are not
    // held twice while the command runs), then runs the module function.
    using Body = std::function<Answer(json::Value& args, CallEnv& env)>;

    // f(Args, CallEnv&) returns what the module returns: Result<T>, Result<void>, a plain value
    // or nothing. A name added twice keeps its first entry and makes check() fail.
    template <class Args, class F>
    void add(std::string name, Run run, F f) {
        if (contains(name)) {
            if (!m_duplicate) m_duplicate = name;
            return;
        }
        std::string cmd = name;
        m_order.emplace_back(name, run);
        m_entries.emplace(std::move(name),
                          Entry{run, [cmd, f = std::move(f)](json::Value& a, CallEnv& env) -> Answer {
                                    auto args = detail::decode_args<Args>(cmd, a, env);
                                    a = json::Value();
                                    if (!args) return std::move(args).take_error();
                                    using R = std::invoke_result_t<F&, Args, CallEnv&>;
                                    if constexpr (std::is_void_v<R>) {
                                        f(std::move(args).value(), env);
                                        return json::Json(nullptr);
                                    } else {
                                        return detail::to_answer(f(std::move(args).value(), env));
                                    }
                                }});
    }

    // Fails when a name was added twice: the program refuses to start with such a table.
    Result<void> check() const;

    bool contains(std::string_view name) const { return m_entries.count(std::string(name)) > 0; }

    // Every name with its run mode, in the order added.
    const std::vector<std::pair<std::string, Run>>& entries() const { return m_order; }

    // The calling thread is the main thread. Unknown name: false, and reply is not called.
    // Known: a main-thread command is answered before this returns; a task answers later, from
    // its own thread. The body runs inside the fault boundary (runtime/fault.h): an exception
    // or a task thread that cannot be started answers "Command NAME failed: internal error: …".
    bool dispatch(const std::string& name, json::Value args, CallEnv& env, Reply reply) const;

private:
    struct Entry {
        Run run;
        Body body;
    };
    std::unordered_map<std::string, Entry> m_entries;
    std::vector<std::pair<std::string, Run>> m_order;
    std::optional<std::string> m_duplicate;
};

// The program's table: every command the page can call (src/bridge/commands/table.cpp).
// Fails when a name is declared twice.
Result<CommandTable> build_command_table();

std::string not_found_text(std::string_view name);

}  // namespace zarnik::bridge
