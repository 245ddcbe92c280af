// DOCX body text: the archive's word/document.xml read whole, then walked with libxml2's pull
// reader. Only run text (w:t) is kept; paragraph ends, tabs and breaks shape the lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <libxml/xmlreader.h>
#include <zip.h>

#include "jan_fs/extract.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ReaderFreer {
    void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

std::string zip_code_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string out = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return out;
}

// The first fatal error the parser reports, kept for the failure text; nothing goes to stderr.
// Errors it recovers from (an undeclared namespace prefix) do not stop the walk.
struct ParseErrors {
    std::optional<std::string> first;
    static void on_error(void* self, xmlErrorPtr e) {
        auto* me = static_cast<ParseErrors*>(self);
        if (!e || e->level != XML_ERR_FATAL || me->first) return;
        std::string msg = e->message ? e->message : "unknown XML error";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        if (e->line > 0) msg += " at line " + std::to_string(e->line) + " column " + std::to_string(e->int2);
        me->first = std::move(msg);
    }
};

bool name_is(xmlTextReaderPtr r, const char* want) {
    const xmlChar* n = xmlTextReaderConstName(r);
    return n && std::strcmp(reinterpret_cast<const char*>(n), want) == 0;
}

// Runs of blank lines become one blank line; every kept line is trimmed.
std::string fold_lines(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    int blanks = 0;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t nl = raw.find('\n', pos);
        std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? raw.size() : nl + 1;
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        const std::string_view t = text::trim(line);
        if (!t.empty()) {
            out.append(t);
            out.push_back('\n');
            blanks = 0;
        } else if (++blanks == 1) {
            out.push_back('\n');
        }
    }
    return out;
}

// Length of the reference at `at` (an '&') when it resolves to a character: one of the five
// predefined entities or a character reference to a character XML allows. 0 otherwise.
std::size_t resolvable_ref(std::string_view s, std::size_t at) {
    std::size_t end = at + 1;
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
    };
    while (end < s.size() && end - at <= 32 && name_char(s[end])) ++end;
    if (end >= s.size() || s[end] != ';') return 0;
    const std::string_view body = s.substr(at + 1, end - at - 1);
    const std::size_t len = end - at + 1;
    if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot") return len;
    if (body.size() < 2 || body[0] != '#') return 0;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t code = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return 0;
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (code > 0x10FFFF) return 0;
    }
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
    return allowed ? len : 0;
}

bool all_refs_resolve(std::string_view s) {
    for (std::size_t at = s.find('&'); at != std::string_view::npos; at = s.find('&', at + 1))
        if (resolvable_ref(s, at) == 0) return false;
    return true;
}

// The end of the markup that starts at `at` (a '<'): just past its closing text, or the end.
std::size_t markup_end(std::string_view s, std::size_t at, std::string_view open, std::string_view close) {
    if (s.substr(at, open.size()) != open) return 0;
    const std::size_t e = s.find(close, at + open.size());
    return e == std::string_view::npos ? s.size() : e + close.size();
}

// The XML reader refuses a text node of more than 10 MB; pieces of text longer than this are
// cut by empty comments, which leave the run's text as it is.
constexpr std::size_t kMaxTextPiece = std::size_t{1} << 20;

bool has_long_text(std::string_view xml) {
    std::size_t from = 0;
    while (from < xml.size()) {
        const std::size_t lt = xml.find('<', from);
        const std::size_t end = lt == std::string_view::npos ? xml.size() : lt;
        if (end - from > kMaxTextPiece) return true;
        if (lt == std::string_view::npos) break;
        from = lt + 1;
    }
    return false;
}

// Appends a piece of text, cut into parts the reader accepts, never inside a reference or a
// character.
void append_text(std::string& out, std::string_view piece) {
    while (piece.size() > kMaxTextPiece) {
        std::size_t cut = kMaxTextPiece;
        const std::size_t amp = piece.rfind('&', cut - 1);
        if (amp != std::string_view::npos && cut - amp <= 40 && piece.find(';', amp) >= cut) cut = amp;
        while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) break;  // not text the reader would take anyway
        out.append(piece.substr(0, cut));
        out.append("<!---->");
        piece.remove_prefix(cut);
    }
    out.append(piece);
}

