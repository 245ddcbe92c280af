// The run of zarnik-invoke: one command, or a script of them, against one engine state.
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/route.h"
#include "bridge/startup.h"
#include "invoke/driver.h"
#include "jan_llm/state.h"
#include "platform/runtime/fault.h"

namespace zarnik {
namespace {

// Standard output, one whole line at a time, from any thread.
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

// Thread-safe: Out writes whole lines under its lock.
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

// Thread-safe: its state is fixed at construction; output goes through Out.
class DriverApp : public AppHandle {
public:
    DriverApp(Out& out, runtime::Runtime& rt, const Settings& s, const Environment& e, bool main_window)
        : m_out(out), m_rt(rt), m_settings(s), m_environment(e), m_main(main_window) {}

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
    Result<void> spawn(std::function<void()> task) override { return m_rt.spawn(std::move(task)); }
    const Settings& settings() const override { return m_settings; }
    const Environment& environment() const override { return m_environment; }

private:
    Out& m_out;
    runtime::Runtime& m_rt;
    const Settings& m_settings;
    const Environment& m_environment;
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
    // Read already (the command line's ARGS_JSON), or the text of a script line, which is read
    // the way the window reads a page's arguments: after the access rule, and a text that does
    // not read answers that call only.
    std::optional<json::Value> args;
    std::string args_text;
};

// SIGINT and SIGTERM end the driver as they end the window: the code runs are ended and the
// staged files being written removed first, then the signal ends the process as it would have.
// The handler only wakes a thread, which does the work.
// Set by the signal handler: the driver is ending by that signal. A command that the clean-up
// cut short may answer before the clean-up is done; the driver then waits for the signal's end
// instead of leaving with a status of its own.
volatile std::sig_atomic_t g_ending_by_signal = 0;

void end_cleanly_on_signals() {
    static int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = [](int sig) {
        g_ending_by_signal = sig;
        const auto b = static_cast<unsigned char>(sig);
        [[maybe_unused]] const auto n = ::write(wake[1], &b, 1);
    };
    sigemptyset(&sa.sa_mask);
    try {
        std::thread([] {
            unsigned char sig = 0;
            ssize_t n;
            do n = ::read(wake[0], &sig, 1);
            while (n < 0 && errno == EINTR);
            if (n != 1) return;
            bridge::end_in_order();
            std::signal(sig, SIG_DFL);
            ::raise(sig);
        }).detach();
    } catch (...) {
        return;  // no thread to be had: the signals keep ending the driver at once
    }
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
}

json::Value parse_args_or_usage(const std::string& text) {
    auto p = json::parse(text);
    if (!p) usage("ARGS_JSON is not valid JSON: " + p.error());
    return std::move(p->value);
}

}  // namespace

namespace invoke {

void run(int argc, char** argv, const Setup& setup) {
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
            if (rest.find_first_not_of(" \t\r") == std::string::npos) s.args = json::Value::object();
            else s.args_text = rest;
            steps.push_back(std::move(s));
        }
    } else {
        if (pos.empty() || pos.size() > 2) usage("expected COMMAND [ARGS_JSON]");
        steps.push_back(Step{pos[0], pos.size() == 2 ? parse_args_or_usage(pos[1]) : json::Value::object(), {}});
    }

    auto started = bridge::prepare_process(log::Console::Stderr);
    if (!started) {
        std::fprintf(stderr, "zarnik-invoke: %s\n", started.error().c_str());
        _exit(2);
    }
    const Settings& settings = started->settings;

    auto built = bridge::build_command_table();
    if (built && setup.extra_commands) {
        setup.extra_commands(*built);
        if (auto ok = built->check(); !ok) built = std::move(ok).take_error();
    }
    if (!built) {
        std::fprintf(stderr, "zarnik-invoke: %s\n", built.error().c_str());
        _exit(2);
    }
    const bridge::CommandTable table = std::move(built).value();

    end_cleanly_on_signals();
    Out out;
    runtime::Runtime rt(setup.starter);
    DriverApp app(out, rt, settings, started->environment, main_window);
    auto state = jan_llm::JanLLMState::create();
    bridge::CallEnv env{app, *state, [&out](const json::Value&) -> Result<std::shared_ptr<Channel>> {
                         return std::shared_ptr<Channel>(std::make_shared<DriverChannel>(out));
                     }};
    const bridge::CallSource source{"main", true, origin.value_or(settings.frontend_url)};

    int status = 0;
    for (auto& step : steps) {
        std::optional<bridge::Answer> answer;
        std::mutex mu;
        std::condition_variable cv;
        const auto reply = [&](bridge::Answer a) {
            std::lock_guard lk(mu);
            answer = std::move(a);
            cv.notify_all();
        };
        if (step.args) bridge::route_call(table, source, settings, step.command, std::move(*step.args), env, reply);
        else bridge::route_page_call(table, source, settings, step.command, step.args_text, env, reply);
        std::string().swap(step.args_text);  // read by now; a large one is not held while the command runs
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return answer.has_value(); });
        }
        const bool ok = answer->ok();
        status = ok ? 0 : 1;
        const auto written = runtime::guarded("Command " + step.command, [&] {
            json::Json line = json::Json::object();
            if (ok) line["ok"] = std::move(answer->value());  // large answers (model lists) are not copied
            else line["error"] = answer->error();
            out.line(line);
        });
        if (!written) {
            json::Json line = json::Json::object();
            line["error"] = written.error();
            out.line(line);
            status = 1;
        }
    }

    if (linger) {
        // A year stands for any longer wait, infinity included: beyond some figure the clock's
        // arithmetic overflows.
        const double seconds = std::min(*linger, 365.0 * 24 * 3600);
        rt.wait_idle(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    }
    std::fflush(stdout);
    state->shutdown();
    // Log lines still on their way to standard error get a moment, not a wait on a stuck reader.
    log::flush_console(std::chrono::seconds(1));
    // Leave without running destructors: background tasks may still hold the state. _exit skips
    // the leak check of a sanitizer build, so it runs here.
#ifdef __SANITIZE_ADDRESS__
    __lsan_do_leak_check();
#endif
    while (g_ending_by_signal) ::pause();  // the clean-up thread ends the process by the signal
    _exit(status);
}

}  // namespace invoke
}  // namespace zarnik
