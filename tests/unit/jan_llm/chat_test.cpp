/*
 * Drives stream_chat against a scripted Python server on a local port and checks the messages that
 * reach the channel, the returned result and, in some tests, the log. A test normally calls start
 * first, which writes the scripts, launches the server and stores its port in the state; chat then
 * sends one user message, whose text picks the script of that name. A script is a list of steps,
 * built with text, data, raw and done_line or written as small objects that pause or break the
 * connection. Expected messages are compared as whole ordered lists, so an extra, missing or
 * reordered one fails the test.
 */
#include "jan_llm/chat.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "jan_llm/status.h"
#include "platform/log/log.h"
#include "recording_channel.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace zarnik::jan_llm {
namespace {

using json::Value;

// One fake llama-server per test, already healthy, with the state pointing at it.
class ChatTest : public ::testing::Test {
protected:
    // The script file and the environment have to be ready before the FakeServer is built, because
    // the server is configured through them. The port and model are stored last, and a test that
    // skips start therefore runs with no model loaded.
    void start(const Value& scripts = Value::object(), const std::vector<std::pair<std::string, std::string>>& env = {}) {
        test::write_file(home.root() / "scripts.json", scripts.dump());
        home.set("FAKE_LLAMA_SCRIPTS", (home.root() / "scripts.json").string());
        home.set("FAKE_LLAMA_BODIES", (home.root() / "bodies.txt").string());
        home.set("LLAMA_API_KEY", state.api_key);
        // Applied after the defaults so that a test can replace one of them, as the wrong-key test
        // does with LLAMA_API_KEY.
        for (const auto& [k, v] : env) home.set(k, v);
        fake = std::make_unique<test::FakeServer>(
            std::vector<std::string>{"python3", test::fake_path("llama_server.py"), "--model", "m.gguf", "--port", "0"});
        // The server was started with port 0, which lets the system pick a free port, so the real
        // number is known only once it runs.
        state.port.set(static_cast<std::uint16_t>(fake->port()));
        state.model_id.set("m.gguf");
    }
    // Uses the fixture's own state and channel. Tests that need another channel or another state
    // call stream_chat themselves.
    Result<void> chat(const std::string& user, ChatLimits limits = {}) {
        ChatRequest req;
        req.messages.push_back(ChatMessagePayload{"user", user, {}, {}});
        return stream_chat(state, &channel, req, limits);
    }
    // Wraps a delta as the first choice of a streamed chunk. Without a second argument
    // finish_reason is JSON null, as in the middle of an answer; the closing chunk passes an empty
    // delta and a reason.
    static Value data(const Value& delta, const Value& finish = nullptr) {
        return Value{{"data", {{"choices", Value::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}}};
    }
    static Value text(const std::string& s) { return data({{"content", s}}); }
    // The text goes out as written, with no "data: " prefix or line ending added, which is what
    // the line-rule tests need.
    static Value raw(const std::string& s) { return Value{{"raw", s}}; }
    static Value done_line() { return raw("data: [DONE]\n\n"); }
    // Built with the program's own encoder, so comparisons with it check content and order rather
    // than the JSON spelling. done_msg below is spelled by hand and pins the exact text too.
    static std::string chunk_msg(const std::string& s) {
        return json::dump(stream_event::chunk(s));
    }
    // tool_calls is pasted in as JSON text, not as a quoted string, so the default gives a real
    // null and callers pass a complete array.
    static std::string done_msg(const std::string& finish, const char* tool_calls = "null") {
        return R"({"event":"done","data":{"finish_reason":")" + finish + R"(","tool_calls":)" + tool_calls + "}}";
    }
    static std::string error_msg(const std::string& e) { return json::dump(stream_event::error(e)); }

    // Members are destroyed in reverse order: the server handle goes first and the home, which
    // holds the server's files, goes last.
    test::TempHome home;
    JanLLMState state;
    test::RecordingChannel channel;
    std::unique_ptr<test::FakeServer> fake;
};

// The log written to a file of the test's home while it lives.
class LogFile {
public:
    // Logging is set up for the whole process, so this object has to be a local of the test: it
    // then dies before the fixture's home, and no later line is written to a removed folder.
    explicit LogFile(std::filesystem::path p) : m_path(std::move(p)) {
        log::init({log::Console::None, m_path, log::Level::Info});
    }
    ~LogFile() { log::init({log::Console::Stderr, {}, log::Level::Info}); }
    std::string text() const { return test::read_file(m_path); }

private:
    std::filesystem::path m_path;
};

// A page that has gone away: every delivery fails.
class GoneChannel : public Channel {
public:
    // Counts before throwing, so failed deliveries are counted as well.
    void send(const json::Json&) override {
        ++tries;
        throw std::runtime_error("the page is gone");
    }
    int tries = 0;
};

// start is not called, so no port is set. This refusal is only returned; later failures are also
// sent on the channel.
TEST_F(ChatTest, NoModelLoadedSendsNothing) {
    LogFile log(home.root() / "zarnik.log");
    auto r = chat("Hi");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Chưa load model. Vui lòng chọn model trong Jan Mode.");
    EXPECT_TRUE(channel.all().empty());
    // The START line is the only line of the exchange.
    const std::string text = log.text();
    EXPECT_NE(text.find("[Jan] 🚀 jan_stream_chat START — msgs=1\n"), std::string::npos) << text;
    // The first and the last occurrence are at the same place only when the tag does not occur
    // twice.
    EXPECT_EQ(text.find("[app_lib::jan_llm]"), text.rfind("[app_lib::jan_llm]")) << text;
}

TEST_F(ChatTest, GoneChannelStillRunsTheExchangeToItsEnd) {
    start();
    GoneChannel gone;
    ChatRequest req;
    req.messages.push_back(ChatMessagePayload{"user", "Hi", {}, {}});
    // The exception thrown by send must stay inside stream_chat, and a lost page does not turn a
    // finished exchange into an error.
    EXPECT_TRUE(stream_chat(state, &gone, req).ok());
    EXPECT_EQ(gone.tries, 4);  // three text pieces and the done message, each tried once
}

// "Hi" has no script, so the server gives its built-in answer. The request sets nothing but its
// message, so the other values in the expected body are defaults. The temperature is 0.7 held as a
// 32-bit float and printed as a double, hence 0.699999988079071.
TEST_F(ChatTest, RealServerShapeStreamsChunksThenDone) {
    start();
    auto r = chat("Hi");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(channel.all(), (std::vector<std::string>{chunk_msg("Xin "), chunk_msg("chào"), chunk_msg("!"), done_msg("stop")}));
    // The request carried the key and the body the server expects.
    EXPECT_EQ(test::read_file(home.root() / "bodies.txt"),
              R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"min_p":0.05,"repeat_penalty":1.05,)"
              R"("stream":true,"temperature":0.699999988079071,"top_k":40})" "\n");
}

// The marker ends the stream at once, so the text scripted after it is not delivered. No chunk
// gave a finish reason, and "stop" stands in for it.
TEST_F(ChatTest, OnlyDoneMarker) {
    start({{"only", {done_line(), text("never")}}});
    ASSERT_TRUE(chat("only").ok());
    EXPECT_EQ(channel.all(), (std::vector<std::string>{done_msg("stop")}));
}

TEST_F(ChatTest, WrongKeyIsRefusedWithTheServersText) {
    // Only the server gets the other key; the state keeps its own, so the request is answered with
    // 401.
    start({}, {{"LLAMA_API_KEY", "another-key"}});
    auto r = chat("Hi");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), R"(llama-server error 401 Unauthorized: {"error": {"code": 401, "message": "Invalid API Key", "type": "authentication_error"}})");
    EXPECT_EQ(channel.all(), (std::vector<std::string>{error_msg(r.error())}));
}

