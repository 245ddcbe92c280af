#include "google_auth/google_auth.h"

#include <fmt/format.h>

#include "google_auth/deliver.h"
#include "google_auth/exchange.h"
#include "platform/log/log.h"
#include "platform/opener/opener.h"
#include "platform/runtime/fault.h"
#include "platform/text/text.h"

namespace zarnik::google_auth {

namespace {

using text::first_chars;

Result<AuthResult> outcome_of(AppHandle& app, Handover& h, const Limits& limits) {
    const Attempt& attempt = *h.attempt;
    auto code = wait_for_callback(h.listener, limits.callback, [&attempt] { return !attempt.ended(); });
    if (!code) return std::move(code).take_error();
    const Settings& s = app.settings();
    return exchange_code_for_tokens({s.google_token_endpoint, s.google_userinfo_endpoint, std::move(*code),
                                     h.client_id, h.client_secret, h.redirect_uri, h.verifier,
                                     limits.request_timeout, http::Network::of(app.environment())});
}

}  // namespace

void run_callback_task(AppHandle& app, Handover h, const Limits& limits) {
    const auto result = outcome_of(app, h, limits);
    if (!h.attempt->claim_delivery()) {
        log::info(log::GOOGLE_AUTH, "Sign-in on port {} ended: a newer sign-in took its place", h.listener.port());
        return;
    }
    if (result) deliver_success(app, *result);
    else deliver_failure(app, result.error());
}

Result<std::string> open_google_auth(AppHandle& app, PendingSignIn& pending, const Limits& limits) {
    auto listener = bind_callback_listener();
    if (!listener) return std::move(listener).take_error();
    const unsigned port = listener->port();
    const std::string redirect_uri = redirect_uri_for(port);
    PkcePair pkce = generate_pkce_pair();
    auto creds = get_google_credentials(app.settings(), app.environment());
    if (!creds) return std::move(creds).take_error();

    const std::string url =
        authorization_url(app.settings().google_auth_endpoint, creds->client_id, redirect_uri, pkce.challenge);
    log::info(log::GOOGLE_AUTH, "Opening Google OAuth URL (port={})", port);
    log::info(log::GOOGLE_AUTH, "[Auth] frontend_base={}  client_id={}...",
              get_frontend_base(app.settings(), app.environment()), first_chars(creds->client_id, 12));
    if (auto opened = opener::open(url, app.environment()); !opened)
        return fail(fmt::format("Failed to open browser: {}", opened.error()));

    // std::function needs a copyable callable; the shared pointer keeps the listener owned once.
    auto handover = std::make_shared<Handover>(Handover{std::move(listener).value(), std::move(pkce.verifier),
                                                        redirect_uri, std::move(creds->client_id),
                                                        std::move(creds->client_secret)});
    pending.replace(handover->attempt);
    // No thread for the task is a fault of the command, answered as one; the listener closes
    // with the hand-over.
    if (auto started = app.spawn([&app, handover, limits] { run_callback_task(app, std::move(*handover), limits); });
        !started)
        return runtime::report_fault_here(started.error());
    return fmt::format("Browser opened, listening on port {}", port);
}

Result<std::string> open_google_auth(AppHandle& app) {
    static PendingSignIn program_pending;
    return open_google_auth(app, program_pending);
}

}  // namespace zarnik::google_auth
