// DOCX body text: the archive's word/document.xml streamed from libzip through the prefilter
// into libxml2's SAX2 push parser, never held whole. Only run text (w:t) is kept; paragraph
// ends, tabs and breaks shape the lines. The reading runs on the caller's thread.
#include <fcntl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <zip.h>

#include "jan_fs/docx_stream.h"
#include "jan_fs/extract.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs {

namespace {

constexpr std::string_view DOCUMENT_PART = "word/document.xml";
// Bytes read from the archive at a time.
constexpr std::size_t READ_CHUNK = std::size_t{128} << 10;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ParserFreer {
    void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};

std::string zip_code_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string out = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return out;
}

class ZipPart final : public docx::PartSource {
public:
    explicit ZipPart(zip_file_t* f) : m_file(f) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        const zip_int64_t got = zip_fread(m_file.get(), buf, n);
        if (got < 0) return fail(zip_file_strerror(m_file.get()));
        return static_cast<std::size_t>(got);
    }

private:
    std::unique_ptr<zip_file_t, ZipFileCloser> m_file;
};

class MemoryPart final : public docx::PartSource {
public:
    explicit MemoryPart(std::string_view bytes) : m_rest(bytes) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        n = std::min(n, m_rest.size());
        std::memcpy(buf, m_rest.data(), n);
        m_rest.remove_prefix(n);
        return n;
    }

private:
    std::string_view m_rest;
};

// The run-text elements by their qualified names, prefix included as written ("w:t").
enum class Name { other, t, p, tab, br };

Name name_of(const xmlChar* prefix, const xmlChar* local) {
    const char* l = reinterpret_cast<const char*>(local);
    if (prefix) {
        if (prefix[0] != 'w' || prefix[1] != 0) return Name::other;
    } else {
        if (l[0] != 'w' || l[1] != ':') return Name::other;
        l += 2;
    }
    switch (l[0]) {
        case 't':
            if (l[1] == 0) return Name::t;
            return l[1] == 'a' && l[2] == 'b' && l[3] == 0 ? Name::tab : Name::other;
        case 'p':
            return l[1] == 0 ? Name::p : Name::other;
        case 'b':
            return l[1] == 'r' && l[2] == 0 ? Name::br : Name::other;
        default:
            return Name::other;
    }
}

// What the parser's events mean for the text, and the first fatal error it reports (kept for
// the failure text; nothing goes to stderr). Errors it recovers from (an undeclared namespace
// prefix) do not stop the walk.
struct Walk {
    docx::TextSink& sink;
    xmlParserCtxtPtr ctxt = nullptr;
    bool in_text = false;   // inside w:t
    bool skip_end = false;  // the end event of an empty element, which the rules never see
    bool seen_root = false;
    std::optional<std::string> first_error;
    // What a callback threw, held until the parser has returned: unwinding through libxml2
    // would skip its own clean-up (what it allocated for an element's attributes, for one).
    std::exception_ptr fault;
};

// Runs a callback's body for the walk behind `ctx`; an exception stops the parser and is kept.
template <class F>
void guarded(void* ctx, F&& body) noexcept {
    auto* w = static_cast<Walk*>(ctx);
    if (w->fault) return;
    try {
        body(w);
    } catch (...) {
        w->fault = std::current_exception();
        xmlStopParser(w->ctxt);
    }
}

void start(Walk* w, const xmlChar* local, const xmlChar* prefix) {
    w->seen_root = true;
    // The parser reports "<x/>" as a start and an end; it is still looking at the "/>".
    const xmlParserInputPtr in = w->ctxt->input;
    const bool empty = in && in->cur && in->cur + 1 < in->end && in->cur[0] == '/' && in->cur[1] == '>';
    const Name name = name_of(prefix, local);
    if (empty) {
        w->skip_end = true;
        if (name == Name::tab) w->sink.text("\t");
        else if (name == Name::br) w->sink.line_end();
    } else if (name == Name::t) {
        w->in_text = true;
    }
}