// Of the six pieces only "a" and "b" count. Comment and event lines are ignored, a CR before the
// line feed is stripped, "data:" without a blank is not a data line, broken JSON is skipped
// without ending the stream, and a last line with no line feed is not applied.
TEST_F(ChatTest, LineRulesCrlfNoBlankBrokenJsonAndUnfinishedLastLine) {
    start({{"lines",
            {raw(": comment\r\nevent: x\r\n"), raw("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"),
             raw("data:{\"choices\":[{\"delta\":{\"content\":\"no blank\"}}]}\n"), raw("data: {broken\n"),
             raw("data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"length\"}]}\n"),
             raw("data: {\"choices\":[{\"delta\":{\"content\":\"not applied\"}}]}")}}});
    // The script has no [DONE]. The closed connection counts as a normal end, and the reason
    // "length" given with "b" is kept for the done message.
    ASSERT_TRUE(chat("lines").ok());
    EXPECT_EQ(channel.all(), (std::vector<std::string>{chunk_msg("a"), chunk_msg("b"), done_msg("length")}));
}

TEST_F(ChatTest, CharacterSplitAcrossPiecesArrivesWhole) {
    // "data: {..."Việt"...}\n" cut inside "ệ" (E1 BB 87).
    const std::string line = R"(data: {"choices":[{"delta":{"content":"Việt"}}]})" "\n";
    // find gives the position of E1, so adding 1 leaves that byte in the first piece and BB 87 in
    // the second. Decoding either piece alone would damage the character.
    const auto cut = line.find("\xE1\xBB\x87") + 1;
    // Half a character is not valid UTF-8 and could not stand in a JSON script as text, so the
    // bytes travel as hex digits.
    auto hex = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s) out += fmt::format("{:02x}", c);
        return out;
    };
    // The pause keeps the two pieces from arriving in a single read, which would hide the split.
    start({{"split", {Value{{"hex", hex(line.substr(0, cut))}}, Value{{"sleep", 50}}, Value{{"hex", hex(line.substr(cut))}}, done_line()}}});
    ASSERT_TRUE(chat("split").ok());
    EXPECT_EQ(channel.all(), (std::vector<std::string>{chunk_msg("Việt"), done_msg("stop")}));
}

