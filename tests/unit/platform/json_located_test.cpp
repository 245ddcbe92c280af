#include <gtest/gtest.h>

#include "platform/json/record.h"

namespace zarnik {
namespace {

struct Pair {
    std::string a;
    std::string b;
    static constexpr std::string_view record_name = "Pair";
    static constexpr auto fields = std::tuple{json::field("a", &Pair::a), json::field("b", &Pair::b)};
};

std::string located(const std::string& text) {
    auto r = json::decode_text_located<Pair>(text);
    return r ? r->a + "," + r->b : r.error();
}

TEST(LocatedJson, MessagesCarryTheirPlace) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"{\n  \"a\": \"x\",\n  \"b\": \"y\"\n}", "x,y"},
        {" [\"x\", \"y\"] \n", "x,y"},
        // after the closing bracket of the record
        {"{\n  \"a\": \"x\"\n}", "missing field `b` at line 3 column 1"},
        {"{}", "missing field `a` at line 1 column 2"},
        {"[\"x\"]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
        {"[\"x\",\"y\",\"z\"]", "invalid length 3, expected fewer elements in array at line 1 column 13"},
        // after the second occurrence of the key
        {"{\"a\":\"x\",\n\"a\":\"y\",\"b\":\"z\"}", "duplicate field `a` at line 2 column 3"},
        // after a wrong scalar, before a wrong array or object
        {"{\"a\": 15, \"b\": \"y\"}", "invalid type: integer `15`, expected a string at line 1 column 8"},
        {"{\"a\": [1], \"b\": \"y\"}", "invalid type: sequence, expected a string at line 1 column 6"},
        {"\"x\"", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
        // syntax errors
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":\"x\"", "EOF while parsing an object at line 1 column 8"},
        {"{\"a\":\"x\"} x", "trailing characters at line 1 column 11"},
        {"{\"a\" \"x\"}", "expected `:` at line 1 column 6"},
        {"{\"a\":\"x\",}", "trailing comma at line 1 column 10"},
        {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
        {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(located(c.input), c.expected) << c.input;
}

TEST(LocatedJson, BuildsTheSameValuesAsTheGenericReader) {
    const std::string text =
        R"({"s":"\u00e9\ud83d\ude00\n/","n":[-5,18446744073709551615,1.5e3,18446744073709551616,0],"o":{"k":true,"k":null},"e":[]})";
    auto a = json::parse(text);
    auto b = json::parse_located(text);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(json::dump(a->value), json::dump(b->parsed.value));
    EXPECT_EQ(a->value["n"][1].is_number_unsigned(), b->parsed.value["n"][1].is_number_unsigned());
    EXPECT_TRUE(b->parsed.dups.has(b->parsed.value["o"], "k"));
}

TEST(LocatedJson, DeepNestingIsRefusedNotACrash) {
    const std::string deep(100000, '[');
    auto r = json::parse_located(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace zarnik
