#include "google_auth/exchange.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::google_auth {
namespace {

// Like a default client: redirects are followed up to ten times.
constexpr int MAX_REDIRECTS = 10;
// Characters of a failing reply's body quoted in the failure text.
constexpr std::size_t BODY_PREVIEW_CHARS = 200;
// Google's token and userinfo replies are a few kilobytes; a larger one is no answer of theirs.
constexpr std::uint64_t MAX_REPLY_BYTES = std::uint64_t{1} << 20;

// A failure before the reply's head is a sending failure; once the head is in, the body is
// being read, which counts with parsing.
template <class T>
Result<T> read_reply(const Result<http::Response>& r, std::string_view send_text, std::string_view parse_text,
                     Result<T> (*reader)(std::string_view)) {
    if (!r) {
        const std::string_view prefix = http::head_arrived(r.err()) ? parse_text : send_text;
        return fail(r.kind(), fmt::format("{}: {}", prefix, r.error()), r.code());
    }
    // Any status is read on: the token endpoint explains its failures in the body.
    auto parsed = reader(r->body);
    if (!parsed) return fail(fmt::format("{}: {}", parse_text, parsed.error()));
    return parsed;
}

}  // namespace

Result<AuthResult> exchange_code_for_tokens(const TokenExchange& x) {
    log::info(log::GOOGLE_AUTH, "Exchanging code for tokens...");
    const auto token_reply = http::fetch(http::Request::post(x.token_endpoint)
                                             .via(x.network)
                                             .form_body({{"code", x.code},
                                                         {"client_id", x.client_id},
                                                         {"client_secret", x.client_secret},
                                                         {"redirect_uri", x.redirect_uri},
                                                         {"grant_type", "authorization_code"},
                                                         {"code_verifier", x.verifier}})
                                             .with_timeout(x.request_timeout)
                                             .with_max_body(MAX_REPLY_BYTES)
                                             .follow(MAX_REDIRECTS));
    auto token = read_reply(token_reply, "Token request failed", "Token parse failed", read_token_response);
    if (!token) return std::move(token).take_error();
    auto result = tokens_from(*token);
    if (!result) return result;

    const auto info_reply = http::fetch(http::Request::get(x.userinfo_endpoint)
                                            .via(x.network)
                                            .bearer(result->access_token)
                                            .with_timeout(x.request_timeout)
                                            .with_max_body(MAX_REPLY_BYTES)
                                            .follow(MAX_REDIRECTS));
    // Unlike the token endpoint's, a failing userinfo reply carries no field of ours: read as a
    // record it would pass as a sign-in without an address.
    if (info_reply && !http::is_success(info_reply->status))
        return fail(ErrorKind::http_status,
                    fmt::format("UserInfo request failed: HTTP {}: {}", http::status_text(info_reply->status),
                                text::first_chars(text::lossy_utf8(info_reply->body), BODY_PREVIEW_CHARS)),
                    info_reply->status);
    auto info = read_reply(info_reply, "UserInfo request failed", "UserInfo parse failed", read_userinfo_response);
    if (!info) return std::move(info).take_error();
    result->email = info->email.value_or("");
    return result;
}

}  // namespace zarnik::google_auth
