// Child processes: the program's one way to start another program.
//
// A program is started directly (fork + execve), never through a shell, with an argument vector.
// Standard input is always /dev/null (reads see end of file at once). Standard output and
// standard error each go to memory, a file, a callback, or nowhere. Everything the child needs is
// prepared before the fork, so the child only makes system calls until execve. A program name,
// argument, environment name or value, working folder or output path holding a NUL character is
// refused before anything is started (the system would cut the text there).
//
// A `Child` owns its process: releasing it (or calling kill) ends the process with SIGKILL and
// reaps it, and ends its whole process group when it was started in a group of its own (unless
// kill_group is off), so no child outlives its owner. Collected and callback outputs are read by
// one pump thread per child, which serves both pipes at once (a child filling one pipe never
// blocks on the other) and which the Child joins when released.
//
// Typical uses:
//   // A probe with a time limit (the group is killed when the limit passes):
//   auto r = process::run({.program = "nvidia-smi", .args = {"--query-gpu=name", "--format=csv"},
//                          .search_path = env.path},           // PATH of the environment record
//                         std::chrono::seconds(10));
//   if (!r.ok() && r.code() == ENOENT) ...;            // not installed (kind os, code the errno)
//   else if (!r.ok()) log(r.error());                  // "Permission denied (os error 13)"
//   else if (r->timed_out) ...; else if (r->status.success()) use(r->out);
//
//   // A long-lived server that dies with the program, stderr to a log file:
//   process::Command c{.program = bin, .args = {...}, .env = {{"LLAMA_API_KEY", key}}};
//   c.stderr_to = process::Output::file(log_path);
//   auto child = process::spawn_persistent(std::move(c));   // Result<std::unique_ptr<Child>>
//   if (!child) return fail("Cannot start the server: " + child.error());
//
//   // Progress lines as they arrive (called on the pump thread):
//   c.stdout_to = process::Output::lines([](std::string_view line) { ... });
//
//   // A user's program: output bounded (the group is killed at the first byte past the bound),
//   // and what its background processes still write after it exits is collected too:
//   c.stdout_to = process::Output::collect(MAX, process::Overflow::kill);
//   c.new_process_group = true;
//   c.drain_group = true;
//   auto st = child->wait(limit);      // nullopt: the limit passed (try_wait tells whether the
//   if (child->stdout_overflowed())    // program itself had ended by then)
//
// Thread safety: Command, Output, ExitStatus and Finished are plain values for one thread at a
// time. A Child may be used from any thread at once (each member
// function says so), except that it is released by one thread after every other use has ended.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/fs/fd.h"

namespace zarnik::process {

// How a process ended: one of code and signal is set (neither only when another reaper took
// the status, which happens when SIGCHLD is ignored).
struct ExitStatus {
    std::optional<int> code;    // exit(code)
    std::optional<int> signal;  // ended by this signal
    bool core_dumped = false;

    bool success() const { return code && *code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string describe() const;
    // From a waitpid status word.
    static ExitStatus from_wait_status(int status);
};

// What a collected output does with the first byte past its bound.
enum class Overflow {
    drop,  // read and dropped; the process goes on
    kill,  // the process (and its group when it ends with it) is killed at once; the stream is
           // no longer read, and Child::stdout_overflowed/stderr_overflowed tell afterwards.
           // Such an output reserves address space for its whole bound (up to 1 GiB) when its
           // first bytes arrive, so a flood is never moved while it grows; its pages are used
           // only as bytes arrive.
};

// What a collected output keeps when its caller names no bound of its own.
inline constexpr std::size_t DEFAULT_COLLECT_BYTES = std::size_t{16} << 20;

// Where one output stream of the child goes.
class Output {
public:
    enum class Kind { Discard, Collect, File, Chunks, Lines };
    using Sink = std::function<void(std::string_view)>;