// Index 2 comes first and makes the list three long, so slot 1 stays an empty call in the result.
// The second fragment appends its arguments to slot 2. A fragment without an index goes to slot 0,
// and so does index 1.5, whose empty id replaces "c1". The fragment with index -1 leaves the name
// "read" standing.
TEST_F(ChatTest, ToolCallsMergedFromFragments) {
    auto frag = [](const char* f) { return data({{"tool_calls", Value::array({Value::parse(f)})}}); };
    start({{"tools",
            {frag(R"({"index":2,"id":"c3","type":"function","function":{"name":"search","arguments":"{\"q\":"}})"),
             frag(R"({"index":2,"function":{"arguments":"\"phở\"}"}})"),
             frag(R"({"id":"c1","function":{"name":"read","arguments":"{}"}})"),
             frag(R"({"index":-1,"function":{"name":""}})"), frag(R"({"index":1.5,"id":""})"),
             data(Value::object(), "tool_calls"), done_line()}}});
    ASSERT_TRUE(chat("tools").ok());
    EXPECT_EQ(channel.all(),
              (std::vector<std::string>{done_msg("tool_calls",
                                                 R"([{"function":{"arguments":"{}","name":"read"},"id":"","type":"function"},)"
                                                 R"({"function":{"arguments":"","name":""},"id":"","type":"function"},)"
                                                 R"({"function":{"arguments":"{\"q\":\"phở\"}","name":"search"},"id":"c3","type":"function"}])")}));
}

// The index arrives as the server wrote it, a 24-digit integer, and goes through the whole road.
TEST_F(ChatTest, ToolCallIndexBeyond64BitsIsDropped) {
    // The far fragment below is raw text instead, so its digits reach the stream unchanged. It
    // must not fall back to slot 0 as a missing index does: the result would then show its name,
    // or "{}X" as arguments.
    auto frag = [](const char* f) { return data({{"tool_calls", Value::array({Value::parse(f)})}}); };
    start({{"far",
            {frag(R"({"index":0,"id":"c0","function":{"name":"read","arguments":"{}"}})"),
             raw(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":100000000000000000000000,"id":"evil",)"
                 R"("function":{"name":"evil","arguments":"X"}}]}}]})" "\n\n"),
             data(Value::object(), "tool_calls"), done_line()}}});
    ASSERT_TRUE(chat("far").ok());
    EXPECT_EQ(channel.all(), (std::vector<std::string>{done_msg(
                                 "tool_calls", R"([{"function":{"arguments":"{}","name":"read"},"id":"c0","type":"function"}])")}));
}

