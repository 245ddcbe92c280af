// The program's one fault boundary. Every command body, task, background task and delivery to
// the page runs inside it, so that no exception (out of memory included) ends the program: it
// becomes the one failure text
//     "{what} failed: internal error: {detail}"
// (for a command, what = "Command NAME"; detail = the exception's own words, "std::bad_alloc"
// for an allocation that failed) and an Error log line, and the program and later commands go on.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/result.h"

namespace zarnik::runtime {

std::string fault_text(std::string_view what, std::string_view detail);

// Inside a catch block only: the exception being handled as the fault text for `what`, also
// written to the log at Error. Never throws; with no memory left for the text it falls back to
// a short fixed one.
Error contain_current_exception(std::string_view what) noexcept;

// Runs f() inside the boundary. f returns a Result<T> or nothing; what it returns is passed on,
// an exception becomes contain_current_exception(what).
template <class F>
auto guarded(std::string_view what, F&& f) noexcept {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<std::is_void_v<R>, Result<void>, R>;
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

// Who the current thread works for, "command NAME": the command it runs, or the command that
// started the background task it runs; faults of tasks it starts are named after it. Set by the
// command table and the runtime; any thread, for itself only. The name must outlive the scope.
class TaskName {
public:
    explicit TaskName(std::string_view name) noexcept;
    ~TaskName();
    TaskName(const TaskName&) = delete;
    TaskName& operator=(const TaskName&) = delete;

    // Empty when the thread runs nothing named.
    static std::string_view current() noexcept;

private:
    std::string_view m_previous;
};

}  // namespace zarnik::runtime
