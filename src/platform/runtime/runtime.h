// The task runtime: every asynchronous command, background task and blocking job runs on a
// thread of its own, so a task that waits for minutes (a chat stream, a health wait, a sign-in)
// never starves another. The runtime tracks live tasks so that callers can wait for them.
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "platform/core/result.h"

namespace zarnik::runtime {

// Starts `run` on a new thread of its own, or fails when no thread can be started (kind os, the
// errno as code, the system's words as text: "Resource temporarily unavailable"); `run` has
// not run then and never will. Tests pass one that fails on purpose.
using ThreadStarter = std::function<Result<void>(std::function<void()> run)>;

// The starter of the real program: a detached std::thread.
Result<void> start_detached_thread(std::function<void()> run);

// How many tasks may be live at once: a bound on the threads that a page can make the program
// start, far above what any use of the program needs (each chat, load, sign-in wait or run is
// one task).
inline constexpr std::size_t MAX_LIVE_TASKS = 1024;

// The reason a spawn past the bound fails with.
inline constexpr const char* TOO_MANY_TASKS = "too many tasks at once";

class Runtime {
public:
    explicit Runtime(ThreadStarter starter = start_detached_thread, std::size_t max_tasks = MAX_LIVE_TASKS)
        : m_starter(std::move(starter)), m_max(max_tasks) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // The runtime lives until the process ends: the program leaves through _exit once the
    // engine state has been shut down, so detached tasks never see destroyed objects.
    ~Runtime() = default;

    // Any thread. Starts fn on a new thread, inside the fault boundary (fault.h): an exception
    // fn throws is logged as the fault of "A task started by command NAME" (the command that
    // the calling thread runs, see TaskName) or of "A background task", and ends only that
    // task. Fails as the starter does when no thread can be started (or with the words of an
    // allocation that failed), and with "too many tasks at once: Resource temporarily
    // unavailable" (kind os, EAGAIN) when max_tasks tasks are live already; fn has not run then
    // and is released. The caller answers that
    // failure as its own fault (report_fault).
    Result<void> spawn(std::function<void()> fn);

    // Any thread. True when no task is left, false when the limit passed first.
    bool wait_idle(std::chrono::milliseconds limit);
    std::size_t active() const;

private:
    void finished();

    ThreadStarter m_starter;
    const std::size_t m_max;
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::size_t m_active = 0;
};

// Sleeps that a shutdown can cut short are not needed yet; plain sleeps suffice.
void sleep_for(std::chrono::milliseconds d);

}  // namespace zarnik::runtime
