// The prefilter between the archive and the XML parser, as a state machine over bytes that may
// arrive cut anywhere. It writes exactly what a rewrite of the whole part at once would write.
#include <cstring>

#include "jan_fs/docx_stream.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs::docx {

namespace {

constexpr std::size_t MAX_REFERENCE_NAME = 32;
constexpr std::string_view COMMENT = "<!--";
constexpr std::string_view CDATA = "<![CDATA[";
constexpr std::string_view CUT = "<!---->";

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

// Whether `head` may still grow into `opener`.
bool may_open(std::string_view head, std::string_view opener) {
    const std::size_t n = std::min(head.size(), opener.size());
    return head.substr(0, n) == opener.substr(0, n);
}

}  // namespace

bool resolvable_reference(std::string_view body) {
    if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot") return true;
    if (body.size() < 2 || body[0] != '#') return false;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t code = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (code > 0x10FFFF) return false;
    }
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
}

Prefilter::Prefilter(LongPieceVerdict verdict) : Prefilter(std::move(verdict), nullptr, false) {}

Prefilter::Prefilter(LongPieceVerdict verdict, LongPieceSink sink, bool scan)
    : m_verdict(std::move(verdict)), m_sink(std::move(sink)), m_scan(scan) {}

Prefilter Prefilter::scanner(LongPieceSink sink) { return Prefilter(nullptr, std::move(sink), true); }

void Prefilter::feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) step(in, i, out);
}

void Prefilter::finish(std::string& out) {
    if (m_state == State::lt) classify(true, out);
    if (m_state == State::text && m_in_piece) end_piece(out);
    if (m_state == State::tag && m_in_ref) flush_tag_reference(false, out);
}

// One stretch of input in the current state; advances i.
void Prefilter::step(std::string_view in, std::size_t& i, std::string& out) {
    switch (m_state) {
        case State::text:
            for (;;) {
                const void* lt = std::memchr(in.data() + i, '<', in.size() - i);
                const std::size_t end =
                    lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - in.data()) : in.size();
                if (lt && !m_in_piece && end - i <= MAX_TEXT_PIECE) {
                    // A whole short piece in view (the usual case) is judged and written at once.
                    if (end > i) {
                        if (!m_scan) {
                            const std::string_view piece = in.substr(i, end - i);
                            track_references(piece);
                            if (!m_piece_bad && !m_in_ref) emit_text(piece, out);
                            m_piece_bad = m_in_ref = false;
                        }
                        ++m_ordinal;
                    }
                } else {
                    if (end > i) {
                        m_in_piece = true;
                        piece_bytes(in.substr(i, end - i), out);
                    }
                    if (lt && m_in_piece) end_piece(out);
                }
                i = end;
                if (!lt) return;
                ++i;
                if (i == in.size() || in[i] == '!' || in[i] == '?') {
                    m_head.assign(1, '<');
                    m_state = State::lt;
                    return;
                }
                // Most markup is a plain tag, known from the byte after '<': one without quotes
                // that ends in view is copied here, the rest goes through the tag state.
                std::size_t j = i;
                while (j < in.size() && in[j] != '>' && in[j] != '"' && in[j] != '\'') ++j;
                if (j == in.size() || in[j] != '>') {
                    if (!m_scan) out.push_back('<');
                    enter(State::tag);
                    return;
                }
                if (!m_scan) out.append(in.substr(i - 1, j + 2 - i));
                i = j + 1;
            }
        case State::lt:
            m_head.push_back(in[i++]);
            classify(false, out);
            return;
        case State::comment:
        case State::cdata:
        case State::pi: {
            // Up to and including the closing "-->", "]]>" or "?>"; bytes of the opener never
            // count towards it.
            const char c1 = m_state == State::comment ? '-' : m_state == State::cdata ? ']' : '?';
            const bool two = m_state != State::pi;
            std::size_t j = i;
            bool closed = false;
            for (; j < in.size(); ++j) {
                const char c = in[j];
                if (c == '>' && m_close[1] == c1 && (!two || m_close[0] == c1)) {
                    ++j;
                    closed = true;
                    break;
                }
                m_close[0] = m_close[1];
                m_close[1] = c;
            }
            if (!m_scan) out.append(in.substr(i, j - i));
            i = j;
            if (closed) m_state = State::text;
            return;
        }
        case State::doctype: {
            std::size_t j = i;
            bool closed = false;
            for (; j < in.size(); ++j) {
                const char c = in[j];
                if (m_quote) {
                    if (c == m_quote) m_quote = 0;
                } else if (c == '"' || c == '\'') {
                    m_quote = c;
                } else if (c == '[') {
                    ++m_depth;
                } else if (c == ']') {
                    --m_depth;
                } else if (c == '>' && m_depth <= 0) {
                    ++j;
                    closed = true;
                    break;
                }
            }
            if (!m_scan) out.append(in.substr(i, j - i));
            i = j;
            if (closed) m_state = State::text;
            return;
        }
        case State::tag:
            tag_bytes(in, i, out);
            return;
    }
}

