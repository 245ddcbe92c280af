#include <sys/stat.h>

#include <gtest/gtest.h>

#include "jan_fs/extract.h"
#include "platform/text/text.h"
#include "test_support.h"

namespace zarnik::jan_fs {
namespace {

const std::filesystem::path DOCS = std::filesystem::path(ZARNIK_SOURCE_DIR) / "tests/fixtures/docs";

TEST(Truncate, MarkerIs49Bytes) { EXPECT_EQ(TRUNCATION_MARKER.size(), 49u); }

TEST(Truncate, CutsAtCharacterStarts) {
    const std::string m(TRUNCATION_MARKER);
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    };
    const std::string viet = "\xE1\xBB\x87";  // "ệ", three bytes
    const Case cases[] = {
        {std::string(200000, 'a'), MAX_TEXT_BYTES, std::string(200000, 'a')},
        {std::string(200001, 'a'), MAX_TEXT_BYTES, std::string(200000, 'a') + m},
        // The limit falls on the second and on the third byte of the letter.
        {std::string(199999, 'a') + viet, MAX_TEXT_BYTES, std::string(199999, 'a') + m},
        {std::string(199998, 'a') + viet, MAX_TEXT_BYTES, std::string(199998, 'a') + m},
        {std::string(199997, 'a') + viet + "b", MAX_TEXT_BYTES, std::string(199997, 'a') + viet + m},
        {"x", 0, m},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_utf8(c.text, c.limit), c.want) << c.text.size() << " / " << c.limit;
    }
}

TEST(Docx, FoldsParagraphsTabsBreaksAndEntities) {
    auto r = extract_docx_text(DOCS / "edge.docx");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "Xin chào thế giới\n\nTom & Jerry <3 ếé\ntrước\tsau\ndòng hai\ncuối");
}

TEST(Docx, RealWriterDocument) {
    auto r = extract_docx_text(DOCS / "pandoc.docx");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->find("Báo cáo quý"), std::string::npos) << *r;
    EXPECT_NE(r->find("Đoạn thứ hai"), std::string::npos) << *r;
}

TEST(Docx, Failures) {
    struct Case {
        const char* file;
        std::string prefix;
    };
    const Case cases[] = {
        {"empty-paragraphs.docx", "Không thể đọc nội dung từ DOCX này"},
        {"mismatched.docx", "Lỗi parse XML DOCX: "},
        {"no-document-part.docx", "Không tìm thấy word/document.xml trong DOCX"},
        {"not-a-zip.docx", "Không phải DOCX hợp lệ: "},
        {"old-binary.doc", "Không phải DOCX hợp lệ: "},
        {"missing.docx", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = extract_docx_text(DOCS / c.file);
        ASSERT_FALSE(r.ok()) << c.file << ": " << *r;
        EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << c.file << ": " << r.error();
        EXPECT_GT(r.error().size() + (c.prefix.back() == ' ' ? 0 : 1), c.prefix.size()) << c.file;
    }
}

// A document part around the body's markup, and what its text should read.
std::string doc(const std::string& body) {
    return "<w:document xmlns:w=\"urn:w\"><w:body>" + body + "</w:body></w:document>";
}
struct XmlCase {
    std::string body;
    std::string want;
};

TEST(Docx, XmlRules) {
    const XmlCase cases[] = {
        // Text outside run-text elements, and other prefixes, are not kept.
        {"<w:p><w:r><w:t>a</w:t><w:instrText>b</w:instrText></w:r><x:t xmlns:x=\"urn:x\">c</x:t></w:p>", "a"},
        // A start tag w:tab (not empty) is ignored; an empty one is a tab.
        {"<w:p><w:r><w:t>a</w:t><w:tab></w:tab><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>", "ab\tc"},
        {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p><w:p/><w:p/><w:p><w:r><w:t>c</w:t></w:r></w:p>",
         "a\nb\nc"},
        {"<w:p><w:r><w:t>a\r\nb</w:t></w:r></w:p><w:p></w:p><w:p></w:p><w:p></w:p><w:p><w:r><w:t>c</w:t></w:r></w:p>",
         "a\nb\n\nc"},
        {"<w:p><w:r><w:t>\xC2\xA0 x \xE3\x80\x80</w:t></w:r></w:p>", "x"},
    };
    for (const auto& c : cases) {
        auto r = docx_xml_text(doc(c.body));
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.body;
    }
    auto big = docx_xml_text(doc("<w:p><w:r><w:t>" + std::string(300000, 'z') + "</w:t></w:r></w:p>"));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->size(), MAX_TEXT_BYTES + TRUNCATION_MARKER.size());
    EXPECT_FALSE(docx_xml_text("<w:p><w:t>a</w:p>").ok());
    EXPECT_FALSE(docx_xml_text("").ok());
}

