/*
 * Runs HTTP requests on libcurl and hands back the final response's head, with the body passed to
 * a handler piece by piece or gathered in memory. stream() and fetch() both go through transfer(),
 * which checks the request, sets up handles of its own and drives them on the caller's thread.
 * Meanwhile libcurl calls header_line and body_piece, which share one Transfer; the flags and the
 * exception they leave there are weighed together with libcurl's result code once the handle is
 * detached. The remaining functions turn statuses into text and do percent coding.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace zarnik::http {

namespace {

// Folds only ASCII letters, whatever the locale; bytes above 0x7F have to match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // CR and LF go too, so the blank line that ends a head becomes empty, which is how header_line
    // recognises it.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Threads that make their first transfers at the same time wait here until one of them has
// finished the set-up.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Everything a running transfer's callbacks touch. Lives on the caller's stack for the
// duration of stream(); libcurl holds only a pointer to it.
struct Transfer {
    CURL* easy = nullptr;
    const Request* req = nullptr;
    const StreamHandlers* handlers = nullptr;
    Head head;
    bool head_done = false;
    // Belongs to the response being read, not to the whole transfer: a redirect status without a
    // Location is an answer, not a step on the way.
    bool location_seen = false;
    int redirects_seen = 0;
    bool cancelled = false;
    bool beyond_limit = false;  // a redirect past the limit: the transfer ends in failure
    std::optional<std::uint64_t> max_body;
    std::uint64_t body_bytes = 0;
    bool too_large = false;
    // What a handler threw, held until libcurl has let go of the transfer (it must never unwind
    // through libcurl's frames, which would leave its handles unusable and their sockets open).
    std::exception_ptr fault;

    // The status of the final response once its head is complete, else 0.
    int received_status() const { return head_done ? head.status : 0; }
    // The status of the last response seen, final or not (a redirect's).
    int last_status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return static_cast<int>(code);
    }

    // Returns false when the head handler refused.
    bool finish_head() {
        // header_line, body_piece and the end of transfer() all call this; only the first call
        // does the work, so on_head runs at most once per transfer.
        if (head_done) return true;
        head_done = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // Filled in before the checks below, so a reply refused for its size or by the handler
        // still reports its status.
        head.status = static_cast<int>(code);
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
        // A body announced larger than the bound fails before any of it is read.
        if (max_body && req->method != Method::Head && !req->unchecked_length) {
            // A missing or unparsable length passes here, and body_piece counts the real bytes
            // instead. A HEAD reply is exempt because its length describes a body that is not
            // sent.
            const auto cl = head.headers.get("content-length");
            const auto announced = cl ? text::parse_u64(*cl) : std::nullopt;
            if (announced && *announced > *max_body) {
                too_large = true;
                return false;
            }
        }
        if (handlers->on_head && !handlers->on_head(head)) {
            cancelled = true;
            return false;
        }
        return true;
    }
};

// Takes one header line and returns len to go on or 0 to abort. For a followed 302 and then a 200,
// the 302's blank line only counts the redirect, the next "HTTP/" line empties the head, and the
// 200's blank line calls finish_head.
size_t header_line(Transfer* t, char* data, size_t len) {
    std::string_view line(data, len);
    if (t->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx or a followed redirect): start its head afresh.
        t->head.headers.clear();
        // Left set, it would make a later redirect status without a Location look like one that
        // libcurl follows.
        t->location_seen = false;
        return len;
    }
    const std::string_view bare = trim_ows(line);
    if (bare.empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // An interim response: the head of the real one is still to come.
        if (code >= 100 && code < 200) return len;
        // With max_redirects at 0 a redirect is the answer itself and goes on to finish_head like
        // any other response.
        if (t->req->max_redirects > 0 && is_redirect_status(code) && t->location_seen) {
            // libcurl follows this one, or fails the transfer for too many redirects: either way
            // this head is not the answer, and its body is not ours.
            if (t->redirects_seen < t->req->max_redirects) ++t->redirects_seen;
            else t->beyond_limit = true;
            return len;
        }
        if (!t->finish_head()) return 0;
        return len;
    }
    const auto colon = bare.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(trim_ows(bare.substr(0, colon)));
    std::string value(trim_ows(bare.substr(colon + 1)));
    if (iequals(name, "location")) t->location_seen = true;
    t->head.headers.add(std::move(name), std::move(value));
    return len;
}

size_t body_piece(Transfer* t, char* data, size_t len) {
    // The piece is accepted and dropped, so the transfer runs to its end and the redirect limit is
    // reported instead of an aborted write.
    if (t->beyond_limit) return len;
    if (!t->finish_head()) return 0;
    // body_bytes never exceeds the bound, so the subtraction cannot wrap, while a sum of both
    // sizes could. With a bound of 10 and 8 bytes counted, a piece of 2 still fits; a piece of 3
    // is refused whole, and the handler sees none of it.
    if (t->max_body && len > *t->max_body - t->body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->body_bytes += len;
    if (t->handlers->on_data && !t->handlers->on_data(std::string_view(data, len))) {
        t->cancelled = true;
        return 0;
    }
    return len;
}

// libcurl's header and body callbacks around `f`. Whatever is thrown stays here: a value other
// than the piece's length (0 here) aborts the transfer.
template <size_t (*f)(Transfer*, char*, size_t)>
size_t callback(char* data, size_t size, size_t n, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    try {
        return f(t, data, size * n);
    } catch (...) {
        // Kept for transfer(), which throws it again on the caller's side after detaching the
        // handle.
        t->fault = std::current_exception();
        return 0;
    }
}

// "16 MiB", "512 KiB", "1000 bytes".
std::string size_text(std::uint64_t bytes) {
    // A unit is used only when it divides exactly, so nothing is rounded: 1572864 is one and a
    // half MiB and comes out as "1536 KiB". Zero divides by everything and needs the guard to read
    // "0 bytes".
    if (bytes > 0 && bytes % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes > 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

// Sorts libcurl's codes into the program's error kinds; a code not named here becomes plain
// `failed`. Aborts caused by the callbacks do not get this far, because transfer() looks at its
// own flags first.
ErrorKind kind_of(CURLcode c) {
    switch (c) {
        case CURLE_URL_MALFORMAT:
        // Also the outcome when a redirect leads to a scheme outside the allowed list.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::invalid_input;
        case CURLE_FAILED_INIT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
            return ErrorKind::setup_failed;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::connect_failed;
        // Covers the connect timeout, the overall timeout and the low-speed limit alike.
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::timed_out;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return ErrorKind::tls_failed;
        default:
            return ErrorKind::failed;
    }
}

// `status` is that of the response whose head had arrived, 0 before any (see head_arrived).
Error failure(ErrorKind kind, std::string text, int status = 0) { return fail(kind, std::move(text), status); }

Error no_client() { return failure(ErrorKind::setup_failed, "failed to initialise the HTTP client"); }

// RFC 9110 token characters: what a header name may be made of.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    // Unsigned, so bytes from 0x80 up are compared as large values; they match no range and are
    // refused.
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Why a header name cannot go out, or nothing.
std::optional<std::string> name_problem(std::string_view name) {
    if (text::has_nul(name)) return "invalid HTTP header name: " + text::nul_reason("header name");
    if (!is_token(name)) return "invalid HTTP header name " + text::debug_str(name);
    return std::nullopt;
}

// Why a header cannot go out, or nothing. The value itself is never quoted: it may be a secret.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
    // Checked first: past this point the name is known to be a plain token, so the messages below
    // can quote it as it is.
    if (auto p = name_problem(name)) return p;
    if (text::has_nul(value)) return fmt::format("invalid HTTP header `{}`: {}", name, text::nul_reason("header value"));
    for (unsigned char c : value) {
        // This catches CR and LF, which would end the header and start another one. A tab is
        // allowed, and so are bytes from 0x80 up.
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return fmt::format("invalid HTTP header `{}`: header value contains a control character (U+{:04X})",
                               name, static_cast<unsigned>(c));
    }
    return std::nullopt;
}

// Why a request that may only use https cannot go out, or nothing. The URL is read by libcurl's
// own parser, so the scheme checked is the one the transfer would use (a URL without one is
// taken as http, as the transfer would).
std::optional<std::string> scheme_problem(const std::string& url) {
    // Whatever cannot be read here the transfer refuses too: it is limited to https as well.
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> problem;
    char* scheme = nullptr;
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl does not know parse as well, so they get
    // the message naming the scheme instead of passing as malformed.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        // A malformed URL: the transfer reports it in its own words.
    } else if (std::string_view(scheme) != "https") {
        problem = fmt::format("the URL must use https, not {}", scheme);
    }
    // Freed only after the message has taken its text; curl_free accepts null, which it gets when
    // parsing failed.
    curl_free(scheme);
    curl_url_cleanup(u);
    return problem;
}

std::string no_proxy_list(const Network& n) {
    std::string list = "localhost,127.0.0.1,::1";
    if (n.no_proxy) {
        list += ",";
        list += *n.no_proxy;
    }
    return list;
}

}  // namespace

// When a header came more than once, as Set-Cookie may, this gives the first value in order of
// arrival.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& h : m_items)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

// Adds without replacing: setting the same name twice sends both headers.
Request& Request::header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

Request& Request::omit_header(std::string name) {
    omitted.push_back(std::move(name));
    return *this;
}

Request& Request::bearer(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token));
}

// Leaves the method alone; transfer() sends a body only for Method::Post. Calling this and
// form_body on one request would leave two Content-Type headers.
Request& Request::json_body(std::string json) {
    body = std::move(json);
    return header("Content-Type", "application/json");
}

// Fields keep their order and may repeat. {"q", "a b&c"} and {"n", "1"} give "q=a%20b%26c&n=1"; a
// space becomes %20, not a plus sign.
Request& Request::form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        // Works for empty names too, since the first field has left at least its "=" behind.
        if (!out.empty()) out += '&';
        out += percent_encode(k);
        out += '=';
        out += percent_encode(v);
    }
    body = std::move(out);
    return header("Content-Type", "application/x-www-form-urlencoded");
}

namespace {

// stream() with the body bound given apart from the request, so that fetch() need not copy it.
Result<Head> transfer(const Request& req, const StreamHandlers& handlers, std::optional<std::uint64_t> max_body) {
    global_init();
    // libcurl takes texts up to their first NUL: a URL or header holding one would go out cut.
    if (text::has_nul(req.url)) return failure(ErrorKind::invalid_input, text::nul_reason("URL"));
    if (req.network.ca_bundle && text::has_nul(*req.network.ca_bundle))
        return failure(ErrorKind::invalid_input, text::nul_reason("CA bundle path"));
    if (req.network.no_proxy && text::has_nul(*req.network.no_proxy))
        return failure(ErrorKind::invalid_input, text::nul_reason("no_proxy list"));
    for (const auto& h : req.headers)
        if (auto p = header_problem(h.name, h.value)) return failure(ErrorKind::invalid_input, std::move(*p));
    // The names end up in the same header list as the real headers, so they have to meet the same
    // rule.
    for (const auto& name : req.omitted)
        if (auto p = name_problem(name)) return failure(ErrorKind::invalid_input, std::move(*p));
    if (req.https_only)
        if (auto p = scheme_problem(req.url)) return failure(ErrorKind::invalid_input, std::move(*p));

    // Both handles belong to this call alone, so no connection, cookie or option carries over from
    // one request to the next.
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!easy || !multi) return no_client();
    CURL* c = easy.get();

    Transfer t;
    t.easy = c;
    t.req = &req;
    t.handlers = &handlers;
    t.max_body = max_body;

    // libcurl writes here while the transfer runs, so the buffer has to live as long as the handle
    // is in use. It starts empty, which later tells whether there is a detailed message.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 102400L);
    const char* protocols = req.https_only ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects are bound by the same list, so an https-only request cannot be led to plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Without this a proxy's reply to CONNECT would reach header_line as a response head of its
    // own, and its 200 would be taken for the final answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const std::string no_proxy = no_proxy_list(req.network);
    // Setting the list here overrides the no_proxy variables libcurl would otherwise read from the
    // process environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    if (req.network.ca_bundle) curl_easy_setopt(c, CURLOPT_CAINFO, req.network.ca_bundle->c_str());
    // Zero leaves libcurl's own default in force: a limit of 300 seconds for connecting and, for
    // the option below, no overall limit.
    if (req.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    if (req.timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.unchecked_length) curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // When following 301, 302 or 303, libcurl turns a POST into a GET; 307 and 308 send the same
    // method and body again.
    if (req.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    }
    // Ends a stalled transfer without limiting a long one: it fails as timed out when the speed
    // stays under the limit for the whole window, which libcurl takes in seconds.
    if (req.low_speed) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed->bytes_per_second);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed->window.count()));
    }

    switch (req.method) {
        case Method::Get:
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
            break;
        case Method::Post: {
            const std::string& b = req.body ? *req.body : std::string();
            // The size has to be set before the next option, which copies that many bytes at once.
            // Without it the copy would stop at the first NUL. Because it is a copy, `b` may go
            // away at the end of this case.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
            break;
        }
    }

    curl_slist* raw = nullptr;
    // Our peers answer at once; waiting for "100 Continue" only adds a second.
    raw = curl_slist_append(raw, "Expect:");
    SlistPtr list(raw);
    for (const auto& h : req.headers) {
        // An empty value needs the form "Name;", which libcurl sends as "Name:". Written as
        // "Name:" in this list, it would remove the header instead.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return failure(ErrorKind::setup_failed, "out of memory");
        // Appending returns the head of the same list, so resetting without releasing first would
        // free the list just stored. On failure the list is still owned and is freed on return.
        list.release();
        list.reset(next);
    }
    for (const auto& name : req.omitted) {
        // "Name:" with nothing after it is libcurl's way to drop a header of its own.
        curl_slist* next = curl_slist_append(list.get(), (name + ":").c_str());
        if (!next) return failure(ErrorKind::setup_failed, "out of memory");
        list.release();
        list.reset(next);
    }
    // libcurl keeps the pointer and does not copy the list, so `list` must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, callback<header_line>);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, callback<body_piece>);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return no_client();

    CURLcode result = CURLE_OK;
    bool finished = false;
    // Each round lets libcurl do what it can without blocking, collects the result if there is
    // one, asks keep_going and then waits for the network. The callbacks run inside
    // curl_multi_perform, on this same thread.
    while (!finished) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi.get(), &running);
        // A failure of the multi handle itself, not of the transfer, so no result message would
        // follow; the handle is detached here before leaving.
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), c);
            if (t.fault) std::rethrow_exception(t.fault);
            return failure(ErrorKind::failed, curl_multi_strerror(mc), t.received_status());
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                // Copied now, because the message is no longer valid once the handle is removed.
                result = msg->data.result;
                finished = true;
            }
        }
        // Tested before keep_going is asked, so a transfer that has just completed is not turned
        // into a cancelled one.
        if (finished) break;
        bool go_on = true;
        try {
            go_on = !handlers.keep_going || handlers.keep_going();
        } catch (...) {
            // The easy handle is still attached at this point; holding the exception sends it
            // through the same detaching step as every other end of the loop.
            t.fault = std::current_exception();
            go_on = false;
        }
        if (!go_on) {
            t.cancelled = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early on network activity. The 50 ms cap bounds how long a quiet connection can
        // delay the next keep_going call.
        curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    // Has to come before any return or throw below: the multi handle is destroyed before the easy
    // one and must not still hold it.
    curl_multi_remove_handle(multi.get(), c);
    if (t.fault) std::rethrow_exception(t.fault);
    // Tested ahead of the result code, since libcurl sees only a callback that refused its data.
    // The flag is set only where a bound exists, so max_body has a value here.
    if (t.too_large)
        return failure(ErrorKind::too_large, "the reply is larger than " + size_text(*max_body),
                       t.received_status());

    if (result == CURLE_OK) {
        // The excess redirect's head never became the answer, so received_status() would give 0;
        // last_status() gives the redirect's own code.
        if (t.beyond_limit)
            return failure(ErrorKind::failed,
                           "Maximum (" + std::to_string(req.max_redirects) + ") redirects followed", t.last_status());
        // Usually the head is finished already and this does nothing; it completes the head when
        // no blank line did so during the transfer.
        if (!t.finish_head()) return failure(ErrorKind::cancelled, "the transfer was cancelled", t.head.status);
        return std::move(t.head);
    }
    if (t.cancelled) return failure(ErrorKind::cancelled, "the transfer was cancelled", t.received_status());
    // The buffer holds the more specific text when libcurl wrote one; otherwise the general text
    // for the code serves.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    // A timeout in the middle of a 200 reply's body carries 200, one before the head was complete
    // carries 0.
    return failure(kind_of(result), std::move(text), t.received_status());
}

}  // namespace

// Without max_body there is no bound on the body here, unlike in fetch().
Result<Head> stream(const Request& req, const StreamHandlers& handlers) { return transfer(req, handlers, req.max_body); }

// Any HTTP status counts as success: a 404 comes back as a Response with its body, and only a
// failed transfer is an error. With no keep_going set, just the request's time limits can end a
// slow one.
Result<Response> fetch(const Request& req) {
    Response r;
    StreamHandlers h;
    h.on_data = [&r](std::string_view piece) {
        r.body.append(piece);
        return true;
    };
    // The whole body is held in memory, so a bound always applies; the request's own may be
    // smaller or larger than the default.
    auto head = transfer(req, h, req.max_body.value_or(DEFAULT_MAX_BODY));
    if (!head) return std::move(head).take_error();
    r.status = head->status;
    r.headers = std::move(head->headers);
    r.url = std::move(head->url);
    return r;
}

// The views point at string literals and stay valid for the whole run. A code outside the table
// gives an empty view, which status_text relies on.
std::string_view reason_phrase(int s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// 404 gives "404 Not Found"; 299 is not in the table and gives "299 <unknown status code>".
std::string status_text(int status) {
    const auto phrase = reason_phrase(status);
    return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// Encodes every byte outside the unreserved set, including "/", "?" and "&", so it is for one
// component and not for a whole URL. It works on bytes: a two-byte UTF-8 letter C3 A9 becomes
// "%C3%A9".
std::string percent_encode(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Has to be unsigned: a negative char would make the shift below index outside HEX.
    for (unsigned char ch : s) {
        const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (keep) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += HEX[ch >> 4];
            out += HEX[ch & 0xF];
        }
    }
    return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A plus sign stays a plus sign, and
// the result may hold any byte, NUL included.
std::string percent_decode(std::string_view s) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two more characters after the percent sign: "%41" passes with i = 0 and size 3,
        // while the sign in "100%" is copied as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex(s[i + 1]);
            const int lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%41" this is 4 * 16 + 1 = 65, the letter A. The digits are skipped here and
                // the loop's own step passes the percent sign.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // Also reached by a percent sign without two hex digits: "%zz" comes out unchanged.
        out += s[i];
    }
    return out;
}

}  // namespace zarnik::http