TEST_F(ChatTest, DoneLineShowsTheStoredFinishReasonWhileDoneSaysToolCalls) {
    LogFile log(home.root() / "zarnik.log");
    // 126 characters of arguments, Vietnamese ones among them: the preview keeps 120 characters,
    // which ends inside a word.
    std::string args = "{\"q\":\"x";
    // The opening is 7 characters, 39 words of 3 add 117 and the closing quote and brace 2, which
    // makes 126.
    for (int i = 0; i < 39; ++i) args += "phở";
    args += "\"}";
    const Value fragment = {{"index", 0}, {"id", "c1"}, {"function", {{"name", "search"}, {"arguments", args}}}};
    // The server ends with "stop" although it sent a tool call. The done message reports
    // "tool_calls" because a call was collected, while the log keeps the reason as received. The
    // log's chunks=2 counts the two data chunks and not the [DONE] marker.
    start({{"tools", {data({{"tool_calls", Value::array({fragment})}}), data(Value::object(), "stop"), done_line()}}});
    ASSERT_TRUE(chat("tools").ok());
    EXPECT_EQ(channel.all(),
              (std::vector<std::string>{done_msg("tool_calls", (R"([{"function":{"arguments":)" + json::dump(Value(args)) +
                                                                R"(,"name":"search"},"id":"c1","type":"function"}])")
                                                                   .c_str())}));
    // 7 + 37 × 3 + 2 = 120 characters. The letter "ở" takes three bytes in UTF-8, so a limit
    // counted in bytes would stop much earlier and could cut inside it.
    std::string preview = "{\"q\":\"x";
    for (int i = 0; i < 37; ++i) preview += "phở";
    preview += "ph";
    const std::string text = log.text();
    EXPECT_NE(text.find("[Jan] ✅ Done — chunks=2 finish=stop total="), std::string::npos) << text;
    EXPECT_NE(text.find(" tool_calls_count=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Jan] 🔧 tool[0]: name=\"search\" args_preview=\"" + preview + "\"\n"), std::string::npos) << text;
}

// Once data has arrived, a broken connection is treated as the end of the answer: the text is kept
// and "stop" is reported.
TEST_F(ChatTest, ReadErrorAfterDataLinesIsDone) {
    start({{"cut", {text("1"), text("2"), text("3"), Value{{"abort", true}}}}});
    ASSERT_TRUE(chat("cut").ok());
    EXPECT_EQ(channel.all(), (std::vector<std::string>{chunk_msg("1"), chunk_msg("2"), chunk_msg("3"), done_msg("stop")}));
}

TEST_F(ChatTest, ReadErrorBeforeAnyDataLineIsAnError) {
    // The comment line is received but is not a data line, so the broken connection still counts
    // as coming before any data.
    start({{"cut", {raw(": hello\n"), Value{{"abort", true}}}}});
    auto r = chat("cut");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Stream read error: ")) << r.error();
    // Some cause must follow the prefix; its wording is left open.
    EXPECT_GT(r.error().size(), std::string("Stream read error: ").size());
    EXPECT_EQ(channel.all(), (std::vector<std::string>{error_msg(r.error())}));
}

TEST_F(ChatTest, StallPastTheLimitTimesOut) {
    ChatLimits limits;
    // One second against a pause of three. What was delivered before the limit stays delivered,
    // and the error follows it as the last message.
    limits.stream_limit = 1s;
    start({{"stall", {text("early"), Value{{"sleep", 3000}}, done_line()}}});
    auto r = chat("stall", limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Inference timed out after 1s (CPU-only mode). Model quá lớn cho CPU này — hãy dùng model nhỏ hơn (1.7B/2B Q4_K_M).");
    EXPECT_EQ(channel.all(), (std::vector<std::string>{chunk_msg("early"), error_msg(r.error())}));
}

TEST_F(ChatTest, ServerThatNeverAnswersTimesOutAtTheLimit) {
    ChatLimits limits;
    limits.stream_limit = 1s;
    // Here even the response head is held back. The limit covers that wait as well, and the
    // outcome is reported as a timeout, not as a failed request.
    start({{"mute", {Value{{"delay_head", 3000}}, text("late"), done_line()}}});
    auto r = chat("mute", limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Inference timed out after 1s (CPU-only mode). Model quá lớn cho CPU này — hãy dùng model nhỏ hơn (1.7B/2B Q4_K_M).");
    EXPECT_EQ(channel.all(), (std::vector<std::string>{error_msg(r.error())}));
}

TEST_F(ChatTest, CpuOnlyUsesTheLongerLimit) {
    ChatLimits limits;
    // The 600 ms pause is longer than this limit but well within the 10 s one, so the chat
    // succeeds only if cpu_only selects cpu_stream_limit.
    limits.stream_limit = 200ms;
    limits.cpu_stream_limit = 10s;
    start({{"slow", {text("a"), Value{{"sleep", 600}}, text("b"), done_line()}}});
    state.cpu_only.set(true);
    ASSERT_TRUE(chat("slow", limits).ok());
    EXPECT_EQ(channel.all(), (std::vector<std::string>{chunk_msg("a"), chunk_msg("b"), done_msg("stop")}));
}

// start has filled in the port and the model, so the empty values read back at the end show that
// the failed health check cleared them.
TEST_F(ChatTest, UnhealthyServerClearsPortAndModel) {
    start({}, {{"FAKE_LLAMA_MODE", "never"}});
    auto r = chat("Hi");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "llama-server không còn hoạt động. Vui lòng load lại model.");
    EXPECT_EQ(channel.all(), (std::vector<std::string>{error_msg(r.error())}));
    const auto s = get_status(state);
    EXPECT_FALSE(s.loaded);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.model_id, "");
}