// A piece of text whose references cannot be resolved is dropped; the rest of the document is
// read as usual, and text outside run-text elements never matters.
TEST(Docx, UnresolvableReferencesDropTheirPieceOfText) {
    const auto run = [](const std::string& t) { return "<w:r><w:t>" + t + "</w:t></w:r>"; };
    const XmlCase cases[] = {
        {"<w:p>" + run("a") + run("b &nbsp; c") + run("d") + "</w:p>", "ad"},
        {"<w:p>" + run("x & y") + run("z") + "</w:p>", "z"},
        {"<w:p>" + run("&amp; &bogus;") + run("&#xD800;") + run("&#X41;") + run("&#65;&#x42;&lt;") + "</w:p>",
         "AB<"},
        // The flag stays set: the text after a comment inside the same element is kept.
        {"<w:p><w:r><w:t>gone &q; <!-- & --> kept</w:t></w:r></w:p>", "kept"},
        {"<w:p><w:r><w:instrText>&field;</w:instrText>" + run("v") + "</w:r></w:p>", "v"},
        {"<w:p><w:r><w:t a=\"&x; > &amp;\">w</w:t></w:r><![CDATA[&]]></w:p>", "w"},
    };
    for (const auto& c : cases) {
        auto r = docx_xml_text(doc(c.body));
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.body;
    }
    // Markup faults stay faults.
    EXPECT_FALSE(docx_xml_text(doc("<w:p>" + run("&nbsp;") + "</w:q>")).ok());
}

// No size limit before the cap: a single run of text far beyond the XML reader's own limit for
// one text node (10 MB) is read whole, whatever falls where (references, multi-byte letters).
TEST(Docx, HugeRunOfText) {
    std::string blank;
    while (blank.size() < 14'000'000) blank += "\xE3\x80\x80  &#x3000;       ";  // white space only
    const std::string xml = "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>" + blank +
                            "kết thúc &amp; xong</w:t></w:r></w:p></w:body></w:document>";
    auto r = docx_xml_text(xml);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "kết thúc & xong");
}

}  // namespace
}  // namespace zarnik::jan_fs

