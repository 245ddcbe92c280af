/*
 * Checks the JSON reader, the writer and the decoding of records on top of them. Text is parsed
 * into a generic value, which is either put in order and dumped again or decoded into a small
 * struct described by its list of fields. Numbers too large or too small for the built-in types
 * are followed through both routes. Other tests pin the error texts, the nesting limit, and the
 * rule that a repeated key counts against the object that holds it.
 */
#include <gtest/gtest.h>

#include "platform/json/record.h"

namespace zarnik {
namespace {

TEST(RecordJson, FloatsGoOutAsTheirWidening) {
    // The float nearest to 0.7 is slightly below it, and widening to double makes that visible.
    // Printing the shortest float form would give 0.7 instead.
    EXPECT_EQ(json::dump(json::encode(0.7f)), "0.699999988079071");
    EXPECT_EQ(json::dump(json::encode(1.0f)), "1.0");
    EXPECT_EQ(json::dump(json::encode(std::optional<float>{})), "null");
}

TEST(RecordJson, GenericValuesSortByBytes) {
    json::Value v = json::Value::object();
    v["b"] = 1;
    v["B"] = 2;
    v["é"] = 3;  // 0xC3 sorts after every ASCII byte
    v["a"] = 4;
    // B is 0x42, a is 0x61 and b is 0x62, so the upper-case key comes first.
    EXPECT_EQ(json::dump(json::to_ordered(v)), R"({"B":2,"a":4,"b":1,"é":3})");
}

// A parsed value with numbers beyond range never goes out in the writer's binary form, and an
// object of many keys converts in one pass.
TEST(Json, ParsedValuesWriteOutAsJson) {
    auto p = json::parse(R"({"big":18446744073709551616,"huge":1e400,"list":[1e-400,2]})");
    ASSERT_TRUE(p.ok()) << p.error();
    // The first number is 2^64, one past the largest unsigned 64-bit integer, and goes out as a
    // double. 1e400 has no finite double and becomes null, while 1e-400 rounds to 0.0.
    EXPECT_EQ(json::dump(p->value), R"({"big":1.8446744073709552e+19,"huge":null,"list":[0.0,2]})");

    std::string many = "{";
    // Keys after the first bring their comma with them, so no trailing comma is left before the
    // closing brace.
    for (int i = 0; i < 200000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    many += "}";
    auto big = json::parse(many);
    ASSERT_TRUE(big.ok()) << big.error();
    const json::Json ordered = json::to_ordered(big->value);
    ASSERT_EQ(ordered.size(), 200000u);
    EXPECT_EQ(ordered.begin().key(), "k0");
    EXPECT_EQ(ordered.at("k199999"), 199999);
}

TEST(RecordJson, NonAsciiUnescapedAndInvalidUtf8Replaced) {
    json::Json j = std::string("Đang \xff");
    EXPECT_EQ(json::dump(j), "\"Đang \xEF\xBF\xBD\"");
}

struct Reals {
    double d;
    float f;
    static constexpr std::string_view record_name = "Reals";
    static constexpr auto fields = std::tuple{json::field("d", &Reals::d), json::field("f", &Reals::f)};
};

TEST(RecordJson, RealFields) {
    // An integer past 64 bits is still a good double, so 2^64 is accepted, but a real that
    // overflows or underflows a double is refused. 4.9e-324 fits a double, so it passes that check
    // and then narrows to 0 in the float field. Negative zero keeps its sign.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"d":1.5,"f":2})", "1.5 2"},
        {R"({"d":-0.0,"f":4.9e-324})", "-0 0"},
        {R"({"d":18446744073709551616,"f":0})", "1.8446744073709552e+19 0"},
        {R"({"d":1e400,"f":0})", "number out of range"},
        {R"({"d":0,"f":-1e-400})", "number out of range"},
        {R"({"d":"1","f":0})", "invalid type: string \"1\", expected f64"},
        {R"({"d":0,"f":null})", "invalid type: null, expected f32"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = json::decode_text<Reals>(text);
        EXPECT_EQ(r ? fmt::format("{} {}", r->d, r->f) : r.error(), expected) << text;
    }
}

// Nesting `depth` arrays, each opened by `open` and closed by `close`, around `inner`.
std::string nest(std::size_t depth, const std::string& open = "[", const std::string& inner = "",
                 const std::string& close = "]") {
    // For example, nest(2) gives [[]], and nest(2, "{\"a\":", "0", "}") gives {"a":{"a":0}}.
    std::string out;
    for (std::size_t k = 0; k < depth; ++k) out += open;
    out += inner;
    for (std::size_t k = 0; k < depth; ++k) out += close;
    return out;
}

TEST(JsonReader, RefusesWhatIsNotJsonInItsOwnWords) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;  // "<ok>" when it reads
    };
    const Case cases[] = {
        {"128 arrays", nest(128), "<ok>"},
        {"129 arrays", nest(129), "recursion limit exceeded at line 1 column 129"},
        {"100,000 arrays, never closed", std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
        {"128 objects", nest(128, "{\"a\":", "0", "}"), "<ok>"},
        {"129 objects", nest(129, "{\"a\":", "0", "}"), "recursion limit exceeded at line 1 column 641"},
        {"both kinds, on line 2", "{\"k\":\n" + nest(64, "[{\"k\":", "[]", "}]"),
         "recursion limit exceeded at line 2 column 380"},
        {"deep in one member, fine in the next", "[" + nest(127) + "," + nest(127) + "]", "<ok>"},
        {"NUL then junk", std::string("{}\0junk", 7), "trailing characters at line 1 column 3"},
        {"the same junk without the NUL", "{}junk", "trailing characters at line 1 column 3"},
        {"a NUL after the value", std::string("{\"a\":1}\0", 8), "trailing characters at line 1 column 8"},
        {"a NUL before the value", std::string("\0{}", 3), "expected value at line 1 column 1"},
        {"a NUL in an array", std::string("[1,\0]", 5), "expected value at line 1 column 4"},
        {"a NUL inside a string", std::string("\"a\0b\"", 5),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"an escaped NUL is text", R"("a\u0000b")", "<ok>"},
        {"a byte order mark is not JSON", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"invalid UTF-8 in a string", "\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
        {"numbers beyond range read", R"([1e400,-1e400,1e-400,18446744073709551616,-9223372036854775809])", "<ok>"},
        {"a number's syntax still counts", "[1e]", "invalid number at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.input);
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.expected) << c.what;
        if (!r) {
            EXPECT_EQ(r.kind(), ErrorKind::parse) << c.what;
        }
    }
}

TEST(JsonReader, NumbersKeepTheirKind) {
    using B = json::BeyondRange;
    struct Case {
        const char* text;
        json::Value::value_t type;
        B beyond;
    };
    const auto binary = json::Value::value_t::binary;
    // The integers sit on both sides of the 64-bit limits: 2^64 - 1 and -2^63 are held as
    // integers, and one step further is beyond range. A number beyond range is stored as a binary
    // value, so is_number() is false for it and its kind must be asked through beyond_range().
    const Case cases[] = {
        {"0", json::Value::value_t::number_unsigned, B::no},
        {"-0", json::Value::value_t::number_integer, B::no},
        {"18446744073709551615", json::Value::value_t::number_unsigned, B::no},
        {"-9223372036854775808", json::Value::value_t::number_integer, B::no},
        {"1.5e3", json::Value::value_t::number_float, B::no},
        {"4.9e-324", json::Value::value_t::number_float, B::no},
        {"18446744073709551616", binary, B::positive_integer},
        {"-9223372036854775809", binary, B::negative_integer},
        {"1e400", binary, B::real},
        {"-1e400", binary, B::real},
        {"1e-400", binary, B::real},
        {"1.0e999999999999999999999", binary, B::real},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->value.type(), c.type) << c.text;
        EXPECT_EQ(json::beyond_range(r->value), c.beyond) << c.text;
        EXPECT_EQ(r->value.is_number(), c.beyond == B::no) << c.text;
        // The text of a number beyond range comes back exactly as written; an ordinary number
        // gives an empty string.
        EXPECT_EQ(json::number_literal(r->value), c.beyond == B::no ? "" : c.text) << c.text;
    }
    // The type alone does not show that the digits survived: a detour through double would round
    // this value up to 2^64.
    EXPECT_EQ(json::parse("18446744073709551615")->value.get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(json::parse("1.5e3")->value.get<double>(), 1500.0);
}

TEST(JsonReader, NumbersBeyondRangeGoOutAsTheirNearestDouble) {
    // In "e" the digits are zero, so the huge exponent does not matter and the sign is kept. The
    // exponent in "f" is itself too long for a 64-bit integer, yet still ends as 0.0.
    auto r = json::parse(R"({"a":18446744073709551616,"b":1e400,"c":-1e400,"d":1e-400,"e":-0.00000e-999,"f":1e-10000000000000000000000})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::dump(json::to_ordered(r->value)), R"({"a":1.8446744073709552e+19,"b":null,"c":null,"d":0.0,"e":-0.0,"f":0.0})");
}

struct Inner {
    std::string name;
    static constexpr std::string_view record_name = "Inner";
    static constexpr auto fields = std::tuple{json::field("name", &Inner::name)};
};
struct Outer {
    Inner inner;
    static constexpr std::string_view record_name = "Outer";
    static constexpr auto fields = std::tuple{json::field("inner", &Outer::inner)};
};

// A duplicate key is found by its place, never by the address its object had: the first "junk"
// object is freed when the second "junk" replaces it, and "inner" may reuse its memory.
TEST(JsonReader, DuplicatesBelongToTheObjectThatHasThem) {
    // Outer has no "junk" field, so repeats inside it do no harm, whether it is replaced or kept.
    // When "inner" itself is repeated, that is what gets reported, even if the replaced object
    // repeated "name" as well.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"junk":{"name":1,"name":2},"junk":0,"inner":{"name":"x"}})", "x"},
        {R"({"junk":[{"name":1,"name":2}],"junk":[],"inner":{"name":"x"}})", "x"},
        {R"({"inner":{"name":"x"},"junk":{"name":1,"name":2}})", "x"},
        {R"({"junk":0,"inner":{"name":"x","name":"y"}})", "duplicate field `name`"},
        {R"({"inner":{"name":"x"},"inner":{"name":"y"}})", "duplicate field `inner`"},
        {R"({"inner":{"name":"x","name":"y"},"inner":{"name":"z"}})", "duplicate field `inner`"},
        {R"({"junk":{"a":{"name":1,"name":2}},"junk":{"a":0},"inner":{"name":"x"}})", "x"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = json::decode_text<Outer>(text);
        EXPECT_EQ(r ? r->inner.name : r.error(), expected) << text;
    }
}

struct Items {
    std::vector<Inner> items;
    static constexpr std::string_view record_name = "Items";
    static constexpr auto fields = std::tuple{json::field("items", &Items::items)};
};

// Many duplicates deep down cost a constant each (the index keeps no path per duplicate), and
// still belong to their own objects only.
TEST(JsonReader, ManyDeepDuplicatesStayCheapAndInPlace) {
    std::string junk = "[";
    for (int k = 0; k < 20000; ++k) junk += std::string(k ? "," : "") + R"({"name":1,"name":2})";
    junk += "]";
    // The wrapping stays under the nesting limit: the record, 120 objects, the array and its
    // element make 123 levels.
    for (int k = 0; k < 120; ++k) junk = R"({"k":)" + junk + "}";
    const std::string items = R"([{"name":"a"},{"name":"b","name":"c"}])";
    // The junk is kept here with its 20,000 repeats, but the error has to come from the second
    // item, which repeats a field of Inner.
    auto bad = json::decode_text<Items>(R"({"junk":)" + junk + R"(,"items":)" + items + "}");
    EXPECT_EQ(bad ? "read" : bad.error(), "duplicate field `name`");
    // Now "junk" is replaced by 0 and the items have no repeats, so nothing may be reported.
    auto replaced = json::decode_text<Items>(R"({"junk":)" + junk + R"(,"junk":0,"items":[{"name":"a"}]})");
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced->items.at(0).name, "a");
    auto located = json::decode_text_located<Items>(R"({"pad":)" + junk + ",\n\"items\":" + items + "}");
    EXPECT_EQ(located ? "read" : located.error(), "duplicate field `name` at line 2 column 40");
}

TEST(RecordJson, ParseErrorsAreValuesInTheReadersWords) {
    EXPECT_EQ(json::parse("{").error(), "EOF while parsing an object at line 1 column 1");
    // The space after the value is skipped, so the column is that of the x.
    EXPECT_EQ(json::parse("{} x").error(), "trailing characters at line 1 column 4");
    EXPECT_EQ(json::parse("<html>Bad Gateway</html>").error(), "expected value at line 1 column 1");
    EXPECT_TRUE(json::parse(" {} \n").ok());
}

}  // namespace
}  // namespace zarnik
