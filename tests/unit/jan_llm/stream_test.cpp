#include <gtest/gtest.h>

#include "jan_llm/chunk.h"
#include "jan_llm/sse.h"
#include "platform/json/json.h"
#include "recording_channel.h"

namespace zarnik::jan_llm {
namespace {

std::vector<std::string> feed_all(SseLineBuffer& b, const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    for (const auto& p : pieces) b.feed(p, [&](std::string_view l) { lines.emplace_back(l); return true; });
    return lines;
}

TEST(SseLineBuffer, CutsTrimsAndKeepsTheUnfinishedLine) {
    SseLineBuffer b;
    auto lines = feed_all(b, {"data: a\r\n\r\nda", "ta: b\n  \t\n", "data: c"});
    EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "", "data: b", ""}));
    EXPECT_EQ(b.rest(), "data: c");
}

TEST(SseLineBuffer, TrimsUnicodeWhiteSpace) {
    SseLineBuffer b;
    auto lines = feed_all(b, {"\xC2\xA0" "data: x\xE3\x80\x80\n"});
    EXPECT_EQ(lines, (std::vector<std::string>{"data: x"}));
}

TEST(SseLineBuffer, CharacterSplitBetweenPiecesIsKeptWhole) {
    // "Việt" with the three bytes of "ệ" (E1 BB 87) cut at every place, and "😀" (4 bytes).
    const std::string text = "Vi\xE1\xBB\x87t \xF0\x9F\x98\x80!\n";
    for (std::size_t cut1 = 1; cut1 < text.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 < text.size(); ++cut2) {
            SseLineBuffer b;
            auto lines = feed_all(b, {text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)});
            ASSERT_EQ(lines, (std::vector<std::string>{"Vi\xE1\xBB\x87t \xF0\x9F\x98\x80!"})) << cut1 << "," << cut2;
        }
    }
}

TEST(SseLineBuffer, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::vector<std::string> pieces;
        std::string line;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    for (const Case& c : {Case{{"a\xFF" "b\n"}, "a" + fffd + "b"},
                          Case{{"a\xE1\xBB", "b\n"}, "a" + fffd + "b"},      // a lead without its end
                          Case{{"a\xE1", "\xBB", "\n"}, "a" + fffd},         // cut short by the line end
                          Case{{"\xC0\xAF\n"}, fffd + fffd},
                          Case{{"\xED\xA0", "\x80\n"}, fffd + fffd + fffd}}) {  // a surrogate
        SseLineBuffer b;
        EXPECT_EQ(feed_all(b, c.pieces), (std::vector<std::string>{c.line}));
    }
}