// Text the reader takes as the rules want it read. A piece of text whose references cannot be
// resolved is dropped rather than failing the whole document: the reader would stop at the
// first such reference. Attribute values are never read, so an unresolvable '&' in one is
// escaped. Markup is left alone, so its faults still fail.
std::string_view prepare_xml(std::string_view xml, std::string& storage) {
    if (all_refs_resolve(xml) && !has_long_text(xml)) return xml;
    storage.clear();
    storage.reserve(xml.size());
    std::size_t i = 0;
    while (i < xml.size()) {
        if (xml[i] != '<') {
            std::size_t end = xml.find('<', i);
            if (end == std::string_view::npos) end = xml.size();
            const std::string_view piece = xml.substr(i, end - i);
            if (all_refs_resolve(piece)) append_text(storage, piece);
            i = end;
            continue;
        }
        std::size_t end = 0;
        if ((end = markup_end(xml, i, "<!--", "-->")) || (end = markup_end(xml, i, "<![CDATA[", "]]>")) ||
            (end = markup_end(xml, i, "<?", "?>"))) {
            storage.append(xml.substr(i, end - i));
            i = end;
            continue;
        }
        if (xml.substr(i, 2) == "<!") {  // a document type, perhaps with an internal subset
            int depth = 0;
            char quote = 0;
            end = i + 2;
            for (; end < xml.size(); ++end) {
                const char c = xml[end];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            end = std::min(end + 1, xml.size());
            storage.append(xml.substr(i, end - i));
            i = end;
            continue;
        }
        // A tag: copied up to its '>' outside quotes.
        storage.push_back('<');
        char quote = 0;
        for (end = i + 1; end < xml.size(); ++end) {
            const char c = xml[end];
            if (quote) {
                if (c == quote) quote = 0;
                else if (c == '&' && resolvable_ref(xml, end) == 0) {
                    storage.append("&amp;");
                    continue;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            storage.push_back(c);
        }
        if (end < xml.size()) storage.push_back('>');
        i = std::min(end + 1, xml.size());
    }
    return storage;
}

const bool g_xml_ready = [] {
    xmlInitParser();
    return true;
}();

}  // namespace

Result<std::string> docx_xml_text(std::string_view xml) {
    (void)g_xml_ready;
    std::string cleaned;
    xml = prepare_xml(xml, cleaned);
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return fail("Lỗi parse XML DOCX: document part too large");
    std::unique_ptr<xmlTextReader, ReaderFreer> reader(
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, 0));
    if (!reader) return fail("Lỗi parse XML DOCX: cannot create the XML reader");
    ParseErrors errors;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), &ParseErrors::on_error, &errors);

    std::string raw;
    bool in_text = false;
    for (;;) {
        const int rc = xmlTextReaderRead(reader.get());
        if (rc == 0) break;
        if (rc < 0) return fail("Lỗi parse XML DOCX: " + errors.first.value_or("malformed XML"));
        switch (xmlTextReaderNodeType(reader.get())) {
            case XML_READER_TYPE_ELEMENT:
                if (xmlTextReaderIsEmptyElement(reader.get()) == 1) {
                    if (name_is(reader.get(), "w:tab")) raw.push_back('\t');
                    else if (name_is(reader.get(), "w:br")) raw.push_back('\n');
                } else if (name_is(reader.get(), "w:t")) {
                    in_text = true;
                }
                break;
            case XML_READER_TYPE_END_ELEMENT:
                if (name_is(reader.get(), "w:t")) in_text = false;
                else if (name_is(reader.get(), "w:p")) raw.push_back('\n');
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                // The reader hands text with its entity and character references resolved.
                if (in_text) {
                    if (const xmlChar* v = xmlTextReaderConstValue(reader.get()))
                        raw.append(reinterpret_cast<const char*>(v));
                }
                break;
            default:
                break;
        }
    }

    const std::string folded = fold_lines(raw);
    const std::string_view body = text::trim(folded);
    if (body.empty()) return fail("Không thể đọc nội dung từ DOCX này");
    return truncate_utf8(body, MAX_TEXT_BYTES);
}

Result<std::string> extract_docx_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(text::os_error_text(errno));
    int zerr = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &zerr));
    if (!archive) {
        ::close(fd);  // libzip owns the descriptor only once the open succeeded
        return fail("Không phải DOCX hợp lệ: " + zip_code_text(zerr));
    }

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::optional<zip_uint64_t> index;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) return fail(zip_strerror(archive.get()));
        if (kDocumentPart == name) {
            index = static_cast<zip_uint64_t>(i);
            break;
        }
    }
    if (!index) return fail("Không tìm thấy word/document.xml trong DOCX");

    std::unique_ptr<zip_file_t, ZipFileCloser> part(zip_fopen_index(archive.get(), *index, 0));
    if (!part) return fail(zip_strerror(archive.get()));
    std::string xml;
    zip_stat_t st;
    if (zip_stat_index(archive.get(), *index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size < (1u << 30))
        xml.reserve(st.size);
    char buf[1 << 16];
    for (;;) {
        const zip_int64_t n = zip_fread(part.get(), buf, sizeof buf);
        if (n < 0) return fail(zip_file_strerror(part.get()));
        if (n == 0) break;
        xml.append(buf, static_cast<std::size_t>(n));
    }
    part.reset();
    archive.reset();
    return docx_xml_text(xml);
}

}  // namespace zarnik::jan_fs
