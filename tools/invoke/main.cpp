// zarnik-invoke: runs the program's commands without a window, through the same command table,
// decoding and access rule as the window, printing what the page would receive.
//
//   zarnik-invoke [--no-main-window] [--origin URL] [--linger SECONDS] COMMAND [ARGS_JSON]
//   zarnik-invoke [--no-main-window] [--origin URL] [--linger SECONDS] --script FILE
//
// Standard output: one compact JSON value per line: {"event":NAME,"payload":P},
// {"channel":M}, {"eval":{"window":"main","script":S}}, and once per command {"ok":V} or
// {"error":TEXT}. Exit status: 0 ok, 1 error, 2 usage.
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jan_llm/state.h"
#include "lib/route.h"
#include "lib/startup.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace zarnik;

class Out {
public:
    void line(const json::Json& j) {
        const std::string s = json::dump(j) + "\n";
        std::lock_guard lk(m_mu);
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_mu;
};

class DriverChannel : public Channel {
public:
    explicit DriverChannel(Out& out) : m_out(out) {}
    void send(const json::Json& message) override {
        json::Json j = json::Json::object();
        j["channel"] = message;
        m_out.line(j);
    }

private:
    Out& m_out;
};

class DriverApp : public AppHandle {
public:
    DriverApp(Out& out, runtime::Runtime& rt, const Settings& s, bool main_window)
        : m_out(out), m_rt(rt), m_settings(s), m_main(main_window) {}

    void emit(std::string_view event, const json::Json& payload) override {
        json::Json j = json::Json::object();
        j["event"] = event;
        j["payload"] = payload;
        m_out.line(j);
    }
    bool has_window(std::string_view label) override { return m_main && label == "main"; }
    Result<void> eval(std::string_view label, std::string_view script) override {
        if (!has_window(label)) return fail(fmt::format("window not found: {}", label));
        json::Json inner = json::Json::object();
        inner["window"] = label;
        inner["script"] = script;
        json::Json j = json::Json::object();
        j["eval"] = std::move(inner);
        m_out.line(j);
        return {};
    }
    void spawn(std::function<void()> task) override { m_rt.spawn(std::move(task)); }
    const Settings& settings() const override { return m_settings; }

private:
    Out& m_out;
    runtime::Runtime& m_rt;
    const Settings& m_settings;
    bool m_main;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "zarnik-invoke: %s\n"
                 "usage: zarnik-invoke [--no-main-window] [--origin URL] [--linger SECONDS] "
                 "COMMAND [ARGS_JSON]\n"
                 "       zarnik-invoke [--no-main-window] [--origin URL] [--linger SECONDS] --script FILE\n",
                 why.c_str());
    std::fflush(stderr);
    _exit(2);
}

struct Step {
    std::string command;
    json::Value args;
};

json::Value parse_args_or_usage(const std::string& text) {
    auto p = json::parse(text);
    if (!p) usage("ARGS_JSON is not valid JSON: " + p.error());
    return std::move(p->value);
}

}  // namespace

int main(int argc, char** argv) {
    bool main_window = true;
    std::optional<std::string> origin;
    std::optional<double> linger;
    std::optional<std::string> script;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--no-main-window") main_window = false;
        else if (a == "--origin") origin = value();
        else if (a == "--linger") {
            const std::string v = value();
            try {
                std::size_t used = 0;
                linger = std::stod(v, &used);
                if (used != v.size() || !(*linger >= 0)) throw std::invalid_argument(v);  // NaN too
            } catch (...) {
                usage("--linger needs a number of seconds");
            }
        } else if (a == "--script") script = value();
        else if (a.size() > 1 && a.rfind("--", 0) == 0) usage("unknown option " + a);
        else pos.push_back(a);
    }

    std::vector<Step> steps;
    if (script) {
        if (!pos.empty()) usage("--script takes no COMMAND");
        std::ifstream in(*script);
        if (!in) usage("cannot read " + *script);
        std::string line;
        while (std::getline(in, line)) {
            const auto start = line.find_first_not_of(" \t\r");
            if (start == std::string::npos || line[start] == '#') continue;
            line = line.substr(start);
            const auto sp = line.find_first_of(" \t");
            Step s;
            s.command = line.substr(0, sp);
            const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
            s.args = rest.find_first_not_of(" \t\r") == std::string::npos ? json::Value::object()
                                                                          : parse_args_or_usage(rest);
            steps.push_back(std::move(s));
        }
    } else {
        if (pos.empty() || pos.size() > 2) usage("expected COMMAND [ARGS_JSON]");
        steps.push_back(Step{pos[0], pos.size() == 2 ? parse_args_or_usage(pos[1]) : json::Value::object()});
    }

    auto settings = lib::prepare_process(log::Console::Stderr);
    if (!settings) {
        std::fprintf(stderr, "zarnik-invoke: %s\n", settings.error().c_str());
        _exit(2);
    }

    Out out;
    runtime::Runtime rt;
    DriverApp app(out, rt, *settings, main_window);
    auto state = jan_llm::JanLLMState::create();
    const lib::CommandTable table = lib::build_command_table();
    lib::CallEnv env{app, *state, [&out](const json::Value&) -> Result<std::shared_ptr<Channel>> {
                         return std::shared_ptr<Channel>(std::make_shared<DriverChannel>(out));
                     }};
    const lib::CallSource source{"main", true, origin.value_or(settings->frontend_url)};

    int status = 0;
    for (auto& step : steps) {
        std::optional<lib::Answer> answer;
        std::mutex mu;
        std::condition_variable cv;
        lib::route_call(table, source, *settings, step.command, std::move(step.args), env, [&](lib::Answer a) {
            std::lock_guard lk(mu);
            answer = std::move(a);
            cv.notify_all();
        });
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return answer.has_value(); });
        }
        json::Json line = json::Json::object();
        if (answer->ok()) {
            line["ok"] = std::move(answer->value());  // large answers (model lists) are not copied
            status = 0;
        } else {
            line["error"] = answer->error();
            status = 1;
        }
        out.line(line);
    }

    if (linger) {
        // A year stands for any longer wait, infinity included: beyond some figure the clock's
        // arithmetic overflows.
        const double seconds = std::min(*linger, 365.0 * 24 * 3600);
        rt.wait_idle(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    }
    std::fflush(stdout);
    state->shutdown();
    // Leave without running destructors: background tasks may still hold the state. _exit skips
    // the leak check of a sanitizer build, so it runs here.
#ifdef __SANITIZE_ADDRESS__
    __lsan_do_leak_check();
#endif
    _exit(status);
}
