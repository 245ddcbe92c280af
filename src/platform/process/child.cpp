#include "platform/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <optional>

#include "platform/runtime/fault.h"
#include "platform/text/text.h"

extern char** environ;

namespace zarnik::process {

namespace {

using fs::UniqueFd;

// One read from a pipe.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// An Overflow::kill output with a bound up to this reserves its bound when its first bytes arrive.
constexpr std::size_t RESERVE_LIMIT = std::size_t{1} << 30;

// Keeps our descriptors off 0-2, so the child's dup2 onto 0-2 never overwrites one it still needs
// (a program started with its standard descriptors closed hands those numbers out again).
int lift(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return high;
}

int open_cloexec(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return lift(fd);
}

// Everything the forked child touches, prepared before the fork.
struct Plan {
    std::string exe;
    std::vector<std::string> argv_store;
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    bool has_cwd = false;
    bool group = false;
    bool die_with_parent = false;
    pid_t parent = 0;
    std::vector<ResourceLimit> limits;
    int in_fd = -1, out_fd = -1, err_fd = -1, report_fd = -1;
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
    ssize_t r;
    do {
        r = ::write(report_fd, &err, sizeof err);
    } while (r < 0 && errno == EINTR);
    ::_exit(127);
}

// Runs in the child between fork and execve: system calls only, no allocation, no locks.
[[noreturn]] void exec_child(const Plan& p) {
    // Ignored signals and the blocked mask survive execve; the program must start clean.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

    if (p.group && ::setpgid(0, 0) < 0) report_and_exit(p.report_fd, errno);
    if (p.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) report_and_exit(p.report_fd, errno);
        if (::getppid() != p.parent) ::_exit(127);  // the parent already ended
    }
    for (const auto& l : p.limits) {
        struct rlimit rl;
        rl.rlim_cur = static_cast<rlim_t>(l.soft);
        rl.rlim_max = static_cast<rlim_t>(l.hard);
        if (::setrlimit(static_cast<__rlimit_resource_t>(l.resource), &rl) < 0) report_and_exit(p.report_fd, errno);
    }
    if (::dup2(p.in_fd, 0) < 0 || ::dup2(p.out_fd, 1) < 0 || ::dup2(p.err_fd, 2) < 0)
        report_and_exit(p.report_fd, errno);
    if (p.has_cwd && ::chdir(p.cwd.c_str()) < 0) report_and_exit(p.report_fd, errno);
    // Descriptors that other parts of the program opened without close-on-exec stay ours.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != p.report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
    report_and_exit(p.report_fd, errno);
}

// One thread that lives as long as the program forks the children that must die with it, since
// the kernel sends the parent-death signal when the forking thread ends. Any thread may call
// run; the jobs run one at a time on the spawner thread, and run returns when its job is done.
class Spawner {
public:
    Spawner() { std::thread([this] { loop(); }).detach(); }
    // The job must not throw (a fork does not); the caller waits for it in any case.
    void run(const std::function<void()>& job) {
        std::promise<void> done;
        auto fut = done.get_future();
        {
            std::lock_guard lk(m_mu);
            m_jobs.push_back([&]() noexcept {
                job();
                done.set_value();
            });
        }
        m_cv.notify_one();
        fut.wait();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(m_mu);
                m_cv.wait(lk, [&] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
};

// Ends a process group when the program ends, however it ends (SIGKILL included): a forked copy
// of the program that holds nothing but the read end of a pipe whose write end only the program
// holds. The kernel closes that end when the program ends; the guard then kills the group and
// leaves. While the program lives, the group's Child kills the guard before it ends the group
// itself and releases the leader, so the guard never acts on a group id that could have passed
// on. Forked without execve, so the guard makes system calls only.
// Answers the guard's pid and the write end, or -1 with errno set.
pid_t start_group_guard(pid_t group, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
    UniqueFd read_end(lift(fds[0]));
    UniqueFd write(lift(fds[1]));
    if (read_end.get() < 0 || write.get() < 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Deaf to what a terminal or a signal to the program's group would send it.
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::prctl(PR_SET_NAME, "zarnik-guard");
        // Nothing but the pipe: a descriptor kept here would hold another child's pipe open.
        if (::dup2(read_end.get(), 0) < 0) ::_exit(127);
        ::close_range(1, ~0U, 0);
        char b;
        while (::read(0, &b, 1) < 0 && errno == EINTR) {
        }
        ::kill(-group, SIGKILL);
        ::_exit(0);
    }
    write_end = std::move(write);
    return pid;
}

Spawner& spawner() {
    static Spawner* s = new Spawner();  // never destroyed: its thread must outlive every child
    return *s;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSYS: return "SIGSYS";
        default: return nullptr;
    }
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

// Appends to a collected output that never holds more than max bytes: the buffer doubles as
// usual but is never given more room than max.
void append_within(std::string& s, std::string_view bytes, std::size_t max) {
    const std::size_t need = s.size() + bytes.size();
    if (need > s.capacity()) {
        const std::size_t doubled = s.capacity() > max / 2 ? max : 2 * s.capacity();
        std::string grown;
        grown.reserve(std::max(need, doubled));  // a fresh string gets exactly that much
        grown.append(s);
        s.swap(grown);
    }
    s.append(bytes);
}

// The reason to refuse a command with a text that the system would cut at a NUL character.
std::optional<std::string> nul_in(const Command& c) {
    if (text::has_nul(c.program)) return text::nul_reason("program name");
    for (const auto& a : c.args)
        if (text::has_nul(a)) return text::nul_reason("argument");
    for (const auto& [k, v] : c.env) {
        if (text::has_nul(k)) return text::nul_reason("environment name");
        if (text::has_nul(v)) return text::nul_reason("environment value");
    }
    if (c.search_path && text::has_nul(*c.search_path)) return text::nul_reason("environment value");
    if (c.cwd && text::has_nul(c.cwd->native())) return text::nul_reason("working folder");
    for (const Output* o : {&c.stdout_to, &c.stderr_to})
        if (o->kind() == Output::Kind::File && text::has_nul(o->path().native())) return text::nul_reason("path");
    return std::nullopt;
}

Error os_failure(int err) { return fail(ErrorKind::os, text::os_error_text(err), err); }
Error refused(std::string why) { return fail(ErrorKind::invalid_input, std::move(why), EINVAL); }

// The status that waitid reports for an ended process.
ExitStatus from_siginfo(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        s.signal = info.si_status;
        s.core_dumped = info.si_code == CLD_DUMPED;
    }
    return s;
}

}  // namespace

std::string ExitStatus::describe() const {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        std::string s = "signal: " + std::to_string(*signal);
        if (const char* n = signal_name(*signal)) s += std::string(" (") + n + ")";
        if (core_dumped) s += " (core dumped)";
        return s;
    }
    return "unknown exit status";
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

Output Output::collect(std::size_t max_bytes, Overflow overflow) {
    Output o(Kind::Collect);
    o.m_max = max_bytes;
    o.m_overflow = overflow;
    return o;
}

Output Output::file(std::filesystem::path path, bool append) {
    Output o(Kind::File);
    o.m_path = std::move(path);
    o.m_append = append;
    return o;
}

Output Output::chunks(Sink sink) {
    Output o(Kind::Chunks);
    o.m_sink = std::move(sink);
    return o;
}

Output Output::lines(Sink sink) {
    Output o(Kind::Lines);
    o.m_sink = std::move(sink);
    return o;
}

ResourceLimit ResourceLimit::address_space(std::uint64_t bytes) { return ResourceLimit{RLIMIT_AS, bytes, bytes}; }

std::optional<std::filesystem::path> which(std::string_view name, std::optional<std::string_view> path_var) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p{std::string(name)};
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const std::string path_text(path_var ? *path_var : std::string_view(DEFAULT_SEARCH_PATH));
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path_text.find(':', start);
        std::string dir = path_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::filesystem::path cand = std::filesystem::path(dir) / std::string(name);
        if (is_executable_file(cand)) return cand;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

struct Child::Stream {
    UniqueFd fd;
    Output::Kind kind;
    std::size_t max = 0;
    Overflow overflow = Overflow::drop;
    Output::Sink sink;
    std::string collected;    // guarded by m_pump_mu
    std::size_t kept = 0;     // bytes collected over the stream's life; pump thread only
    bool overflowed = false;  // guarded by m_pump_mu
    bool reserve_tried = false;  // pump thread only
    std::string partial;     // Lines only; pump thread only
    bool open = true;        // pump thread only
};

Child::Child(pid_t pid) : m_pid(pid) {}

Child::~Child() {
    kill();
    stop_pump();
    if (m_pump.joinable()) m_pump.join();
}

// Under m_mu. Whether the leader has ended, waiting for it when block. Once it has, its status is
// kept and the leader is released (the group ended, the pid reaped), unless a drained group
// still has outputs open: the zombie then keeps the group's id until the pump sees their end.
bool Child::reap_locked(bool block) {
    if (m_status) return true;
    if (m_pid <= 0) {
        m_status = ExitStatus{};
        m_reaped = true;
        return true;
    }
    // Peek first, so the group can be ended while the leader's pid is still held by its zombie
    // and cannot have been handed to another process.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {  // another reaper took it (SIGCHLD ignored): the status is lost
        m_status = ExitStatus{};
        m_reaped = true;
        end_guard_locked();
        return true;
    }
    if (info.si_pid == 0) return false;
    m_status = from_siginfo(info);
    if (!m_drain || m_outputs_ended.load()) release_locked();
    return true;
}

