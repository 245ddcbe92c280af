// The loopback side of sign-in: a listener on 127.0.0.1 that waits for the browser's one
// redirect request, answers it with the success page, and yields the authorisation code.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zarnik::google_auth {

// The page the browser shows after a redirect with a code (384 bytes of UTF-8).
extern const std::string_view kAuthSuccessPage;
// The response head and the page, as written to the browser.
std::string success_response();

struct CallbackLimits {
    std::chrono::milliseconds accept_wait{std::chrono::seconds(120)};
    // Bounds the read after the accept, so a connection that sends nothing cannot hold the task.
    std::chrono::milliseconds read_wait{std::chrono::seconds(10)};
};

// An owned, listening TCP socket on 127.0.0.1; closed when released.
class Listener {
public:
    // Binds 127.0.0.1:0 and listens. Failure: "Failed to bind: {}".
    static Result<Listener> bind_loopback();
    Listener(Listener&& o) noexcept : m_fd(o.m_fd), m_port(o.m_port) { o.m_fd = -1; }
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener();

    // Failure: "set_nonblocking failed: {}".
    Result<void> set_nonblocking();
    unsigned port() const { return m_port; }

    // Accepts one connection, reads the request once, answers the browser when it carries a
    // code, and returns the code; otherwise the failure text. Blocks the calling thread.
    Result<std::string> wait_for_callback(const CallbackLimits& limits);

private:
    Listener(int fd, unsigned port) : m_fd(fd), m_port(port) {}
    int m_fd = -1;
    unsigned m_port = 0;
};

}  // namespace zarnik::google_auth
