// Files that must be created safely: fixed names in a shared temporary folder (never through a
// symbolic link, owner-only, never someone else's file), and files that must never be seen
// half-written (written under a temporary name beside the target, renamed over it at the end).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/core/result.h"

namespace zarnik::fs {

// An owned file descriptor, closed on release.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release();
    void reset();

private:
    int m_fd = -1;
};

// Opens `path` for writing, owner-only (0600), without following a symbolic link at its last
// component. A new file is created exclusively; an existing regular file owned by this user is
// truncated and reused; anything else under that name (a link, a folder, another user's file)
// is an error. Errors are the system's error text ("File exists (os error 17)").
Result<UniqueFd> create_private_file(const std::filesystem::path& path);

// Writes all of `bytes`, retrying short writes. Error: the system's error text.
Result<void> write_all(int fd, std::string_view bytes);

// A file being written under a hidden temporary name in its target's folder. commit() flushes
// it to disk and renames it over the target in one step; until then the target is untouched,
// and a StagedFile released without commit removes its temporary file.
class StagedFile {
public:
    // The temporary name is ".<target name>.<random>.part" (a long target name cut to fit), so
    // it never takes the target's extension. `mode` is applied before the rename.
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

    UniqueFd m_fd;
    std::filesystem::path m_temp;
    std::filesystem::path m_target;
    mode_t m_mode;
    bool m_flushed = false;
    bool m_done = false;
};

}  // namespace zarnik::fs
