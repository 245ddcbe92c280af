#include "platform/fs/safe_file.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/text/text.h"

namespace zarnik::fs {
namespace {

Error os_fail(int err) { return fail(ErrorKind::os, text::os_error_text(err), err); }

// The staged files this process is writing, for an orderly exit. Never destroyed: writers on
// other threads may still use it while the process ends.
struct InFlight {
    std::mutex mu;
    std::set<std::string> paths;
    bool closed = false;  // the process is ending: no new staged files
};
InFlight& in_flight() {
    static auto* f = new InFlight;
    return *f;
}

// A temporary name is "." + this + 16 hex digits + ".part". Only as much of a long target name
// is kept as leaves room for the rest within the 255-byte limit.
constexpr std::size_t RANDOM_DIGITS = 16;
constexpr std::string_view PART_SUFFIX = ".part";
std::string stage_prefix(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    return "." + std::string(text::prefix_at_boundary(name, 255 - 2 - RANDOM_DIGITS - PART_SUFFIX.size())) + ".";
}

bool is_stage_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + RANDOM_DIGITS + PART_SUFFIX.size() || !name.starts_with(prefix) ||
        !name.ends_with(PART_SUFFIX))
        return false;
    for (char c : name.substr(prefix.size(), RANDOM_DIGITS))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? "." : folder;
}

}  // namespace

Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
    if (path.native().find('\0') != std::string::npos) return fail(ErrorKind::invalid_input, text::nul_reason("path"));
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
    UniqueFd owned(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::invalid_input, NOT_REGULAR_FILE);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return os_fail(errno);
    return owned;
}

Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) return std::move(fd).take_error();
    const auto too_large = [&] { return fail(ErrorKind::too_large, fmt::format("larger than {} bytes", max_bytes)); };
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return os_fail(errno);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<UniqueFd> create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) return os_fail(errno);

    // Something is there already. Only our own plain file may be reused; O_NOFOLLOW refuses a
    // link and O_NONBLOCK keeps a planted FIFO from blocking the open.
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os_fail(errno == ELOOP ? EEXIST : errno);
    UniqueFd owned(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return os_fail(EEXIST);
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return os_fail(errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return owned;
}

Result<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& target, mode_t mode) {
    const std::filesystem::path folder = folder_of(target);
    const std::string prefix = stage_prefix(target);
    int last = EEXIST;
    for (int attempt = 0; attempt < 8 && last == EEXIST; ++attempt) {
        const auto temp = folder / fmt::format("{}{:08x}{:08x}{}", prefix, crypto::random_u32(), crypto::random_u32(),
                                               PART_SUFFIX);
        // Readable too, so the very bytes written can be checked before the rename.
        UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            last = errno;
            continue;
        }
        // Until the lock is held, another process's clean-up may take the new file for a stale
        // one: then it holds the lock and removes the file, or has removed it already. Either
        // way this name is lost; take another. A file system without locks still gets its file.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) continue;
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
        if (st.st_nlink == 0) continue;
        auto& f = in_flight();
        std::lock_guard lk(f.mu);
        if (f.closed) {
            ::unlink(temp.c_str());
            return os_fail(ECANCELED);
        }
        f.paths.insert(temp.native());
        return StagedFile(std::move(fd), temp, target, mode);
    }
    return os_fail(last);
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : m_fd(std::move(o.m_fd)),
      m_temp(std::move(o.m_temp)),
      m_target(std::move(o.m_target)),
      m_mode(o.m_mode),
      m_flushed(o.m_flushed),
      m_done(o.m_done) {
    o.m_done = true;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::forget() {
    auto& f = in_flight();
    std::lock_guard lk(f.mu);
    f.paths.erase(m_temp.native());
}

void StagedFile::discard() {
    if (m_done) return;
    bool mine;
    {
        auto& f = in_flight();
        std::lock_guard lk(f.mu);
        mine = f.paths.erase(m_temp.native()) > 0;  // else an orderly exit removed it already
    }
    // Removed while still locked, so no clean-up elsewhere finds it free in between.
    if (mine) ::unlink(m_temp.c_str());
    m_fd.reset();
    m_done = true;
}

Result<void> StagedFile::flush() {
    if (m_done) return os_fail(EBADF);
    while (::fsync(m_fd.get()) != 0) {
        if (errno != EINTR) return os_fail(errno);
    }
    m_flushed = true;
    return {};
}

Result<void> StagedFile::commit() {
    if (m_done) return os_fail(EBADF);
    if (!m_flushed) {
        if (auto r = flush(); !r) return r;
    }
    if (::fchmod(m_fd.get(), m_mode) != 0) return os_fail(errno);
    {
        // Renamed while locked and listed: neither a clean-up elsewhere nor an orderly exit
        // here can remove the file halfway.
        auto& f = in_flight();
        std::lock_guard lk(f.mu);
        if (f.paths.count(m_temp.native()) == 0) {
            m_done = true;
            return os_fail(ECANCELED);
        }
        if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return os_fail(errno);
        f.paths.erase(m_temp.native());
    }
    m_done = true;
    m_fd.reset();  // the data is on disk already
    // The rename itself reaches the disk with the folder's metadata.
    const int dfd = ::open(folder_of(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::size_t remove_stale_staged(const std::filesystem::path& target) {
    const std::string prefix = stage_prefix(target);
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (!is_stage_name(path.filename().native(), prefix)) continue;
        auto fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
        if (!fd) continue;
        struct stat st{};
        if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;  // someone is writing it
        // The name still has to be that file: it may have been committed and made anew since.
        struct stat now{};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// nftw's visit of one entry, children before their folder.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_DNR) ::rmdir(path);
    else ::unlink(path);
    return 0;  // go on whatever could not be removed
}

}  // namespace

void remove_tree(const std::filesystem::path& path) noexcept {
    ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void discard_staged_in_flight() {
    auto& f = in_flight();
    std::lock_guard lk(f.mu);
    for (const auto& p : f.paths) ::unlink(p.c_str());
    f.paths.clear();
    f.closed = true;
}

}  // namespace zarnik::fs
