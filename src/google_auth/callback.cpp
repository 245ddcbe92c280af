#include "google_auth/callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "google_auth/oauth.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::google_auth {

// UTF-8 source text; "&#10003;" stays an HTML character reference.
const std::string_view kAuthSuccessPage =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:-apple-system,sans-serif;te"
    "xt-align:center;padding:80px 20px;background:#0f0f0f;color:#fff}h2{color:#a855f7}p{color:#9ca3af;mar"
    "gin-top:16px}</style></head><body><h2>&#10003; Đăng nhập thành công!</h2><p>Bạn có thể đóng tab này "
    "và quay lại ứng dụng <strong>Zarnik</strong>.</p></body></html>";

std::string success_response() {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        kAuthSuccessPage.size(), kAuthSuccessPage);
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

using Clock = std::chrono::steady_clock;

// Waits until fd is readable or the deadline passes. 1: ready, 0: time-out, -1: errno set.
int wait_readable(int fd, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) return r < 0 ? -1 : 1;
    }
}

void write_all_ignoring_errors(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(w));
    }
}

}  // namespace

Result<Listener> Listener::bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("Failed to bind: {}", text::os_error_text(errno)));
    Listener l(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
        return fail(fmt::format("Failed to bind: {}", text::os_error_text(errno)));
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(fmt::format("Failed to bind: {}", text::os_error_text(errno)));
    l.m_port = ntohs(addr.sin_port);
    return l;
}

Listener::~Listener() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<void> Listener::set_nonblocking() {
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(fmt::format("set_nonblocking failed: {}", text::os_error_text(errno)));
    return {};
}

Result<std::string> Listener::wait_for_callback(const CallbackLimits& limits) {
    log::info(log::kGoogleAuth, "Waiting for OAuth callback...");

    // Only this one connection is ever accepted; the listener stays open until its owner ends.
    const auto accept_deadline = Clock::now() + limits.accept_wait;
    int conn_fd = -1;
    while (conn_fd < 0) {
        const int ready = wait_readable(m_fd, accept_deadline);
        if (ready == 0) return fail("OAuth timeout: browser did not complete login within 120 seconds");
        if (ready < 0) return fail(fmt::format("Accept error: {}", text::os_error_text(errno)));
        conn_fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_fd < 0) {
            // The pending connection may have gone again between poll and accept.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return fail(fmt::format("Accept error: {}", text::os_error_text(errno)));
        }
    }
    const Fd conn(conn_fd);

    // One read of at most 8192 bytes is the whole request.
    const int ready = wait_readable(conn.get(), Clock::now() + limits.read_wait);
    if (ready == 0)
        return fail(fmt::format("OAuth callback read timed out: no request within {} seconds",
                                std::chrono::duration_cast<std::chrono::seconds>(limits.read_wait).count()));
    if (ready < 0) return fail(text::os_error_text(errno));
    char buf[8192];
    ssize_t n;
    do {
        n = ::recv(conn.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(text::os_error_text(errno));
    const std::string request = text::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));

    const std::string line = request_first_line(request);
    log::info(log::kGoogleAuth, "Callback: {}", request.empty() ? std::string("(empty)") : masked_request_line(line));

    if (auto code = extract_query_param(request, "code")) {
        write_all_ignoring_errors(conn.get(), success_response());
        return std::move(*code);
    }
    if (auto error = extract_query_param(request, "error")) return fail(fmt::format("Google OAuth denied: {}", *error));
    return fail(fmt::format("No code in callback. Path: {}", line));
}

}  // namespace zarnik::google_auth
