#include "platform/shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <set>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/fault.h"
#include "platform/shell/bridge_script.h"

namespace zarnik::shell {

namespace {

constexpr std::string_view CHANNEL_KEY = "__zarnik_channel";
// The part of a dropped address that the log shows.
constexpr std::size_t LOGGED_URL_BYTES = 200;

// A JSON text is also a valid JavaScript expression.
std::string js_string(std::string_view s) { return json::dump(json::Json(std::string(s))); }

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;
using ContextPtr = std::unique_ptr<JSCContext, ObjectUnref>;

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void log_dropped_window(std::string_view url) {
    const std::string_view shown = url.substr(0, LOGGED_URL_BYTES);
    log::info(log::LIB, "Dropped a new window for {}{}: only the main frame of an allowed page may open one", shown,
              shown.size() < url.size() ? "…" : "");
}

}  // namespace

// The relay's pending message: answered once, on the main thread. Dropping it unanswered makes
// WebKit reject the relay's promise, which the relay ignores. Shared between the main thread and
// the thread that answers; `answered` decides which answer counts.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* r, JSCContext* ctx)
        : m_reply(webkit_script_message_reply_ref(r)), m_ctx(JSC_CONTEXT(g_object_ref(ctx))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // Any thread may hold the last reference; the WebKit values are released on the main thread.
    ~PendingReply() {
        if (on_main_thread()) return;
        auto* parts = new (std::nothrow) Parts{std::move(m_reply), std::move(m_ctx)};
        if (!parts) {
            // No memory left: kept for good rather than released off the main thread.
            (void)m_reply.release();
            (void)m_ctx.release();
            return;
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, parts,
            [](gpointer data) { delete static_cast<Parts*>(data); });
    }

    // Main thread.
    void send(const std::string& text) {
        g_autoptr(JSCValue) v = jsc_value_new_string(m_ctx.get(), text.c_str());
        webkit_script_message_reply_return_value(m_reply.get(), v);
    }

    std::atomic<bool> answered{false};

private:
    struct Parts {
        ReplyPtr reply;
        ContextPtr ctx;
    };
    ReplyPtr m_reply;
    ContextPtr m_ctx;
};

// Shared by the shell, its channels and the callbacks it has handed to GLib. The window list is
// main-thread only; `labels` and the outbox have locks of their own.
struct Shell::Impl : std::enable_shared_from_this<Impl> {
    struct Window {
        std::string label;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;  // owned by the view
        Impl* impl = nullptr;
        // The address of the document the window shows. The view's own address changes earlier,
        // at a redirect of a load still under way, while the old document runs on.
        std::string committed_uri;
    };

    Impl(const Settings& s, const Environment& e, runtime::Runtime& r, Handlers h)
        : settings(s), environment(e), rt(r), handlers(std::move(h)) {}

    const Settings settings;
    const Environment environment;
    runtime::Runtime& rt;
    const Handlers handlers;
    const std::string world{BRIDGE_WORLD};

    // Main thread only.
    std::vector<std::unique_ptr<Window>> windows;
    std::optional<Error> ready_error;

    // Any thread.
    std::mutex labels_mu;
    std::set<std::string, std::less<>> labels;

    std::mutex out_mu;
    std::deque<std::function<void()>> outbox;
    bool drain_scheduled = false;
    bool draining = false;  // a batch taken from the outbox is still running

    Window* find(std::string_view label) {
        for (auto& w : windows)
            if (w->label == label) return w.get();
        return nullptr;
    }

    bool trusted_uri(std::string_view uri) const { return handlers.page_trusted && handlers.page_trusted(uri); }

    bool trusted(const Window& w) const { return trusted_uri(w.committed_uri); }

    // Any thread. Runs fn on the main thread; everything posted runs in the order posted.
    void post(std::function<void()> fn) {
        std::lock_guard lk(out_mu);
        outbox.push_back(std::move(fn));
        if (drain_scheduled) return;
        drain_scheduled = true;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock())
                    (void)runtime::guarded("A delivery to the page", [&] { self->drain(); });
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<Impl>(weak_from_this()),
            [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    }

