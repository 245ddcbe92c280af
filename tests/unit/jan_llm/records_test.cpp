// The engine's records as the page and the model server see them: the record reader's refusal
// texts for them, their key order, and the per-run key.
#include <gtest/gtest.h>

#include "jan_llm/records.h"
#include "jan_llm/state.h"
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

const Case CASES[] = {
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

TEST(EngineRecords, Cases) {
    for (const auto& c : CASES) {
        EXPECT_EQ(c.run(c.input), c.expected) << c.what;
    }
}

TEST(EngineRecords, WritesRecordsInDeclarationOrder) {
    jan_llm::HardwareInfo hw{"linux", "x86_64", 16000, 8, {{"RTX", 8192, "nvidia"}}, "cuda", "CUDA"};
    EXPECT_EQ(json::dump(json::encode(hw)),
              R"({"os":"linux","arch":"x86_64","total_ram_mb":16000,"cpu_cores":8,"gpus":[{"name":"RTX","vram_mb":8192,"vendor":"nvidia"}],"best_backend":"cuda","backend_label":"CUDA"})");
    jan_llm::JanPaths p{std::nullopt, "/e", std::nullopt, "/b"};
    EXPECT_EQ(json::dump(json::encode(p)),
              R"({"jan_data_dir":null,"engines_dir":"/e","models_dir":null,"llama_server_bin":"/b"})");
}

TEST(EngineRecords, StreamEvents) {
    EXPECT_EQ(json::dump(jan_llm::stream_event::chunk("Hi")), R"({"event":"chunk","data":{"delta":"Hi"}})");
    EXPECT_EQ(json::dump(jan_llm::stream_event::done("stop", std::nullopt)),
              R"({"event":"done","data":{"finish_reason":"stop","tool_calls":null}})");
    EXPECT_EQ(json::dump(jan_llm::stream_event::error("x")), R"({"event":"error","data":{"error":"x"}})");
}

TEST(EngineState, KeysAre32SymbolsOfTheAlphabetAndDiffer) {
    const std::string a = jan_llm::make_api_key(), b = jan_llm::make_api_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    for (char c : a + b) EXPECT_NE(jan_llm::KEY_ALPHABET.find(c), std::string_view::npos);
}

}  // namespace
}  // namespace zarnik
