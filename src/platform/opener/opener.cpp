#include "platform/opener/opener.h"

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/process/child.h"

namespace zarnik::opener {

namespace {

constexpr const char* kLauncher = "xdg-open";

std::string exit_text(const process::ExitStatus& st) {
    if (st.code) return fmt::format("{} exited with status {}", kLauncher, *st.code);
    return fmt::format("{} ended abnormally ({})", kLauncher, st.describe());
}

}  // namespace

Result<void> open(const std::string& target, std::chrono::milliseconds failure_window) {
    // Standard output may be a protocol stream (the headless driver's): the launcher and the
    // application it starts write nowhere. A group of its own keeps a terminal's Ctrl-C to us
    // away from the user's browser; the group is never killed, since what the launcher starts in
    // the background must outlive it.
    process::Command cmd{.program = kLauncher, .args = {target}};
    cmd.new_process_group = true;
    cmd.kill_group = false;
    auto spawned = process::spawn(std::move(cmd));
    if (!spawned) return fail(spawned.error());
    std::unique_ptr<process::Child> child = std::move(spawned).value();

    if (const auto st = child->wait(failure_window)) {
        if (st->success()) return {};
        return fail(exit_text(*st));
    }
    // Still running (it may be the application itself): reap it whenever it ends. The handle is
    // released only then, so it never kills what the user opened.
    std::thread([c = std::move(child)]() mutable {
        c->wait();
        c.reset();
    }).detach();
    return {};
}

}  // namespace zarnik::opener
