// zarnik: the desktop program. One window showing the hosted frontend, with the bridge through
// which the page calls the program's commands.
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "bridge/init_script.h"
#include "bridge/links.h"
#include "bridge/route.h"
#include "bridge/startup.h"
#include "jan_llm/state.h"
#include "platform/runtime/fault.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

extern const std::string_view WINDOW_ICON;

namespace {

using namespace zarnik;

constexpr int FATAL_STATUS = 101;

[[noreturn]] void fatal(const std::string& text) {
    log::flush_console(std::chrono::seconds(1));
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    _exit(FATAL_STATUS);
}

shell::WindowSpec main_window(std::string url) {
    shell::WindowSpec w;
    w.label = "main";
    w.title = "Zarnik";
    w.url = std::move(url);
    w.width = 1440;
    w.height = 900;
    w.min_width = 1024;
    w.min_height = 700;
    w.resizable = true;
    w.centred = true;
    w.icon_png = WINDOW_ICON;
    w.init_scripts = {bridge::INIT_SCRIPT};
    return w;
}

}  // namespace

int main() {
    bridge::prepare_webkit_environment();

    auto started = bridge::prepare_process(log::Console::Stdout);
    if (!started) fatal("error while running Zarnik: " + started.error());
    const Settings& settings = started->settings;
    const Environment& environment = started->environment;

    runtime::Runtime rt;
    // Created once, before any window; shut down when the loop ends, which kills a model server.
    auto state = jan_llm::JanLLMState::create();
    auto built = bridge::build_command_table();
    if (!built) fatal("error while running Zarnik: " + built.error());
    const bridge::CommandTable table = std::move(built).value();

    std::unique_ptr<shell::Shell> app;
    std::unique_ptr<bridge::CallEnv> env;

    shell::Handlers handlers;
    handlers.on_call = [&](shell::PageCall call) {
        bridge::route_page_call(table, bridge::CallSource{call.window, call.main_frame, call.page_uri}, settings,
                             call.command, call.args_text, *env, std::move(call.reply));
    };
    handlers.page_trusted = [&](std::string_view uri) {
        return bridge::call_allowed(bridge::CallSource{"main", true, std::string(uri)}, settings, environment);
    };
    handlers.trusted_bases = bridge::allowed_bases(settings, environment);

    handlers.open_external = [&rt, &environment](const std::string& url) {
        if (!bridge::opens_externally(url)) return;
        (void)runtime::guarded("Opening a link", [&]() -> Result<void> {
            auto started = rt.spawn([url, &environment] {
                if (auto r = bridge::open_link(url, environment); !r)
                    log::warn(log::LIB, "could not open {}: {}", url, r.error());
            });
            if (!started) return runtime::report_fault_here(started.error());
            return {};
        });
    };

    auto created = shell::Shell::create(settings, environment, rt, std::move(handlers));
    if (!created) fatal("error while running Zarnik: " + created.error());
    app = std::move(created).value();
    env = std::make_unique<bridge::CallEnv>(bridge::CallEnv{
        *app, *state, [&](const json::Value& arg) { return app->make_channel("main", arg); }});

    for (int sig : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            sig,
            [](gpointer data) -> gboolean {
                (void)runtime::guarded("Quitting", [&] { static_cast<shell::Shell*>(data)->quit(); });
                return G_SOURCE_CONTINUE;
            },
            app.get());
    }

    auto ran = app->run([&]() -> Result<void> {
        auto url = bridge::main_window_url(settings);
        if (!url) return std::move(url).take_error();
        return app->open_window(main_window(std::move(url).value()));
    });
    bridge::end_in_order();
    state->shutdown();
    if (!ran) fatal("Failed to setup app: " + ran.error());
    // Log lines still on their way to the console get a moment, not a wait on a stuck reader.
    log::flush_console(std::chrono::seconds(1));
    std::fflush(stdout);
    // Leave without running destructors: background tasks may still hold the state or the shell.
    _exit(0);
}