// Under m_mu, once the leader has ended: ends its group when that ends with it, then reaps it.
void Child::release_locked() {
    if (m_reaped) return;
    if (m_kill_group) ::kill(-m_pid, SIGKILL);
    end_guard_locked();  // the group is ended by now, and its id is still held by the leader
    int st = 0;
    while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}

// Under m_mu: the guard goes without acting, and is reaped.
void Child::end_guard_locked() {
    if (m_guard_pid > 0) {
        ::kill(m_guard_pid, SIGKILL);
        int st = 0;
        while (::waitpid(m_guard_pid, &st, 0) < 0 && errno == EINTR) {
        }
        m_guard_pid = -1;
    }
    m_guard_fd.reset();
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lk(m_mu);
    reap_locked(false);
    return m_status;
}

std::optional<ExitStatus> Child::wait(std::optional<std::chrono::milliseconds> limit) {
    using clock = std::chrono::steady_clock;
    const bool bounded = limit.has_value();
    const auto deadline = clock::now() + limit.value_or(std::chrono::milliseconds(0));
    auto remaining_ms = [&]() -> int {
        if (!bounded) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    };
    for (;;) {
        {
            std::lock_guard lk(m_mu);
            if (reap_locked(false)) break;
        }
        const int ms = remaining_ms();
        if (bounded && ms == 0) return std::nullopt;
        if (m_pidfd) {
            struct pollfd pfd{m_pidfd.get(), POLLIN, 0};
            ::poll(&pfd, 1, ms);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(ms < 0 ? 5 : ms, 5)) * 1000);
        }
    }
    {
        std::unique_lock lk(m_pump_mu);
        if (bounded) {
            if (!m_pump_cv.wait_until(lk, deadline, [&] { return m_pump_done; })) return std::nullopt;
        } else {
            m_pump_cv.wait(lk, [&] { return m_pump_done; });
        }
    }
    std::lock_guard lk(m_mu);
    return m_status;
}

