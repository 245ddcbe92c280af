// A running child process. Releasing the handle ends the process (SIGKILL) and reaps it,
// so no child outlives its owner.
#pragma once

#include <sys/types.h>

namespace zarnik::process {

class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    // Any thread. Ends the process and reaps it; idempotent.
    void kill();

private:
    pid_t m_pid;
    bool m_reaped = false;
};

}  // namespace zarnik::process
