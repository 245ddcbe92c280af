#include "platform/runtime/runtime.h"

#include <thread>

namespace zarnik::runtime {

void Runtime::spawn(std::function<void()> fn) {
    {
        std::lock_guard lk(m_mu);
        ++m_active;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // release captures before the runtime may be destroyed
        std::lock_guard lk(m_mu);
        --m_active;
        m_cv.notify_all();
    }).detach();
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
