#include "platform/process/child.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace zarnik::process {

Child::~Child() { kill(); }

void Child::kill() {
    if (m_reaped || m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}

}  // namespace zarnik::process
