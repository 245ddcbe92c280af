#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fs/fd.h"
#include "platform/text/text.h"

namespace zarnik::log {
namespace {

// Shared by every thread that logs. `level` is read without the lock so that a dropped line
// costs no locking; everything else is read and written under `mu`.
struct State {
    std::atomic<Level> level{Level::Info};
    std::mutex mu;
    Config cfg{Console::Stderr, {}, Level::Info, MAX_FILE_BYTES};
    fs::UniqueFd fd;
};

State& state() {
    static State* s = new State;  // never destroyed: threads may still log during exit
    return *s;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

fs::UniqueFd open_log(const std::filesystem::path& p, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    return fs::UniqueFd(::open(p.c_str(), flags, 0644));
}

std::int64_t now_seconds() {
    const auto now = std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Console lines on their way to the console writer thread. A console can stop taking lines for
// good (a paused terminal, a launcher that never reads its pipe) and a write to it then blocks:
// only that thread ever writes there, so no caller, the main thread included, waits on it. The
// queue holds at most MAX_QUEUED_CONSOLE_BYTES; a line that does not fit is dropped and counted,
// and a line saying how many were dropped goes out before the next one that fits.
struct ConsoleQueue {
    std::mutex mu;
    std::condition_variable ready;    // the writer waits for lines
    std::condition_variable drained;  // flush_console waits for the writer
    std::string pending;
    int fd = -1;  // where the pending lines go
    std::size_t dropped = 0;
    bool writing = false;  // the writer holds a batch it has not finished writing
    bool started = false;
};

ConsoleQueue& console_queue() {
    static ConsoleQueue* q = new ConsoleQueue;  // never destroyed, like the writer thread
    return *q;
}

// The console writer thread: runs until the process ends, never joined.
void console_writer(ConsoleQueue& q) {
    std::string batch;
    for (;;) {
        int fd;
        {
            std::unique_lock lk(q.mu);
            q.writing = false;
            q.drained.notify_all();
            q.ready.wait(lk, [&] { return !q.pending.empty(); });
            batch.clear();
            batch.swap(q.pending);
            fd = q.fd;
            q.writing = true;
        }
        write_all(fd, batch.data(), batch.size());
    }
}

// Under q.mu. Appends the note of dropped lines when it fits.
void note_dropped(ConsoleQueue& q) {
    if (q.dropped == 0) return;
    const std::string note =
        format_line(now_seconds(), LIB, Level::Warn,
                    fmt::format("{} log line(s) were dropped: the console was not taking them", q.dropped)) +
        "\n";
    if (q.pending.size() + note.size() > MAX_QUEUED_CONSOLE_BYTES) return;
    q.pending += note;
    q.dropped = 0;
}

// Any thread; never blocks on the console.
void to_console(int fd, std::string_view line) {
    ConsoleQueue& q = console_queue();
    std::lock_guard lk(q.mu);
    if (!q.started) {
        try {
            std::thread([&q] { console_writer(q); }).detach();
            q.started = true;
        } catch (const std::exception&) {
            ++q.dropped;  // tried again with the next line
            return;
        }
    }
    q.fd = fd;
    note_dropped(q);
    if (q.dropped > 0 || q.pending.size() + line.size() > MAX_QUEUED_CONSOLE_BYTES) {
        ++q.dropped;
        return;
    }
    q.pending.append(line);
    q.ready.notify_one();
}

}  // namespace

bool flush_console(std::chrono::milliseconds limit) {
    ConsoleQueue& q = console_queue();
    std::unique_lock lk(q.mu);
    if (!q.started) return q.dropped == 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The note of dropped lines goes out too, once there is room for it.
        note_dropped(q);
        q.ready.notify_one();
        if (!q.drained.wait_until(lk, deadline, [&] { return q.pending.empty() && !q.writing; })) return false;
        if (q.dropped == 0) return true;
    }
}

std::string cap_message(std::string_view message) {
    if (message.size() <= MAX_MESSAGE_BYTES) return std::string(message);
    return fmt::format("{} [log message cut: {} bytes in all]", text::prefix_at_boundary(message, MAX_MESSAGE_BYTES),
                       message.size());
}

void init(const Config& cfg) {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.fd.reset();
    s.cfg = cfg;
    s.level.store(cfg.level);
    if (!cfg.file.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(cfg.file.parent_path(), ec);
        s.fd = open_log(cfg.file, false);
    }
}

std::string format_line(std::int64_t t, std::string_view target, Level level, std::string_view msg) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                       level_name(level), msg);
}

void write(std::string_view target, Level level, std::string_view message) {
    State& s = state();
    if (static_cast<int>(level) > static_cast<int>(s.level.load(std::memory_order_relaxed))) return;
    std::string line = message.size() > MAX_MESSAGE_BYTES ? format_line(now_seconds(), target, level, cap_message(message))
                                                         : format_line(now_seconds(), target, level, message);
    line.push_back('\n');

    std::lock_guard lk(s.mu);
    if (s.cfg.console == Console::Stdout) to_console(STDOUT_FILENO, line);
    else if (s.cfg.console == Console::Stderr) to_console(STDERR_FILENO, line);
    if (s.cfg.file.empty()) return;
    struct stat st{};
    // Keep only the newest part: a write that would take a non-empty file past the limit
    // starts the file anew (the file may also have been removed behind our back).
    if (::stat(s.cfg.file.c_str(), &st) != 0) {
        s.fd = open_log(s.cfg.file, false);
    } else if (st.st_size > 0 &&
               static_cast<std::uintmax_t>(st.st_size) + line.size() > s.cfg.max_file_bytes) {
        s.fd.reset();
        ::unlink(s.cfg.file.c_str());
        s.fd = open_log(s.cfg.file, true);
    }
    if (s.fd) write_all(s.fd.get(), line.data(), line.size());
}

}  // namespace zarnik::log