    // Main thread.
    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lk(out_mu);
            batch.swap(outbox);
            drain_scheduled = false;
            draining = true;
        }
        for (auto& fn : batch) (void)runtime::guarded("A delivery to the page", fn);
        std::lock_guard lk(out_mu);
        draining = false;
    }

    // Main thread. In the page's own world, or in the bridge's (where the relay decides whether
    // the document now shown may have what the script carries).
    void run_script(Window& w, const std::string& script, bool in_bridge_world) const {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                            in_bridge_world ? world.c_str() : nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    // Any thread. An event ("e") or channel message ("m") for trusted pages of the window (all
    // windows when label is empty).
    void deliver(std::string label, std::string_view kind, std::string_view name, const json::Json& value) {
        const std::string inner = fmt::format("[\"{}\",{},{}]", kind, js_string(name), json::dump(value));
        std::string script = "window.__zarnikDeliver&&window.__zarnikDeliver(" + js_string(inner) + ");";
        post([self = this, label = std::move(label), script = std::move(script)] {
            for (auto& w : self->windows)
                if ((label.empty() || w->label == label) && self->trusted(*w)) self->run_script(*w, script, true);
        });
    }

    // Main thread: a message from the relay of window w, answered through `reply`.
    void on_message(Window& w, std::string text, JSCContext* ctx, WebKitScriptMessageReply* reply) {
        const auto nl = text.find('\n');
        const auto nl2 = nl == std::string::npos ? nl : text.find('\n', nl + 1);
        if (nl2 == std::string::npos) return;
        const std::string_view document_uri = std::string_view(text).substr(0, nl);
        // The head alone: who calls and what, judged before the arguments are read.
        const auto head = json::parse(std::string_view(text).substr(nl + 1, nl2 - nl - 1));
        if (!head) return;
        const json::Value& h = head->value;
        if (!h.is_array() || h.size() != 2 || !h[0].is_number_unsigned() || !h[1].is_string()) return;

        PageCall call;
        call.window = w.label;
        call.main_frame = true;  // the relay exists in the top frame only
        // From the frontend only when both the calling document and the one the window shows now
        // are at an allowed origin.
        call.page_uri = trusted_uri(document_uri) ? w.committed_uri : std::string(document_uri);
        call.command = h[1].get<std::string>();
        text.erase(0, nl2 + 1);
        call.args_text = std::move(text);

        // An answer for a trusted page never goes to a page that is not.
        const bool from_trusted = trusted_uri(call.page_uri);
        auto pending = std::make_shared<PendingReply>(reply, ctx);
        call.reply = [weak = weak_from_this(), label = w.label, call_id = h[0].get<std::uint64_t>(), from_trusted,
                      pending, command = call.command](Result<json::Json> r) {
            if (pending->answered.exchange(true)) return;
            auto self = weak.lock();
            if (!self) return;
            // Written on the calling thread, so a large answer does not hold up the main loop.
            std::string text;
            const auto written = runtime::guarded("Command " + command, [&]() -> Result<void> {
                text = fmt::format("[{},{},{}]", call_id, r.ok() ? "true" : "false",
                                   r.ok() ? json::dump(r.value()) : js_string(r.error()));
                return {};
            });
            if (!written) text = fmt::format("[{},false,{}]", call_id, js_string(written.error()));
            auto send = [self = self.get(), label, from_trusted, pending, text = std::move(text)] {
                Window* target = self->find(label);
                if (!target || (from_trusted && !self->trusted(*target))) return;
                pending->send(text);
            };
            // Straight away when nothing sent earlier is still queued: the main-thread commands.
            if (on_main_thread() && self->outbox_empty()) send();
            else self->post(std::move(send));
        };
        if (handlers.on_call) handlers.on_call(std::move(call));
    }

    // Nothing posted earlier is still waiting to run.
    bool outbox_empty() {
        std::lock_guard lk(out_mu);
        return outbox.empty() && !draining;
    }

    // Main thread. WebKit was asked for a new window for `url`, by any frame. Only the main frame
    // of a trusted page may have it: the native side checks the page the window shows, and the
    // relay in that page confirms that its own frame asked for this address a moment ago.
    void new_window_request(Window& w, std::string url) {
        if (url.empty()) return;
        if (!trusted(w)) {
            log_dropped_window(url);
            return;
        }
        struct Ask {
            std::weak_ptr<Impl> impl;
            std::string label;
            std::string url;
        };
        const std::string script = "window.__zarnikClaim?window.__zarnikClaim(" + js_string(url) + "):false";
        webkit_web_view_evaluate_javascript(
            w.view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(), nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
                (void)runtime::guarded("A new-window request", [&] {
                    g_autoptr(GError) err = nullptr;
                    g_autoptr(JSCValue) v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
                    const bool claimed = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
                    auto self = ask->impl.lock();
                    if (!self) return;
                    Window* target = self->find(ask->label);
                    if (!claimed || !target || !self->trusted(*target)) {
                        log_dropped_window(ask->url);
                        return;
                    }
                    if (self->handlers.open_external) self->handlers.open_external(ask->url);
                });
            },
            new Ask{weak_from_this(), w.label, std::move(url)});
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (!jsc_value_is_string(value)) return FALSE;
        (void)runtime::guarded("A message from the page", [&] {
            g_autofree gchar* s = jsc_value_to_string(value);
            w->impl->on_message(*w, s ? s : "", jsc_value_get_context(value), reply);
        });
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        (void)runtime::guarded("A page load", [&] {
            const char* uri = webkit_web_view_get_uri(view);
            static_cast<Window*>(data)->committed_uri = uri ? uri : "";
        });
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        auto* w = static_cast<Window*>(data);
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        webkit_policy_decision_ignore(decision);
        (void)runtime::guarded("A new-window request", [&] { w->impl->new_window_request(*w, uri ? uri : ""); });
        return TRUE;
    }

    // window.open() asks for a new view here instead of through decide-policy.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* nav, gpointer data) {
        auto* w = static_cast<Window*>(data);
        WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        (void)runtime::guarded("A new-window request", [&] { w->impl->new_window_request(*w, uri ? uri : ""); });
        return nullptr;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        Impl* self = w->impl;
        g_signal_handlers_disconnect_by_data(w->content, w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        (void)runtime::guarded("Closing a window", [&] {
            {
                std::lock_guard lk(self->labels_mu);
                self->labels.erase(w->label);
            }
            std::erase_if(self->windows, [w](const auto& p) { return p.get() == w; });
        });
        if (self->windows.empty()) gtk_main_quit();
    }
};