void on_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int,
              int, const xmlChar**) noexcept {
    guarded(ctx, [&](Walk* w) { start(w, local, prefix); });
}

void end(Walk* w, const xmlChar* local, const xmlChar* prefix) {
    if (w->skip_end) {
        w->skip_end = false;
        return;
    }
    const Name name = name_of(prefix, local);
    if (name == Name::t) w->in_text = false;
    else if (name == Name::p) w->sink.line_end();
}

void on_end(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*) noexcept {
    guarded(ctx, [&](Walk* w) { end(w, local, prefix); });
}

// Text with its entity and character references resolved.
void on_characters(void* ctx, const xmlChar* ch, int len) noexcept {
    guarded(ctx, [&](Walk* w) {
        if (w->in_text && len > 0)
            w->sink.text(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
    });
}

// CDATA is never run text (and would otherwise reach on_characters).
void on_cdata(void*, const xmlChar*, int) noexcept {}

void on_error(void* ctx, xmlErrorPtr e) noexcept {
    guarded(ctx, [&](Walk* w) {
        if (!e || e->level != XML_ERR_FATAL || w->first_error) return;
        std::string msg = e->message ? e->message : "unknown XML error";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        if (e->line > 0) msg += " at line " + std::to_string(e->line) + " column " + std::to_string(e->int2);
        w->first_error = std::move(msg);
    });
}

xmlSAXHandler make_handler() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    // No document, DTD or entity handlers: nothing is built or stored, whatever the part holds.
    h.initialized = XML_SAX2_MAGIC;
    h.startElementNs = on_start;
    h.endElementNs = on_end;
    h.characters = on_characters;
    h.ignorableWhitespace = on_characters;
    h.cdataBlock = on_cdata;
    h.serror = on_error;
    return h;
}

const bool g_xml_ready = [] {
    xmlInitParser();
    return true;
}();

// The push parser, made once the first four bytes are known (it guesses the encoding from
// them) in its default settings.
class Parser {
public:
    explicit Parser(Walk& w) : m_walk(w) {}

    void push(std::string_view bytes, bool end) {
        if (m_broken) return;
        if (!m_ctxt) {
            m_start.append(bytes);
            if (m_start.size() < 4 && !end) return;
            static xmlSAXHandler handler = make_handler();
            const int first = m_start.size() >= 4 ? 4 : 0;
            m_ctxt.reset(xmlCreatePushParserCtxt(&handler, &m_walk, first ? m_start.data() : nullptr, first, nullptr));
            if (!m_ctxt) {
                m_broken = true;
                return;
            }
            xmlCtxtUseOptions(m_ctxt.get(), 0);
            m_walk.ctxt = m_ctxt.get();
            const std::string start = std::move(m_start);
            m_start.clear();
            chunk(std::string_view(start).substr(static_cast<std::size_t>(first)), end);
            return;
        }
        chunk(bytes, end);
    }

    bool failed() const { return m_broken || (m_ctxt && !m_ctxt->wellFormed) || m_walk.first_error.has_value(); }
    std::string error_text() const {
        if (m_broken) return "cannot create the XML reader";
        return m_walk.first_error.value_or("malformed XML");
    }
    // Whether later text may reach the parser in plain form: its input is taken as UTF-8 (no
    // conversion) and the XML declaration is behind it.
    bool takes_plain_text() const {
        return m_ctxt && m_walk.seen_root && m_ctxt->input && m_ctxt->input->buf && !m_ctxt->input->buf->encoder;
    }

private:
    void chunk(std::string_view bytes, bool end) {
        // The chunks the prefilter writes stay far below INT_MAX (a read plus one held piece).
        if (!bytes.empty() || end)
            xmlParseChunk(m_ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), end ? 1 : 0);
        if (m_walk.fault) std::rethrow_exception(m_walk.fault);
    }

    Walk& m_walk;
    std::unique_ptr<xmlParserCtxt, ParserFreer> m_ctxt;
    std::string m_start;
    bool m_broken = false;
};