namespace zarnik::jan_fs {
namespace {

const std::filesystem::path HELPER = std::filesystem::path(ZARNIK_BIN_DIR) / PDF_HELPER_NAME;
constexpr const char* PANIC = "PDF parse panic — file có thể bị hỏng hoặc mã hóa không hỗ trợ";
constexpr const char* NO_TEXT = "PDF này không có text (có thể là PDF scan/ảnh, cần OCR)";

TEST(Pdf, TextOfEveryPage) {
    auto r = extract_pdf_text(DOCS / "text.pdf", HELPER, PdfLimits{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->substr(0, 20), "Hello from page one.");
    EXPECT_NE(r->find("Second line, same page."), std::string::npos) << *r;
    EXPECT_NE(r->find("Page two says goodbye."), std::string::npos) << *r;
    EXPECT_EQ(*r, std::string(text::trim(*r)));
}

// The helper stops once later pages cannot change the capped text; the answer is the same as
// from the whole document.
TEST(Pdf, LongDocumentIsCutAsIfReadWhole) {
    auto whole = test::run_shell(HELPER.string() + " " + (DOCS / "long.pdf").string());
    ASSERT_EQ(whole.status, 0);
    ASSERT_GT(whole.out.size(), MAX_TEXT_BYTES + 50000);
    auto r = extract_pdf_text(DOCS / "long.pdf", HELPER, PdfLimits{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, truncate_utf8(text::trim(whole.out), MAX_TEXT_BYTES));
    auto cut = test::run_shell(HELPER.string() + " --enough 1000 " + (DOCS / "long.pdf").string());
    EXPECT_LT(cut.out.size(), 20000u);
    EXPECT_EQ(truncate_utf8(text::trim(cut.out), 1000), truncate_utf8(text::trim(whole.out), 1000));
}

TEST(Pdf, ReportedProblems) {
    struct Case {
        const char* file;
        std::string prefix;
    };
    const Case cases[] = {
        {"image-only.pdf", NO_TEXT},
        {"blank-text.pdf", NO_TEXT},
        {"encrypted.pdf", "Lỗi parse PDF: the document is encrypted and needs a password"},
        {"damaged.pdf", "Lỗi parse PDF: "},
        {"not-a-zip.docx", "Lỗi parse PDF: "},
    };
    for (const auto& c : cases) {
        auto r = extract_pdf_text(DOCS / c.file, HELPER, PdfLimits{});
        ASSERT_FALSE(r.ok()) << c.file << ": " << *r;
        EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << c.file << ": " << r.error();
    }
}

// Faults of the extractor end only the helper: a crash, a hang past the time limit, a memory
// limit hit. Each answers the panic text and this process carries on.
TEST(Pdf, FaultsInTheHelperAreContained) {
    test::TempHome home;
    const auto script = [&](const std::string& name, const std::string& body) {
        const auto p = home.root() / name;
        test::write_file(p, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p;
    };
    const auto crashing = script("crash", "kill -SEGV $$");
    const auto aborting = script("abort", "kill -ABRT $$");
    const auto hanging = script("hang", "exec sleep 30");
    const auto odd = script("odd", "echo partial; exit 1");
    for (const auto& helper : {crashing, aborting, odd}) {
        auto r = extract_pdf_text(DOCS / "text.pdf", helper, PdfLimits{});
        ASSERT_FALSE(r.ok()) << helper;
        EXPECT_EQ(r.error(), PANIC) << helper;
    }
    auto slow = extract_pdf_text(DOCS / "text.pdf", hanging, PdfLimits{.time = std::chrono::milliseconds(300)});
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), PANIC);
    // The real helper, held to a few megabytes, cannot even load the library.
    auto starved = extract_pdf_text(DOCS / "text.pdf", HELPER, PdfLimits{.memory_bytes = 4u << 20});
    ASSERT_FALSE(starved.ok());
    EXPECT_EQ(starved.error(), PANIC);
    // And the next document is read as usual.
    EXPECT_TRUE(extract_pdf_text(DOCS / "text.pdf", HELPER, PdfLimits{}).ok());
}

TEST(Pdf, OnlyRegularFilesAndWholePathsReachTheLibrary) {
    test::TempHome home;
    ASSERT_EQ(mkfifo((home.root() / "pipe.pdf").c_str(), 0600), 0);
    auto fifo = extract_pdf_text(home.root() / "pipe.pdf", HELPER, PdfLimits{.time = std::chrono::seconds(20)});
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error(), "Lỗi parse PDF: not a regular file");
    const std::string cut = (DOCS / "text.pdf").string();
    auto nul = extract_pdf_text(cut + std::string("\0.x", 3), HELPER, PdfLimits{});
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "Lỗi parse PDF: path contains a NUL character");
}

TEST(Pdf, MissingHelperIsReported) {
    auto r = extract_pdf_text(DOCS / "text.pdf", "/nonexistent/zarnik-pdf-text", PdfLimits{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Lỗi parse PDF: cannot start zarnik-pdf-text: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zarnik::jan_fs
