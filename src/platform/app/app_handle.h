// What a command may ask of the program around it: emit events to every page, find and script
// windows, start background tasks, read the installation settings. The window shell and the
// headless driver both implement it, so every command runs without a display.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/settings/settings.h"

namespace zarnik {

// A per-call channel created by the page. Messages arrive in the order they were sent.
// Implementations are thread-safe.
class Channel {
public:
    virtual ~Channel() = default;
    // Any thread.
    virtual void send(const json::Json& message) = 0;
};

// Implementations are thread-safe: every member may be called from any thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Any thread. Delivers a global event to every page.
    virtual void emit(std::string_view event, const json::Json& payload) = 0;
    // Any thread.
    virtual bool has_window(std::string_view label) = 0;
    // Any thread. Runs a script in the window's page; fails when there is no such window.
    virtual Result<void> eval(std::string_view label, std::string_view script) = 0;
    // Any thread. Starts a background task on the runtime, inside the fault boundary
    // (runtime/fault.h). Fails when no thread can be started (kind os, the errno as code, the
    // system's words as text); the task has not run then and never will. The caller answers
    // that as a fault of its own: runtime::report_fault_here gives the command's fault text.
    virtual Result<void> spawn(std::function<void()> task) = 0;
    // Any thread; the settings never change while the program runs.
    virtual const Settings& settings() const = 0;
};

}  // namespace zarnik
