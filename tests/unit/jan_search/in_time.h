// Whether a call that may open a FIFO returns in time, without a stuck call hanging the suite.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zarnik::test {

inline void make_fifo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `call` on a thread of its own and says whether it returned within `limit`. Afterwards a
// call still stuck opening `fifo` is released (its other end is opened and closed until the
// call returns), so a failing test ends instead of waiting forever.
inline bool returns_within(std::chrono::milliseconds limit, const std::filesystem::path& fifo,
                           const std::function<void()>& call) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread worker([&] {
        call();
        done.set_value();
    });
    const bool in_time = finished.wait_for(limit) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    worker.join();
    return in_time;
}

}  // namespace zarnik::test
