#include "platform/fs/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/text/text.h"

namespace zarnik::fs {
namespace {

Error os_fail(int err) { return fail(ErrorKind::os, text::os_error_text(err), err); }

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
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::invalid_input, kNotRegularFile);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return os_fail(errno);
    return owned;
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
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // A target whose name is near the 255-byte limit still gets a temporary name: only as much
    // of its name is kept as leaves room for the dots, the random part and ".part".
    const std::string name = target.filename().string();
    const std::string_view kept = text::prefix_at_boundary(name, 255 - 23);
    int last = EEXIST;
    for (int attempt = 0; attempt < 8 && last == EEXIST; ++attempt) {
        const auto temp =
            folder / fmt::format(".{}.{:08x}{:08x}.part", kept, crypto::random_u32(), crypto::random_u32());
        // Readable too, so the very bytes written can be checked before the rename.
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return StagedFile(UniqueFd(fd), temp, target, mode);
        last = errno;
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

void StagedFile::discard() {
    if (m_done) return;
    m_fd.reset();
    ::unlink(m_temp.c_str());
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
    const int err = ::close(m_fd.release()) == 0 ? 0 : errno;
    if (err != 0 && err != EINTR) return os_fail(err);
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return os_fail(errno);
    m_done = true;
    // The rename itself reaches the disk with the folder's metadata.
    std::filesystem::path folder = m_target.parent_path();
    if (folder.empty()) folder = ".";
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace zarnik::fs
