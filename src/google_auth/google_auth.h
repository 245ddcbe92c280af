// Google sign-in: the OAuth 2.0 authorisation-code flow with PKCE through the system browser
// and a loopback redirect. The command answers at once; the outcome reaches the page later,
// by the events "google-auth-result" / "google-auth-error" and by navigating the window "main".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "google_auth/callback.h"
#include "google_auth/pending.h"
#include "platform/app/app_handle.h"

namespace zarnik::google_auth {

struct Limits {
    CallbackLimits callback;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// What the command hands to its callback task; the task owns all of it.
struct Handover {
    net::LoopbackListener listener;
    std::string verifier;
    std::string redirect_uri;
    std::string client_id;
    std::string client_secret;
    std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();
};

// Any thread. Waits for the redirect, exchanges the code and delivers exactly one outcome,
// or nothing when the attempt is ended first (it then stops waiting within 100 ms).
void run_callback_task(AppHandle& app, Handover h, const Limits& limits);

// Any thread. Binds the listener, opens the browser on the authorisation URL, ends the sign-in
// still pending in `pending` and starts the callback task through app.spawn; answers
// "Browser opened, listening on port {}".
Result<std::string> open_google_auth(AppHandle& app, PendingSignIn& pending, const Limits& limits = {});
// The same with the program's one pending slot (one browser, one main window).
Result<std::string> open_google_auth(AppHandle& app);

}  // namespace zarnik::google_auth
