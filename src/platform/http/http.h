// The program's one HTTP client (libcurl underneath; nothing of it shows here).
//
// Every call is blocking and self-contained: it makes its own connection and keeps nothing
// between calls, so any thread may call it at any time. Failures are values (`Result`) with a
// readable text and a kind (listed below), so callers word their own messages around the text
// and branch on the kind.
//
//   auto r = http::fetch(http::Request::get(url).header("User-Agent", "Zarnik")
//                                               .with_timeout(15s).follow(20));
//   if (!r) return fail("Request failed: " + r.error());
//   if (!http::is_success(r->status)) return fail("HTTP " + http::status_text(r->status));
//   auto size = r->headers.get("content-length");          // case-insensitive
//
//   auto s = http::stream(http::Request::post(url).bearer(key).json_body(body), {
//       .on_head = [](const http::Head& h) { return h.status == 200; },
//       .on_data = [&](std::string_view piece) { out.write(piece); return !stopping; },
//   });
//   if (!s && http::head_arrived(s.err())) return fail("Read error: " + s.error());
//   if (!s && s.kind() == ErrorKind::timed_out) ...;
//
// TLS: peers are checked against the system store, or against the CA bundle of the request's
// `Network` (SSL_CERT_FILE of the environment record; the tests trust their self-signed fakes
// that way). Loopback addresses never go through a proxy, nor do the hosts of the Network's
// no_proxy list; other hosts go through the proxy that libcurl itself takes, for each
// connection (redirects included), from http_proxy, https_proxy or all_proxy (HTTPS_PROXY and
// ALL_PROXY too), as curl does.
//
// Refused before anything is sent (kind invalid_input): a malformed URL or an unsupported
// scheme; a URL holding a NUL byte; a header name that is not an HTTP token; a header value
// holding a NUL byte or a control character other than a tab (the system would cut the text at
// a NUL, and CR or LF would start a header of their own); a scheme other than https on a
// request marked require_https().
//
// Bodies read whole are bounded: `fetch` keeps at most `max_body` bytes (16 MiB unless the
// request says otherwise); a reply that announces more, or sends more, fails at once (kind
// too_large, "the reply is larger than 16 MiB"). `stream` hands pieces on and is bounded only
// when the request sets `max_body`.
//
// A handler that throws (or fetch() running out of memory for its body) stops the transfer;
// once libcurl has let go of it, the call rethrows that very exception, as if the handler had
// been called directly, so it reaches the caller's own fault boundary. No exception ever
// passes through libcurl.
//
//   auto r = http::fetch(http::Request::get(url).with_max_body(1 << 20));
//   if (!r && r.kind() == ErrorKind::too_large) ...;   // "the reply is larger than 1 MiB"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/env/environment.h"

namespace zarnik::http {

enum class Method { Get, Post, Head };

struct Header {
    std::string name;
    std::string value;
};

// Response headers in arrival order, of the final response only (after redirects).
class Headers {
public:
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> get(std::string_view name) const;
    const std::vector<Header>& all() const { return m_items; }
    void add(std::string name, std::string value) { m_items.push_back({std::move(name), std::move(value)}); }
    void clear() { m_items.clear(); }

private:
    std::vector<Header> m_items;
};

// What a request takes from the environment record. Requests to loopback need none of it.
struct Network {
    std::optional<std::string> ca_bundle;  // instead of the system store
    std::optional<std::string> no_proxy;   // more hosts reached directly: "a.example,.b.example"
    static Network of(const Environment& env) { return Network{env.ssl_cert_file, env.no_proxy}; }
};

// The body bound of `fetch` when the request sets none.
inline constexpr std::uint64_t DEFAULT_MAX_BODY = std::uint64_t{16} << 20;

// A transfer that stalls: it fails (timed_out, libcurl's "Operation too slow. Less than 1
// bytes/sec transferred the last 60 seconds") when fewer than `bytes_per_second` bytes a second
// arrive, on average, over `window`. For long transfers whose whole-request limit is hours.
struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds window{60};
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;  // sent in this order, after the client's own
    std::optional<std::string> body;  // POST only; none means an empty body
    // Zero means "no limit of our own" (libcurl then gives connecting up to 300 s).
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds timeout{0};  // the whole exchange, body included
    int max_redirects = 0;  // 0: a 3xx is the answer; N: follow up to N, then fail
    // Only https, for the first request and any redirect; any other scheme fails before a
    // connection is made. For requests that carry a secret.
    bool https_only = false;
    // Headers libcurl would send on its own (such as "Accept: */*") that must not go out.
    std::vector<std::string> omitted;
    // The reply's Content-Length is neither checked nor used by the client and reaches the
    // caller as it came, "abc" included (a size probe that reads it itself). A body then ends
    // only with the connection, so this is meant for HEAD requests.
    bool unchecked_length = false;
    Network network;
    // The most body bytes of the final response taken; past it the transfer fails (too_large).
    // None: DEFAULT_MAX_BODY for fetch, no bound for stream.
    std::optional<std::uint64_t> max_body;
    std::optional<LowSpeed> low_speed;

