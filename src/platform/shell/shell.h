// The window shell: GTK window, WebKit view and the page bridge (`__ZARNIK__`). It carries calls
// from the page to a handler and carries answers, global events, channel messages and scripts
// back. Everything that touches GTK or WebKit runs on the main thread; the AppHandle side of the
// shell may be used from any thread and marshals to the main thread, in order. Every callback
// from GTK or WebKit runs inside the fault boundary (runtime/fault.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app_handle.h"
#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "platform/settings/settings.h"

namespace zarnik::shell {

struct WindowSpec {
    std::string label;
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool centred = true;
    std::string_view icon_png;  // the window's icon as PNG bytes; empty: none
    // Run in the main frame before every page load, in this order, after the bridge script.
    std::vector<std::string> init_scripts;
};

// One call from a page. `reply` may be called from any thread; only its first call counts.
struct PageCall {
    std::string window;  // label of the calling window
    bool main_frame = true;
    std::string page_uri;  // the web view's current URI when the call arrived
    std::string command;
    // The arguments as the page sent them, JSON not yet read: a call that is refused is refused
    // before they are parsed.
    std::string args_text;
    std::function<void(Result<json::Json>)> reply;
};

struct Handlers {
    // Main thread. Every call from a page; the handler answers through call.reply.
    std::function<void(PageCall call)> on_call;
    // Main thread. Whether the page now at this URI may receive answers and global events;
    // a foreign page navigated into the window gets nothing meant for the frontend.
    std::function<bool(std::string_view page_uri)> page_trusted;
    // The same rule for the page itself: base URLs whose origins are trusted. The document that
    // receives an event or a channel message checks its own origin against them.
    std::vector<std::string> trusted_bases;
    // Main thread. The address of a link or window.open() that the main frame of a trusted page
    // wanted in a new window; requests of sub-frames and other pages are dropped (with an Info
    // log line) before this. No new window is ever made.
    std::function<void(const std::string& url)> open_external;
};

class Shell : public AppHandle {
public:
    // Main thread. Initialises GTK; fails without a display.
    static Result<std::unique_ptr<Shell>> create(const Settings& settings, runtime::Runtime& rt,
                                                 Handlers handlers);
    ~Shell() override;

    // Main thread. Opens the window; one window per label.
    Result<void> open_window(const WindowSpec& spec);

    // Main thread. Calls on_ready once the loop runs, then runs the loop until the last window
    // is closed or quit() is called. An error from on_ready ends the loop and is returned.
    Result<void> run(std::function<Result<void>()> on_ready);

    // Any thread, also a signal handler's main-loop callback.
    void quit();

    // Any thread. A page's channel argument ({"__zarnik_channel": ID}) as a channel of the
    // window the calls come from.
    Result<std::shared_ptr<Channel>> make_channel(std::string_view window, const json::Value& arg);

    // AppHandle: any thread.
    void emit(std::string_view event, const json::Json& payload) override;
    bool has_window(std::string_view label) override;
    Result<void> eval(std::string_view label, std::string_view script) override;
    Result<void> spawn(std::function<void()> task) override;
    const Settings& settings() const override;

    struct Impl;

private:
    explicit Shell(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace zarnik::shell
