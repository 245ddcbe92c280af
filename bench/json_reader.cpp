// Speed of the JSON reader against the parsers it replaced, in one run, on the texts the program
// reads most: a 1 MB bridge message (a chat with its history and tools), 10,000 short SSE data
// lines of a chat stream and a stored code file read with positions; and on a text of many
// duplicated keys deep down. Baselines: nlohmann's SAX parser building the value (the old path
// of every text but stored files) and the old position-keeping reader (the old path of stored
// files). Prints the median time per text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "code_files_local/records.h"
#include "json_baseline.h"
#include "platform/json/record.h"

namespace zarnik {
namespace {

using Clock = std::chrono::steady_clock;

const char* const WORDS[] = {"the",   "model", "answer", "file",  "stream", "token", "Xin",  "chào",
                              "bạn",   "mô",    "hình",   "trả",   "lời",    "đúng", "int",  "return",
                              "value", "{",     "}",      "\"x\"", "a\\b",   "€",    "日本", "😀"};

std::string words(std::mt19937& rng, std::size_t bytes) {
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(WORDS) - 1), brk(0, 11);
    while (out.size() < bytes) {
        out += WORDS[pick(rng)];
        out += brk(rng) == 0 ? "\n" : (brk(rng) == 1 ? "\t" : " ");
    }
    return out;
}

std::string bridge_message(std::mt19937& rng) {
    json::Value args = json::Value::object();
    args["channel"] = {{"__ZARNIK_CHANNEL__", 7}};
    json::Value messages = json::Value::array();
    for (std::size_t k = 0, bytes = 0; bytes < 1'000'000; ++k) {
        messages.push_back({{"role", k % 2 ? "assistant" : "user"}, {"content", words(rng, 2500)}});
        bytes += json::dump(messages.back()).size();
    }
    args["messages"] = std::move(messages);
    json::Value tools = json::Value::array();
    for (int k = 0; k < 8; ++k) {
        tools.push_back({{"type", "function"},
                         {"function",
                          {{"name", fmt::format("tool_{}", k)},
                           {"description", words(rng, 200)},
                           {"parameters",
                            {{"type", "object"},
                             {"properties",
                              {{"query", {{"type", "string"}, {"description", "what to look for"}}},
                               {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
                               {"score", {{"type", "number"}, {"default", 0.75}}}}},
                             {"required", {"query"}}}}}}});
    }
    args["tools"] = std::move(tools);
    return json::dump(json::Value{{"id", 41}, {"cmd", "jan_stream_chat"}, {"args", std::move(args)}});
}

std::vector<std::string> sse_lines(std::mt19937& rng) {
    std::vector<std::string> out;
    for (int k = 0; k < 10000; ++k) {
        json::Value chunk = {
            {"choices", {{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", words(rng, 6)}}}}}},
            {"created", 1717171717 + k / 50},
            {"id", "chatcmpl-Qw3rTy8uIoP4aSdFgHjKl"},
            {"model", "Jan-v3-4b-base-instruct-Q4_K_M.gguf"},
            {"system_fingerprint", "b5872-a4e8f1c2"},
            {"object", "chat.completion.chunk"}};
        out.push_back(json::dump(chunk));
    }
    return out;
}

std::string code_file(std::mt19937& rng) {
    code_files_local::LocalCodeFile f;
    f.id = "3f1c2d4e-5b6a-4789-9abc-def012345678";
    f.name = "analysis.py";
    f.language = "python";
    std::uniform_int_distribution<int> n(0, 99);
    while (f.code.size() < 40'000)
        f.code += fmt::format("def step_{}(x):\n    return \"{}\" + str(x * {})  # {}\n\n", n(rng), words(rng, 12),
                              n(rng), words(rng, 20));
    f.created_at = "2025-01-02T03:04:05.678Z";
    f.updated_at = "2025-01-02T03:04:05.678Z";
    return json::dump_pretty(json::encode(f), 2);
}

// 200,000 objects that each repeat a key, in an array 121 levels down: the duplicate index's worst
// case before each duplicate cost a constant.
std::string deep_duplicates() {
    std::string out = "[";
    for (int k = 0; k < 200000; ++k) out += k ? R"(,{"a":1,"a":2})" : R"({"a":1,"a":2})";
    out += "]";
    for (int k = 0; k < 120; ++k) out = R"({"k":)" + out + "}";
    return out;
}

// Median seconds per call of `run`, over 15 batches of at least 20 ms each.
double median_seconds(const std::function<void()>& run) {
    run();  // warm
    std::size_t per_batch = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (std::size_t k = 0; k < per_batch; ++k) run();
        if (Clock::now() - t0 >= std::chrono::milliseconds(20)) break;
        per_batch *= 2;
    }
    std::vector<double> times;
    for (int b = 0; b < 15; ++b) {
        const auto t0 = Clock::now();
        for (std::size_t k = 0; k < per_batch; ++k) run();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(per_batch));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class F>
void must(bool ok, const F& what) {
    if (!ok) {
        std::fprintf(stderr, "json_reader: %s failed\n", what().c_str());
        std::exit(1);
    }
}

void row(const char* input, std::size_t bytes, double sax, double located, double reader) {
    std::printf("%-34s %9zu  %10.3f  %10.3f  %10.3f  %6.2f  %6.2f\n", input, bytes, sax * 1e3, located * 1e3,
                reader * 1e3, reader / sax, reader / located);
}

}  // namespace
}  // namespace zarnik

int main() {
    using namespace zarnik;
    std::mt19937 rng(20250101);
    const std::string message = bridge_message(rng);
    const std::vector<std::string> lines = sse_lines(rng);
    const std::string stored = code_file(rng);
    std::size_t line_bytes = 0;
    for (const auto& l : lines) line_bytes += l.size();

    std::printf("%-34s %9s  %10s  %10s  %10s  %6s  %6s\n", "input", "bytes", "SAX ms", "located ms", "reader ms",
                "/SAX", "/loc");

    const auto one_text = [](const std::string& text, auto&& parser) {
        return [&text, parser] {
            auto r = parser(text);
            must(r.ok(), [] { return std::string("parse"); });
        };
    };
    row("bridge message (parse)", message.size(),
        median_seconds(one_text(message, [](const std::string& t) { return bench::baseline::nlohmann_sax(t); })),
        median_seconds(one_text(message, [](const std::string& t) { return bench::baseline::parse_located(t); })),
        median_seconds(one_text(message, [](const std::string& t) { return json::parse(t); })));

    const auto all_lines = [&lines](auto&& parser) {
        return [&lines, parser] {
            for (const auto& l : lines) must(parser(l).ok(), [] { return std::string("parse"); });
        };
    };
    row("10,000 SSE data lines (parse)", line_bytes,
        median_seconds(all_lines([](const std::string& t) { return bench::baseline::nlohmann_sax(t); })),
        median_seconds(all_lines([](const std::string& t) { return bench::baseline::parse_located(t); })),
        median_seconds(all_lines([](const std::string& t) { return json::parse(t); })));

    const std::string dups = deep_duplicates();
    row("200,000 dup keys 121 deep (parse)", dups.size(),
        median_seconds(one_text(dups, [](const std::string& t) { return bench::baseline::nlohmann_sax(t); })),
        median_seconds(one_text(dups, [](const std::string& t) { return bench::baseline::parse_located(t); })),
        median_seconds(one_text(dups, [](const std::string& t) { return json::parse(t); })));

    using code_files_local::LocalCodeFile;
    row("stored code file (parse + record)", stored.size(), median_seconds([&] {
            auto p = bench::baseline::nlohmann_sax(stored);
            must(p.ok() && json::decode<LocalCodeFile>(p->value).ok(), [] { return std::string("SAX"); });
        }),
        median_seconds([&] {
            auto p = bench::baseline::parse_located(stored);
            must(p.ok() && json::decode<LocalCodeFile>(p->parsed.value).ok(), [] { return std::string("located"); });
        }),
        median_seconds([&] {
            must(json::decode_text_located<LocalCodeFile>(stored).ok(), [] { return std::string("reader"); });
        }));
    return 0;
}
