// zarnik-pdf-text FILE: prints the text of a PDF, page after page, in reading order.
//
// It runs as a separate program so that a crash, a hang or a runaway allocation inside the PDF
// library ends only this process, never the application (which starts it with a time and a
// memory limit). Exit status 0: standard output holds the text. Exit status 3: standard output
// holds the library's error text. Anything else is a fault.
#include <cstdio>
#include <memory>
#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace {

constexpr int kReported = 3;

// The library's last complaint, the best description of why a document did not load.
std::string g_last_error;

void remember_error(const std::string& msg, void*) { g_last_error = msg; }

bool write_all(const std::string& s) { return std::fwrite(s.data(), 1, s.size(), stdout) == s.size(); }

int report(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    write_all(text);
    return kReported;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zarnik-pdf-text FILE\n");
        return 2;
    }
    poppler::set_debug_error_function(remember_error, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(argv[1]));
    if (!doc) return report(g_last_error.empty() ? "the document could not be loaded" : g_last_error);
    if (doc->is_locked()) return report("the document is encrypted and needs a password");

    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        if (i > 0 && !write_all("\n")) return 1;
        if (!utf8.empty() && std::fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size()) return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
