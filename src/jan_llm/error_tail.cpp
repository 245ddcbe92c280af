#include "jan_llm/error_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs/safe_file.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

std::string last_lines_joined(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool last = nl == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (last) break;
        start = nl + 1;
    }
    const std::size_t from = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += " | ";
        out += lines[i];
    }
    return out;
}

std::string error_output_tail(const std::filesystem::path& file, std::size_t window_bytes) {
    // The file sits in the shared temporary folder under a fixed name: whatever is there, the
    // open must not block on it and only a regular file is read.
    auto fd = fs::open_regular(file, O_RDONLY);
    if (!fd) return {};
    // All of it is checked for UTF-8, only its last window_bytes are kept: a server that wrote
    // gigabytes of error output costs no more memory than the window.
    text::Utf8Stream check;
    std::string window;
    bool cut = false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (n == 0) break;
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        if (!check.feed(piece)) return {};
        window.append(piece);
        if (window.size() > 2 * window_bytes) {
            window.erase(0, window.size() - window_bytes);
            cut = true;
        }
    }
    if (!check.finish()) return {};
    if (window.size() > window_bytes) {
        window.erase(0, window.size() - window_bytes);
        cut = true;
    }
    std::string_view text(window);
    if (cut) {
        // The window's first line is only the end of a line: start at the next whole one, or,
        // when the window holds no line end at all, at the next whole character.
        if (const auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
        else
            while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
    }
    return last_lines_joined(text);
}

}  // namespace zarnik::jan_llm