Shell::Shell(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::create(const Settings& settings, const Environment& environment,
                                             runtime::Runtime& rt, Handlers handlers) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: no display");
    return std::unique_ptr<Shell>(new Shell(std::make_shared<Impl>(settings, environment, rt, std::move(handlers))));
}

Result<void> Shell::open_window(const WindowSpec& spec) {
    Impl& impl = *m_impl;
    if (impl.find(spec.label)) return fail(fmt::format("a window with label `{}` already exists", spec.label));

    auto w = std::make_unique<Impl::Window>();
    w->label = spec.label;
    w->impl = &impl;

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    const std::string handler(HANDLER_NAME);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                                impl.world.c_str()))
        return fail("failed to register the bridge's message handler");
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(Impl::on_script_message),
                     w.get());
    auto add = [&content](const char* source, const char* in_world) {
        g_autoptr(WebKitUserScript) s =
            in_world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, in_world,
                                                        nullptr, nullptr)
                     : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, s);
    };
    add(relay_script(impl.handlers.trusted_bases).c_str(), impl.world.c_str());
    add(BRIDGE_SCRIPT, nullptr);
    for (const auto& s : spec.init_scripts) add(s.c_str(), nullptr);

    w->content = content;  // the view holds it from here on
    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // New-window requests (window.open(), target="_blank") reach decide-policy or create, and at
    // most go to the desktop's handler; no page ever gets a second window.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w->view), TRUE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(Impl::on_create), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(Impl::on_load_changed), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry g{};
        g.min_width = spec.min_width;
        g.min_height = spec.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, spec.resizable ? TRUE : FALSE);
    if (spec.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (!spec.icon_png.empty()) {
        g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
        const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(spec.icon_png.data()),
                                                  spec.icon_png.size(), nullptr) &&
                          gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) gtk_window_set_icon(win, icon);
        else log::warn(log::LIB, "the window icon could not be read");
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(Impl::on_destroy), w.get());

    webkit_web_view_load_uri(w->view, spec.url.c_str());
    gtk_widget_show_all(w->window);
    {
        std::lock_guard lk(impl.labels_mu);
        impl.labels.insert(spec.label);
    }
    impl.windows.push_back(std::move(w));
    return {};
}

