#include "google_auth/deliver.h"

#include "platform/log/log.h"

namespace zarnik::google_auth {

void deliver_success(AppHandle& app, const AuthResult& r) {
    log::info(log::GOOGLE_AUTH, "OAuth success for: {}", r.email);
    app.emit("google-auth-result", json::encode(r));
    const std::string script = success_script(get_frontend_base(app.settings(), app.environment()), r);
    if (app.has_window("main")) {
        (void)app.eval("main", script);  // a failed navigation leaves the event as the outcome
        log::info(log::GOOGLE_AUTH, "Navigating WKWebView to /desktop-auth (base={}) for: {}",
                  get_frontend_base(app.settings(), app.environment()), r.email);
    } else {
        log::error(log::GOOGLE_AUTH, "Could not get webview window 'main' for navigation");
    }
}

void deliver_failure(AppHandle& app, std::string_view message) {
    log::error(log::GOOGLE_AUTH, "OAuth error: {}", message);
    app.emit("google-auth-error", json::Json(std::string(message)));
    if (app.has_window("main"))
        (void)app.eval("main", failure_script(get_frontend_base(app.settings(), app.environment()), message));
}

}  // namespace zarnik::google_auth
