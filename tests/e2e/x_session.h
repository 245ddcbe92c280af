// Helpers for the end-to-end tests: child processes that end with the test, an Xvfb server on a
// free display, the page server of tests/fakes, and polling with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace zarnik::test {

// A child process, killed and reaped when the object goes.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> env;  // added to ours
        std::filesystem::path out;                            // standard output; empty: /dev/null
        std::filesystem::path err;                            // standard error; empty: /dev/null
        int pass_fd = -1;                                     // kept open in the child
        bool stdin_pipe = false;                              // the child sees EOF when we go
        // The environment env is added to (a test's TempHome::variables()); none: ours.
        std::optional<Variables> base;
    };

    explicit Process(const Options& o) {
        int in[2] = {-1, -1};
        if (o.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            if (o.base) {
                clearenv();
                for (const auto& [k, v] : *o.base) setenv(k.c_str(), v.c_str(), 1);
            }
            for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
            auto redirect = [](const std::filesystem::path& p, int fd) {
                int f = open(p.empty() ? "/dev/null" : p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (f >= 0) dup2(f, fd);
            };
            redirect(o.out, 1);
            redirect(o.err, 2);
            if (o.stdin_pipe) dup2(in[0], 0);
            else {
                int f = open("/dev/null", O_RDONLY);
                dup2(f, 0);
            }
            if (o.pass_fd >= 0) fcntl(o.pass_fd, F_SETFD, 0);
            std::vector<char*> args;
            for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            setpgid(0, 0);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (o.stdin_pipe) {
            close(in[0]);
            m_stdin = in[1];
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0 && !m_status) {
            kill(-m_pid, SIGKILL);
            kill(m_pid, SIGKILL);
            int st = 0;
            waitpid(m_pid, &st, 0);
        }
    }

    pid_t pid() const { return m_pid; }
    void signal(int sig) { if (m_pid > 0 && !m_status) kill(m_pid, sig); }

    // The exit status (128 + signal for a killed child), or nullopt when still running at the limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_status) {
            int st = 0;
            const pid_t r = waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) {
                m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::optional<int> m_status;
};

// Polls until pred holds or the limit passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Reads one line from fd within the limit.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char c;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// An X server on a display that nobody else uses: Xvfb picks it and tells us through a pipe.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        m_proc.emplace(Process::Options{{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                                          "-nolisten", "tcp", "-noreset"},
                                         {}, {}, {}, fds[1], false});
        close(fds[1]);
        if (auto n = read_line(fds[0], std::chrono::seconds(15))) m_display = ":" + *n;
        close(fds[0]);
    }
    const std::string& display() const { return m_display; }

private:
    std::optional<Process> m_proc;
    std::string m_display;
};

// tests/fakes/page_server.py serving the pages of tests/e2e/pages on two ports.
class PageServer {
public:
    explicit PageServer(const std::filesystem::path& report) : m_report(report) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string src = ZARNIK_SOURCE_DIR;
        const std::string out = "/dev/fd/" + std::to_string(fds[1]);
        m_proc.emplace(Process::Options{{"python3", src + "/tests/fakes/page_server.py", src + "/tests/e2e/pages",
                                          report.string()},
                                         {}, out, {}, fds[1], true});
        close(fds[1]);
        if (auto line = read_line(fds[0], std::chrono::seconds(15))) {
            unsigned a = 0, b = 0;
            if (std::sscanf(line->c_str(), "PORTS %u %u", &a, &b) == 2) {
                m_frontend = "http://127.0.0.1:" + std::to_string(a);
                m_other = "http://127.0.0.1:" + std::to_string(b);
            }
        }
        close(fds[0]);
    }
    const std::string& frontend() const { return m_frontend; }
    const std::string& other() const { return m_other; }

    // The reports so far: name → value (the last one of each name).
    std::map<std::string, std::string> reports() const {
        std::map<std::string, std::string> out;
        std::istringstream in(read_file(m_report));
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object()) out[j.value("k", "")] = j.value("v", "");
        }
        return out;
    }

private:
    std::filesystem::path m_report;
    std::optional<Process> m_proc;
    std::string m_frontend;
    std::string m_other;
};

}  // namespace zarnik::test
