#include "jan_llm/sse.h"

#include "platform/text/text.h"

namespace zarnik::jan_llm {

namespace {

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot start one.
std::size_t lead_length(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// How many bytes at the end of s are the unfinished start of one character. Cutting just before
// a lead byte never changes how the rest decodes, so these bytes can wait for the next piece.
std::size_t unfinished_tail(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(s[n - back]);
        if (b >= 0x80 && b <= 0xBF) continue;  // continuation byte: look further back
        const std::size_t need = lead_length(b);
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

void SseLineBuffer::append(std::string_view piece) {
    m_bytes.append(piece);
    const std::size_t hold = unfinished_tail(m_bytes);
    const std::string_view ready = std::string_view(m_bytes).substr(0, m_bytes.size() - hold);
    m_text += text::lossy_utf8(ready);
    m_bytes.erase(0, ready.size());
}

std::string_view SseLineBuffer::trimmed(std::string_view line) { return text::trim(line); }

SseLine classify_sse_line(std::string_view line) {
    if (line == "data: [DONE]") return {SseLineKind::Done, {}};
    constexpr std::string_view prefix = "data: ";
    if (line.starts_with(prefix)) return {SseLineKind::Data, line.substr(prefix.size())};
    return {SseLineKind::Skip, {}};
}

}  // namespace zarnik::jan_llm
