#include "google_auth/oauth.h"

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

namespace zarnik::google_auth {
namespace {

// Length of the white-space character at line[i] (Unicode White_Space, as the words of a
// request line are separated), 0 when there is none.
std::size_t blank_at(std::string_view line, std::size_t i) {
    char32_t c = 0;
    const std::size_t n = text::utf8_seq_len(line, i, &c);
    return n != 0 && text::is_unicode_space(c) ? n : 0;
}

// The second white-space-separated word of the line, or nothing.
std::optional<std::string_view> request_target(std::string_view line) {
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < line.size()) {
            const std::size_t n = blank_at(line, i);
            if (n == 0) break;
            i += n;
        }
    };
    const auto skip_word = [&] {
        while (i < line.size() && blank_at(line, i) == 0) ++i;
    };
    skip_blanks();
    if (i == line.size()) return std::nullopt;
    skip_word();
    skip_blanks();
    if (i == line.size()) return std::nullopt;
    const std::size_t start = i;
    skip_word();
    return line.substr(start, i - start);
}

template <class T>
Result<T> read_object(std::string_view body) {
    auto p = json::parse(body);
    if (!p) return std::move(p).take_error();
    if (!p->value.is_object())
        return json::detail::invalid_type(p->value, fmt::format("struct {}", T::record_name));
    const json::DecodeCtx ctx{&p->dups};
    return json::decode<T>(p->value, ctx);
}

}  // namespace

Result<TokenResponse> read_token_response(std::string_view body) { return read_object<TokenResponse>(body); }
Result<UserInfoResponse> read_userinfo_response(std::string_view body) {
    return read_object<UserInfoResponse>(body);
}

PkcePair generate_pkce_pair() {
    std::string bytes(64, '\0');
    crypto::random_bytes(bytes.data(), bytes.size());
    PkcePair p;
    p.verifier = crypto::base64url_encode(bytes);
    p.challenge = crypto::base64url_encode(crypto::sha256(p.verifier));
    return p;
}

Result<Credentials> get_google_credentials(const Settings& s, const Environment& env) {
    Credentials c;
    c.client_id = env.google_oauth_client_id.value_or(s.google_client_id);
    c.client_secret = env.google_client_secret.value_or(s.google_client_secret);
    if (c.client_id.empty()) return fail("Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID");
    if (c.client_secret.empty()) return fail("Google OAuth not configured: set GOOGLE_CLIENT_SECRET");
    return c;
}

std::string get_frontend_base(const Settings& s, const Environment& env) {
    return env.desktop_frontend_url.value_or(s.frontend_url);
}

std::string redirect_uri_for(unsigned port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string authorization_url(std::string_view auth_endpoint, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view challenge) {
    return fmt::format(
        "{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile"
        "&code_challenge={}&code_challenge_method=S256&access_type=offline&prompt=select_account",
        auth_endpoint, http::percent_encode(client_id), http::percent_encode(redirect_uri), challenge);
}

std::string request_first_line(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::optional<std::string> extract_query_param(std::string_view request, std::string_view key) {
    if (request.empty()) return std::nullopt;
    const std::string line = request_first_line(request);
    const auto target = request_target(line);
    if (!target) return std::nullopt;
    const auto q = target->find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target->substr(q + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
            std::string value = http::percent_decode(piece.substr(eq + 1));
            if (!text::is_valid_utf8(value)) return std::string();
            return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string masked_request_line(std::string_view line) {
    static constexpr std::string_view MARK = "[hidden]";
    const auto target = request_target(line);
    if (!target) return std::string(line);
    const auto q = target->find('?');
    if (q == std::string_view::npos) return std::string(line);
    const std::size_t query_start = static_cast<std::size_t>(target->data() - line.data()) + q + 1;
    const std::size_t query_end = static_cast<std::size_t>(target->data() - line.data()) + target->size();

    std::string out(line.substr(0, query_start));
    std::string_view query = line.substr(query_start, query_end - query_start);
    bool first = true;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        if (eq != std::string_view::npos && (name == "code" || name == "state")) {
            out += name;
            out += '=';
            out += MARK;
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    out += line.substr(query_end);
    return out;
}

Result<AuthResult> tokens_from(const TokenResponse& t) {
    if (t.error)
        return fail(fmt::format("Token exchange error: {} \u2014 {}", *t.error, t.error_description.value_or("")));
    if (!t.id_token) return fail("No id_token in response");
    if (!t.access_token) return fail("No access_token in response");
    return AuthResult{*t.id_token, *t.access_token, ""};
}

std::string success_script(std::string_view frontend_base, const AuthResult& r) {
    const std::string url = fmt::format("{}/desktop-auth#id_token={}&access_token={}&email={}", frontend_base,
                                        http::percent_encode(r.id_token), http::percent_encode(r.access_token),
                                        http::percent_encode(r.email));
    return fmt::format("window.location.href = '{}';", url);
}

std::string failure_script(std::string_view frontend_base, std::string_view message) {
    return fmt::format("window.location.href = '{}/desktop-auth#error={}'; ", frontend_base,
                       http::percent_encode(message));
}

}  // namespace zarnik::google_auth
