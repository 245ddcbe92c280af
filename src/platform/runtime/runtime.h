// The task runtime: every asynchronous command, background task and blocking job runs on a
// thread of its own, so a task that waits for minutes (a chat stream, a health wait, a sign-in)
// never starves another. The runtime tracks live tasks so that callers can wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zarnik::runtime {

class Runtime {
public:
    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // The runtime lives until the process ends: the program leaves through _exit once the
    // engine state has been shut down, so detached tasks never see destroyed objects.
    ~Runtime() = default;

    // Any thread. Starts fn on a new thread.
    void spawn(std::function<void()> fn);

    // Any thread. True when no task is left, false when the limit passed first.
    bool wait_idle(std::chrono::milliseconds limit);
    std::size_t active() const;

private:
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::size_t m_active = 0;
};

// Sleeps that a shutdown can cut short are not needed yet; plain sleeps suffice.
void sleep_for(std::chrono::milliseconds d);

}  // namespace zarnik::runtime
