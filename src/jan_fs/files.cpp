#include "jan_fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "jan_fs/extract.h"
#include "platform/crypto/base64.h"
#include "platform/fs/safe_file.h"
#include "platform/fs/walked.h"
#include "platform/opener/opener.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs {

namespace {

constexpr std::array<std::string_view, 9> SUPPORTED = {"md",   "txt", "csv", "yml", "yaml",
                                                        "json", "pdf", "docx", "doc"};
constexpr std::array<std::string_view, 6> PLAIN_TEXT = {"md", "txt", "csv", "yml", "json", "yaml"};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// The last component of a path written as text, trailing separators ignored.
std::string_view file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    return name;
}

// Bytes read at a time from a text file.
constexpr std::size_t READ_PIECE = std::size_t{256} << 10;

// Past the kept part, a hole in a sparse file reads as NUL bytes, which are valid UTF-8: it is
// skipped rather than read. False when it follows the start of a character (which a NUL
// cannot continue).
bool skip_hole(int fd, std::size_t held) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return true;
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
        // No data after `at`: the rest is a hole, or nothing at all.
        if (errno != ENXIO) return true;
        data = ::lseek(fd, 0, SEEK_END);
        if (data < 0) return true;
    }
    if (data > at && held > 0) return false;
    return true;
}

// Reads a text file in pieces: all of it is checked for UTF-8, only its first `keep` bytes are
// kept, so memory does not grow with the file. Errors: the system's text or the decoder's.
Result<std::string> read_text_prefix(int fd, std::size_t keep) {
    std::string kept;
    std::vector<char> buf(READ_PIECE);
    text::Utf8Stream check;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::os_error_text(errno));
        }
        if (n == 0) {
            if (!check.finish()) return fail("stream did not contain valid UTF-8");
            return kept;
        }
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        if (kept.size() < keep) kept.append(piece.substr(0, keep - kept.size()));
        if (!check.feed(piece)) return fail("stream did not contain valid UTF-8");
        if (kept.size() >= keep && !skip_hole(fd, check.pending())) return fail("stream did not contain valid UTF-8");
    }
}

// The size of an open file, from its metadata.
std::uint64_t size_of(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

Result<fs::UniqueFd> open_document(const std::filesystem::path& path) {
    auto fd = fs::open_regular(path, O_RDONLY);
    if (!fd && fd.kind() == ErrorKind::invalid_input && !text::has_nul(path.native())) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return fail(ErrorKind::os, text::os_error_text(EISDIR), EISDIR);
    }
    return fd;
}

std::string extension_of(std::string_view file_name) {
    if (file_name == "..") return {};
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return text::to_lower(file_name.substr(dot + 1));
}

bool is_supported_extension(std::string_view lower_ext) {
    return std::find(SUPPORTED.begin(), SUPPORTED.end(), lower_ext) != SUPPORTED.end();
}

namespace {

// The walk of collect_files; false once the list would pass `max_files`.
bool walk(const std::string& folder_text, std::vector<LocalFileInfo>& list, std::uint32_t depth, std::size_t max_files,
          fs::WalkedFolders& walked) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder_text.c_str()));
    if (!dir) return true;
    const int dfd = dirfd(dir.get());
    // A folder met again through a link has been listed already (or is being listed).
    if (!walked.first_visit(dfd)) return true;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir.get());
        if (!e) break;  // the end, or an entry that cannot be read: nothing more to list
        const std::string_view raw(e->d_name);
        if (raw == "." || raw == "..") continue;
        // Hidden entries are neither listed nor entered.
        if (raw.front() == '.') continue;
        // Entries that the walk would skip whatever their metadata say are skipped without
        // asking for it; a listing of a large tree is mostly such entries.
        if (e->d_type == DT_DIR && depth == 0) continue;
        std::string ext;
        if (e->d_type != DT_DIR) {
            ext = extension_of(text::lossy_utf8(raw));
            if (e->d_type == DT_REG && !is_supported_extension(ext)) continue;
        }
        struct stat st{};
        if (fstatat(dfd, e->d_name, &st, 0) != 0) continue;  // dangling link, no permission
        const std::string path = join(folder_text, raw);
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0 && !walk(path, list, depth - 1, max_files, walked)) return false;
            continue;
        }
        // FIFOs, sockets and devices are no documents (and a FIFO would hold up a reader).
        if (!S_ISREG(st.st_mode)) continue;
        if (e->d_type == DT_DIR) ext = extension_of(text::lossy_utf8(raw));
        if (!is_supported_extension(ext)) continue;
        if (list.size() >= max_files) return false;
        list.push_back(LocalFileInfo{text::lossy_utf8(raw), text::lossy_utf8(path),
                                     static_cast<std::uint64_t>(st.st_size), std::move(ext), false});
    }
    return true;
}

}  // namespace

