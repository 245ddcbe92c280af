#include "platform/text/text.h"

#include <algorithm>
#include <cstring>

#include <glib.h>

#include <fmt/format.h>

namespace zarnik::text {

namespace {

// Scans the sequence at s[i]. A valid one gives its length and scalar; an invalid one gives
// the length of its maximal subpart (at least one byte), which is what one U+FFFD replaces.
struct Scan {
    std::size_t len;
    bool valid;
    char32_t cp;
};

Scan scan_utf8(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {1, true, c};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1; cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2; cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3; cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false, 0};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false, 0};
        const unsigned char t = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) return {k, false, 0};
        cp = (cp << 6) | (t & 0x3F);
    }
    return {need + 1, true, cp};
}

}  // namespace

std::size_t utf8_seq_len(std::string_view s, std::size_t i, char32_t* out) {
    const Scan sc = scan_utf8(s, i);
    if (!sc.valid) return 0;
    if (out) *out = sc.cp;
    return sc.len;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
        }
        if (i >= s.size()) break;
        const std::size_t n = utf8_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// The length a sequence starting with this byte would have (invalid leads included, so that
// they are judged once their piece is whole).
std::size_t sequence_length(unsigned char c) { return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }

// The end of the bytes that can be judged now: a character that may go on in the next piece
// (a lead byte among the last three whose sequence is longer than what follows) waits.
std::size_t judgeable_end(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        return sequence_length(c) > back ? s.size() - back : s.size();
    }
    return s.size();
}

}  // namespace

bool Utf8Stream::feed(std::string_view piece) {
    if (m_bad) return false;
    if (m_held > 0) {
        const std::size_t need = sequence_length(static_cast<unsigned char>(m_char[0]));
        while (m_held < need && !piece.empty()) {
            m_char[m_held++] = piece.front();
            piece.remove_prefix(1);
        }
        if (m_held < need) return true;
        if (utf8_seq_len(std::string_view(m_char, m_held), 0) != m_held) return !(m_bad = true);
        m_held = 0;
    }
    const std::size_t end = judgeable_end(piece);
    if (!is_valid_utf8(piece.substr(0, end))) return !(m_bad = true);
    m_held = piece.size() - end;
    std::copy(piece.begin() + static_cast<std::ptrdiff_t>(end), piece.end(), m_char);
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Scan sc = scan_utf8(s, i);
        if (sc.valid) out.append(s.substr(i, sc.len));
        else out.append("\xEF\xBF\xBD");
        i += sc.len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string debug_str(std::string_view raw) {
    const std::string s = lossy_utf8(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_seq_len(s, i, &cp);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || cp == 0x200B ||
                    cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
                } else {
                    out.append(s, i, n);
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}

std::string debug_opt(const std::optional<std::string>& s) {
    return s ? "Some(" + debug_str(*s) + ")" : "None";
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        char32_t c = 0;
        const std::size_t n = utf8_seq_len(s, b, &c);
        if (n == 0 || !is_unicode_space(c)) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last character.
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
        char32_t c = 0;
        if (utf8_seq_len(s, k, &c) != e - k || !is_unicode_space(c)) break;
        e = k;
    }
    return s.substr(b, e - b);
}

std::string to_lower(std::string_view s) {
    const std::string valid = lossy_utf8(s);
    std::string out;
    out.reserve(valid.size());
    // GLib stops at a NUL, so each NUL-free piece is mapped on its own.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(valid.find('\0', start), valid.size());
        if (end > start) {
            gchar* low = g_utf8_strdown(valid.data() + start, static_cast<gssize>(end - start));
            out += low;
            g_free(low);
        }
        if (end == valid.size()) break;
        out.push_back('\0');
        start = end + 1;
    }
    return out;
}

std::string_view prefix_at_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        const std::size_t len = utf8_seq_len(s, i);
        i += len == 0 ? 1 : len;
    }
    return s.substr(0, i);
}

std::string nul_reason(std::string_view what) { return std::string(what) + " contains a NUL character"; }

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace zarnik::text
