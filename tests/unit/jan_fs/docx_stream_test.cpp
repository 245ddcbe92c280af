// The streamed DOCX reader piece by piece: the prefilter and the line folding must answer the
// same whatever the pieces their input arrives in, and as if they had the whole text at once.
#include <malloc.h>

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "jan_fs/docx_stream.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs::docx {
namespace {

const std::string CUT = "<!---->";

// The prefilter over `xml` fed in pieces of the given sizes (cycled), its long-piece verdicts
// from a scanner over the same bytes.
std::string filtered(const std::string& xml, const std::vector<std::size_t>& sizes, bool plain = false) {
    std::vector<std::pair<std::uint64_t, bool>> verdicts;
    Prefilter scan = Prefilter::scanner([&](std::uint64_t k, bool bad) { verdicts.emplace_back(k, bad); });
    std::string none;
    scan.feed(xml, none);
    scan.finish(none);
    EXPECT_TRUE(none.empty());
    Prefilter f([&](std::uint64_t k) {
        for (const auto& [ordinal, bad] : verdicts)
            if (ordinal == k) return bad;
        ADD_FAILURE() << "no verdict for piece " << k;
        return false;
    });
    f.set_plain_text(plain);
    std::string out;
    std::size_t at = 0;
    for (std::size_t n = 0; at < xml.size(); ++n) {
        const std::size_t size = std::max<std::size_t>(1, sizes[n % sizes.size()]);
        f.feed(std::string_view(xml).substr(at, size), out);
        at += size;
    }
    f.finish(out);
    return out;
}

std::string whole(const std::string& xml, bool plain = false) { return filtered(xml, {xml.size() + 1}, plain); }

TEST(DocxPrefilter, RewritesOnlyWhatTheParserWouldStopAt) {
    const std::string big(MAX_TEXT_PIECE + 10, 'a');
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"<a>x &nbsp; y</a><b>&amp;&#65;&#x1F600;</b>", "<a></a><b>&amp;&#65;&#x1F600;</b>"},
        {"<a>bad &#xD800;</a><a>&#0;</a><a>&lt</a><a>x &</a>", "<a></a><a></a><a></a><a></a>"},
        // Up to 32 name characters, then ';'.
        {"<a>&" + std::string(32, 'q') + ";</a><a>&" + std::string(33, 'q') + ";</a>", "<a></a><a></a>"},
        {"<a b=\"&x; &amp; &\" c='&#65;'>t</a>", "<a b=\"&amp;x; &amp; &amp;\" c='&#65;'>t</a>"},
        // '>' inside a value and '&' outside one are not the tag's business.
        {"<a b='>&q;' & >t</a>", "<a b='>&amp;q;' & >t</a>"},
        {"<!-- & --><![CDATA[ & ]]><?p & ?><!---->&x;<a/>", "<!-- & --><![CDATA[ & ]]><?p & ?><!----><a/>"},
        {"<!-->-->x", "<!-->-->x"},
        {"<!DOCTYPE d [<!ENTITY e '>]'>]>&e;<a/>", "<!DOCTYPE d [<!ENTITY e '>]'>]><a/>"},
        // Whatever is cut off by the end stays as it was.
        {"<a>&amp", "<a>"},
        {"<a b='&q", "<a b='&amp;q"},
        {"<!-", "<!-"},
        {"<", "<"},
        {"<![CDA", "<![CDA"},
        // A long piece is cut by empty comments; one holding a bad reference goes whole.
        {"<t>" + big + "</t>", "<t>" + big.substr(0, MAX_TEXT_PIECE) + CUT + big.substr(MAX_TEXT_PIECE) + "</t>"},
        {"<t>" + big + "&bad;</t><t>z</t>", "<t></t><t>z</t>"},
        {"<t>" + std::string(MAX_TEXT_PIECE - 2, 'a') + "&amp;b</t>",
         "<t>" + std::string(MAX_TEXT_PIECE - 2, 'a') + CUT + "&amp;b</t>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole(c.in), c.want) << c.in.substr(0, 80);
        EXPECT_EQ(filtered(c.in, {1}), c.want) << c.in.substr(0, 80);
    }
}