    // /dev/null.
    static Output discard() { return Output(Kind::Discard); }
    // Kept in memory, at most max_bytes of it (16 MiB unless told, so no child's output can
    // fill the program's memory); see Child::take_stdout.
    static Output collect(std::size_t max_bytes = DEFAULT_COLLECT_BYTES, Overflow overflow = Overflow::drop);
    // Written straight to a file (created owner-only without following a symbolic link at the
    // final component; truncated unless append). Anything but a regular file of this user is
    // refused (EINVAL, EPERM).
    static Output file(std::filesystem::path path, bool append = false);
    // Each chunk as read from the pipe (any size, at most 64 KiB).
    static Output chunks(Sink sink);
    // Each line without its "\n" (or "\r\n"); a last line without a newline comes at the end.
    static Output lines(Sink sink);

    Kind kind() const { return m_kind; }
    std::size_t max_bytes() const { return m_max; }
    Overflow overflow() const { return m_overflow; }
    const std::filesystem::path& path() const { return m_path; }
    bool append() const { return m_append; }
    const Sink& sink() const { return m_sink; }
    bool piped() const { return m_kind == Kind::Collect || m_kind == Kind::Chunks || m_kind == Kind::Lines; }

private:
    explicit Output(Kind k) : m_kind(k) {}
    Kind m_kind;
    std::size_t m_max = DEFAULT_COLLECT_BYTES;
    Overflow m_overflow = Overflow::drop;
    std::filesystem::path m_path;
    bool m_append = false;
    Sink m_sink;
};

// A limit set with setrlimit in the child before it starts the program.
struct ResourceLimit {
    int resource;  // RLIMIT_AS, RLIMIT_CPU, ... from <sys/resource.h>
    std::uint64_t soft;
    std::uint64_t hard;
    // Address-space limit (virtual memory) in bytes, soft and hard.
    static ResourceLimit address_space(std::uint64_t bytes);
};

struct Command {
    // A name without "/" is looked up on a search path: the PATH given in env when it sets one,
    // else search_path, else DEFAULT_SEARCH_PATH; a name with "/" is used as it is.
    std::string program;
    std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
    // Added to (or replacing in) the program's own environment.
    std::vector<std::pair<std::string, std::string>> env;
    // The environment record's PATH (Environment::path): the lookup's search path and, unless
    // env sets one, the child's PATH. Callers pass the record's, so a lookup never depends on
    // anything but the values carried with the call.
    std::optional<std::string> search_path;
    std::optional<std::filesystem::path> cwd;
    Output stdout_to = Output::discard();
    Output stderr_to = Output::discard();
    // The child leads a new process group (a terminal's Ctrl-C to us then does not reach it).
    bool new_process_group = false;
    // With new_process_group: the whole group ends when its leader ends, and when the Child is
    // killed or released (a `go run`, a shell or node leave grandchildren behind otherwise).
    // Off: only the leader is ever killed, and what it started lives on (a launcher that starts
    // the user's browser and returns).
    bool kill_group = true;
    // With new_process_group and kill_group: the group outlives its leader until every piped
    // output has reached its end (a background process of the program may still be writing),
    // and ends then, or when the Child is killed or released. Until then the leader is kept
    // unreaped (try_wait and wait still tell its status), so its pid, which is the group's id,
    // cannot pass to another process.
    bool drain_group = false;
    // The kernel kills the child (SIGKILL) when the program ends, even when it is killed itself.
    // The kernel ties this to the forking thread, so such children are forked on one spawner
    // thread that lives as long as the program. With new_process_group and kill_group the whole
    // group ends then: a small guard process (a fork of the program holding only a pipe from
    // it) kills the group when the program is gone, and the Child ends the guard with the group.
    bool die_with_parent = false;
    std::vector<ResourceLimit> limits;
};

// A failure to start is an error of kind os whose code is the errno and whose text is the
// system's ("No such file or directory (os error 2)"), or, for a text refused before anything
// was started, of kind invalid_input with code EINVAL and the reason as its text ("argument
// contains a NUL character").

class Child {
public:
    // Adopts a child that was forked elsewhere: no pump, no group.
    explicit Child(pid_t pid);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills (the group too, when it has one) and reaps, then joins the pump thread.
    ~Child();

    pid_t pid() const { return m_pid; }