TEST(SseLineBuffer, StopDropsTheRest) {
    SseLineBuffer b;
    std::vector<std::string> seen;
    EXPECT_FALSE(b.feed("a\nstop\nb\n", [&](std::string_view l) { seen.emplace_back(l); return l != "stop"; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
    EXPECT_EQ(b.rest(), "");
}

TEST(SseLine, Classify) {
    struct Case {
        const char* line;
        SseLineKind kind;
        const char* data;
    };
    for (const Case& c : {Case{"data: [DONE]", SseLineKind::Done, ""}, Case{"data: {\"a\":1}", SseLineKind::Data, "{\"a\":1}"},
                          Case{"data:{\"a\":1}", SseLineKind::Skip, ""}, Case{"", SseLineKind::Skip, ""},
                          Case{": comment", SseLineKind::Skip, ""}, Case{"event: x", SseLineKind::Skip, ""},
                          Case{"id: 3", SseLineKind::Skip, ""}, Case{"data: [DONE] x", SseLineKind::Data, "[DONE] x"}}) {
        const auto l = classify_sse_line(c.line);
        EXPECT_EQ(l.kind, c.kind) << c.line;
        EXPECT_EQ(std::string(l.data), c.data) << c.line;
    }
}

// Applies each chunk (JSON text) in turn and returns what was sent and merged.
struct Applied {
    std::vector<std::string> sent;
    std::string tool_calls;
    std::string finish;
};
Applied apply(const std::vector<std::string>& chunks) {
    test::RecordingChannel ch;
    std::vector<json::Value> calls;
    std::string finish = "stop";
    for (const auto& c : chunks) process_sse_chunk(&ch, json::Value::parse(c), calls, finish);
    return {ch.all(), json::dump(json::Value(calls)), finish};
}

TEST(ProcessSseChunk, TextPiecesGoOutAtOnceInChoiceOrder) {
    auto a = apply({R"({"choices":[{"delta":{"content":"Hi"}},{"delta":{"content":" yo "}},{"delta":{"content":""}}]})"});
    EXPECT_EQ(a.sent, (std::vector<std::string>{R"({"event":"chunk","data":{"delta":"Hi"}})",
                                                R"({"event":"chunk","data":{"delta":" yo "}})"}));
}

TEST(ProcessSseChunk, ShapesWithoutChoicesChangeNothing) {
    for (const char* c : {R"({"usage":{"total_tokens":3}})", R"({"choices":[]})", R"({"choices":{}})", "[1]", "5",
                          R"({"choices":[5,{"delta":"x"},{"delta":{"content":5,"tool_calls":[]}}]})"}) {
        auto a = apply({c});
        EXPECT_TRUE(a.sent.empty()) << c;
        EXPECT_EQ(a.tool_calls, "[]") << c;
        EXPECT_EQ(a.finish, "stop") << c;
    }
}

TEST(ProcessSseChunk, FinishReason) {
    struct Case {
        std::vector<std::string> chunks;
        const char* finish;
    };
    for (const Case& c : {Case{{R"({"choices":[{"finish_reason":null}]})"}, "stop"},
                          Case{{R"({"choices":[{"finish_reason":""}]})"}, "stop"},
                          Case{{R"({"choices":[{"finish_reason":"null"}]})"}, "stop"},
                          Case{{R"({"choices":[{"finish_reason":7}]})"}, "stop"},
                          Case{{R"({"choices":[{"finish_reason":"length"}]})"}, "length"},
                          Case{{R"({"choices":[{"finish_reason":"length"}]})", R"({"choices":[{"finish_reason":"stop"}]})"}, "stop"},
                          Case{{R"({"choices":[{"finish_reason":"length","delta":{}}]})", R"({"choices":[{"finish_reason":null}]})"}, "length"}})
        EXPECT_EQ(apply(c.chunks).finish, c.finish);
}

std::string tc(const std::string& fragments) { return R"({"choices":[{"delta":{"tool_calls":[)" + fragments + "]}}]}"; }

TEST(ProcessSseChunk, ToolCallFragmentsMergeByIndex) {
    const std::string empty = R"({"function":{"arguments":"","name":""},"id":"","type":"function"})";
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::string merged;
    };
    const std::vector<Case> cases = {
        {"two halves",
         {tc(R"({"index":0,"id":"c1","type":"function","function":{"name":"search","arguments":"{\"q\":"}})"),
          tc(R"({"index":0,"function":{"arguments":"\"x\"}"}})")},
         R"([{"function":{"arguments":"{\"q\":\"x\"}","name":"search"},"id":"c1","type":"function"}])"},
        {"index 2 first", {tc(R"({"index":2,"id":"c3","function":{"name":"f"}})")},
         "[" + empty + "," + empty + R"(,{"function":{"arguments":"","name":"f"},"id":"c3","type":"function"}])"},
        {"missing, -1, 1.5, text and 1e0 index mean 0",
         {tc(R"({"function":{"arguments":"a"}})"), tc(R"({"index":-1,"function":{"arguments":"b"}})"),
          tc(R"({"index":1.5,"function":{"arguments":"c"}})"), tc(R"({"index":"1","function":{"arguments":"d"}})"),
          tc(R"({"index":1e0,"function":{"arguments":"e"}})")},
         R"([{"function":{"arguments":"abcde","name":""},"id":"","type":"function"}])"},
        {"later empty name keeps, later name replaces",
         {tc(R"({"function":{"name":"a"}})"), tc(R"({"function":{"name":""}})"), tc(R"({"function":{"name":7}})")},
         R"([{"function":{"arguments":"","name":"a"},"id":"","type":"function"}])"},
        {"later name replaces", {tc(R"({"function":{"name":"a"}})"), tc(R"({"function":{"name":"b"}})")},
         R"([{"function":{"arguments":"","name":"b"},"id":"","type":"function"}])"},
        {"later id replaces, the empty one too", {tc(R"({"id":"x"})"), tc(R"({"id":"y"})"), tc(R"({"id":""})")}, "[" + empty + "]"},
        {"no arguments or empty ones leave them",
         {tc(R"({"function":{"arguments":"k"}})"), tc(R"({"function":{}})"), tc(R"({"function":{"arguments":""}})"),
          tc(R"({"function":"x"})")},
         R"([{"function":{"arguments":"k","name":""},"id":"","type":"function"}])"},
        {"far index dropped", {tc(R"({"index":128,"id":"far"})"), tc(R"({"index":18446744073709551615,"id":"far"})")}, "[]"},
        {"index 127 is the last allowed", {tc(R"({"index":127})")}, ""},
        {"several choices into one list",
         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}},{"delta":{"tool_calls":[{"index":1,"id":"b"}]}}]})"},
         R"([{"function":{"arguments":"","name":""},"id":"a","type":"function"},{"function":{"arguments":"","name":""},"id":"b","type":"function"}])"},
    };
    for (const auto& c : cases) {
        const auto a = apply(c.chunks);
        if (c.merged.empty()) {
            EXPECT_EQ(json::Value::parse(a.tool_calls).size(), 128u) << c.what;
        } else {
            EXPECT_EQ(a.tool_calls, c.merged) << c.what;
        }
        EXPECT_TRUE(a.sent.empty()) << c.what;
    }
}

