// The pieces of the streamed DOCX reader, each pure and testable on its own: the document part
// arrives in pieces from the archive, goes through the prefilter into libxml2's SAX2 push
// parser, and the run text the parser reports is folded into lines as it comes, keeping only
// what the 200000-byte cap needs. Memory stays bounded whatever the part inflates to.
// Internal to jan_fs; every function here runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "jan_fs/extract.h"
#include "platform/core/result.h"

namespace zarnik::jan_fs::docx {

// A text piece (the bytes between two pieces of markup) longer than this is cut by empty
// comments on its way to the parser: the push parser holds text until the next '<' comes and
// gives up past 10 MB of it. The comments leave the run's text as it is.
inline constexpr std::size_t MAX_TEXT_PIECE = std::size_t{1} << 20;

// Whether `body` (the text between '&' and ';') names a character: one of the five predefined
// entities, or a character reference to a character XML allows.
bool resolvable_reference(std::string_view body);

// Rewrites the document part on its way to the parser so that it reads the way the text rules
// want, since the parser would stop at the first reference it cannot resolve:
// - a text piece holding a reference that does not resolve is dropped whole (the rest of the
//   document is read as usual); a longer piece is cut as said above;
// - an unresolvable '&' inside a quoted attribute value becomes "&amp;" (values are never read);
// - comments, CDATA sections, processing instructions, document types and everything else in
//   tags pass unchanged, so faults in the markup still fail.
// Text pieces up to MAX_TEXT_PIECE are held until their end decides their fate. For a longer one
// the filter asks its verdict function (pieces are numbered from 0 in document order), which a
// scanner answers by reading ahead in a second copy of the stream.
class Prefilter {
public:
    using LongPieceVerdict = std::function<bool(std::uint64_t ordinal)>;
    using LongPieceSink = std::function<void(std::uint64_t ordinal, bool bad)>;

    // Rewrites what it is fed.
    explicit Prefilter(LongPieceVerdict verdict);
    // Writes nothing; reports each finished piece longer than MAX_TEXT_PIECE and whether it holds
    // an unresolvable reference. The pieces are numbered as the rewriting filter numbers them.
    static Prefilter scanner(LongPieceSink sink);

    // Appends the rewritten form of `in` to `out`; `in` may be cut anywhere.
    void feed(std::string_view in, std::string& out);
    // The end of the part.
    void finish(std::string& out);

    // From now on, characters outside ASCII in the text pieces written are replaced by one 'x'
    // each (what the parser refuses stays). The parser then sees the same well-formedness,
    // lines and columns (it counts characters) while taking its fast path; for use once the
    // text itself no longer matters.
    void set_plain_text(bool on) { m_plain = on; }

private:
    enum class State { text, lt, comment, cdata, pi, doctype, tag };
    Prefilter(LongPieceVerdict verdict, LongPieceSink sink, bool scan);

    void step(std::string_view in, std::size_t& i, std::string& out);
    void classify(bool at_end, std::string& out);
    void enter(State s);
    void piece_bytes(std::string_view bytes, std::string& out);
    void track_references(std::string_view bytes);
    void end_piece(std::string& out);
    void cut_long_piece(std::string& out);
    void emit_text(std::string_view bytes, std::string& out);
    void tag_bytes(std::string_view in, std::size_t& i, std::string& out);
    void flush_tag_reference(bool resolvable, std::string& out);

    LongPieceVerdict m_verdict;
    LongPieceSink m_sink;
    bool m_scan = false;
    bool m_plain = false;
    State m_state = State::text;

    std::string m_head;  // "<" and the bytes that tell which markup follows (at most 9)
    char m_close[2] = {0, 0};  // the last bytes of a comment, CDATA section or PI

    // The current text piece.
    bool m_in_piece = false;
    std::uint64_t m_ordinal = 0;  // of the next piece
    std::uint64_t m_piece_len = 0;
    bool m_piece_bad = false;
    bool m_long = false;      // passed MAX_TEXT_PIECE and was judged
    bool m_dropping = false;  // long and judged bad
    bool m_cuts_done = false;  // a cut found no character start: the rest goes whole
    std::string m_piece;      // held bytes (a short piece whole, a long one's uncut rest)

    // A reference being read: inside a text piece, or inside a quoted attribute value.
    bool m_in_ref = false;
    std::string m_ref;  // the name characters after '&' (at most 32)

    // Tags and document types.
    char m_quote = 0;
    std::int64_t m_depth = 0;
};

// Where the run text of a part goes as the parser reports it.
class TextSink {
public:
    virtual ~TextSink() = default;
    // Text in UTF-8, line feeds included.
    virtual void text(std::string_view utf8) = 0;
    virtual void line_end() = 0;
    // Nothing later can change the answer.
    virtual bool full() const = 0;
};

// Folds run text into lines as it arrives: every line trimmed (Unicode white space), runs of
// blank lines folded into one, the whole trimmed at both ends. Keeps only the first `limit` + 4
// bytes of the result, so finish() answers what truncate_utf8(folded, limit) would.
class TextFold final : public TextSink {
public:
    explicit TextFold(std::size_t limit = MAX_TEXT_BYTES) : m_limit(limit), m_keep(limit + 4) {}

    void text(std::string_view utf8) override;
    void line_end() override;
    bool full() const override { return m_full; }
    // "Không thể đọc nội dung từ DOCX này" when nothing is left, else the capped text.
    Result<std::string> finish();

private:
    void run(std::string_view utf8, bool may_carry);
    void content(std::string_view bytes);
    void space(std::string_view bytes);
    void keep(std::string_view bytes);

    std::size_t m_limit;
    std::size_t m_keep;
    std::string m_kept;
    std::string m_space;         // white space inside the line, kept until something follows
    std::uint32_t m_newlines = 0;  // line feeds owed before the next text
    bool m_line = false;         // the current line has text
    bool m_blank = false;        // the previous line was blank
    bool m_full = false;
    std::string m_carry;         // a character cut between two calls
};

// The document part, read from its start piece by piece.
class PartSource {
public:
    virtual ~PartSource() = default;
    // Up to `n` bytes into `buf`; 0 at the end. Error: the reader's own text.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};
// A second reader of the same part from its start (for the long-piece scanner); nullptr when
// none can be had, and long pieces are then kept.
using ReopenPart = std::function<std::unique_ptr<PartSource>()>;

struct StreamOptions {
    // Feed later text to the parser in plain form once the cap is reached (see Prefilter).
    bool plain_after_cap = true;
};

// The run text of a document part into `sink`. Errors: the source's read error alone, or
// "Lỗi parse XML DOCX: {}" for malformed XML. An exception thrown by the sink stops the parser at
// once (it never unwinds through libxml2) and is rethrown from here once the parser has returned.
Result<void> stream_into(PartSource& part, const ReopenPart& reopen, TextSink& sink, const StreamOptions& options = {});

// The body text of a document part, or one error text: those of stream_into, and "Không thể
// đọc nội dung từ DOCX này" for no text.
Result<std::string> stream_text(PartSource& part, const ReopenPart& reopen, const StreamOptions& options = {});

}  // namespace zarnik::jan_fs::docx