    // Any thread. The exit status when the process has ended, without waiting. Does not wait
    // for the output streams.
    std::optional<ExitStatus> try_wait();
    // Any thread. Waits until the process has ended AND its collected or callback outputs have
    // reached their end (every callback has run); a drained group ends then. nullopt when the
    // limit passed first; the process (or, when try_wait has a status, what is left of its
    // group) then still runs.
    std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Any thread. SIGKILL to the process (and its group when it has one) and reap it; idempotent.
    void kill();
    // Any thread. Sends a signal to the process (or its group) while it has not been reaped.
    void send_signal(int sig);

    // Any thread. The collected bytes so far, moved out (complete once wait returned a status).
    std::string take_stdout();
    std::string take_stderr();
    // Any thread. Whether an Overflow::kill output passed its bound (and so ended the process).
    bool stdout_overflowed();
    bool stderr_overflowed();
    // Any thread. Why the outputs could not be collected, when a fault stopped the pump (the
    // exception's own words: "std::bad_alloc" when no memory was left for the bytes, or a
    // callback's). The process was killed then, as for an overflow, and what was collected
    // before stays; a caller answers a failure.
    std::optional<std::string> output_fault();

private:
    friend Result<std::unique_ptr<Child>> spawn(Command cmd);
    struct Stream;
    Child() = default;
    void pump() noexcept;
    void pump_streams();
    void stop_pump();
    bool reap_locked(bool block);
    void release_locked();
    void end_guard_locked();
    void kill_for_overflow();

    pid_t m_pid = -1;
    fs::UniqueFd m_pidfd;
    bool m_group = false;       // leads its own group
    bool m_kill_group = false;  // and that group ends with it
    bool m_drain = false;       // ... once the piped outputs have ended (drain_group)
    std::mutex m_mu;  // guards m_status, m_reaped and every waitpid/kill on m_pid
    std::optional<ExitStatus> m_status;  // the leader has ended
    bool m_reaped = false;               // and its pid is released
    std::atomic<bool> m_outputs_ended{true};  // every piped output has reached its end
    pid_t m_guard_pid = -1;   // the group's guard (die_with_parent), until it is ended
    fs::UniqueFd m_guard_fd;  // the guard's pipe; its end makes the guard kill the group

    // Pump side. Lock order: m_pump_mu is never held while m_mu is taken, nor the reverse.
    std::vector<std::unique_ptr<Stream>> m_streams;  // stdout first when piped
    Stream* m_out = nullptr;
    Stream* m_err = nullptr;
    fs::UniqueFd m_stop_fd;  // eventfd that ends the pump
    std::mutex m_pump_mu;
    std::condition_variable m_pump_cv;
    bool m_pump_done = true;
    bool m_faulted = false;                 // guarded by m_pump_mu
    std::array<char, 160> m_fault{};        // the fault's words, kept without allocating
    std::string m_fault_what;               // the fault's log name, made before the fork
    std::thread m_pump;  // joined in the destructor, after the process is gone
};

// Any thread. Starts the program. With die_with_parent the fork happens on the spawner thread.
Result<std::unique_ptr<Child>> spawn(Command cmd);
// spawn with die_with_parent set.
Result<std::unique_ptr<Child>> spawn_persistent(Command cmd);

struct Finished {
    ExitStatus status;
    bool timed_out = false;  // the limit passed and the group was killed
    std::string out;
    std::string err;
};

// Any thread. Starts the program in a new process group that ends with it (whatever
// new_process_group and kill_group say), collects both outputs, waits up to limit and kills the
// group when it passes. An output given as collect keeps its bound; any other is collected up to
// DEFAULT_COLLECT_BYTES (the rest is read and dropped). Outputs that could not be collected (see
// Child::output_fault) fail with "could not collect the output: std::bad_alloc".
Result<Finished> run(Command cmd, std::chrono::milliseconds limit);

// Where a lookup on path_var finds an executable regular file named name (empty entries mean
// "."; no path_var means DEFAULT_SEARCH_PATH); a name with "/" is returned as it is when it
// names one.
std::optional<std::filesystem::path> which(std::string_view name,
                                           std::optional<std::string_view> path_var = std::nullopt);

}  // namespace zarnik::process
