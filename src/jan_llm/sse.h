// Cutting the chat stream's body into lines: bytes in, trimmed text lines out. Pure, so it is
// tested without a socket.
#pragma once

#include <string>
#include <string_view>

namespace zarnik::jan_llm {

// One exchange's buffer, used by that exchange's thread alone (not thread-safe).
class SseLineBuffer {
public:
    // Appends one piece of the body and calls on_line(line) for every line it completes, the
    // line trimmed of Unicode white space (so a "\r" before the "\n" goes too). Bytes of a
    // character cut by the end of the piece wait for the next piece; other invalid bytes become
    // U+FFFD. on_line returns false to stop: the rest of the buffer is then dropped and feed
    // returns false.
    template <class F>
    bool feed(std::string_view piece, F&& on_line) {
        append(piece);
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = m_text.find('\n', start);
            if (nl == std::string::npos) break;
            const bool go_on = on_line(trimmed(std::string_view(m_text).substr(start, nl - start)));
            start = nl + 1;
            if (!go_on) {
                m_text.clear();
                m_bytes.clear();
                return false;
            }
        }
        m_text.erase(0, start);
        return true;
    }

    // Text received after the last line end (never applied as a line).
    const std::string& rest() const { return m_text; }

private:
    void append(std::string_view piece);
    static std::string_view trimmed(std::string_view line);

    std::string m_bytes;  // the start of a character whose remaining bytes have not arrived
    std::string m_text;   // decoded text not yet cut into lines
};

enum class SseLineKind { Skip, Done, Data };

struct SseLine {
    SseLineKind kind = SseLineKind::Skip;
    std::string_view data;  // after "data: ", for Data
};

// An empty line, a comment, "event:", "id:" and "data:" without the blank are skipped;
// "data: [DONE]" ends the stream.
SseLine classify_sse_line(std::string_view line);

}  // namespace zarnik::jan_llm
