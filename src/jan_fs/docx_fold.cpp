// Line folding of DOCX run text as it arrives. What it keeps equals the first bytes of
// trim(fold(all text)), where fold trims every line and folds runs of blank lines into one:
// a line's leading white space is dropped, white space inside a line waits until text follows
// it, line feeds wait until the next text (so those at either end never appear).
#include "jan_fs/docx_stream.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs::docx {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The length of the sequence a lead byte starts; 1 for anything that cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

}  // namespace

void TextFold::text(std::string_view utf8) {
    if (m_full) return;
    if (!m_carry.empty()) {
        // Completes the character cut at the end of the last call.
        const std::size_t want = sequence_length(static_cast<unsigned char>(m_carry[0]));
        std::size_t k = 0;
        while (m_carry.size() < want && k < utf8.size() && (static_cast<unsigned char>(utf8[k]) & 0xC0) == 0x80)
            m_carry.push_back(utf8[k++]);
        utf8.remove_prefix(k);
        if (m_carry.size() < want && utf8.empty()) return;
        const std::string whole = std::move(m_carry);
        m_carry.clear();
        run(whole, false);
    }
    run(utf8, true);
}

void TextFold::run(std::string_view utf8, bool may_carry) {
    std::size_t i = 0;
    while (i < utf8.size() && !m_full) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            if (c == '\n') {
                line_end();
                ++i;
            } else if (ascii_space(c)) {
                space(utf8.substr(i, 1));
                ++i;
            } else {
                std::size_t j = i + 1;
                while (j < utf8.size() && static_cast<unsigned char>(utf8[j]) < 0x80 &&
                       !ascii_space(static_cast<unsigned char>(utf8[j])))
                    ++j;
                content(utf8.substr(i, j - i));
                i = j;
            }
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = text::utf8_seq_len(utf8, i, &cp);
        if (n > 0) {
            if (text::is_unicode_space(cp)) space(utf8.substr(i, n));
            else content(utf8.substr(i, n));
            i += n;
            continue;
        }
        if (may_carry && i + sequence_length(c) > utf8.size()) {
            bool prefix = true;
            for (std::size_t k = i + 1; k < utf8.size(); ++k)
                prefix = prefix && (static_cast<unsigned char>(utf8[k]) & 0xC0) == 0x80;
            if (prefix) {  // perhaps a character whose end comes with the next call
                m_carry.assign(utf8.substr(i));
                return;
            }
        }
        content(utf8.substr(i, 1));  // an invalid byte counts as text, as trimming sees it
        ++i;
    }
}

void TextFold::line_end() {
    if (m_full) return;
    if (!m_carry.empty()) {
        content(m_carry);
        m_carry.clear();
    }
    m_space.clear();
    if (m_line) {
        ++m_newlines;
        m_line = false;
        m_blank = false;
    } else if (!m_blank) {
        ++m_newlines;
        m_blank = true;
    }
}

void TextFold::content(std::string_view bytes) {
    if (!m_line) {
        // Line feeds before the first text are trimmed away with the text's start.
        if (!m_kept.empty()) keep(std::string(m_newlines, '\n'));
        m_newlines = 0;
        m_line = true;
    }
    if (!m_space.empty()) {
        keep(m_space);
        m_space.clear();
    }
    keep(bytes);
}

void TextFold::space(std::string_view bytes) {
    // Leading white space of a line is dropped; more than the cap holds is never needed.
    if (m_line && m_space.size() < m_keep) m_space.append(bytes);
}

void TextFold::keep(std::string_view bytes) {
    if (m_full) return;
    const std::size_t room = m_keep - m_kept.size();
    if (bytes.size() >= room) {
        m_kept.append(bytes.substr(0, room));
        m_full = true;
        return;
    }
    m_kept.append(bytes);
}

Result<std::string> TextFold::finish() {
    if (!m_carry.empty() && !m_full) content(m_carry);
    m_carry.clear();
    if (m_kept.empty()) return fail("Không thể đọc nội dung từ DOCX này");
    return truncate_utf8(m_kept, m_limit);
}

}  // namespace zarnik::jan_fs::docx
