#include "platform/runtime/runtime.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/runtime/fault.h"

namespace zarnik::runtime {

Result<void> start_detached_thread(std::function<void()> run) {
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error& e) {
        return fail(ErrorKind::os, e.what(), e.code().value());
    }
    return {};
}

Result<void> Runtime::spawn(std::function<void()> fn) {
    {
        std::lock_guard lk(m_mu);
        if (m_active >= m_max)
            return fail(ErrorKind::os, std::system_error(EAGAIN, std::generic_category(), TOO_MANY_TASKS).what(), EAGAIN);
        ++m_active;
    }
    Result<void> started = [&]() -> Result<void> {
        try {
            // Faults of the new task are named after the command that started it, however deep.
            std::string origin(TaskName::current());
            return m_starter([this, origin = std::move(origin), fn = std::move(fn)]() mutable {
                {
                    TaskName name(origin);
                    (void)guarded(origin.empty() ? std::string("A background task") : "A task started by " + origin,
                                  fn);
                    fn = nullptr;  // release captures before the runtime may be destroyed
                }
                finished();
            });
        } catch (...) {
            // No memory for the task's own state, or a starter that threw after all.
            try {
                return fail(current_exception_detail());
            } catch (...) {
                return Error{"internal error"};
            }
        }
    }();
    if (!started) finished();
    return started;
}

void Runtime::finished() {
    std::lock_guard lk(m_mu);
    --m_active;
    m_cv.notify_all();
}

bool Runtime::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_mu);
    return m_cv.wait_for(lk, limit, [&] { return m_active == 0; });
}

std::size_t Runtime::active() const {
    std::lock_guard lk(m_mu);
    return m_active;
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace zarnik::runtime
