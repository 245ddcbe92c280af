// The pure parts of Google sign-in: the PKCE pair, credentials and frontend base (environment
// first, then the installation settings), the authorisation URL, reading the browser's redirect
// request, and the records of Google's replies. No sockets, no network; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/result.h"
#include "platform/json/record.h"
#include "platform/settings/settings.h"

namespace zarnik::google_auth {

struct PkcePair {
    std::string verifier;   // 86 base64url characters from 64 random bytes
    std::string challenge;  // 43 base64url characters: SHA-256 of the verifier text
};
PkcePair generate_pkce_pair();

struct Credentials {
    std::string client_id;
    std::string client_secret;
};
// GOOGLE_OAUTH_CLIENT_ID / GOOGLE_CLIENT_SECRET when set (even empty), else the settings.
Result<Credentials> get_google_credentials(const Settings& s);

// DESKTOP_FRONTEND_URL when set, else the frontend setting; used as it is.
std::string get_frontend_base(const Settings& s);

std::string redirect_uri_for(unsigned port);

std::string authorization_url(std::string_view auth_endpoint, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view challenge);

// The request's first line without its line end; empty for an empty request.
std::string request_first_line(std::string_view request);

// The decoded value of `key` in the query of the request line, or nothing. A value that does
// not decode to UTF-8 gives the empty text.
std::optional<std::string> extract_query_param(std::string_view request, std::string_view key);

// The request line for the log: the values of `code` and `state` are secrets until the code is
// exchanged, so they are replaced by a fixed mark.
std::string masked_request_line(std::string_view first_line);

struct TokenResponse {
    std::optional<std::string> id_token;
    std::optional<std::string> access_token;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    static constexpr std::string_view record_name = "TokenResponse";
    static constexpr auto fields = std::tuple{
        json::field("id_token", &TokenResponse::id_token),
        json::field("access_token", &TokenResponse::access_token),
        json::field("error", &TokenResponse::error),
        json::field("error_description", &TokenResponse::error_description)};
};

struct UserInfoResponse {
    std::optional<std::string> email;
    static constexpr std::string_view record_name = "UserInfoResponse";
    static constexpr auto fields = std::tuple{json::field("email", &UserInfoResponse::email)};
};

struct AuthResult {
    std::string id_token;
    std::string access_token;
    std::string email;
    static constexpr std::string_view record_name = "AuthResult";
    static constexpr auto fields = std::tuple{json::field("id_token", &AuthResult::id_token),
                                              json::field("access_token", &AuthResult::access_token),
                                              json::field("email", &AuthResult::email)};
};

// Google's reply bodies: a JSON object; unknown keys are ignored, a duplicated key of the
// record or a value that is neither text nor null fails with the reader's text.
Result<TokenResponse> read_token_response(std::string_view body);
Result<UserInfoResponse> read_userinfo_response(std::string_view body);

// Checks a token reply in the order error, id_token, access_token.
Result<AuthResult> tokens_from(const TokenResponse& t);

// "window.location.href = '...';" towards /desktop-auth with the result in the fragment.
std::string success_script(std::string_view frontend_base, const AuthResult& r);
std::string failure_script(std::string_view frontend_base, std::string_view message);

}  // namespace zarnik::google_auth
