#include <gtest/gtest.h>

#include "jan_llm/state.h"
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

TEST(Text, OsErrorText) { EXPECT_EQ(text::os_error_text(2), "No such file or directory (os error 2)"); }

TEST(EngineState, KeysAre32SymbolsOfTheAlphabetAndDiffer) {
    const std::string a = jan_llm::make_api_key(), b = jan_llm::make_api_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    for (char c : a + b) EXPECT_NE(jan_llm::kKeyAlphabet.find(c), std::string_view::npos);
}

}  // namespace
}  // namespace zarnik
