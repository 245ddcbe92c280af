#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace zarnik {
namespace {

TEST(PercentDecode, DecodesOnlyValidEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%2Fb%2fc", "a/b/c"}, {"a+b", "a+b"},   {"%zz", "%zz"},  {"%4", "%4"},
        {"%", "%"},             {"100%", "100%"}, {"%%41", "%A"},  {"%C4%90", "\xC4\x90"},
        {"%FF", "\xFF"},        {"", ""},         {"%00", std::string(1, '\0')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(http::percent_decode(in), out) << in;
}

TEST(PercentDecode, UndoesTheEncoding) {
    const std::string all = [] {
        std::string s;
        for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
        return s;
    }();
    EXPECT_EQ(http::percent_decode(http::percent_encode(all)), all);
}

}  // namespace
}  // namespace zarnik
