#include "jan_llm/error_tail.h"

#include <fstream>
#include <sstream>
#include <vector>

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

std::string error_output_tail(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return {};
    const std::string text = ss.str();
    if (!text::is_valid_utf8(text)) return {};
    return last_lines_joined(text);
}

}  // namespace zarnik::jan_llm
