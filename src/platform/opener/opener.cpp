#include "platform/opener/opener.h"

#include <memory>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/process/child.h"
#include "platform/runtime/fault.h"
#include "platform/text/text.h"

namespace zarnik::opener {

namespace {

constexpr const char* LAUNCHER = "xdg-open";

std::string exit_text(const process::ExitStatus& st) {
    if (st.code) return fmt::format("{} exited with status {}", LAUNCHER, *st.code);
    return fmt::format("{} ended abnormally ({})", LAUNCHER, st.describe());
}

// Reaps the launcher on a thread of its own whenever it ends. The handle is released only
// then, so it never kills what the user opened. Fails only when no thread can be had; the
// launcher is then ended with the handle. A fault on the watcher (no memory for the log line)
// is logged and ends only the watch.
Result<void> watch(std::unique_ptr<process::Child> child) {
    std::shared_ptr<process::Child> shared(std::move(child));
    try {
        std::thread([shared] {
            (void)runtime::guarded("Watching the desktop opener", [&] {
                const auto st = shared->wait();
                if (st && !st->success()) log::warn(log::LIB, "Desktop opener failed: {}", exit_text(*st));
            });
        }).detach();
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot watch {}: {}", LAUNCHER, e.what()));
    }
    return {};
}

}  // namespace

Result<void> open(const std::string& target, const Environment& env, std::chrono::milliseconds failure_window) {
    if (text::has_nul(target)) return fail(ErrorKind::invalid_input, text::nul_reason("target"));
    // Standard output may be a protocol stream (the headless driver's): the launcher and the
    // application it starts write nowhere. A group of its own keeps a terminal's Ctrl-C to us
    // away from the user's browser; the group is never killed, since what the launcher starts in
    // the background must outlive it.
    process::Command cmd{.program = LAUNCHER, .args = {target}};
    cmd.search_path = env.path;
    cmd.new_process_group = true;
    cmd.kill_group = false;
    auto spawned = process::spawn(std::move(cmd));
    if (!spawned) return fail(spawned.error());
    std::unique_ptr<process::Child> child = std::move(spawned).value();

    if (failure_window.count() > 0) {
        if (const auto st = child->wait(failure_window)) {
            if (st->success()) return {};
            return fail(exit_text(*st));
        }
    }
    return watch(std::move(child));
}

}  // namespace zarnik::opener
