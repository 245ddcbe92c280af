// Text conversions that recur across the program's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarnik::text {

// Each maximal invalid subsequence becomes one U+FFFD (the Unicode "best practice").
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Checks a text that arrives in pieces for UTF-8 without keeping it: a character split between
// two pieces is checked whole. Not thread-safe; one per text.
class Utf8Stream {
public:
    // False once an invalid sequence has been seen (and from then on).
    bool feed(std::string_view piece);
    // False when the text so far is invalid or ends inside a character.
    bool finish() const { return !m_bad && m_held == 0; }
    // Bytes of a character begun at the end of the last piece, still waiting for the rest.
    std::size_t pending() const { return m_held; }

private:
    char m_char[4] = {};
    std::size_t m_held = 0;
    bool m_bad = false;
};

// The debug form of a text: quoted, with quotes, backslashes and control characters escaped.
std::string debug_str(std::string_view s);
// None, or Some("...").
std::string debug_opt(const std::optional<std::string>& s);

// The reason a text holding U+0000 is refused where it would become a path, a program argument,
// an environment value or a header (the system would cut it there): "{what} contains a NUL
// character".
std::string nul_reason(std::string_view what);
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The Unicode White_Space property (U+0009-000D, U+0020, U+0085, U+00A0, U+2028, U+3000 ...).
bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends; invalid bytes are kept as they are.
std::string_view trim(std::string_view s);
// The full Unicode lower-case form ("Đ" -> "đ"); invalid bytes become U+FFFD first.
std::string to_lower(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view prefix_at_boundary(std::string_view s, std::size_t max_bytes);
// The first n characters (Unicode scalar values, not bytes) of s, or all of it when shorter;
// an invalid byte counts as one character.
std::string_view first_chars(std::string_view s, std::size_t n);

// An unsigned decimal: an optional "+", then ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Decodes one UTF-8 scalar at s[i]; returns its length, 0 when invalid. Assumes i < s.size().
std::size_t utf8_seq_len(std::string_view s, std::size_t i, char32_t* out = nullptr);
void append_utf8(std::string& out, char32_t c);

}  // namespace zarnik::text