bool collect_files(const std::string& folder_text, std::vector<LocalFileInfo>& list, std::uint32_t depth,
                   std::size_t max_files) {
    fs::WalkedFolders walked;
    return walk(folder_text, list, depth, max_files, walked);
}

Result<std::vector<LocalFileInfo>> list_files(const std::string& folder_path, bool recursive, std::size_t max_files) {
    if (text::has_nul(folder_path)) return fail("Thư mục không tồn tại: " + text::nul_reason("path"));
    struct stat st{};
    if (::stat(folder_path.c_str(), &st) != 0) return fail("Thư mục không tồn tại: " + folder_path);
    if (!S_ISDIR(st.st_mode)) return fail("Đường dẫn không phải thư mục: " + folder_path);
    std::vector<LocalFileInfo> list;
    if (!collect_files(folder_path, list, recursive ? RECURSIVE_DEPTH : 0, max_files))
        return fail(fmt::format("Thư mục chứa quá nhiều file: {} (hơn {} file)", folder_path, max_files));

    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(text::to_lower(list[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LocalFileInfo> sorted;
    sorted.reserve(list.size());
    for (auto& k : keys) sorted.push_back(std::move(list[k.second]));
    return sorted;
}

Result<std::string> read_file(const std::string& file_path, const Environment& env) {
    const auto read_failed = [](const std::string& why) { return fail("Đọc file thất bại: " + why); };
    if (text::has_nul(file_path)) return read_failed(text::nul_reason("path"));
    struct stat st{};
    if (::stat(file_path.c_str(), &st) != 0) return fail("File không tồn tại: " + file_path);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return read_failed(fs::NOT_REGULAR_FILE);
    const std::string ext = extension_of(text::lossy_utf8(file_name_of(file_path)));
    if (std::find(PLAIN_TEXT.begin(), PLAIN_TEXT.end(), ext) != PLAIN_TEXT.end()) {
        auto fd = open_document(file_path);
        if (!fd) return read_failed(fd.error());
        // A few bytes past the cap tell where it cuts, as if the whole text were held.
        auto kept = read_text_prefix(fd->get(), MAX_TEXT_BYTES + 4);
        if (!kept) return read_failed(kept.error());
        return truncate_utf8(*kept, MAX_TEXT_BYTES);
    }
    if (ext == "pdf") return extract_pdf_text(file_path, env);
    if (ext == "docx" || ext == "doc") return extract_docx_text(file_path);
    return fail(fmt::format("Định dạng .{} chưa được hỗ trợ đọc nội dung", ext));
}

Result<std::string> read_file_base64(const std::string& file_path) {
    const auto failed = [&](const std::string& why) { return fail(fmt::format("Cannot read '{}': {}", file_path, why)); };
    const auto too_large = [&](std::uint64_t size) {
        return failed(fmt::format("file is larger than {} MiB ({} bytes)", MAX_BASE64_BYTES >> 20, size));
    };
    auto fd = open_document(file_path);
    if (!fd) return failed(fd.error());
    const std::uint64_t size = size_of(fd->get());
    if (size > MAX_BASE64_BYTES) return too_large(size);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    std::vector<char> buf(READ_PIECE);
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(text::os_error_text(errno));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (bytes.size() + static_cast<std::size_t>(n) > MAX_BASE64_BYTES) return too_large(bytes.size() + n);
        bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
    return crypto::base64_encode(bytes);
}

Result<void> open_file(const std::string& path, const Environment& env) {
    if (text::has_nul(path)) return fail(fmt::format("Failed to open file '{}': {}", path, text::nul_reason("path")));
    auto r = opener::open(path, env);
    if (!r) return fail(fmt::format("Failed to open file '{}': {}", path, r.error()));
    return {};
}

}  // namespace zarnik::jan_fs
