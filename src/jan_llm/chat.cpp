#include "jan_llm/chat.h"

#include <fmt/format.h>

#include "jan_llm/chat_request.h"
#include "jan_llm/chunk.h"
#include "jan_llm/error_tail.h"
#include "jan_llm/health.h"
#include "jan_llm/sse.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
long long secs_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

void send(Channel* channel, const json::Json& message) {
    if (!channel) return;
    try {
        channel->send(message);
    } catch (...) {
        // Lost with the page; the exchange goes on.
    }
}

Error fail_on_channel(Channel* channel, std::string text) {
    send(channel, stream_event::error(text));
    return fail(std::move(text));
}

std::string tail_for(const std::optional<std::filesystem::path>& file) {
    return file ? error_output_tail(*file) : std::string();
}

}  // namespace

Result<void> stream_chat(JanLLMState& state, Channel* channel, const ChatRequest& req, const ChatLimits& limits) {
    const auto t0 = Clock::now();
    log::info(log::JAN_LLM, "[Jan] 🚀 jan_stream_chat START — msgs={}", req.messages.size());

    const auto port_opt = state.port.get();
    if (!port_opt) return fail(NO_MODEL_TEXT);
    const std::uint16_t port = *port_opt;
    const std::string api_key = state.api_key;
    const bool cpu_only = state.cpu_only.get();
    const auto stderr_log = state.stderr_log.get();

    log::info(log::JAN_LLM, "[Jan] 🔌 Using port={} cpu_only={}", port, cpu_only);
    if (cpu_only)
        log::warn(log::JAN_LLM,
                  "[Jan] ⚠️  CPU-only mode — inference is slow (~1-2 tok/s). Long prompts may take several minutes.");

    if (!health_probe(port, limits.probe_timeout)) {
        state.port.set(std::nullopt);
        state.model_id.set(std::nullopt);
        log::error(log::JAN_LLM, "[Jan] ❌ Health check failed before chat — port {} dead", port);
        return fail_on_channel(channel, "llama-server không còn hoạt động. Vui lòng load lại model.");
    }

    const std::string body = build_chat_body(req.messages, req.tools, req.temperature, req.max_tokens);
    const auto request = http::Request::post(fmt::format("http://127.0.0.1:{}/v1/chat/completions", port))
                             .bearer(api_key)
                             .json_body(body)
                             .with_connect_timeout(limits.connect_timeout);
    log::info(log::JAN_LLM, "[Jan] 📤 Sending request to llama-server:{}  ({}ms)", port, ms_since(t0));

    const auto limit = cpu_only ? limits.cpu_stream_limit : limits.stream_limit;
    const auto sent_at = Clock::now();

    // Exchange values.
    SseLineBuffer lines;
    std::vector<json::Value> tool_calls;
    std::string finish_reason = "stop";
    std::uint32_t chunks = 0;
    std::optional<Clock::time_point> stream_start;
    Clock::time_point progress_mark;
    int status = 0;
    std::string error_body;  // the body of a non-2xx answer
    bool timed_out = false;
    bool done = false;

    const auto past_limit = [&] {
        const auto origin = stream_start ? *stream_start : sent_at;
        return Clock::now() - origin > limit;
    };
    const auto progress = [&] {
        if (Clock::now() - progress_mark >= limits.progress_every) {
            log::info(log::JAN_LLM, "[Jan] ⏳ Stream progress: chunks={} elapsed={}s", chunks, secs_since(*stream_start));
            progress_mark = Clock::now();
        }
    };
    const auto on_line = [&](std::string_view line) {
        const SseLine l = classify_sse_line(line);
        if (l.kind == SseLineKind::Done) {
            log::info(log::JAN_LLM, "[Jan] SSE [DONE] received");
            done = true;
            return false;
        }
        if (l.kind != SseLineKind::Data) return true;
        auto parsed = json::parse(l.data);
        if (!parsed) return true;
        if (chunks == 0) log::info(log::JAN_LLM, "[Jan] ⚡ First token at {}ms", ms_since(t0));
        ++chunks;
        process_sse_chunk(channel, parsed->value, tool_calls, finish_reason);
        return true;
    };

    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& h) {
        status = h.status;
        stream_start = Clock::now();
        progress_mark = *stream_start;
        log::info(log::JAN_LLM, "[Jan] 📥 HTTP status={} ({}ms)", http::status_text(status), ms_since(t0));
        return true;
    };
    handlers.on_data = [&](std::string_view piece) {
        if (!http::is_success(status)) {
            error_body.append(piece);
            return true;
        }
        if (past_limit()) {
            timed_out = true;
            return false;
        }
        progress();
        return lines.feed(piece, on_line);
    };
    handlers.keep_going = [&] {
        if (past_limit()) {
            timed_out = true;
            return false;
        }
        return true;
    };

    auto outcome = http::stream(request, handlers);

    if (!outcome && !http::head_arrived(outcome.err()) && !timed_out) {
        // No client could be made at all: its own text, nothing logged or sent. Every other
        // failure (a request that could not be sent as it is included) is the request failing.
        if (outcome.kind() == ErrorKind::setup_failed) return fail(outcome.error());
        std::string text = "llama-server request failed: " + outcome.error();
        if (cpu_only)
            text += " [CPU-only mode: prefill trên Intel CPU rất chậm — hãy dùng model nhỏ hơn (1.7B/2B) hoặc máy Apple Silicon]";
        const std::string tail = tail_for(stderr_log);
        if (!text::trim(tail).empty()) text += " | Stderr: " + tail;
        text += "  ";
        log::error(log::JAN_LLM, "[Jan] ❌ HTTP error: {}", text);
        return fail_on_channel(channel, std::move(text));
    }

    if (stream_start && !http::is_success(status)) {
        // A body that could not be read whole counts as empty.
        const std::string text = fmt::format("llama-server error {}: {}", http::status_text(status),
                                             outcome ? text::lossy_utf8(error_body) : std::string());
        log::error(log::JAN_LLM, "[Jan] ❌ {}", text);
        return fail_on_channel(channel, text);
    }

    const auto time_out = [&] {
        const std::string text = fmt::format(
            "Inference timed out after {}s (CPU-only mode). Model quá lớn cho CPU này — hãy dùng model nhỏ hơn (1.7B/2B Q4_K_M).",
            secs_since(stream_start ? *stream_start : sent_at));
        log::error(log::JAN_LLM, "[Jan] ⏱ {}", text);
        return fail_on_channel(channel, text);
    };
    if (timed_out) return time_out();

    if (!outcome && !done) {
        // A read error while the body arrived.
        if (past_limit()) return time_out();
        progress();
        const std::string text = "Stream read error: " + outcome.error();
        log::warn(log::JAN_LLM, "[Jan] ⚠️ {} (chunks_so_far={})", text, chunks);
        if (chunks == 0) return fail_on_channel(channel, text);
        log::warn(log::JAN_LLM, "[Jan] Treating premature stream end as Done (ctx limit?)");
    }

    log::info(log::JAN_LLM, "[Jan] ✅ Done — chunks={} finish={} total={}ms tool_calls_count={}", chunks, finish_reason,
              ms_since(t0), tool_calls.size());
    if (!tool_calls.empty()) {
        const auto& fn = tool_calls[0]["function"];
        log::info(log::JAN_LLM, "[Jan] 🔧 tool[0]: name=\"{}\" args_preview=\"{}\"", fn["name"].get<std::string>(),
                  text::first_chars(fn["arguments"].get<std::string>(), 120));
        send(channel, stream_event::done("tool_calls", tool_calls));
    } else {
        send(channel, stream_event::done(finish_reason, std::nullopt));
    }
    return {};
}

}  // namespace zarnik::jan_llm
