/*
 * Repeats one round until it can give an answer: sleep, look whether the process has ended, send
 * one probe, then check for replacement and for the time limit. The order decides which answer
 * wins when several things happen in the same round. Callbacks in the watch are tested before use,
 * so a caller may leave them out. A healthy answer leaves the server running.
 */
#include "jan_llm/health.h"

#include <fmt/format.h>

#include "platform/fs/paths.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

bool health_probe(std::uint16_t port, std::chrono::milliseconds timeout, const std::function<bool()>& keep_going) {
    http::StreamHandlers h;
    h.on_data = [](std::string_view) { return true; };  // the body is not read
    h.keep_going = keep_going;
    auto r = http::stream(http::Request::get(fmt::format("http://127.0.0.1:{}/health", port)).with_timeout(timeout), h);
    return r.ok() && http::is_success(r->status);
}

Result<void> wait_until_healthy(std::uint16_t port, const std::filesystem::path& stderr_file,
                                const ServerWatch& watch, const HealthLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(limits.limit).count();
    const auto cancelled = [&] {
        if (watch.kill_and_wait) watch.kill_and_wait();
        log::info(log::JAN_LLM, "llama-server load cancelled on port {}: replaced by a later load or unload", port);
        return fail(ErrorKind::cancelled, LOAD_CANCELLED_TEXT);
    };
    std::function<bool()> keep_going;
    // Stays empty without a replaced callback, and the probe then runs to its own timeout.
    if (watch.replaced) keep_going = [&watch] { return !watch.replaced(); };
    for (;;) {
        if (watch.pause) {
            if (!watch.pause(limits.interval)) return cancelled();
        } else {
            runtime::sleep_for(limits.interval);
        }
        // Checked before the probe, so a dead process is reported with its exit code at once
        // instead of being polled until the limit.
        if (const auto code = watch.exited ? watch.exited() : std::nullopt) {
            const std::string tail = watch.error_tail ? watch.error_tail() : std::string();
            const std::string detail = text::trim(tail).empty() ? "Kiểm tra model file có đúng không." : tail;
            return fail(fmt::format("llama-server thoát sớm (exit {}). {}", *code, detail));
        }
        if (health_probe(port, limits.probe_timeout, keep_going)) return {};
        // A probe cut short by a replacement returns false like a failed one; asking again tells
        // the two apart.
        if (watch.replaced && watch.replaced()) return cancelled();
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        if (s != 0 && limits.progress_every.count() > 0 && s % limits.progress_every.count() == 0)
            log::info(log::JAN_LLM, "⏳ llama-server loading... {}s / {}s", s, limit_s);
        // Tested after the probe, so even a zero limit allows one. With the defaults, a round
        // begun at 179 s may end near 182 s.
        if (Clock::now() - start >= limits.limit) {
            if (watch.kill_and_wait) watch.kill_and_wait();
            return fail(fmt::format("llama-server không khởi động được sau {}s. Cần ≥4 GB RAM free cho model 2.6 GB. Log: {}",
                                    limit_s, fs::path_text(stderr_file)));
        }
    }
}

}  // namespace zarnik::jan_llm
