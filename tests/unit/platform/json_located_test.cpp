/*
 * Checks JSON decoding whose error messages end with a line and a column. One helper turns a
 * decoded record or a failure into a string, so a single table covers both outcomes. The later
 * tests look at what the located parser keeps (the byte span of a value, an index of repeated
 * keys), at numbers beyond range in unknown keys, and at the nesting limit.
 */
#include <gtest/gtest.h>

#include "code_files_local/records.h"
#include "platform/json/record.h"

namespace zarnik {
namespace {

struct Pair {
    std::string a;
    std::string b;
    static constexpr std::string_view record_name = "Pair";
    // The order here also maps a record written as an array: ["x", "y"] gives a = x and b = y.
    // With both fields absent, `a` is the one reported.
    static constexpr auto fields = std::tuple{json::field("a", &Pair::a), json::field("b", &Pair::b)};
};

std::string located(const std::string& text) {
    auto r = json::decode_text_located<Pair>(text);
    return r ? r->a + "," + r->b : r.error();
}

TEST(LocatedJson, MessagesCarryTheirPlace) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The NUL case passes its length, 17 bytes of record plus the NUL and four more, because a
    // plain literal would end at the NUL and read as a good record. The last case opens 129 arrays
    // and fails on the 129th bracket.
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
        {std::string("{\"a\":\"x\",\"b\":\"y\"}\0junk", 22), "trailing characters at line 1 column 18"},
        // duplicates inside a replaced value leave nothing behind
        {"{\"z\":{\"a\":1,\"a\":2},\"z\":0,\"a\":\"x\",\"b\":\"y\"}", "x,y"},
        {"{\"a\":\"x\",\"b\":\"y\",\"b\":\"z\",\"b\":\"w\"}", "duplicate field `b` at line 1 column 20"},
        {"[" + std::string(128, '[') + "]", "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) EXPECT_EQ(located(c.input), c.expected) << c.input;
}

TEST(LocatedJson, SpansOfTheKeptValues) {
    const std::string text = "{\"s\":\"x\",\n \"n\":[-5, {\"k\":true,\"k\":null}],\"s\":\"yy\"} ";
    auto p = json::parse_located(text);
    ASSERT_TRUE(p.ok()) << p.error();
    const auto span = [&](const json::Value& v) {
        // The lookup goes by the address of the value, so the lambda must take a reference into
        // the parsed tree, not a copy. The end is exclusive, which makes end - begin the length.
        const auto s = p->span_of(&v);
        return text.substr(s.begin, s.end - s.begin);
    };
    const auto& v = p->parsed.value;
    // The root's span leaves out the space after the closing brace, hence size() - 1.
    EXPECT_EQ(span(v), text.substr(0, text.size() - 1));
    EXPECT_EQ(span(v["s"]), "\"yy\"");
    EXPECT_EQ(span(v["n"]), "[-5, {\"k\":true,\"k\":null}]");
    EXPECT_EQ(span(v["n"][1]["k"]), "null");
    const json::Value elsewhere;
    // A value outside the parsed tree gets the span of the root.
    EXPECT_EQ(span(elsewhere), span(v));
    const auto& dups = p->parsed.dups;
    // Steps from the root to the array, then to its element 1, the object that repeats "k". A step
    // into an array passes an empty key and an index.
    const auto n = dups.inner(json::DupIndex::root, "n"), one = dups.inner(n, {}, 1);
    EXPECT_TRUE(dups.has(one, "k"));
    EXPECT_TRUE(dups.has(json::DupIndex::root, "s"));
    EXPECT_FALSE(dups.has(n, "k"));
    // Element 0 is -5, which has no keys to repeat. Likewise "s" is repeated in the root, but its
    // value is a string with nothing inside.
    EXPECT_EQ(dups.inner(n, {}, 0), json::DupIndex::none);
    EXPECT_EQ(dups.inner(json::DupIndex::root, "s"), json::DupIndex::none);
}

// A stored code file with keys of its own that hold numbers the reader cannot hold still reads.
TEST(LocatedJson, StoredFileWithNumbersBeyondRangeInUnknownKeys) {
    const std::string text = R"json({
  "id": "a",
  "name": "n",
  "language": "python",
  "code": "print(1)",
  "score": 1e-400,
  "big": 1e400,
  "count": 123456789012345678901234567890,
  "created_at": "2024-01-01T00:00:00Z",
  "updated_at": "2024-01-01T00:00:00Z"
})json";
    auto r = json::decode_text_located<code_files_local::LocalCodeFile>(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->code, "print(1)");
    auto generic = json::decode_text<code_files_local::LocalCodeFile>(text);
    EXPECT_TRUE(generic.ok());
    // Here the number sits in a known field that expects a string, so it is an error. Its last
    // character is at column 22.
    auto bad = json::decode_text_located<code_files_local::LocalCodeFile>(
        R"({"id":"a","name":1e400,"language":"","code":"","created_at":"","updated_at":""})");
    EXPECT_EQ(bad.ok() ? "" : bad.error(), "invalid type: floating point `1e400`, expected a string at line 1 column 22");
}

TEST(LocatedJson, DeepNestingIsRefusedNotACrash) {
    const std::string deep(100000, '[');
    auto r = json::parse_located("\n " + deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 2 column 130");
}

}  // namespace
}  // namespace zarnik