// Verdicts on long text pieces from a scanner that reads a second copy of the part ahead of
// the main reading. It only ever moves forward, as the main reading asks in piece order.
class LongPieces {
public:
    explicit LongPieces(const docx::ReopenPart& reopen) : m_reopen(reopen) {}
    LongPieces(const LongPieces&) = delete;
    LongPieces& operator=(const LongPieces&) = delete;

    bool bad(std::uint64_t ordinal) {
        if (!m_started) {
            m_started = true;
            if (m_reopen) m_source = m_reopen();
            m_buf.resize(READ_CHUNK);
        }
        std::string none;
        for (;;) {
            while (!m_found.empty() && m_found.front().first < ordinal) m_found.pop_front();
            if (!m_found.empty() && m_found.front().first == ordinal) return m_found.front().second;
            // Without a second reader the piece is kept; a read failure fails the main reading too.
            if (!m_source) return false;
            auto n = m_source->read(m_buf.data(), m_buf.size());
            if (!n || *n == 0) {
                m_scanner.finish(none);
                m_source.reset();
                continue;
            }
            m_scanner.feed(std::string_view(m_buf.data(), *n), none);
        }
    }

private:
    const docx::ReopenPart& m_reopen;
    bool m_started = false;
    std::unique_ptr<docx::PartSource> m_source;
    std::vector<char> m_buf;
    std::deque<std::pair<std::uint64_t, bool>> m_found;
    docx::Prefilter m_scanner =
        docx::Prefilter::scanner([this](std::uint64_t k, bool is_bad) { m_found.emplace_back(k, is_bad); });
};

// The reading side: the part's bytes through the prefilter, one block at a time. Runs on one
// thread only (the helper thread when there is one); `plain`, `drain` and `stop` may be set from
// the parsing side at any time.
class BlockReader {
public:
    struct Block {
        std::string bytes;
        bool last = false;
        std::optional<Error> error;  // the read failed: the answer, whatever the parse says
        std::exception_ptr fault;
    };

    BlockReader(docx::PartSource& part, const docx::ReopenPart& reopen)
        : m_part(part), m_long(reopen), m_filter([this](std::uint64_t k) { return m_long.bad(k); }) {}

    Block next() {
        Block b;
        b.bytes.reserve(READ_CHUNK + 64);
        for (;;) {
            auto n = m_part.read(m_buf.data(), m_buf.size());
            if (!n) {
                b.error = std::move(n).take_error();
                b.last = true;
                return b;
            }
            if (*n == 0) {
                if (!drain.load()) m_filter.finish(b.bytes);
                b.last = true;
                return b;
            }
            // Once the parse has failed, only a read error can still change the answer.
            if (drain.load()) {
                if (!stop.load()) continue;
                b.last = true;
                return b;
            }
            m_filter.set_plain_text(plain.load());
            m_filter.feed(std::string_view(m_buf.data(), *n), b.bytes);
            if (!b.bytes.empty()) return b;
        }
    }

    std::atomic<bool> plain{false};
    std::atomic<bool> drain{false};
    std::atomic<bool> stop{false};  // nobody waits for the answer any more

private:
    docx::PartSource& m_part;
    LongPieces m_long;
    docx::Prefilter m_filter;
    std::vector<char> m_buf = std::vector<char>(READ_CHUNK);
};

