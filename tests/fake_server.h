// Starts one of the fakes in tests/fakes (or any program that prints its port on its first
// line of standard output) and ends it when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarnik::test {

inline std::string fake_path(const std::string& name) {
    return std::string(ZARNIK_SOURCE_DIR) + "/tests/fakes/" + name;
}

class FakeServer {
public:
    // argv[0] is run through PATH (e.g. "python3"). With `env` ("NAME=VALUE" entries, such as
    // TempHome::child_environment()) the fake gets that environment instead of ours.
    explicit FakeServer(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            dup2(fds[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            if (env) {
                std::vector<char*> envp;
                for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
                envp.push_back(nullptr);
                execvpe(args[0], args.data(), envp.data());
            } else {
                execvp(args[0], args.data());
            }
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
        std::string line;
        char c;
        pollfd p{m_out, POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            if (poll(&p, 1, 10000) <= 0) break;
            if (read(m_out, &c, 1) != 1) break;
            line += c;
        }
        try {
            m_port = std::stoi(line);
        } catch (...) {
            stop();
            throw std::runtime_error("fake server did not report its port: " + line);
        }
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer() { stop(); }

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
};

}  // namespace zarnik::test
