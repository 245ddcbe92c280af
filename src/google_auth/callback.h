// The loopback side of sign-in: a listener on 127.0.0.1 that waits for the browser's one
// redirect request, answers it with the success page, and yields the authorisation code.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/net/loopback.h"

namespace zarnik::google_auth {

// The page the browser shows after a redirect with a code (384 bytes of UTF-8).
extern const std::string_view AUTH_SUCCESS_PAGE;
// The response head and the page, as written to the browser.
std::string success_response();

struct CallbackLimits {
    std::chrono::milliseconds accept_wait{std::chrono::seconds(120)};
    // Bounds each connection from its accept until its request line is in, so that a spare
    // connection the browser opened and never used is closed without ending the sign-in.
    std::chrono::milliseconds read_wait{std::chrono::seconds(10)};
    // Connections held at once; a browser opens a few spare ones at most.
    std::size_t max_connections = 16;
};

// The first line of a request is read into at most this many bytes; a longer one is cut there.
inline constexpr std::size_t MAX_REQUEST_BYTES = 8192;

// Binds 127.0.0.1:0 for the redirect and puts it in non-blocking mode. Failures:
// "Failed to bind: {}", "set_nonblocking failed: {}".
Result<net::LoopbackListener> bind_callback_listener();

// Blocks the calling thread. Waits for the first connection that sends a request line, answers
// the browser when that line carries a code, and returns the code; otherwise the failure text.
// Connections without a request line (idle, closed at once, not HTTP) are closed and the wait
// goes on. keep_going is asked at least every 100 ms; false ends the wait (kind `cancelled`)
// with nothing sent.
Result<std::string> wait_for_callback(net::LoopbackListener& listener, const CallbackLimits& limits,
                                      const std::function<bool()>& keep_going = {});

}  // namespace zarnik::google_auth
