#include "google_auth/callback.h"

#include <fmt/format.h>

#include "google_auth/oauth.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::google_auth {

// UTF-8 source text; "&#10003;" stays an HTML character reference.
const std::string_view AUTH_SUCCESS_PAGE =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:-apple-system,sans-serif;te"
    "xt-align:center;padding:80px 20px;background:#0f0f0f;color:#fff}h2{color:#a855f7}p{color:#9ca3af;mar"
    "gin-top:16px}</style></head><body><h2>&#10003; Đăng nhập thành công!</h2><p>Bạn có thể đóng tab này "
    "và quay lại ứng dụng <strong>Zarnik</strong>.</p></body></html>";

std::string success_response() {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        AUTH_SUCCESS_PAGE.size(), AUTH_SUCCESS_PAGE);
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A request line has arrived once a line feed has, or once the buffer is full (the line is then
// cut, as one read of the buffer would cut it). Bytes that do not start with a method's letter
// are no request at all: a TLS hello, a stray byte.
net::Verdict judge_request(std::string_view bytes, bool full) {
    if (bytes.empty()) return net::Verdict::wait;
    if (!is_ascii_letter(bytes.front())) return net::Verdict::drop;
    return full || bytes.find('\n') != std::string_view::npos ? net::Verdict::take : net::Verdict::wait;
}

void log_dropped(net::Dropped why, const CallbackLimits& limits) {
    std::string reason;
    switch (why) {
    case net::Dropped::silent:
        reason = fmt::format("nothing within {} seconds",
                             std::chrono::duration_cast<std::chrono::seconds>(limits.read_wait).count());
        break;
    case net::Dropped::closed: reason = "closed by the browser"; break;
    case net::Dropped::refused: reason = "not an HTTP request"; break;
    }
    log::info(log::GOOGLE_AUTH, "Closed a callback connection without a request line: {}", reason);
}

}  // namespace

Result<net::LoopbackListener> bind_callback_listener() {
    auto l = net::LoopbackListener::bind(128);
    if (!l) return fail(ErrorKind::os, fmt::format("Failed to bind: {}", l.error()), l.code());
    if (auto nb = l->set_nonblocking(); !nb)
        return fail(ErrorKind::os, fmt::format("set_nonblocking failed: {}", nb.error()), nb.code());
    return l;
}

Result<std::string> wait_for_callback(net::LoopbackListener& listener, const CallbackLimits& limits,
                                      const std::function<bool()>& keep_going) {
    log::info(log::GOOGLE_AUTH, "Waiting for OAuth callback...");

    // Only the connection that sends the first request line is served; the listener stays
    // open, unserved, until its owner ends.
    const net::FirstWait wait{limits.accept_wait, limits.read_wait, MAX_REQUEST_BYTES, limits.max_connections};
    auto first = listener.accept_first(wait, {.judge = judge_request,
                                              .keep_going = keep_going,
                                              .on_dropped = [&](net::Dropped why) { log_dropped(why, limits); }});
    if (!first) {
        switch (first.kind()) {
        case ErrorKind::timed_out:
            return fail(ErrorKind::timed_out, "OAuth timeout: browser did not complete login within 120 seconds");
        case ErrorKind::cancelled: return std::move(first).take_error();
        default: return fail(first.kind(), fmt::format("Accept error: {}", first.error()), first.code());
        }
    }
    const std::string request = text::lossy_utf8(first->bytes);
    const std::string line = request_first_line(request);
    log::info(log::GOOGLE_AUTH, "Callback: {}", masked_request_line(line));

    if (auto code = extract_query_param(request, "code")) {
        // A browser that does not take the page changes nothing: the code is in.
        (void)net::send_all(first->conn.get(), success_response(), limits.read_wait);
        return std::move(*code);
    }
    if (auto error = extract_query_param(request, "error")) return fail(fmt::format("Google OAuth denied: {}", *error));
    return fail(fmt::format("No code in callback. Path: {}", line));
}

}  // namespace zarnik::google_auth
