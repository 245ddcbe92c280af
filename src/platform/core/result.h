// Errors are values: a failure carries the one human-readable text that reaches the page.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zarnik {

// What kind of failure an error is, for callers that act on it; the text is what reaches the
// page. Callers branch on the kind, never on the words of the text.
enum class ErrorKind {
    failed,          // nothing more precise is known
    os,              // a system call failed; `code` is its errno
    invalid_input,   // a value was refused before anything was done (a NUL in a path, a bad scheme)
    timed_out,       // a time limit passed
    cancelled,       // the caller or a later request ended the work
    too_large,       // a size bound was passed
    http_status,     // the peer answered with a failing status; `code` is the status
    parse,           // a text did not read as what it should be
    setup_failed,    // what the work needs could not be made (no HTTP client: libcurl could not
                     // start, no memory for the request); nothing was attempted
    connect_failed,  // the peer was not reached: name not resolved, connection refused, unreachable
    tls_failed,      // the TLS handshake failed, or the peer's certificate is not trusted for its host
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::failed;
    // The errno (os), the status (http_status); for any failure of the HTTP client, the status
    // of the response whose head had arrived before it, 0 when none had (http::head_arrived).
    int code = 0;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail(ErrorKind kind, std::string text, int code = 0) { return Error{std::move(text), kind, code}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : m_v(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { assert(!ok()); return std::get<1>(m_v).text; }
    ErrorKind kind() const { assert(!ok()); return std::get<1>(m_v).kind; }
    int code() const { assert(!ok()); return std::get<1>(m_v).code; }
    const Error& err() const { assert(!ok()); return std::get<1>(m_v); }
    Error take_error() && { assert(!ok()); return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : m_err(std::move(e)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { assert(m_failed); return m_err.text; }
    ErrorKind kind() const { assert(m_failed); return m_err.kind; }
    int code() const { assert(m_failed); return m_err.code; }
    const Error& err() const { assert(m_failed); return m_err; }
    Error take_error() && { return std::move(m_err); }

private:
    Error m_err;
    bool m_failed = false;
};

}  // namespace zarnik
