/*
 * Checks how a model load request becomes a server command line, how the end of an error log is
 * condensed to one line, and how the body of a chat request is written. A request and the hardware
 * go through derive_launch_settings, and server_args turns the settings into the argument list;
 * one test chains the two. The log tests use plain text for the joining of lines and real files in
 * a temporary home for the reading. The chat tests compare the JSON text itself, so a change in
 * key order or number format fails them. The tests share no state.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "jan_llm/chat_request.h"
#include "jan_llm/error_tail.h"
#include "jan_llm/launch.h"
#include "test_support.h"

namespace zarnik::jan_llm {
namespace {

// Sets only the two fields these tests vary; the others keep their defaults.
HardwareInfo hw(std::string backend, std::uint32_t cores) {
    HardwareInfo h;
    h.best_backend = std::move(backend);
    h.cpu_cores = cores;
    return h;
}

TEST(LaunchSettings, RequestValuesAndDefaults) {
    // One row holds the request and the hardware, then the settings expected from them. The batch
    // sizes have no column, because they follow from cpu_only in the loop below.
    struct Case {
        const char* what;
        LoadModelRequest req;
        HardwareInfo hw;
        std::int32_t layers;
        std::uint32_t ctx;
        std::int32_t threads, threads_batch;
        bool flash;
        const char* cache;
        bool cpu_only;
    };
    // An empty {} means that the request left the value out, which is not the same as giving 0, -1
    // or an empty string.
    auto req = [](std::optional<std::int32_t> ngl, std::optional<std::uint32_t> ctx, std::optional<std::int32_t> th,
                  std::optional<bool> fa, std::optional<std::string> ck) {
        return LoadModelRequest{"/m.gguf", ngl, ctx, th, fa, ck};
    };
    // Batch threads are twice the cores, at most 16, and do not follow the requested threads: 6
    // threads on 8 cores still give 16, not 12. Thread counts of 0 or -3 fall back to the number
    // of cores, while a context of 0 is kept. Only -1 or a missing value means automatic layers.
    // Turning flash off on cuda leaves the cache type at f16.
    const std::vector<Case> cases = {
        {"all defaults, avx2", req({}, {}, {}, {}, {}), hw("llama-server-avx2", 12), 33, 4096, 12, 16, false, "q8_0", false},
        {"-1 means auto", req(-1, {}, {}, {}, {}), hw("llama-server-avx2", 4), 33, 4096, 4, 8, false, "q8_0", false},
        {"0 layers is CPU-only", req(0, 0, 0, {}, {}), hw("llama-server-avx2", 4), 0, 0, 4, 8, false, "q8_0", true},
        {"-2 is passed as given", req(-2, 2048, -3, {}, {}), hw("x", 2), -2, 2048, 2, 4, false, "q8_0", false},
        {"cuda defaults", req({}, {}, 6, {}, {}), hw("llama-server-cuda12", 8), 33, 4096, 6, 16, true, "f16", false},
        {"cuda without flash keeps f16", req({}, {}, {}, false, {}), hw("llama-server-cuda12", 8), 33, 4096, 8, 16, false, "f16", false},
        {"metal, given empty cache type", req(5, {}, {}, {}, ""), hw("llama-server-metal", 10), 5, 4096, 10, 16, true, "", false},
        {"flash asked on a CPU backend", req({}, {}, {}, true, "q4_0"), hw("llama-server-vulkan", 1), 33, 4096, 1, 2, true, "q4_0", false},
    };
    for (const auto& c : cases) {
        // 33 is the layer count used for automatic, 4096 the context size used when the request
        // gives none.
        const auto s = derive_launch_settings(c.req, c.hw, 33, 4096);
        EXPECT_EQ(s.gpu_layers, c.layers) << c.what;
        EXPECT_EQ(s.ctx_size, c.ctx) << c.what;
        EXPECT_EQ(s.threads, c.threads) << c.what;
        EXPECT_EQ(s.threads_batch, c.threads_batch) << c.what;
        EXPECT_EQ(s.flash_attn, c.flash) << c.what;
        EXPECT_EQ(s.cache_type, c.cache) << c.what;
        EXPECT_EQ(s.cpu_only, c.cpu_only) << c.what;
        EXPECT_EQ(s.batch_size, c.cpu_only ? "512" : "2048") << c.what;
        EXPECT_EQ(s.ubatch_size, c.cpu_only ? "256" : "1024") << c.what;
    }
}

TEST(ServerArgs, WithFlashAttention) {
    // Filled in by hand and by position, so the list below depends on server_args alone, and a
    // change in the order of the fields would shift these values.
    LaunchSettings s{99, 8192, 8, 16, true, "f16", false, "2048", "1024"};
    const std::vector<std::string> want = {
        "--no-webui", "--jinja", "--model", "/m/ä b.gguf", "--port", "40123", "--host", "127.0.0.1",
        "--ctx-size", "8192", "--n-gpu-layers", "99", "--threads", "8", "--threads-batch", "16",
        "--batch-size", "2048", "--ubatch-size", "1024", "--cont-batching", "--defrag-thold", "0.1",
        "--cache-type-k", "f16", "--log-disable", "--cache-type-v", "f16", "--mlock", "--flash-attn"};
    // The path with a space and a letter outside ASCII stays one element without quotes, as the
    // list holds separate arguments and not a shell line.
    EXPECT_EQ(server_args("/m/ä b.gguf", 40123, s), want);
    EXPECT_EQ(want.size(), 30u);
}

// Runs both steps together. Zero layers lead to the small batch sizes 512 and 256, and the missing
// cache type becomes q8_0. Compared with the list above, --cache-type-v with its value and
// --flash-attn are absent: 30 - 3 = 27.
TEST(ServerArgs, CpuOnlyWithoutFlashAttention) {
    const auto s = derive_launch_settings(LoadModelRequest{"m.gguf", 0, 2048, 4, false, std::nullopt}, hw("llama-server-avx2", 4), 33, 4096);
    const std::vector<std::string> want = {
        "--no-webui", "--jinja", "--model", "m.gguf", "--port", "9", "--host", "127.0.0.1",
        "--ctx-size", "2048", "--n-gpu-layers", "0", "--threads", "4", "--threads-batch", "8",
        "--batch-size", "512", "--ubatch-size", "256", "--cont-batching", "--defrag-thold", "0.1",
        "--cache-type-k", "q8_0", "--log-disable", "--mlock"};
    EXPECT_EQ(server_args("m.gguf", 9, s), want);
    EXPECT_EQ(want.size(), 27u);
}

TEST(ErrorTail, LastFourLinesJoined) {
    struct Case {
        const char* text;
        const char* tail;
    };
    // A line break at the very end closes the last line and does not open an empty one, but empty
    // lines before it count: "\n\n" is two empty lines and gives " | ". A "\r" is dropped only
    // right before "\n", so "y\rz" stays whole.
    for (const Case& c : {Case{"", ""}, Case{"a", "a"}, Case{"a\n", "a"}, Case{"a\nb\nc\nd\ne\nf\n", "c | d | e | f"},
                          Case{"a\nb\nc\nd\ne\nf", "c | d | e | f"}, Case{"only\r\n\r\n", "only | "},
                          Case{"a\n\nb\n", "a |  | b"}, Case{"x\r\ny\rz\n", "x | y\rz"}, Case{"\n", ""}, Case{"\n\n", " | "}})
        EXPECT_EQ(last_lines_joined(c.text), c.tail) << test::shell_quote(c.text);
}

TEST(ErrorTail, UnreadableOrInvalidFileGivesEmptyText) {
    test::TempHome home;
    EXPECT_EQ(error_output_tail(home.root() / "missing.log"), "");
    // The byte FF cannot occur in UTF-8, so the whole file is refused and not even the good line
    // "a" is quoted.
    test::write_file(home.root() / "bad.log", "a\n\xFF\n");
    EXPECT_EQ(error_output_tail(home.root() / "bad.log"), "");
    test::write_file(home.root() / "ok.log", "1\n2\n3\n4\n5\n6\n");
    EXPECT_EQ(error_output_tail(home.root() / "ok.log"), "3 | 4 | 5 | 6");
    // A folder can exist and still not be read as a file; it gives empty text like a missing one.
    EXPECT_EQ(error_output_tail(home.root()), "");
}

// The file has a fixed name in the shared temporary folder: anything planted there answers at once.
TEST(ErrorTail, SpecialFilesGiveEmptyTextAtOnce) {
    test::TempHome home;
    const auto fifo = home.tmp() / "llama-server-stderr.log";
    // Stops the test if the pipe was not made: a missing file gives empty text too, so the next
    // check would pass without testing anything.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_output_tail(fifo), "");  // would wait for a writer forever
    const auto zero = home.tmp() / "zero.log";
    std::filesystem::create_symlink("/dev/zero", zero);
    EXPECT_EQ(error_output_tail(zero), "");  // would never end
}

TEST(ErrorTail, OnlyTheEndOfALargeFileIsKept) {
    test::TempHome home;
    const auto log = home.root() / "big.log";
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " \u00e9t\u00e9\n";
    test::write_file(log, text);
    // A window of a few lines still gives the last four whole lines.
    EXPECT_EQ(error_output_tail(log, 70), "line 1996 \u00e9t\u00e9 | line 1997 \u00e9t\u00e9 | line 1998 \u00e9t\u00e9 | line 1999 \u00e9t\u00e9");
    // Last lines longer than the window: quoted from the window's first whole character.
    test::write_file(log, "start\n" + std::string(100, 'a') + "\u00e9\u00e9\u00e9");
    // The three letters at the end take 6 bytes, so a window of 5 begins in the middle of the
    // first one. That half is skipped, which leaves two whole letters.
    EXPECT_EQ(error_output_tail(log, 5), "\u00e9\u00e9");
    // An invalid byte outside the window still makes the file unreadable as text.
    test::write_file(log, "\xFF\n" + text);
    // The bad byte lies some 30 kB before the window, so the whole file has to be checked even
    // though only its end is kept.
    EXPECT_EQ(error_output_tail(log, 60), "");
}

// Leaves the tool fields unset, and unset fields do not appear in the body at all, not even as
// null.
ChatMessagePayload msg(std::string role, std::string content) { return ChatMessagePayload{std::move(role), std::move(content), {}, {}}; }

TEST(ChatBody, DefaultsInByteOrder) {
    // The default temperature is a float widened to double, so 0.7 is written as
    // 0.699999988079071.
    EXPECT_EQ(build_chat_body({msg("user", "Hi")}, std::nullopt, std::nullopt, std::nullopt),
              R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"min_p":0.05,"repeat_penalty":1.05,)"
              R"("stream":true,"temperature":0.699999988079071,"top_k":40})");
    // An empty tool list is treated like none: neither "tools" nor "tool_choice" is written. A
    // token limit of 0 was given, so it is sent and not replaced by 8000.
    EXPECT_EQ(build_chat_body({}, std::vector<ToolSchema>{}, 1.0f, 0u),
              R"({"max_tokens":0,"messages":[],"min_p":0.05,"repeat_penalty":1.05,"stream":true,"temperature":1.0,"top_k":40})");
    EXPECT_NE(build_chat_body({}, std::nullopt, 0.2f, 5u).find(R"("temperature":0.20000000298023224)"), std::string::npos);
}

TEST(ChatBody, ToolsAndToolMessagesSortedAtEveryDepth) {
    ChatMessagePayload assistant = msg("assistant", "");
    // The arguments are a string that holds JSON, so they appear escaped in the body and their
    // inside is not sorted or parsed.
    assistant.tool_calls = std::vector<ToolCallPayload>{{"c1", "function", {"search", "{\"q\":\"x\"}"}}};
    ChatMessagePayload tool = msg("tool", "result");
    tool.tool_call_id = "c1";
    // Given but empty, so it is written as [], unlike an unset list, which is left out.
    tool.tool_calls = std::vector<ToolCallPayload>{};
    // The parameters are deliberately out of order: "type" comes first here and last in the
    // expected text, which shows that sorting reaches into the nested schema.
    ToolSchema schema{"function", {"search", "Search the web", json::Value::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")}};
    EXPECT_EQ(build_chat_body({assistant, tool}, std::vector<ToolSchema>{schema}, std::nullopt, 100u),
              R"({"max_tokens":100,"messages":[{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"search"},"id":"c1","type":"function"}]},)"
              R"({"content":"result","role":"tool","tool_call_id":"c1","tool_calls":[]}],"min_p":0.05,"repeat_penalty":1.05,"stream":true,)"
              R"("temperature":0.699999988079071,"tool_choice":"auto","tools":[{"function":{"description":"Search the web","name":"search",)"
              R"("parameters":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"}},"type":"function"}],"top_k":40})");
}

}  // namespace
}  // namespace zarnik::jan_llm
