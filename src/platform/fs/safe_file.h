// Files that must be created safely: fixed names in a shared temporary folder (never through a
// symbolic link, owner-only, never someone else's file), and files that must never be seen
// half-written (written under a temporary name beside the target, renamed over it at the end).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/fs/fd.h"

namespace zarnik::fs {

// Opens `path` for writing, owner-only (0600), without following a symbolic link at its last
// component. A new file is created exclusively; an existing regular file owned by this user is
// truncated and reused; anything else under that name (a link, a folder, another user's file)
// is an error. Errors are the system's error text ("File exists (os error 17)").
Result<UniqueFd> create_private_file(const std::filesystem::path& path);

// Opens an existing file whose name comes from outside (the page, the disk, a shared folder)
// for reading or writing, without ever blocking: the open itself is non-blocking (a FIFO or a
// device cannot hold it), then anything but a regular file is refused with "not a regular
// file" and the descriptor is put back into blocking mode. `flags` is O_RDONLY, O_WRONLY or
// O_RDWR plus O_APPEND, O_NOFOLLOW, O_CREAT (with mode); O_CLOEXEC is always added. A path
// holding a NUL byte is refused before any system call. Other errors: the system's error text.
Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// "not a regular file": the reason open_regular gives for a FIFO, socket, device or folder.
inline constexpr const char* NOT_REGULAR_FILE = "not a regular file";

// The whole content of a regular file, read through open_regular (so it never blocks), for the
// program's own small files. A file of more than max_bytes is not read: it fails with kind
// too_large, also when it grows past the bound while being read. Other failures are
// open_regular's and the system's error text for a failed read.
Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes);

// Removes a folder with everything in it (or a file), links removed as links, never crossing into
// another file system; what cannot be removed stays. Never throws and allocates nothing of ours.
void remove_tree(const std::filesystem::path& path) noexcept;

// Removes a file when it goes out of scope, whatever the way out; for temporary files that
// belong to one call (a run's source, a reference image). folder() removes a folder of the
// call's own (made by mkdtemp, so no one else writes into it) with everything in it, links
// removed as links.
class RemoveOnExit {
public:
    RemoveOnExit() = default;
    explicit RemoveOnExit(std::filesystem::path path) : m_path(std::move(path)) {}
    static RemoveOnExit folder(std::filesystem::path path) {
        RemoveOnExit r(std::move(path));
        r.m_tree = true;
        return r;
    }
    RemoveOnExit(RemoveOnExit&& o) noexcept : m_path(std::move(o.m_path)), m_tree(o.m_tree) { o.m_path.clear(); }
    RemoveOnExit& operator=(RemoveOnExit&&) = delete;
    RemoveOnExit(const RemoveOnExit&) = delete;
    ~RemoveOnExit() { remove_now(); }

    const std::filesystem::path& path() const { return m_path; }
    // Removes the file (or folder) now; a failure to remove is of no consequence. Never throws
    // (it runs in destructors, also when no memory is left).
    void remove_now() noexcept {
        if (m_path.empty()) return;
        if (m_tree) remove_tree(m_path);
        else ::unlink(m_path.c_str());
        m_path.clear();
    }
    // The file stays.
    void keep() { m_path.clear(); }

private:
    std::filesystem::path m_path;
    bool m_tree = false;
};

// Writes all of `bytes`, retrying short writes. Error: the system's error text.
Result<void> write_all(int fd, std::string_view bytes);

// A file being written under a hidden temporary name in its target's folder. commit() flushes
// it to disk and renames it over the target in one step; until then the target is untouched,
// and a StagedFile released without commit removes its temporary file.
//
// From its creation to its end the temporary file holds an exclusive lock (flock), so any
// process can tell a live one from one left by a killed program: that one's lock is free. The
// process keeps a list of its staged files in flight, which an orderly exit removes.
//
//   fs::remove_stale_staged(target);            // what a killed run left
//   auto f = fs::StagedFile::create(target);
//   f->write(piece) ...; f->commit();           // or release it: the temporary file goes
//
// One thread uses a StagedFile at a time; the list of files in flight is safe from any thread.
class StagedFile {
public:
    // The temporary name is ".<target name>.<16 hex digits>.part" (a long target name cut to
    // fit), so it never takes the target's extension. `mode` is applied before the rename.
    // After discard_staged_in_flight() it fails with "Operation canceled (os error 125)".
    static Result<StagedFile> create(const std::filesystem::path& target, mode_t mode = 0644);

    StagedFile(StagedFile&& o) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    int fd() const { return m_fd.get(); }
    const std::filesystem::path& temp_path() const { return m_temp; }
    const std::filesystem::path& target() const { return m_target; }

    Result<void> write(std::string_view bytes) { return write_all(m_fd.get(), bytes); }
    // Data to disk. Error: the system's error text.
    Result<void> flush();
    // flush() when not done yet, then the rename over the target.
    Result<void> commit();
    // Removes the temporary file now (also done on release).
    void discard();

private:
    StagedFile(UniqueFd fd, std::filesystem::path temp, std::filesystem::path target, mode_t mode)
        : m_fd(std::move(fd)), m_temp(std::move(temp)), m_target(std::move(target)), m_mode(mode) {}

    void forget();

    UniqueFd m_fd;
    std::filesystem::path m_temp;
    std::filesystem::path m_target;
    mode_t m_mode;
    bool m_flushed = false;
    bool m_done = false;
};

// Removes the temporary files StagedFile makes for `target` that nobody writes any more: those
// of this user that are regular files and whose lock can be taken (a killed program's). A
// live one, in this process or another, holds its lock and is left alone; so are links, other
// users' files and names of another pattern. Failures are ignored. Answers how many went.
// Any thread; it only looks at the target's folder.
std::size_t remove_stale_staged(const std::filesystem::path& target);

// For an orderly exit (window closed, SIGINT, SIGTERM): removes every staged file this process
// is writing and refuses new ones, so nothing half-written is left behind. The writers may go
// on writing into the removed files; their commit fails. Any thread; not from a signal handler.
void discard_staged_in_flight();

}  // namespace zarnik::fs