void Child::kill() {
    std::lock_guard lk(m_mu);
    if (m_reaped || m_pid <= 0) return;
    if (!m_status) {
        ::kill(m_kill_group ? -m_pid : m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);  // in case the leader left its group
        reap_locked(true);
    }
    release_locked();  // a drained group that is still open ends here
}

void Child::send_signal(int sig) {
    std::lock_guard lk(m_mu);
    if (m_reaped || m_pid <= 0) return;
    ::kill(m_group ? -m_pid : m_pid, sig);
}

// Pump thread, holding no lock: an output passed its bound (or could not be collected), so the
// process (and its group when it ends with it) ends now. The pid is still held (by the process
// or its zombie) until reaped.
void Child::kill_for_overflow() {
    std::lock_guard lk(m_mu);
    if (m_reaped || m_pid <= 0) return;
    ::kill(m_kill_group ? -m_pid : m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
}

std::string Child::take_stdout() {
    std::lock_guard lk(m_pump_mu);
    return m_out ? std::exchange(m_out->collected, {}) : std::string();
}

std::string Child::take_stderr() {
    std::lock_guard lk(m_pump_mu);
    return m_err ? std::exchange(m_err->collected, {}) : std::string();
}

std::optional<std::string> Child::output_fault() {
    std::lock_guard lk(m_pump_mu);
    if (!m_faulted) return std::nullopt;
    return std::string(m_fault.data());
}

bool Child::stdout_overflowed() {
    std::lock_guard lk(m_pump_mu);
    return m_out && m_out->overflowed;
}

bool Child::stderr_overflowed() {
    std::lock_guard lk(m_pump_mu);
    return m_err && m_err->overflowed;
}

void Child::stop_pump() {
    if (!m_stop_fd) return;
    const std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(m_stop_fd.get(), &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

// The pump thread. No exception leaves it: a fault while reading (no memory left for the
// collected bytes, a callback that throws) kills the process as an overflow does, ends every
// stream and is kept as the output's fault, logged at Error; waiters then wake as at the end.
void Child::pump() noexcept {
    try {
        pump_streams();
    } catch (...) {
        const char* detail = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            detail = e.what();
        } catch (...) {
        }
        {
            std::lock_guard lk(m_pump_mu);
            std::snprintf(m_fault.data(), m_fault.size(), "%s", detail);
            m_faulted = true;
        }
        kill_for_overflow();
        for (auto& s : m_streams) {
            s->open = false;
            s->fd.reset();
        }
        (void)runtime::contain_current_exception(m_fault_what);
    }
    m_outputs_ended = true;
    {
        // A drained group whose leader has ended goes now, before any waiter hears of the end.
        std::lock_guard lk(m_mu);
        if (m_drain && reap_locked(false)) release_locked();
    }
    {
        std::lock_guard lk(m_pump_mu);
        m_pump_done = true;
    }
    m_pump_cv.notify_all();
}

// Pump thread: reads every piped stream until its end or until the Child is released.
// Callbacks run here, one at a time, in the order the bytes arrived on each stream.
void Child::pump_streams() {
    std::vector<char> buf(READ_CHUNK);
    // Answers whether the stream passed a bound that ends the process.
    auto deliver = [&](Stream& s, std::string_view bytes) -> bool {
        switch (s.kind) {
            case Output::Kind::Collect: {
                std::lock_guard lk(m_pump_mu);
                const std::size_t room = s.max - s.kept;
                if (s.overflow == Overflow::kill && s.collected.empty() && room <= RESERVE_LIMIT &&
                    s.collected.capacity() < room && !s.reserve_tried) {
                    // The bound's worth of address space at once, so the bytes are never moved
                    // while the output grows; pages are only used as bytes arrive. Where that
                    // much address space is not to be had, the output grows as it comes.
                    s.reserve_tried = true;
                    try {
                        s.collected.reserve(room);
                    } catch (const std::bad_alloc&) {
                    }
                }
                append_within(s.collected, bytes.substr(0, room), s.collected.size() + room);
                s.kept += std::min(room, bytes.size());
                if (bytes.size() <= room || s.overflow != Overflow::kill) return false;
                s.overflowed = true;
                return true;
            }
            case Output::Kind::Chunks:
                if (s.sink) s.sink(bytes);
                break;
            case Output::Kind::Lines: {
                s.partial.append(bytes);
                std::size_t start = 0, nl;
                while ((nl = s.partial.find('\n', start)) != std::string::npos) {
                    std::string_view line(s.partial.data() + start, nl - start);
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    if (s.sink) s.sink(line);
                    start = nl + 1;
                }
                s.partial.erase(0, start);
                break;
            }
            default:
                break;
        }
        return false;
    };
    for (;;) {
        // At most stdout and stderr, then the stop descriptor.
        std::array<struct pollfd, 3> fds{};
        std::array<Stream*, 2> owners{};
        std::size_t count = 0;
        for (auto& s : m_streams) {
            if (!s->open) continue;
            fds[count] = {s->fd.get(), POLLIN, 0};
            owners[count++] = s.get();
        }
        if (count == 0) break;
        fds[count] = {m_stop_fd.get(), POLLIN, 0};
        if (::poll(fds.data(), count + 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[count].revents) break;
        for (std::size_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            Stream& s = *owners[i];
            const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
            if (n > 0) {
                if (deliver(s, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
                    // Killed before the pipe closes, so the program never sees a broken pipe
                    // (and never writes about it); a writer outside the group then gets EPIPE.
                    kill_for_overflow();
                    s.open = false;
                    s.fd.reset();
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                s.open = false;
                s.fd.reset();
                if (s.kind == Output::Kind::Lines && !s.partial.empty()) {
                    if (s.sink) s.sink(s.partial);
                    s.partial.clear();
                }
            }
        }
    }
}

Result<std::unique_ptr<Child>> spawn(Command cmd) {
    if (auto why = nul_in(cmd)) return refused(std::move(*why));
    Plan p;
    // The child's own PATH when it gets one, else the record's, which the child then gets too.
    std::optional<std::string> child_path;
    for (const auto& [k, v] : cmd.env)
        if (k == "PATH") child_path = v;
    if (!child_path && cmd.search_path) {
        child_path = cmd.search_path;
        cmd.env.emplace_back("PATH", *cmd.search_path);
    }
    if (cmd.program.find('/') != std::string::npos) {
        p.exe = cmd.program;
    } else {
        auto found = which(cmd.program, child_path ? std::optional<std::string_view>(*child_path) : std::nullopt);
        if (!found) return os_failure(ENOENT);
        p.exe = found->string();
    }
    p.argv_store.push_back(cmd.program);
    for (auto& a : cmd.args) p.argv_store.push_back(std::move(a));
    for (auto& a : p.argv_store) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& kv : cmd.env)
            if (kv.first == key) replaced = true;
        if (!replaced) p.env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : cmd.env) p.env_store.push_back(k + "=" + v);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    if (cmd.cwd) {
        p.cwd = cmd.cwd->string();
        p.has_cwd = true;
    }
    p.group = cmd.new_process_group;
    p.die_with_parent = cmd.die_with_parent;
    p.parent = ::getpid();
    p.limits = cmd.limits;

    UniqueFd in(open_cloexec("/dev/null", O_RDONLY));
    if (in.get() < 0) return os_failure(errno);
    // Child-side and parent-side ends of each output.
    auto prepare = [](const Output& o, UniqueFd& child_end, UniqueFd& parent_end) -> int {
        switch (o.kind()) {
            case Output::Kind::Discard:
                child_end = UniqueFd(open_cloexec("/dev/null", O_WRONLY));
                break;
            case Output::Kind::File: {
                // Log files often sit in a shared temporary folder: never through a link, never
                // into a fifo or device, never into another user's file (checked before the
                // truncation, so such a file is left as it was).
                child_end = UniqueFd(open_cloexec(o.path().c_str(),
                                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (o.append() ? O_APPEND : 0),
                                                  0600));
                if (child_end.get() < 0) return errno;
                struct stat st;
                if (::fstat(child_end.get(), &st) < 0) return errno;
                if (!S_ISREG(st.st_mode)) return EINVAL;
                if (st.st_uid != ::geteuid()) return EPERM;
                if (!o.append() && ::ftruncate(child_end.get(), 0) < 0) return errno;
                break;
            }
            default: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) < 0) return errno;
                parent_end = UniqueFd(lift(fds[0]));
                child_end = UniqueFd(lift(fds[1]));
                if (parent_end.get() < 0) return errno;
                ::fcntl(parent_end.get(), F_SETFL, O_NONBLOCK);
                break;
            }
        }
        return child_end.get() < 0 ? errno : 0;
    };
    UniqueFd out_child, out_parent, err_child, err_parent;
    if (int e = prepare(cmd.stdout_to, out_child, out_parent)) return os_failure(e);
    if (int e = prepare(cmd.stderr_to, err_child, err_parent)) return os_failure(e);
    int rep[2];
    if (::pipe2(rep, O_CLOEXEC) < 0) return os_failure(errno);
    UniqueFd report_read(lift(rep[0]));
    UniqueFd report_write(lift(rep[1]));
    if (report_read.get() < 0 || report_write.get() < 0) return os_failure(errno);
    p.in_fd = in.get();
    p.out_fd = out_child.get();
    p.err_fd = err_child.get();
    p.report_fd = report_write.get();

    // Everything the Child needs is made before the fork, so nothing that may fail (memory
    // included) stands between a started process and the owner that ends it.
    std::unique_ptr<Child> child(new Child());
    auto add_stream = [&](const Output& o, UniqueFd& fd) -> Child::Stream* {
        if (!o.piped()) return nullptr;
        auto s = std::make_unique<Child::Stream>();
        s->fd = std::move(fd);
        s->kind = o.kind();
        s->max = o.max_bytes();
        s->overflow = o.overflow();
        s->sink = o.sink();
        child->m_streams.push_back(std::move(s));
        return child->m_streams.back().get();
    };
    child->m_out = add_stream(cmd.stdout_to, out_parent);
    child->m_err = add_stream(cmd.stderr_to, err_parent);
    if (!child->m_streams.empty()) {
        child->m_stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
        if (!child->m_stop_fd) return os_failure(errno);
        child->m_fault_what = "Collecting the output of " + cmd.program;
    }

    pid_t pid = -1;
    int fork_err = 0;
    auto do_fork = [&] {
        pid = ::fork();
        if (pid == 0) exec_child(p);
        if (pid < 0) fork_err = errno;
    };
    if (cmd.die_with_parent) spawner().run(do_fork);
    else do_fork();
    if (pid < 0) return os_failure(fork_err);
    if (p.group) ::setpgid(pid, pid);  // also from this side, so kill(-pid) works at once

    in.reset();
    out_child.reset();
    err_child.reset();
    report_write.reset();
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return os_failure(child_err);
    }

    child->m_pid = pid;
    child->m_group = p.group;
    child->m_kill_group = p.group && cmd.kill_group;
    child->m_drain = child->m_kill_group && cmd.drain_group;
    child->m_pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (child->m_pidfd) ::fcntl(child->m_pidfd.get(), F_SETFD, FD_CLOEXEC);
    // From here on the Child kills what it started on every way out.
    if (cmd.die_with_parent && child->m_kill_group) {
        // The parent-death signal reaches the leader only; the guard ends the rest of its group.
        child->m_guard_pid = start_group_guard(pid, child->m_guard_fd);
        if (child->m_guard_pid < 0) return os_failure(errno);
    }
    if (!child->m_streams.empty()) {
        child->m_pump_done = false;
        child->m_outputs_ended = false;
        try {
            child->m_pump = std::thread([c = child.get()] { c->pump(); });
        } catch (const std::system_error& e) {
            child->m_outputs_ended = true;
            return os_failure(e.code().value());
        } catch (...) {  // no memory for the thread's state
            child->m_outputs_ended = true;
            return os_failure(ENOMEM);
        }
    }
    return child;
}

