// The network half of sign-in: the authorisation code for tokens at Google's token endpoint,
// then the e-mail address from its userinfo endpoint. Blocks the calling thread.
#pragma once

#include <chrono>
#include <string>

#include "google_auth/oauth.h"
#include "platform/http/http.h"

namespace zarnik::google_auth {

struct TokenExchange {
    std::string token_endpoint;
    std::string userinfo_endpoint;
    std::string code;
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
    std::string verifier;
    // Each of the two requests, whole; Google answers in well under a second.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    http::Network network;
};

Result<AuthResult> exchange_code_for_tokens(const TokenExchange& x);

}  // namespace zarnik::google_auth