// Decides which markup starts at '<' once enough of it is known (or the part has ended), the
// same way a whole-part rewrite looks: comment, CDATA section, processing instruction, document
// type, else a tag.
void Prefilter::classify(bool at_end, std::string& out) {
    const std::string_view h = m_head;
    State next;
    std::size_t opener;
    if (h.size() >= 2 && h[1] == '?') {
        next = State::pi, opener = 2;
    } else if (h.size() >= 2 && h[1] != '!') {
        next = State::tag, opener = 1;
    } else if (h.size() >= 2) {
        if (h.size() >= COMMENT.size() && h.substr(0, COMMENT.size()) == COMMENT) {
            next = State::comment, opener = COMMENT.size();
        } else if (h.size() >= CDATA.size() && h.substr(0, CDATA.size()) == CDATA) {
            next = State::cdata, opener = CDATA.size();
        } else if (at_end || (!may_open(h, COMMENT) && !may_open(h, CDATA))) {
            next = State::doctype, opener = 2;
        } else {
            return;  // not known yet
        }
    } else if (at_end) {
        next = State::tag, opener = 1;
    } else {
        return;
    }
    if (!m_scan) out.append(h.substr(0, opener));
    const std::string rest(h.substr(opener));
    m_head.clear();
    enter(next);
    if (!rest.empty()) feed(rest, out);
}

void Prefilter::enter(State s) {
    m_state = s;
    m_close[0] = m_close[1] = 0;
    m_quote = 0;
    m_depth = 0;
    m_in_ref = false;
}

// Bytes of the current text piece.
void Prefilter::piece_bytes(std::string_view bytes, std::string& out) {
    if (m_scan) {
        if (!m_piece_bad) track_references(bytes);
        m_piece_len += bytes.size();
        return;
    }
    if (m_dropping) {
        m_piece_len += bytes.size();
        return;
    }
    if (m_long) {  // judged and kept: streamed on in cuts
        m_piece_len += bytes.size();
        if (m_cuts_done) {
            emit_text(bytes, out);
        } else {
            m_piece.append(bytes);
            cut_long_piece(out);
        }
        return;
    }
    // Held while the piece is short; a piece that passes the bound is judged once.
    const std::uint64_t room = MAX_TEXT_PIECE + 1 - m_piece_len;
    const std::string_view now = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
    if (!m_piece_bad) track_references(now);
    m_piece.append(now);
    m_piece_len += now.size();
    if (m_piece_len <= MAX_TEXT_PIECE) return;
    m_long = true;
    m_in_ref = false;
    const std::string_view rest = bytes.substr(now.size());
    if (m_verdict && m_verdict(m_ordinal)) {
        m_dropping = true;
        m_piece.clear();
        m_piece_len += rest.size();
        return;
    }
    cut_long_piece(out);
    if (!rest.empty()) piece_bytes(rest, out);
}

// Every '&' of a piece must start a reference that resolves within the piece.
void Prefilter::track_references(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && !m_piece_bad) {
        if (!m_in_ref) {
            const void* amp = std::memchr(bytes.data() + i, '&', bytes.size() - i);
            if (!amp) return;
            i = static_cast<std::size_t>(static_cast<const char*>(amp) - bytes.data()) + 1;
            m_in_ref = true;
            m_ref.clear();
            continue;
        }
        const char c = bytes[i];
        if (name_char(c) && m_ref.size() < MAX_REFERENCE_NAME) {
            m_ref.push_back(c);
            ++i;
            continue;
        }
        m_in_ref = false;
        if (c != ';' || !resolvable_reference(m_ref)) m_piece_bad = true;
        ++i;
    }
}