TEST(DocxPrefilter, AnyPiecesGiveTheSameOutput) {
    const std::string letter = "\xE1\xBB\x87";
    std::string long_text;
    while (long_text.size() < 3 * MAX_TEXT_PIECE) long_text += "ab " + letter + "&amp; &#x3000;";
    const std::string inputs[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"[\">]><w:document><w:t a='&x;'>x &lt; y</w:t>"
        "<!-- -- --><![CDATA[]]]]><?pi ?\?><w:t>&nbsp;</w:t><w:t>ok</w:t></w:document>",
        "<t>" + long_text + "</t><t>" + long_text + "&nope;</t><t>" + long_text,
        "<t>" + std::string(MAX_TEXT_PIECE - 1, 'a') + letter + letter + "</t>",
    };
    std::mt19937 rnd(7);
    for (const auto& in : inputs) {
        const std::string want = whole(in);
        for (int round = 0; round < 4; ++round) {
            std::vector<std::size_t> sizes;
            for (int i = 0; i < 50; ++i) sizes.push_back(1 + rnd() % (round == 0 ? 3 : 70000));
            EXPECT_EQ(filtered(in, sizes), want) << round;
        }
        EXPECT_EQ(filtered(in, {1}, true), whole(in, true));
    }
}

// Plain text keeps one character for one character; what the parser refuses stays as it is.
TEST(DocxPrefilter, PlainTextKeepsCharactersAndFaults) {
    EXPECT_EQ(whole("<t a='ế'>ếé\xF0\x9F\x98\x80 a\xEF\xBF\xBE\xFF\xE1\xBB</t>", true),
              "<t a='ế'>xxx a\xEF\xBF\xBE\xFF\xE1\xBB</t>");
}

// The line folding of the whole text at once, then trimmed and capped: what TextFold must
// answer whatever the pieces.
std::string folded_whole(const std::string& raw, std::size_t limit) {
    std::string out;
    int blanks = 0;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t nl = raw.find('\n', pos);
        const std::string_view line =
            std::string_view(raw).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? raw.size() : nl + 1;
        const std::string_view t = text::trim(line);
        if (!t.empty()) {
            out.append(t);
            out.push_back('\n');
            blanks = 0;
        } else if (++blanks == 1) {
            out.push_back('\n');
        }
    }
    return truncate_utf8(text::trim(out), limit);
}

TEST(DocxTextFold, SameAsFoldingTheWholeText) {
    const std::vector<std::string> parts = {"a", "bc", " ", "\t", "\n", "\r\n", "\xE3\x80\x80", "\xC2\xA0",
                                            "đ", "ế", "\xE2\x80\xA8", "\n\n\n", "x y", "\xF0\x9F\x98\x80"};
    std::mt19937 rnd(11);
    for (int round = 0; round < 400; ++round) {
        std::string raw;
        const int n = static_cast<int>(rnd() % 60);
        for (int i = 0; i < n; ++i) raw += parts[rnd() % parts.size()];
        for (const std::size_t limit : {std::size_t{0}, std::size_t{7}, std::size_t{25}, MAX_TEXT_BYTES}) {
            TextFold fold(limit);
            // In pieces cut anywhere, characters included; line feeds sometimes as events.
            std::size_t at = 0;
            while (at < raw.size()) {
                if (raw[at] == '\n' && rnd() % 2) {
                    fold.line_end();
                    ++at;
                    continue;
                }
                std::size_t size = 1 + rnd() % 9;
                const std::size_t nl = raw.find('\n', at);
                if (nl != std::string::npos && nl > at) size = std::min(size, nl - at);
                fold.text(std::string_view(raw).substr(at, size));
                at += size;
            }
            const std::string want = folded_whole(raw, limit);
            auto got = fold.finish();
            if (want.empty()) {
                ASSERT_FALSE(got.ok()) << raw;
                EXPECT_EQ(got.error(), "Không thể đọc nội dung từ DOCX này");
            } else {
                ASSERT_TRUE(got.ok()) << raw;
                EXPECT_EQ(*got, want) << text::debug_str(raw) << " limit " << limit;
            }
        }
    }
}

class MemorySource final : public PartSource {
public:
    explicit MemorySource(std::string bytes) : m_bytes(std::move(bytes)) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        n = std::min(n, m_bytes.size() - m_at);
        std::copy_n(m_bytes.data() + m_at, n, buf);
        m_at += n;
        return n;
    }

private:
    std::string m_bytes;
    std::size_t m_at = 0;
};

Result<std::string> read_xml(const std::string& xml, bool plain_after_cap) {
    MemorySource part(xml);
    return stream_text(part, [&] { return std::make_unique<MemorySource>(xml); }, {.plain_after_cap = plain_after_cap});
}

