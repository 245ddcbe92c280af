#include "platform/net/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/text/text.h"

namespace zarnik::net {
namespace {

using Clock = std::chrono::steady_clock;

// keep_going is asked at least this often.
constexpr std::chrono::milliseconds TICK{100};

Error os_failure(int err) { return fail(ErrorKind::os, text::os_error_text(err), err); }

// Rounds up, so that 0.4 ms left becomes 1 and not a busy loop of zero waits; 5 s becomes 100, and
// a deadline already past becomes 0, since a negative timeout would make poll wait without end.
int poll_ms(Clock::time_point until, Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::clamp<long long>(left.count(), 0, TICK.count()));
}

// Errors of accept that concern only the connection being accepted (it went again, or the
// network under it did), so the listener goes on.
bool accept_error_passes(int err) {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, as a duplicate case label is an error.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

}  // namespace

Result<LoopbackListener> LoopbackListener::bind(int backlog) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return os_failure(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_failure(errno);
    if (::listen(fd.get(), backlog) != 0) return os_failure(errno);
    // bind replaced port 0 with a real one, which is read back here in network byte order.
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_failure(errno);
    return LoopbackListener(std::move(fd), ntohs(addr.sin_port));
}

Result<void> LoopbackListener::set_nonblocking() {
    const int flags = ::fcntl(m_fd.get(), F_GETFL);
    // F_SETFL replaces the status flags as a whole, so the present ones are kept.
    if (flags < 0 || ::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return os_failure(errno);
    return {};
}

Result<Connection> LoopbackListener::accept_first(const FirstWait& limits, const FirstHandlers& handlers) {
    struct Held {
        fs::UniqueFd fd;
        std::string bytes;
        // Set once at accept and not extended by reads, so a peer sending byte by byte gains no
        // time.
        Clock::time_point read_until;
    };
    std::vector<Held> held;
    std::vector<pollfd> polled;
    const auto accept_until = Clock::now() + limits.accept_wait;
    // Erasing shifts the later entries down, so callers loop from the back and must not touch
    // entry i afterwards.
    const auto drop = [&](std::size_t i, Dropped why) {
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        if (handlers.on_dropped) handlers.on_dropped(why);
    };

    while (true) {
        if (handlers.keep_going && !handlers.keep_going()) return fail(ErrorKind::cancelled, "cancelled");
        auto now = Clock::now();
        for (std::size_t i = held.size(); i-- > 0;)
            if (now >= held[i].read_until) drop(i, Dropped::silent);
        const bool accepting = now < accept_until;
        if (!accepting && held.empty()) return fail(ErrorKind::timed_out, "timed out");

        // The listener is left out while the held connections are at their bound, so that
        // further ones queue in the system rather than in our memory.
        const bool listening = accepting && held.size() < limits.max_connections;
        // Sleeps until the nearest deadline, but at most TICK: a read_until 30 ms away gives a 30
        // ms wait.
        Clock::time_point wake = now + TICK;
        polled.clear();
        if (listening) {
            polled.push_back({m_fd.get(), POLLIN, 0});
            wake = std::min(wake, accept_until);
        }
        for (const Held& h : held) {
            polled.push_back({h.fd.get(), POLLIN, 0});
            wake = std::min(wake, h.read_until);
        }
        const int ready = ::poll(polled.data(), polled.size(), poll_ms(wake, now));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (ready == 0) continue;

        // The held connections first: a request that has arrived beats accepting more.
        const std::size_t base = listening ? 1 : 0;
        // Going backwards keeps polled[base + i] matched to held[i], since a drop moves only
        // entries already handled.
        for (std::size_t i = held.size(); i-- > 0;) {
            if (polled[base + i].revents == 0) continue;
            Held& h = held[i];
            // With 3000 of 8192 bytes in, room is 5192. A full connection is taken or dropped in
            // the same pass, so it never comes back here with no room.
            const std::size_t room = limits.max_bytes - h.bytes.size();
            const std::size_t had = h.bytes.size();
            h.bytes.resize(had + room);
            ssize_t n;
            do {
                n = ::recv(h.fd.get(), h.bytes.data() + had, room, 0);
            } while (n < 0 && errno == EINTR);
            h.bytes.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // Zero means the peer finished sending, a negative value that the connection failed.
            if (n <= 0) {
                drop(i, Dropped::closed);
                continue;
            }
            const bool full = h.bytes.size() >= limits.max_bytes;
            const Verdict v = handlers.judge(h.bytes, full);
            if (v == Verdict::take) return Connection{std::move(h.fd), std::move(h.bytes)};
            if (v == Verdict::drop || full) drop(i, Dropped::refused);
        }

        if (listening && polled[0].revents != 0) {
            // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is
            // requested here.
            fs::UniqueFd conn(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!conn) {
                if (accept_error_passes(errno)) continue;
                return os_failure(errno);
            }
            held.push_back(Held{std::move(conn), {}, Clock::now() + limits.read_wait});
        }
    }
}

Result<void> send_all(int fd, std::string_view data, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // end the process.
        const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w > 0) {
            data.remove_prefix(static_cast<std::size_t>(w));
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return os_failure(w == 0 ? EPIPE : errno);
        const auto now = Clock::now();
        // Checked only when the socket has no room, so even a zero wait sends what fits at once.
        if (now >= until) return fail(ErrorKind::timed_out, "timed out");
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) < 0 && errno != EINTR)
            return os_failure(errno);
    }
    return {};
}

}  // namespace zarnik::net
