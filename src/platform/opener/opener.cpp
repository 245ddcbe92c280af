#include "platform/opener/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/text/text.h"

extern char** environ;

namespace zarnik::opener {

namespace {

constexpr const char* kLauncher = "xdg-open";

std::string exit_text(int status) {
    if (WIFEXITED(status)) return fmt::format("{} exited with status {}", kLauncher, WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("{} was killed by signal {}", kLauncher, WTERMSIG(status));
    return fmt::format("{} ended abnormally", kLauncher);
}

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<void> open(const std::string& target, std::chrono::milliseconds failure_window) {
    SpawnSetup s;
    // Standard output may be a protocol stream (the headless driver's); the launcher and the
    // application it starts must not write into it. Standard error stays ours for diagnostics.
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own session, so a terminal's Ctrl-C to us does not close the user's browser; default
    // signal dispositions and an empty mask, whatever our threads block.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string arg0 = kLauncher;
    std::string arg1 = target;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, kLauncher, &s.actions, &s.attr, argv, environ);
    if (rc != 0) return fail(text::os_error_text(rc));

    const auto deadline = std::chrono::steady_clock::now() + failure_window;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return fail(exit_text(status));
        }
        if (r < 0 && errno != EINTR) return {};  // reaped elsewhere: nothing left to watch
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Still running (it may be the application itself): reap it whenever it ends.
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace zarnik::opener