// Once the cap is reached the parser gets later text in plain form: the answer, and the
// position in every parse error, are the same as without.
TEST(DocxStream, PlainTextAfterTheCapChangesNothing) {
    std::string full;
    while (full.size() < 3 * MAX_TEXT_BYTES) full += "<w:p><w:r><w:t>Đoạn văn ếé " + std::to_string(full.size()) + "</w:t></w:r></w:p>";
    const std::string head = "<w:document xmlns:w=\"urn:w\"><w:body>" + full;
    const std::string tails[] = {
        "</w:body></w:document>",
        "<w:p><w:t>ếé ữ \x01</w:t></w:p></w:body></w:document>",
        "<w:p><w:t>ếé ữ \xEF\xBF\xBE</w:t></w:p></w:body></w:document>",
        "<w:p><w:t>ếé ữ \xC3</w:t></w:p></w:body></w:document>",
        "<w:p><w:t>ếé ]]> ữ</w:t></w:p></w:body></w:document>",
        "<w:p><w:t>ếé ữ</w:q></w:p></w:body></w:document>",
        "</w:body></w:document>ếé",
    };
    for (const auto& tail : tails) {
        // Enough text after the cap that the plain form is surely in use by the end.
        std::string xml = head + full + full + tail;
        auto plain = read_xml(xml, true);
        auto as_is = read_xml(xml, false);
        ASSERT_EQ(plain.ok(), as_is.ok()) << tail;
        if (plain.ok()) EXPECT_EQ(*plain, *as_is) << tail;
        else EXPECT_EQ(plain.error(), as_is.error()) << tail;
    }
    auto bad = read_xml(head + full + full + tails[1], true);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("Lỗi parse XML DOCX: PCDATA invalid Char value 1 at line 1 column ", 0), 0u) << bad.error();
}

// A long piece of run text with an unresolvable reference at its very end is dropped whole,
// though the reading of the part had to start on it long before its end.
TEST(DocxStream, LongPieceWithABadReferenceAtItsEndIsDropped) {
    const std::string run(3 * MAX_TEXT_PIECE, 'z');
    const std::string xml = "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>before</w:t></w:r></w:p>"
                            "<w:p><w:r><w:t>" + run + "&nbsp;</w:t></w:r></w:p>"
                            "<w:p><w:r><w:t>after</w:t></w:r></w:p></w:body></w:document>";
    auto r = read_xml(xml, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "before\n\nafter");
    // Without a second reader the piece is kept, and the parser stops at the reference.
    MemorySource part(xml);
    auto kept = stream_text(part, [] { return nullptr; });
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().rfind("Lỗi parse XML DOCX: Entity 'nbsp' not defined", 0), 0u) << kept.error();
}

// A read failure is the answer, even after a parse error.
TEST(DocxStream, ReadErrorsComeFirst) {
    class Failing final : public PartSource {
    public:
        Result<std::size_t> read(char* buf, std::size_t n) override {
            if (m_calls++ == 3) return fail("Read error: CRC error");
            const std::string_view chunk = m_calls == 1 ? "<w:document><w:q></w:t>" : "<x/>";
            n = std::min(n, chunk.size());
            std::copy_n(chunk.data(), n, buf);
            return n;
        }

    private:
        int m_calls = 0;
    };
    Failing part;
    auto r = stream_text(part, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Read error: CRC error");
}

// A sink that throws at its n-th event (counting from 1) and counts the events after that.
class ThrowingSink final : public TextSink {
public:
    explicit ThrowingSink(int at) : m_at(at) {}
    void text(std::string_view) override { event(); }
    void line_end() override { event(); }
    bool full() const override { return false; }
    int after = 0;

private:
    void event() {
        if (++m_seen == m_at) throw std::runtime_error("thrown by the sink");
        if (m_seen > m_at) ++after;
    }
    int m_at;
    int m_seen = 0;
};

// An exception must not unwind through libxml2, which would skip its own clean-up: the parser
// stops at once, the exception reaches the caller, and nothing is lost however often it happens.
TEST(DocxStream, SinkThatThrowsStopsTheParserAndReachesTheCaller) {
    // Events: the tab (from the start of an element whose attribute value the parser rewrites,
    // and so allocates), the text, the paragraph's end.
    const std::string xml = "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:tab w:val=\"a &amp; b\"/>"
                            "<w:t>text</w:t></w:r></w:p><w:p><w:r><w:t>more</w:t></w:r></w:p></w:body></w:document>";
    for (int at = 1; at <= 3; ++at) {
        const auto read = [&] {
            ThrowingSink sink(at);
            MemorySource part(xml);
            try {
                auto r = stream_into(part, nullptr, sink);
                ADD_FAILURE() << "event " << at << ": answered " << (r ? "ok" : r.error());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "thrown by the sink");
            }
            EXPECT_EQ(sink.after, 0) << "event " << at;
        };
        for (int i = 0; i < 100; ++i) read();
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 4000; ++i) read();
        const std::size_t after = mallinfo2().uordblks;
        const std::size_t grown = after > before ? after - before : 0;  // the heap may also shrink
        EXPECT_LT(grown, std::size_t{200} << 10) << "event " << at << ": " << grown << " bytes kept";
    }
}

}  // namespace
}  // namespace zarnik::jan_fs::docx
