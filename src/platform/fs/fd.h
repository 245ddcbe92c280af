// The program's one owner of a file descriptor: closed when released.
#pragma once

#include <unistd.h>

namespace zarnik::fs {

// Any negative number means that nothing is owned; 0 is a real descriptor and is closed like the
// others.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        // Moving onto itself would close the descriptor here and then take back -1.
        if (this != &o) {
            reset();
            m_fd = o.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // fd must not be the descriptor already held, since that one is closed first.
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace zarnik::fs
