#include "jan_search/web_search.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "jan_search/format.h"
#include "jan_search/key_store.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_search {

namespace {

constexpr std::size_t ERROR_PREVIEW = 500;
constexpr std::size_t RAW_PREVIEW = 2000;
constexpr std::size_t FORMATTED_PREVIEW = 3000;
// Serper's answers for at most 10 results stay far below this; more is not an answer, and would
// otherwise be held whole until the time-out.
constexpr std::uint64_t MAX_REPLY_BYTES = std::uint64_t{8} << 20;

constexpr const char* KEY_HEADER = "X-API-KEY";

std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// The client refuses NUL and most control characters itself; a key is held to the stricter
// rule of the key store (no tab, no C1 control either), in the client's words.
std::string refused_key_text(char32_t c) {
    const std::string reason = c == 0 ? text::nul_reason("header value")
                                      : fmt::format("header value contains a control character (U+{:04X})",
                                                    static_cast<std::uint32_t>(c));
    return fmt::format("invalid HTTP header `{}`: {}", KEY_HEADER, reason);
}

}  // namespace

Result<std::string> web_search(const std::string& query, std::optional<std::uint64_t> num_results,
                               const SearchTarget& target, const Environment& env) {
    const auto slog = [&](std::string_view entry) { append_search_log(entry, env.search_log); };
    const std::string q = in_quotes(query);

    const std::string key = get_serper_key(env);
    if (key.empty()) {
        slog("ERROR no_key — query=" + q);
        return fail("Chưa cấu hình SERPER_API_KEY. Vào Settings → Jan Mode để nhập key.");
    }
    const std::uint64_t n = num_results ? std::min(*num_results, MAX_RESULTS) : DEFAULT_RESULTS;
    log::info(log::JAN_SEARCH, "[Jan Search] 🔍 query={} n={}", q, n);
    slog(fmt::format("QUERY n={} — {}", n, q));

    const auto network_error = [&](ErrorKind kind, std::string_view why) -> Error {
        const std::string e = "Serper network error: " + std::string(why);
        slog("ERROR " + e + " — query=" + q);
        return fail(kind, e);
    };
    if (const auto c = key_control_char(key)) return network_error(ErrorKind::invalid_input, refused_key_text(*c));

    json::Value body = json::Value::object();
    body["gl"] = "vn";
    body["hl"] = "vi";
    body["num"] = n;
    body["q"] = query;
    // The key goes out in this request's header: never over plain HTTP, not even after a redirect.
    http::Request req =
        http::Request::post(target.endpoint).with_timeout(target.timeout).with_max_body(MAX_REPLY_BYTES).require_https();
    req.via(http::Network::of(env));
    req.header(KEY_HEADER, key).json_body(json::dump(body));

    auto resp = http::fetch(req);
    if (!resp) {
        const Error& f = resp.err();
        if (http::head_arrived(f)) return fail(f.kind, "Serper response read error: " + f.text);
        if (f.kind != ErrorKind::setup_failed) return network_error(f.kind, f.text);
        const std::string e = "Failed to build HTTP client: " + f.text;
        slog("ERROR " + e + " — query=" + q);
        return fail(ErrorKind::setup_failed, e);
    }
    const std::string text = text::lossy_utf8(resp->body);
    if (!http::is_success(resp->status)) {
        const std::string e = fmt::format("Serper API error HTTP {}: {}", http::status_text(resp->status),
                                          text::prefix_at_boundary(text, ERROR_PREVIEW));
        slog("ERROR " + e + " — query=" + q);
        log::error(log::JAN_SEARCH, "[Jan Search] ❌ {}", e);
        return fail(ErrorKind::http_status, e, resp->status);
    }
    log::info(log::JAN_SEARCH, "[Jan Search] ✅ raw response {} bytes", text.size());
    slog(fmt::format("RAW_BYTES={} — query={}", text.size(), q));
    slog(fmt::format("RAW_PREVIEW — {}", text::prefix_at_boundary(text, RAW_PREVIEW)));

    std::string out = format_serper_results(text, query);
    log::info(log::JAN_SEARCH, "[Jan Search] 📝 formatted {} chars for model", out.size());
    slog(fmt::format("FORMATTED_OUTPUT —\n{}", text::prefix_at_boundary(out, FORMATTED_PREVIEW)));
    return out;
}

}  // namespace zarnik::jan_search
