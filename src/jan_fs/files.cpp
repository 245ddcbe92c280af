#include "jan_fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "jan_fs/extract.h"
#include "platform/crypto/base64.h"
#include "platform/fs/safe_file.h"
#include "platform/opener/opener.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs {

namespace {

constexpr std::array<std::string_view, 9> kSupported = {"md",   "txt", "csv", "yml", "yaml",
                                                        "json", "pdf", "docx", "doc"};
constexpr std::array<std::string_view, 6> kPlainText = {"md", "txt", "csv", "yml", "json", "yaml"};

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

Result<std::string> read_whole(const std::string& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(text::os_error_text(errno));
    std::string out;
    struct stat st{};
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::string extension_of(std::string_view file_name) {
    if (file_name == "..") return {};
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return text::to_lower(file_name.substr(dot + 1));
}

bool is_supported_extension(std::string_view lower_ext) {
    return std::find(kSupported.begin(), kSupported.end(), lower_ext) != kSupported.end();
}

void collect_files(const std::string& folder_text, std::vector<LocalFileInfo>& list, std::uint32_t depth) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder_text.c_str()));
    if (!dir) return;
    const int dfd = dirfd(dir.get());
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
            if (depth > 0) collect_files(path, list, depth - 1);
            continue;
        }
        if (e->d_type == DT_DIR) ext = extension_of(text::lossy_utf8(raw));
        if (!is_supported_extension(ext)) continue;
        list.push_back(LocalFileInfo{text::lossy_utf8(raw), text::lossy_utf8(path),
                                     static_cast<std::uint64_t>(st.st_size), std::move(ext), false});
    }
}

Result<std::vector<LocalFileInfo>> list_files(const std::string& folder_path, bool recursive) {
    struct stat st{};
    if (::stat(folder_path.c_str(), &st) != 0) return fail("Thư mục không tồn tại: " + folder_path);
    if (!S_ISDIR(st.st_mode)) return fail("Đường dẫn không phải thư mục: " + folder_path);
    std::vector<LocalFileInfo> list;
    collect_files(folder_path, list, recursive ? kRecursiveDepth : 0);

    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(text::to_lower(list[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LocalFileInfo> sorted;
    sorted.reserve(list.size());
    for (auto& k : keys) sorted.push_back(std::move(list[k.second]));
    return sorted;
}

Result<std::string> read_file(const std::string& file_path) {
    struct stat st{};
    if (::stat(file_path.c_str(), &st) != 0) return fail("File không tồn tại: " + file_path);
    const std::string ext = extension_of(text::lossy_utf8(file_name_of(file_path)));
    if (std::find(kPlainText.begin(), kPlainText.end(), ext) != kPlainText.end()) {
        auto bytes = read_whole(file_path);
        if (!bytes) return fail("Đọc file thất bại: " + bytes.error());
        if (!text::is_valid_utf8(*bytes)) return fail("Đọc file thất bại: stream did not contain valid UTF-8");
        return truncate_utf8(*bytes, MAX_TEXT_BYTES);
    }
    if (ext == "pdf") return extract_pdf_text(file_path);
    if (ext == "docx" || ext == "doc") return extract_docx_text(file_path);
    return fail(fmt::format("Định dạng .{} chưa được hỗ trợ đọc nội dung", ext));
}

Result<std::string> read_file_base64(const std::string& file_path) {
    auto bytes = read_whole(file_path);
    if (!bytes) return fail(fmt::format("Cannot read '{}': {}", file_path, bytes.error()));
    return crypto::base64_encode(*bytes);
}

Result<void> open_file(const std::string& path) {
    auto r = opener::open(path);
    if (!r) return fail(fmt::format("Failed to open file '{}': {}", path, r.error()));
    return {};
}

}  // namespace zarnik::jan_fs
