// A host for the window shell alone, with a few test commands instead of the program's: it lets
// the end-to-end tests drive channels, events and scripts through a real WebKit page.
//
//   zarnik-shell-host URL
#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "bridge/route.h"
#include "jan_llm/state.h"
#include "platform/runtime/fault.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace {

using namespace zarnik;

struct BurstArgs {
    bridge::ChannelArg channel;
    unsigned n = 0;
    static constexpr auto fields =
        std::tuple{json::field("channel", &BurstArgs::channel), json::field("n", &BurstArgs::n)};
};

bridge::CommandTable test_table() {
    bridge::CommandTable t;
    // n messages on the channel, each followed by the event "tick"; then the answer.
    t.add<BurstArgs>("burst", bridge::Run::task, [](BurstArgs a, bridge::CallEnv& env) -> bridge::Answer {
        for (unsigned i = 0; i < a.n; ++i) {
            json::Json m = json::Json::object();
            m["i"] = i;
            a.channel.channel->send(m);
            env.app.emit("tick", m);
        }
        json::Json out = json::Json::object();
        out["sent"] = a.n;
        return out;
    });
    t.add<bridge::NoArgs>("eval_probe", bridge::Run::task, [](bridge::NoArgs, bridge::CallEnv& env) -> bridge::Answer {
        auto r = env.app.eval("main", "window.__evalCount = (window.__evalCount || 0) + 1;");
        if (!r) return std::move(r).take_error();
        auto other = env.app.eval("other", "1");
        return json::Json(other.ok() ? "other ran" : other.error());
    });
    // For about five seconds, every 2 ms: the event "tick"; every tenth time also a script that
    // asks the page to report. Dense enough that some ticks go out while the window is between
    // two documents.
    t.add<bridge::NoArgs>("tick_while", bridge::Run::task, [](bridge::NoArgs, bridge::CallEnv& env) -> Result<void> {
        auto started = env.app.spawn([&app = env.app] {
            for (int i = 0; i < 2500; ++i) {
                json::Json m = json::Json::object();
                m["i"] = i;
                app.emit("tick", m);
                if (i % 10 == 0) (void)app.eval("main", "window.__afterTick && window.__afterTick();");
                runtime::sleep_for(std::chrono::milliseconds(2));
            }
        });
        if (!started) return runtime::report_fault_here(started.error());
        return {};
    });
    // Faults inside a command body, on the main thread and in a task.
    t.add<bridge::NoArgs>("fault", bridge::Run::main_thread, [](bridge::NoArgs, bridge::CallEnv&) -> Result<void> {
        throw std::runtime_error("thrown on purpose");
    });
    t.add<bridge::NoArgs>("fault_task", bridge::Run::task, [](bridge::NoArgs, bridge::CallEnv&) -> Result<void> {
        throw std::bad_alloc();
    });
    t.add<bridge::NoArgs>("windows", bridge::Run::main_thread, [](bridge::NoArgs, bridge::CallEnv& env) -> bridge::Answer {
        json::Json out = json::Json::object();
        out["main"] = env.app.has_window("main");
        out["other"] = env.app.has_window("other");
        return out;
    });
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zarnik-shell-host URL\n");
        return 2;
    }
    Settings settings = Settings::defaults();
    settings.frontend_url = argv[1];
    const Environment environment = read_process_environment();
    runtime::Runtime rt;
    auto state = jan_llm::JanLLMState::create();
    const bridge::CommandTable table = test_table();
    std::unique_ptr<shell::Shell> app;
    std::unique_ptr<bridge::CallEnv> env;

    shell::Handlers h;
    h.on_call = [&](shell::PageCall call) {
        bridge::route_page_call(table, bridge::CallSource{call.window, call.main_frame, call.page_uri}, settings, call.command,
                             call.args_text, *env, std::move(call.reply));
    };
    h.page_trusted = [&](std::string_view uri) {
        return bridge::call_allowed(bridge::CallSource{"main", true, std::string(uri)}, settings, environment);
    };
    h.trusted_bases = bridge::allowed_bases(settings, environment);
    auto created = shell::Shell::create(settings, environment, rt, std::move(h));
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        return 1;
    }
    app = std::move(created).value();
    env = std::make_unique<bridge::CallEnv>(
        bridge::CallEnv{*app, *state, [&](const json::Value& arg) { return app->make_channel("main", arg); }});
    auto r = app->run([&]() -> Result<void> {
        shell::WindowSpec w;
        w.label = "main";
        w.title = "shell host";
        w.url = argv[1];
        w.width = 800;
        w.height = 600;
        return app->open_window(w);
    });
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    _exit(r ? 0 : 1);
}
