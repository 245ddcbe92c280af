// The program's one fault boundary. Every command body, task, background task and delivery to
// the page runs inside it, so that no exception (out of memory included) ends the program: it
// becomes the one failure text
//     "{what} failed: internal error: {detail}"
// (for a command, what = "Command NAME"; detail = the exception's own words, "std::bad_alloc"
// for an allocation that failed) and an Error log line, and the program and later commands go on.
// A failure that is a fault but comes as a value (no thread could be started for a task) gets
// the same text through report_fault / report_fault_here.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/result.h"

namespace zarnik::runtime {

std::string fault_text(std::string_view what, std::string_view detail);

// A text the calling thread carries for the length of a scope; scopes nest, and the innermost
// one counts. Tag tells one kind of text from another. Any thread, for itself only; the text
// must outlive the scope.
template <class Tag>
class ThreadText {
public:
    explicit ThreadText(std::string_view text) noexcept : m_previous(slot()) { slot() = text; }
    ~ThreadText() { slot() = m_previous; }
    ThreadText(const ThreadText&) = delete;
    ThreadText& operator=(const ThreadText&) = delete;

    // Empty outside every scope.
    static std::string_view current() noexcept { return slot(); }

private:
    static std::string_view& slot() noexcept {
        thread_local std::string_view text;
        return text;
    }
    std::string_view m_previous;
};

// Who the current thread works for, "command NAME": the command it runs, or the command that
// started the background task it runs; faults of tasks it starts are named after it. Set by the
// command table and the runtime.
using TaskName = ThreadText<struct TaskNameTag>;
// The `what` of the innermost boundary (guarded) the thread runs in. Set by guarded.
using FaultScope = ThreadText<struct FaultScopeTag>;

// The fault text for `what` with that detail, also written to the log at Error: for a failure
// that is as much a fault as an exception would be but comes as a value (no thread could be
// started for a task). Never throws; with no memory left for the text it falls back to a short
// fixed one.
Error report_fault(std::string_view what, std::string_view detail) noexcept;
// The same for the innermost boundary the calling thread runs in ("Command NAME" inside a
// command's body), or "A background task" outside every boundary.
Error report_fault_here(std::string_view detail) noexcept;

// Inside a catch block only: the exception being handled as the fault text for `what`, also
// written to the log at Error. Never throws, as report_fault.
Error contain_current_exception(std::string_view what) noexcept;
// Inside a catch block only: the exception's own words ("std::bad_alloc"), or
// "unknown exception" for one that is not a std::exception. May throw std::bad_alloc.
std::string current_exception_detail();

// Runs f() inside the boundary. f returns a Result<T> or nothing; what it returns is passed on,
// an exception becomes contain_current_exception(what).
template <class F>
auto guarded(std::string_view what, F&& f) noexcept {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<std::is_void_v<R>, Result<void>, R>;
    FaultScope scope(what);
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return Out{};
        } else {
            return Out(f());
        }
    } catch (...) {
        return Out(contain_current_exception(what));
    }
}

}  // namespace zarnik::runtime