TEST_F(ChatTest, RequestFailureQuotesCpuHintAndErrorOutputTail) {
    start({{"drop", {Value{{"drop", true}}}}});
    // Five lines, of which the last four are quoted, joined with " | "; "a" is the one left out.
    test::write_file(home.tmp() / "llama-server-stderr.log", "a\nb\nc\nd\ne\n");
    state.stderr_log.set(home.tmp() / "llama-server-stderr.log");
    // Adds the hint in square brackets, which stands between the cause and the quoted error
    // output.
    state.cpu_only.set(true);
    auto r = chat("drop");
    ASSERT_FALSE(r.ok());
    const std::string& e = r.error();
    EXPECT_TRUE(e.starts_with("llama-server request failed: ")) << e;
    EXPECT_TRUE(e.ends_with(" [CPU-only mode: prefill trên Intel CPU rất chậm — hãy dùng model nhỏ hơn (1.7B/2B) hoặc máy Apple Silicon]"
                            " | Stderr: b | c | d | e  "))
        << e;
    EXPECT_EQ(channel.all(), (std::vector<std::string>{error_msg(e)}));
}

// A request that cannot go out as it is (here a key that would break its header) is the request
// failing, logged and sent on the channel, not a client that could not be made.
TEST_F(ChatTest, RequestThatCannotBeSentIsARequestFailure) {
    LogFile log(home.root() / "zarnik.log");
    // A healthy server is needed so that the exchange gets past the health check and fails on the
    // request itself.
    start();
    JanLLMState broken("key\r\nX-Injected: 1");
    broken.port.set(state.port.get());
    ChatRequest req;
    req.messages.push_back(ChatMessagePayload{"user", "Hi", {}, {}});
    auto r = stream_chat(broken, &channel, req);
    ASSERT_FALSE(r.ok());
    // U+000D is the carriage return, the first character of the key that a header value may not
    // hold.
    EXPECT_EQ(r.error(), "llama-server request failed: invalid HTTP header `Authorization`: header value contains a control character (U+000D)  ");
    EXPECT_EQ(channel.all(), (std::vector<std::string>{error_msg(r.error())}));
    EXPECT_NE(log.text().find("[Jan] ❌ HTTP error: " + r.error()), std::string::npos) << log.text();
    // The server writes this file when a chat request arrives, so its absence shows that none did.
    EXPECT_FALSE(std::filesystem::exists(home.root() / "bodies.txt"));
}

// Both chats share one state but have their own channels. The 300 ms pauses make them overlap, so
// mixed-up streams would show as pieces on the wrong channel.
TEST_F(ChatTest, TwoChatsStreamAtOnce) {
    start({{"one", {text("1a"), Value{{"sleep", 300}}, text("1b"), done_line()}},
           {"two", {text("2a"), Value{{"sleep", 300}}, text("2b"), done_line()}}});
    test::RecordingChannel other;
    std::thread t([&] {
        ChatRequest req;
        req.messages.push_back(ChatMessagePayload{"user", "two", {}, {}});
        EXPECT_TRUE(stream_chat(state, &other, req).ok());
    });
    ASSERT_TRUE(chat("one").ok());
    // The second channel is complete only after the join, so it must not be read earlier.
    t.join();
    EXPECT_EQ(channel.all(), (std::vector<std::string>{chunk_msg("1a"), chunk_msg("1b"), done_msg("stop")}));
    EXPECT_EQ(other.all(), (std::vector<std::string>{chunk_msg("2a"), chunk_msg("2b"), done_msg("stop")}));
}

}  // namespace
}  // namespace zarnik::jan_llm
