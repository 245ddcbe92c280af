#include <gtest/gtest.h>

#include "jan_llm/records.h"
#include "platform/json/record.h"

namespace zarnik {
namespace {

using jan_llm::ChatMessagePayload;
using jan_llm::LoadModelRequest;
using jan_llm::ToolFunctionSchema;
using jan_llm::ToolSchema;

template <class T>
std::string read_error(const std::string& text) {
    auto r = json::decode_text<T>(text);
    return r ? std::string("<ok>") : r.error();
}

template <class T>
std::string roundtrip(const std::string& text) {
    auto r = json::decode_text<T>(text);
    return r ? json::dump(json::encode(r.value())) : "<error> " + r.error();
}

struct Case {
    const char* what;
    std::string (*run)(const std::string&);
    const char* input;
    const char* expected;
};

const Case kCases[] = {
    {"object, only the required field", roundtrip<LoadModelRequest>, R"({"model_path":"/m.gguf"})",
     R"({"model_path":"/m.gguf","n_gpu_layers":null,"ctx_size":null,"threads":null,"flash_attn":null,"cache_type_k":null})"},
    {"unknown keys ignored, key order is declaration order", roundtrip<LoadModelRequest>,
     R"({"zzz":1,"threads":4,"model_path":"m","ctx_size":2048})",
     R"({"model_path":"m","n_gpu_layers":null,"ctx_size":2048,"threads":4,"flash_attn":null,"cache_type_k":null})"},
    {"array of six with nulls", roundtrip<LoadModelRequest>, R"(["m",null,null,null,null,null])",
     R"({"model_path":"m","n_gpu_layers":null,"ctx_size":null,"threads":null,"flash_attn":null,"cache_type_k":null})"},
    {"array one short", read_error<LoadModelRequest>, R"(["m",null,null,null,null])",
     "invalid length 5, expected struct LoadModelRequest with 6 elements"},
    {"array one long", read_error<LoadModelRequest>, R"(["m",null,null,null,null,null,1])",
     "invalid length 7, expected fewer elements in array"},
    {"empty array", read_error<LoadModelRequest>, R"([])",
     "invalid length 0, expected struct LoadModelRequest with 6 elements"},
    {"missing required", read_error<LoadModelRequest>, R"({"ctx_size":1})", "missing field `model_path`"},
    {"wrong record type", read_error<ToolSchema>, R"("x")",
     "invalid type: string \"x\", expected struct ToolSchema"},
    {"integer for text", read_error<LoadModelRequest>, R"({"model_path":5})",
     "invalid type: integer `5`, expected a string"},
    {"negative for u32", read_error<LoadModelRequest>, R"({"model_path":"m","ctx_size":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"too large for i32", read_error<LoadModelRequest>, R"({"model_path":"m","threads":2147483648})",
     "invalid value: integer `2147483648`, expected i32"},
    {"float for u32", read_error<LoadModelRequest>, R"({"model_path":"m","ctx_size":1.5})",
     "invalid type: floating point `1.5`, expected u32"},
    {"text for boolean", read_error<LoadModelRequest>, R"({"model_path":"m","flash_attn":"yes"})",
     "invalid type: string \"yes\", expected a boolean"},
    {"content null refused", read_error<ChatMessagePayload>, R"({"role":"user","content":null})",
     "invalid type: null, expected a string"},
    {"tool_calls null accepted", roundtrip<ChatMessagePayload>, R"({"role":"user","content":"hi","tool_calls":null})",
     R"({"role":"user","content":"hi","tool_calls":null,"tool_call_id":null})"},
    {"nested record error", read_error<ChatMessagePayload>,
     R"({"role":"a","content":"b","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]})",
     "missing field `arguments`"},
    {"tool_calls map", read_error<ChatMessagePayload>, R"({"role":"a","content":"b","tool_calls":{}})",
     "invalid type: map, expected a sequence"},
    {"parameters missing", read_error<ToolFunctionSchema>, R"({"name":"f","description":"d"})",
     "missing field `parameters`"},
    {"parameters null kept", roundtrip<ToolFunctionSchema>, R"({"name":"f","description":"d","parameters":null})",
     R"({"name":"f","description":"d","parameters":null})"},
    {"generic value keys sorted at every depth", roundtrip<ToolFunctionSchema>,
     R"({"parameters":{"b":1,"a":{"z":[{"y":1,"x":2}],"c":true}},"description":"d","name":"f"})",
     R"({"name":"f","description":"d","parameters":{"a":{"c":true,"z":[{"x":2,"y":1}]},"b":1}})"},
    {"duplicate known field", read_error<ChatMessagePayload>, R"({"role":"a","role":"b","content":"c"})",
     "duplicate field `role`"},
    {"duplicate unknown key ignored", read_error<ChatMessagePayload>, R"({"x":1,"x":2,"role":"a","content":"c"})",
     "<ok>"},
    {"boolean unexpected", read_error<LoadModelRequest>, R"({"model_path":true})",
     "invalid type: boolean `true`, expected a string"},
    {"sequence unexpected", read_error<LoadModelRequest>, R"({"model_path":[]})",
     "invalid type: sequence, expected a string"},
    // Numbers the reader cannot hold: ignored where no field reads them, refused where one must.
    {"beyond range in unknown keys", roundtrip<LoadModelRequest>,
     R"({"score":1e-400,"x":1e400,"y":-18446744073709551617,"z":[18446744073709551616],"model_path":"m"})",
     R"({"model_path":"m","n_gpu_layers":null,"ctx_size":null,"threads":null,"flash_attn":null,"cache_type_k":null})"},
    {"real beyond range for text", read_error<LoadModelRequest>, R"({"model_path":1e400})",
     "invalid type: floating point `1e400`, expected a string"},
    {"integer beyond 64 bits for u32", read_error<LoadModelRequest>, R"({"model_path":"m","ctx_size":18446744073709551616})",
     "invalid value: integer `18446744073709551616`, expected u32"},
    {"integer below 64 bits for i32", read_error<LoadModelRequest>, R"({"model_path":"m","threads":-9223372036854775809})",
     "invalid value: integer `-9223372036854775809`, expected i32"},
    {"real beyond range for u32", read_error<LoadModelRequest>, R"({"model_path":"m","ctx_size":1e-400})",
     "invalid type: floating point `1e-400`, expected u32"},
    {"real beyond range in a generic value", read_error<ToolFunctionSchema>,
     R"({"name":"f","description":"d","parameters":{"a":[1e400]}})", "number out of range"},
    {"integer beyond 64 bits in a generic value becomes a double", roundtrip<ToolFunctionSchema>,
     R"({"name":"f","description":"d","parameters":{"a":[18446744073709551616]}})",
     R"({"name":"f","description":"d","parameters":{"a":[1.8446744073709552e+19]}})"},
};