// Data lines read the way the chat reads them: cut from the body, then the program's own JSON
// reader. A line the reader refuses is skipped, as in the chat.
Applied apply_sse(const std::string& body) {
    test::RecordingChannel ch;
    std::vector<json::Value> calls;
    std::string finish = "stop";
    SseLineBuffer lines;
    lines.feed(body, [&](std::string_view line) {
        const SseLine l = classify_sse_line(line);
        if (l.kind != SseLineKind::Data) return true;
        if (auto parsed = json::parse(l.data)) process_sse_chunk(&ch, parsed->value, calls, finish);
        return true;
    });
    return {ch.all(), json::dump(json::Value(calls)), finish};
}

// An integer index too long for 64 bits is far beyond the bound, however the reader holds it:
// its fragment is dropped instead of landing in entry 0. Smaller non-integers still mean 0.
TEST(ProcessSseChunk, IndexBeyond64BitsIsDroppedNotEntryZero) {
    const std::string first = "data: " + tc(R"({"index":0,"id":"c0","function":{"name":"read","arguments":"{"}})") + "\n\n";
    const std::string kept = R"([{"function":{"arguments":"{","name":"read"},"id":"c0","type":"function"}])";
    for (const char* index : {"100000000000000000000000", "18446744073709551616", "99999999999999999999",
                              "340282366920938463463374607431768211456"}) {
        const std::string far = "data: " +
                                tc(std::string(R"({"index":)") + index + R"(,"id":"evil","function":{"name":"evil","arguments":"X"}})") +
                                "\n\n";
        EXPECT_EQ(apply_sse(first + far).tool_calls, kept) << index;
    }
    // 2^64 - 1 still fits and is dropped by the bound; 1.5 and 2e0 are no integers and mean 0.
    EXPECT_EQ(apply_sse(first + "data: " + tc(R"({"index":18446744073709551615,"id":"evil"})") + "\n").tool_calls, kept);
    EXPECT_EQ(apply_sse(first + "data: " + tc(R"({"index":1.5,"function":{"arguments":"a"}})") + "\n" + "data: " +
                        tc(R"({"index":2e0,"function":{"arguments":"b"}})") + "\n")
                  .tool_calls,
              R"([{"function":{"arguments":"{ab","name":"read"},"id":"c0","type":"function"}])");
}

TEST(ProcessSseChunk, OrderInsideAChoiceIsFinishTextThenTools) {
    test::RecordingChannel ch;
    std::vector<json::Value> calls;
    std::string finish = "stop";
    process_sse_chunk(&ch, json::Value::parse(R"({"choices":[{"finish_reason":"tool_calls","delta":{"content":"ok","tool_calls":[{"id":"t"}]}}]})"),
                      calls, finish);
    EXPECT_EQ(finish, "tool_calls");
    EXPECT_EQ(ch.all().size(), 1u);
    EXPECT_EQ(calls.size(), 1u);
    process_sse_chunk(nullptr, json::Value::parse(R"({"choices":[{"delta":{"content":"lost"}}]})"), calls, finish);
}

}  // namespace
}  // namespace zarnik::jan_llm
