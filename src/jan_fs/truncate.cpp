#include "jan_fs/extract.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs {

std::string truncate_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string out(text::prefix_at_boundary(text, limit));
    out.append(TRUNCATION_MARKER);
    return out;
}

}  // namespace zarnik::jan_fs
