#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace zarnik {
namespace {

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        // Surrogates are invalid: each byte is its own maximal subpart.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
}

TEST(Text, DebugForms) {
    EXPECT_EQ(text::debug_str("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(text::debug_str("Tài liệu"), "\"Tài liệu\"");
    EXPECT_EQ(text::debug_opt(std::nullopt), "None");
    EXPECT_EQ(text::debug_opt(std::string("/x")), "Some(\"/x\")");
}

TEST(Text, UnicodeTrimAndLowerCase) {
    EXPECT_EQ(text::trim("\xC2\xA0\u3000 \t a b\n\u2028\xC2\x85"), "a b");
    EXPECT_EQ(text::trim(" \u200B "), "\u200B");  // zero-width space is not white space
    EXPECT_EQ(text::trim("\xFF "), "\xFF");
    EXPECT_EQ(text::trim(" \t\n"), "");
    EXPECT_EQ(text::to_lower("GI\u00C1 V\u00C0NG \u0110\u00D4 USD"), "gi\u00E1 v\u00E0ng \u0111\u00F4 usd");
    EXPECT_EQ(text::to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(text::to_lower("Report.PDF"), "report.pdf");
}

TEST(Text, PrefixAtBoundary) {
    const std::string s = "a\u1EBF";  // 'a' then a 3-byte letter
    EXPECT_EQ(text::prefix_at_boundary(s, 10), s);
    EXPECT_EQ(text::prefix_at_boundary(s, 4), s);
    EXPECT_EQ(text::prefix_at_boundary(s, 3), "a");
    EXPECT_EQ(text::prefix_at_boundary(s, 2), "a");
    EXPECT_EQ(text::prefix_at_boundary(s, 1), "a");
    EXPECT_EQ(text::prefix_at_boundary(s, 0), "");
}

TEST(Text, FirstChars) {
    const struct {
        std::string s;
        std::size_t n;
        std::string want;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"ab", 5, "ab"},
        {"abc", 0, ""},
        {"", 2, ""},
        {"Đăng nhập", 3, "Đăn"},  // two- and three-byte letters count once
        {"😀x", 1, "😀"},
        {"ÿþ" "ab", 3, "ÿþ" "a"},   // each invalid byte is one character
        {"aáº", 2, "aá"},             // a cut letter too
    };
    for (const auto& c : cases) EXPECT_EQ(text::first_chars(c.s, c.n), c.want) << c.s << " " << c.n;
}

TEST(Text, OsErrorText) { EXPECT_EQ(text::os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace zarnik

namespace zarnik {
namespace {

TEST(Text, ParseU64DecimalOnly) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"123", 123},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::parse_u64(in), want) << in;
}

// Every way to cut a text into two or three pieces gives the verdict of the whole text.
TEST(Text, Utf8StreamJudgesSplitCharactersWhole) {
    const std::string texts[] = {
        "plain ascii only",
        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",  // 2-, 3- and 4-byte characters
        "a\xFF" "b",                                                 // a byte that never starts one
        "cut \xE2\x82",                                             // ends inside a character
        "\xE2\x82\xE2\x82\xAC",                                    // a character broken by the next
        "\xED\xA0\x80 surrogate",                                  // a surrogate is no character
        "\x80 lone continuation",
        "\xF0\x9F\x98\x80\xF0\x9F\x98",
    };
    for (const auto& t : texts) {
        const bool whole = text::is_valid_utf8(t);
        for (std::size_t a = 0; a <= t.size(); ++a) {
            for (std::size_t b = a; b <= t.size(); ++b) {
                text::Utf8Stream s;
                s.feed(std::string_view(t).substr(0, a));
                s.feed(std::string_view(t).substr(a, b - a));
                s.feed(std::string_view(t).substr(b));
                EXPECT_EQ(s.finish(), whole) << testing::PrintToString(t) << " cut at " << a << ", " << b;
            }
        }
    }
}

}  // namespace
}  // namespace zarnik
