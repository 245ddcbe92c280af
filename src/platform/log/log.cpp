#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/fs/fd.h"

namespace zarnik::log {
namespace {

// Shared by every thread that logs. `level` is read without the lock so that a dropped line
// costs no locking; everything else is read and written under `mu`.
struct State {
    std::atomic<Level> level{Level::Info};
    std::mutex mu;
    Config cfg{Console::Stderr, {}, Level::Info, kMaxFileBytes};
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

}  // namespace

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
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string line = format_line(secs, target, level, message);
    line.push_back('\n');

    std::lock_guard lk(s.mu);
    if (s.cfg.console == Console::Stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } else if (s.cfg.console == Console::Stderr) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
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