void Prefilter::end_piece(std::string& out) {
    if (m_in_ref) m_piece_bad = true;  // the piece ended inside a reference
    if (m_scan) {
        if (m_piece_len > MAX_TEXT_PIECE && m_sink) m_sink(m_ordinal, m_piece_bad);
    } else if (m_long) {
        if (!m_dropping) {
            cut_long_piece(out);
            emit_text(m_piece, out);
        }
    } else if (!m_piece_bad) {
        emit_text(m_piece, out);
    }
    ++m_ordinal;
    m_in_piece = false;
    m_piece_len = 0;
    m_piece_bad = m_long = m_dropping = m_cuts_done = m_in_ref = false;
    m_piece.clear();
}

// Cuts the held rest of a long piece while more than MAX_TEXT_PIECE of it is known, never inside
// a reference or a character.
void Prefilter::cut_long_piece(std::string& out) {
    std::size_t from = 0;
    while (!m_cuts_done && m_piece.size() - from > MAX_TEXT_PIECE) {
        const std::string_view piece = std::string_view(m_piece).substr(from);
        std::size_t cut = MAX_TEXT_PIECE;
        const std::size_t amp = piece.rfind('&', cut - 1);
        if (amp != std::string_view::npos && cut - amp <= 40 && piece.find(';', amp) >= cut) cut = amp;
        while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) {  // not text the parser would take anyway: the rest goes whole
            m_cuts_done = true;
            break;
        }
        emit_text(piece.substr(0, cut), out);
        out.append(CUT);
        from += cut;
    }
    if (m_cuts_done) {
        emit_text(std::string_view(m_piece).substr(from), out);
        m_piece.clear();
    } else {
        m_piece.erase(0, from);
    }
}

void Prefilter::emit_text(std::string_view bytes, std::string& out) {
    if (!m_plain) {
        out.append(bytes);
        return;
    }
    // Never longer than the bytes it replaces.
    const std::size_t base = out.size();
    out.resize(base + bytes.size());
    char* w = out.data() + base;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
            ++i;
            continue;
        }
        // The two- and three-byte letters of most text first, everything else the slow way.
        std::size_t len = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE1 && c <= 0xEC) {
            len = cont(i + 1) && cont(i + 2) ? 3 : 0;
        } else {
            char32_t cp = 0;
            len = text::utf8_seq_len(bytes, i, &cp);
            // What the parser refuses (U+FFFE, U+FFFF) stays, to fail as it would.
            if (cp == 0xFFFE || cp == 0xFFFF) len = 0;
        }
        if (len == 0) {  // invalid bytes stay too
            *w++ = static_cast<char>(c);
            ++i;
        } else {
            *w++ = 'x';
            i += len;
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

// Tag bytes up to its '>' outside quotes. Inside a quoted value an '&' is held until the
// reference it starts is known, then written as it is or as "&amp;".
void Prefilter::tag_bytes(std::string_view in, std::size_t& i, std::string& out) {
    std::size_t run = i;  // start of bytes still to copy
    const auto copy_run = [&](std::size_t to) {
        if (!m_scan && to > run) out.append(in.substr(run, to - run));
        run = to;
    };
    while (i < in.size()) {
        if (m_in_ref) {
            const char c = in[i];
            if (name_char(c) && m_ref.size() < MAX_REFERENCE_NAME) {
                m_ref.push_back(c);
                run = ++i;
                continue;
            }
            flush_tag_reference(c == ';' && resolvable_reference(m_ref), out);
            run = i;  // c itself is looked at below
        }
        // Skips to the next byte that matters: '>' and quotes outside a value, the closing
        // quote and '&' inside one.
        if (m_quote) {
            while (i < in.size() && in[i] != m_quote && in[i] != '&') ++i;
        } else {
            while (i < in.size() && in[i] != '>' && in[i] != '"' && in[i] != '\'') ++i;
        }
        if (i == in.size()) break;
        const char c = in[i];
        if (m_quote) {
            if (c == m_quote) {
                m_quote = 0;
            } else if (!m_scan) {  // '&'
                copy_run(i);
                m_in_ref = true;
                m_ref.clear();
                run = ++i;
                continue;
            }
        } else if (c == '>') {
            copy_run(++i);
            m_state = State::text;
            return;
        } else {
            m_quote = c;
        }
        ++i;
    }
    copy_run(i);
}

void Prefilter::flush_tag_reference(bool resolvable, std::string& out) {
    out.append(resolvable ? "&" : "&amp;");
    out.append(m_ref);
    m_in_ref = false;
}

}  // namespace zarnik::jan_fs::docx
