// The program's one loopback TCP listener: bound to 127.0.0.1 at a port the system picks, and
// the bounded wait that a local peer such as the system browser needs.
//
//   auto l = net::LoopbackListener::bind(128);            // failure: the system's error text
//   if (!l) return fail("Failed to bind: " + l.error());
//   if (auto nb = l->set_nonblocking(); !nb) ...
//   auto first = l->accept_first({.accept_wait = 120s, .read_wait = 10s}, {
//       .judge = [](std::string_view bytes, bool full) { ... Verdict::take / drop / wait ... },
//       .keep_going = [&] { return !ended; },
//   });
//   if (first) net::send_all(first->conn.get(), answer, 1s);
//
// Browsers open spare connections before the one that carries their request, and may close
// them again without sending anything; the wait therefore holds several connections at once and
// hands over the first whose bytes the caller takes. Nothing of HTTP is known here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/fs/fd.h"

namespace zarnik::net {

struct FirstWait {
    // Connections are accepted while this runs; one accepted before it passed keeps its own
    // read wait.
    std::chrono::milliseconds accept_wait{std::chrono::seconds(120)};
    // From a connection's accept until the caller takes or drops its bytes.
    std::chrono::milliseconds read_wait{std::chrono::seconds(10)};
    // Bytes kept of one connection; once they are in, the judge has the last word.
    std::size_t max_bytes = 8192;
    // Connections held at once; further ones wait in the system's queue until one goes.
    std::size_t max_connections = 16;
};

enum class Verdict {
    wait,  // not decided yet: read on (once the bytes are full, this counts as drop)
    take,  // this connection is the one: the wait ends with it
    drop,  // not what the caller waits for: close it and go on waiting
};

// Why a connection was closed without ending the wait.
enum class Dropped {
    silent,   // its read wait passed before the judge took it
    closed,   // the peer closed or reset it first
    refused,  // the judge dropped its bytes
};

struct FirstHandlers {
    // Asked after every read with all the bytes of that connection so far; `full` when
    // max_bytes are in, so no more will be read. Required.
    std::function<Verdict(std::string_view bytes, bool full)> judge;
    // Asked at least every 100 ms; false ends the wait (kind `cancelled`).
    std::function<bool()> keep_going;
    // Told of each connection closed without ending the wait.
    std::function<void(Dropped)> on_dropped;
};

struct Connection {
    fs::UniqueFd conn;  // non-blocking
    std::string bytes;  // what the judge took: at most max_bytes
};

// Owns the listening socket; closed when released. Not shared between threads: one thread
// binds it and hands it on, the thread that waits on it owns it.
class LoopbackListener {
public:
    // Binds 127.0.0.1:0 and listens with the given queue length. Failure (kind `os`): the
    // system's error text.
    static Result<LoopbackListener> bind(int backlog);

    // Required before accept_first. Failure (kind `os`): the system's error text.
    Result<void> set_nonblocking();
    std::uint16_t port() const { return m_port; }
    // The socket itself, for a caller that only reserves the port until it hands it on.
    fs::UniqueFd take_fd() && { return std::move(m_fd); }

    // Blocks the calling thread. Accepts connections while accept_wait runs, reads those it
    // holds side by side, and answers the first one the judge takes, with its bytes; every
    // other connection is closed when it returns. Failures by kind: `timed_out` (accept_wait
    // passed and no connection is left), `cancelled` (keep_going said false), `os` (polling or
    // accepting failed: the system's error text). Memory: at most max_connections × max_bytes.
    Result<Connection> accept_first(const FirstWait& limits, const FirstHandlers& handlers);

private:
    LoopbackListener(fs::UniqueFd fd, std::uint16_t port) : m_fd(std::move(fd)), m_port(port) {}
    fs::UniqueFd m_fd;
    std::uint16_t m_port = 0;
};

// Writes all of data to a connection, waiting at most `wait` in all for room. Failure (kind
// `os` or `timed_out`): the system's error text, or "timed out".
Result<void> send_all(int fd, std::string_view data, std::chrono::milliseconds wait);

}  // namespace zarnik::net