    static Request get(std::string url) { return make(Method::Get, std::move(url)); }
    static Request post(std::string url) { return make(Method::Post, std::move(url)); }
    static Request head(std::string url) { return make(Method::Head, std::move(url)); }

    Request& header(std::string name, std::string value);
    Request& omit_header(std::string name);
    // "Authorization: Bearer {token}".
    Request& bearer(std::string_view token);
    // The body as it is, with "Content-Type: application/json".
    Request& json_body(std::string json);
    // "a=1&b=x%40y" in the given order, each name and value percent-encoded (see below), with
    // "Content-Type: application/x-www-form-urlencoded".
    Request& form_body(const std::vector<std::pair<std::string, std::string>>& fields);
    Request& with_connect_timeout(std::chrono::milliseconds t) { connect_timeout = t; return *this; }
    Request& with_timeout(std::chrono::milliseconds t) { timeout = t; return *this; }
    Request& follow(int max) { max_redirects = max; return *this; }
    Request& require_https() { https_only = true; return *this; }
    Request& with_unchecked_length() { unchecked_length = true; return *this; }
    Request& via(Network n) { network = std::move(n); return *this; }
    Request& with_max_body(std::uint64_t bytes) { max_body = bytes; return *this; }
    Request& with_low_speed_limit(LowSpeed l) { low_speed = l; return *this; }

private:
    static Request make(Method m, std::string url) {
        Request r;
        r.method = m;
        r.url = std::move(url);
        return r;
    }
};

// The head of the final response.
struct Head {
    int status = 0;
    Headers headers;
    std::string url;  // the final URL, after redirects
};

struct Response {
    int status = 0;
    Headers headers;
    std::string url;
    std::string body;
};

// Failures are errors (platform/core/result.h) of these kinds:
//   setup_failed    the client itself could not be made (libcurl could not start, no memory)
//   invalid_input   the request is malformed or refused (see above); nothing was sent
//   connect_failed  name not resolved, connection refused or unreachable
//   timed_out       connect time-out, whole-request time-out, or below the low-speed limit
//   too_large       the body is larger than the request's max_body (see above)
//   tls_failed      handshake failed, certificate not trusted or not matching the host
//   cancelled       a handler returned false
//   failed          anything else: reset connection, truncated body, too many redirects, ...
// with a readable text ("Failed to connect to 127.0.0.1 port 9: Connection refused"). Their
// `code` is the status of the final response when its head had arrived before the failure (so
// the body was being read), else 0.
inline bool head_arrived(const Error& e) { return e.code != 0; }

// The whole exchange with the body in memory, bounded by max_body (DEFAULT_MAX_BODY when the
// request sets none). Any status is a response, not a failure.
Result<Response> fetch(const Request& req);

struct StreamHandlers {
    // Once, when the final response's head is complete (before any body piece). Returning false
    // stops the transfer (cancelled, with the head's status as the code).
    std::function<bool(const Head&)> on_head;
    // Each body piece the moment it arrives. Returning false stops the transfer (cancelled).
    std::function<bool(std::string_view)> on_data;
    // Asked at least every 50 ms while the transfer runs, also while nothing arrives; false
    // stops it (cancelled). Lets a caller bound a stream by its own clock or stop on shutdown.
    std::function<bool()> keep_going;
};

// The exchange with the body delivered piece by piece. On success: the head, the whole body
// having been handed to on_data.
Result<Head> stream(const Request& req, const StreamHandlers& handlers);

// "404 Not Found", "401 Unauthorized"; a number without a standard phrase reads
// "599 <unknown status code>".
std::string status_text(int status);
// The standard (IANA) reason phrase, or empty.
std::string_view reason_phrase(int status);
inline bool is_success(int status) { return status >= 200 && status <= 299; }

// Each byte that is not an ASCII letter or digit or one of "-._~" becomes "%XX" (upper case).
std::string percent_encode(std::string_view s);
// "%" followed by two hex digits (either case) becomes that byte; any other "%" stays as it is,
// and so does "+" (this is not form decoding). The result may be invalid UTF-8.
std::string percent_decode(std::string_view s);

}  // namespace zarnik::http