Result<std::unique_ptr<Child>> spawn_persistent(Command cmd) {
    cmd.die_with_parent = true;
    return spawn(std::move(cmd));
}

Result<Finished> run(Command cmd, std::chrono::milliseconds limit) {
    if (auto why = nul_in(cmd)) return refused(std::move(*why));  // before the outputs are replaced
    cmd.new_process_group = true;
    cmd.kill_group = true;
    auto collected = [](const Output& o) {
        return o.kind() == Output::Kind::Collect ? o : Output::collect();
    };
    cmd.stdout_to = collected(cmd.stdout_to);
    cmd.stderr_to = collected(cmd.stderr_to);
    auto s = spawn(std::move(cmd));
    if (!s) return std::move(s).take_error();
    Child& child = *s.value();
    Finished f;
    auto st = child.wait(limit);
    if (!st) {
        f.timed_out = true;
        child.kill();
        // The group is gone, so the pipes end; the short bound covers a grandchild that left it.
        st = child.wait(std::chrono::seconds(2));
        if (!st) st = child.try_wait();
    }
    if (auto fault = child.output_fault()) return fail(ErrorKind::os, "could not collect the output: " + *fault, EIO);
    f.status = st.value_or(ExitStatus{});
    f.out = child.take_stdout();
    f.err = child.take_stderr();
    return f;
}

}  // namespace zarnik::process