Result<void> Shell::run(std::function<Result<void>()> on_ready) {
    struct Ready {
        Impl* impl;
        std::function<Result<void>()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Ready*>(data);
            if (r->fn) {
                auto res = runtime::guarded("Opening the window", r->fn);
                if (!res) {
                    r->impl->ready_error = std::move(res).take_error();
                    gtk_main_quit();
                }
            }
            return G_SOURCE_REMOVE;
        },
        new Ready{m_impl.get(), std::move(on_ready)}, [](gpointer data) { delete static_cast<Ready*>(data); });
    gtk_main();
    if (m_impl->ready_error) return std::move(*m_impl->ready_error);
    return {};
}

void Shell::quit() {
    m_impl->post([] { gtk_main_quit(); });
}

namespace {

// Thread-safe: send() may be called from any thread.
class PageChannel : public Channel {
public:
    PageChannel(std::weak_ptr<Shell::Impl> impl, std::string window, std::string id)
        : m_impl(std::move(impl)), m_window(std::move(window)), m_id(std::move(id)) {}

    void send(const json::Json& message) override {
        if (auto self = m_impl.lock()) self->deliver(m_window, "m", m_id, message);
    }

private:
    const std::weak_ptr<Shell::Impl> m_impl;
    const std::string m_window;
    const std::string m_id;
};

}  // namespace

Result<std::shared_ptr<Channel>> Shell::make_channel(std::string_view window, const json::Value& arg) {
    if (arg.is_object()) {
        auto it = arg.find(std::string(CHANNEL_KEY));
        if (it != arg.end() && it->is_string())
            return std::shared_ptr<Channel>(
                std::make_shared<PageChannel>(m_impl, std::string(window), it->get<std::string>()));
    }
    return fail(fmt::format("invalid type: {}, expected a channel", json::unexpected(arg)));
}

void Shell::emit(std::string_view event, const json::Json& payload) { m_impl->deliver({}, "e", event, payload); }

bool Shell::has_window(std::string_view label) {
    std::lock_guard lk(m_impl->labels_mu);
    return m_impl->labels.find(label) != m_impl->labels.end();
}

Result<void> Shell::eval(std::string_view label, std::string_view script) {
    if (!has_window(label)) return fail(fmt::format("window not found: {}", label));
    m_impl->post([self = m_impl.get(), label = std::string(label), script = std::string(script)] {
        if (auto* w = self->find(label)) self->run_script(*w, script, false);
    });
    return {};
}

Result<void> Shell::spawn(std::function<void()> task) { return m_impl->rt.spawn(std::move(task)); }

const Settings& Shell::settings() const { return m_impl->settings; }
const Environment& Shell::environment() const { return m_impl->environment; }

}  // namespace zarnik::shell