TEST(RecordJson, Cases) {
    for (const auto& c : kCases) {
        EXPECT_EQ(c.run(c.input), c.expected) << c.what;
    }
}

TEST(RecordJson, WritesRecordsInDeclarationOrder) {
    jan_llm::HardwareInfo hw{"linux", "x86_64", 16000, 8, {{"RTX", 8192, "nvidia"}}, "cuda", "CUDA"};
    EXPECT_EQ(json::dump(json::encode(hw)),
              R"({"os":"linux","arch":"x86_64","total_ram_mb":16000,"cpu_cores":8,"gpus":[{"name":"RTX","vram_mb":8192,"vendor":"nvidia"}],"best_backend":"cuda","backend_label":"CUDA"})");
    jan_llm::JanPaths p{std::nullopt, "/e", std::nullopt, "/b"};
    EXPECT_EQ(json::dump(json::encode(p)),
              R"({"jan_data_dir":null,"engines_dir":"/e","models_dir":null,"llama_server_bin":"/b"})");
}

TEST(RecordJson, FloatsGoOutAsTheirWidening) {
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
    EXPECT_EQ(json::dump(json::to_ordered(v)), R"({"B":2,"a":4,"b":1,"é":3})");
}

// A parsed value with numbers beyond range never goes out in the writer's binary form, and an
// object of many keys converts in one pass.
TEST(Json, ParsedValuesWriteOutAsJson) {
    auto p = json::parse(R"({"big":18446744073709551616,"huge":1e400,"list":[1e-400,2]})");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(json::dump(p->value), R"({"big":1.8446744073709552e+19,"huge":null,"list":[0.0,2]})");

    std::string many = "{";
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

TEST(RecordJson, StreamEvents) {
    EXPECT_EQ(json::dump(jan_llm::stream_event::chunk("Hi")), R"({"event":"chunk","data":{"delta":"Hi"}})");
    EXPECT_EQ(json::dump(jan_llm::stream_event::done("stop", std::nullopt)),
              R"({"event":"done","data":{"finish_reason":"stop","tool_calls":null}})");
    EXPECT_EQ(json::dump(jan_llm::stream_event::error("x")), R"({"event":"error","data":{"error":"x"}})");
}

struct Reals {
    double d;
    float f;
    static constexpr std::string_view record_name = "Reals";
    static constexpr auto fields = std::tuple{json::field("d", &Reals::d), json::field("f", &Reals::f)};
};

TEST(RecordJson, RealFields) {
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
        EXPECT_EQ(json::number_literal(r->value), c.beyond == B::no ? "" : c.text) << c.text;
    }
    EXPECT_EQ(json::parse("18446744073709551615")->value.get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(json::parse("1.5e3")->value.get<double>(), 1500.0);
}

TEST(JsonReader, NumbersBeyondRangeGoOutAsTheirNearestDouble) {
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
    for (int k = 0; k < 120; ++k) junk = R"({"k":)" + junk + "}";
    const std::string items = R"([{"name":"a"},{"name":"b","name":"c"}])";
    auto bad = json::decode_text<Items>(R"({"junk":)" + junk + R"(,"items":)" + items + "}");
    EXPECT_EQ(bad ? "read" : bad.error(), "duplicate field `name`");
    auto replaced = json::decode_text<Items>(R"({"junk":)" + junk + R"(,"junk":0,"items":[{"name":"a"}]})");
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced->items.at(0).name, "a");
    auto located = json::decode_text_located<Items>(R"({"pad":)" + junk + ",\n\"items\":" + items + "}");
    EXPECT_EQ(located ? "read" : located.error(), "duplicate field `name` at line 2 column 40");
}

TEST(RecordJson, ParseErrorsAreValuesInTheReadersWords) {
    EXPECT_EQ(json::parse("{").error(), "EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(json::parse("{} x").error(), "trailing characters at line 1 column 4");
    EXPECT_EQ(json::parse("<html>Bad Gateway</html>").error(), "expected value at line 1 column 1");
    EXPECT_TRUE(json::parse(" {} \n").ok());
}

}  // namespace
}  // namespace zarnik