// Runs a BlockReader on a helper thread, a few blocks ahead of the parse, so inflating and
// filtering overlap with parsing; without a thread, next() reads on the caller's thread. The
// helper is joined before this is released.
class ReadAhead {
public:
    explicit ReadAhead(BlockReader& reader) : m_reader(reader) {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the reading happens in next().
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        m_reader.stop = true;
        {
            std::lock_guard lk(m_mu);
            m_cancelled = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // Parsing thread.
    BlockReader::Block next() {
        if (!m_thread.joinable()) return m_reader.next();
        std::unique_lock lk(m_mu);
        m_cv.wait(lk, [&] { return m_count > 0; });
        BlockReader::Block b = std::move(m_ready[m_first]);
        m_first = (m_first + 1) % AHEAD;
        --m_count;
        m_cv.notify_all();
        return b;
    }

private:
    // At most this many blocks wait for the parse.
    static constexpr std::size_t AHEAD = 4;

    void run() {
        for (;;) {
            BlockReader::Block b;
            try {
                b = m_reader.next();
            } catch (...) {
                b.fault = std::current_exception();
                b.last = true;
            }
            const bool last = b.last;
            std::unique_lock lk(m_mu);
            m_cv.wait(lk, [&] { return m_cancelled || m_count < AHEAD; });
            if (m_cancelled) return;
            m_ready[(m_first + m_count) % AHEAD] = std::move(b);  // a move: nothing to allocate
            ++m_count;
            m_cv.notify_all();
            if (last) return;
        }
    }

    BlockReader& m_reader;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::array<BlockReader::Block, AHEAD> m_ready;  // a ring: m_count blocks from m_first on
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    bool m_cancelled = false;
    std::thread m_thread;
};

}  // namespace

namespace docx {

Result<void> stream_into(PartSource& part, const ReopenPart& reopen, TextSink& sink, const StreamOptions& options) {
    (void)g_xml_ready;
    Walk walk{sink};
    Parser parser(walk);
    BlockReader reader(part, reopen);
    ReadAhead ahead(reader);
    bool parsing = true;
    for (;;) {
        BlockReader::Block b = ahead.next();
        if (b.fault) std::rethrow_exception(b.fault);
        if (b.error) return std::move(*b.error);
        if (parsing) {
            parser.push(b.bytes, b.last);
            if (parser.failed()) {
                parsing = false;
                reader.drain = true;
            } else if (options.plain_after_cap && sink.full() && parser.takes_plain_text()) {
                reader.plain = true;
            }
        }
        if (b.last) break;
    }
    if (parser.failed()) return fail("Lỗi parse XML DOCX: " + parser.error_text());
    return {};
}

Result<std::string> stream_text(PartSource& part, const ReopenPart& reopen, const StreamOptions& options) {
    TextFold fold;
    if (auto r = stream_into(part, reopen, fold, options); !r) return std::move(r).take_error();
    return fold.finish();
}

}  // namespace docx

Result<std::string> docx_xml_text(std::string_view xml) {
    MemoryPart part(xml);
    return docx::stream_text(part, [xml] { return std::make_unique<MemoryPart>(xml); });
}

Result<std::string> extract_docx_text(const std::filesystem::path& path) {
    auto fd = open_document(path);
    if (!fd) return std::move(fd).take_error();
    int zerr = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd->get(), ZIP_RDONLY, &zerr));
    if (!archive) return fail("Không phải DOCX hợp lệ: " + zip_code_text(zerr));
    fd->release();  // libzip owns the descriptor once the open succeeded

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::optional<zip_uint64_t> index;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) return fail(zip_strerror(archive.get()));
        if (DOCUMENT_PART == name) {
            index = static_cast<zip_uint64_t>(i);
            break;
        }
    }
    if (!index) return fail("Không tìm thấy word/document.xml trong DOCX");

    zip_file_t* file = zip_fopen_index(archive.get(), *index, 0);
    if (!file) return fail(zip_strerror(archive.get()));
    ZipPart part(file);
    zip_t* z = archive.get();
    const zip_uint64_t at = *index;
    return docx::stream_text(part, [z, at]() -> std::unique_ptr<docx::PartSource> {
        zip_file_t* again = zip_fopen_index(z, at, 0);
        if (!again) return nullptr;
        return std::make_unique<ZipPart>(again);
    });
}

}  // namespace zarnik::jan_fs
