// zarnik-pdf-text [--enough BYTES] FILE: prints the text of a PDF, page after page, in reading
// order.
//
// With --enough it stops after the page where the text, from its first non-blank character on,
// holds a non-blank character BYTES bytes further: the caller keeps only that many bytes after
// trimming, so later pages cannot change its answer.
//
// It runs as a separate program so that a crash, a hang or a runaway allocation inside the PDF
// library ends only this process, never the application (which starts it with a time and a
// memory limit). Exit status 0: standard output holds the text. Exit status 3: standard output
// holds the library's error text. Anything else is a fault.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "platform/fs/safe_file.h"
#include "platform/text/text.h"

namespace {

constexpr int REPORTED = 3;

// The library's last complaint, the best description of why a document did not load.
std::string g_last_error;
// What keeping it threw (no memory), held until the library has returned: its code is not
// written to be unwound through.
std::exception_ptr g_fault;

void remember_error(const std::string& msg, void*) noexcept {
    if (g_fault) return;
    try {
        g_last_error = msg;
    } catch (...) {
        g_fault = std::current_exception();
    }
}

// After each call into the library: what its error callback kept ends the run as a fault.
void rethrow_kept() {
    if (g_fault) std::rethrow_exception(g_fault);
}

bool write_all(const std::string& s) { return std::fwrite(s.data(), 1, s.size(), stdout) == s.size(); }

int report(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    write_all(text);
    return REPORTED;
}

// Follows the non-blank characters of the output so far.
class Enough {
public:
    explicit Enough(std::optional<std::size_t> bytes) : m_bytes(bytes) {}
    // Takes the next piece of output; true once later output cannot matter.
    bool add(std::string_view piece) {
        if (!m_bytes) return false;
        for (std::size_t i = 0; i < piece.size();) {
            char32_t c = 0;
            std::size_t n = zarnik::text::utf8_seq_len(piece, i, &c);
            if (n == 0) {  // not expected from the library; counts as text
                n = 1;
                c = 0xFFFD;
            }
            if (!zarnik::text::is_unicode_space(c)) {
                const std::size_t at = m_seen + i;
                if (m_first == NONE) m_first = at;
                if (at - m_first >= *m_bytes) return true;
            }
            i += n;
        }
        m_seen += piece.size();
        return false;
    }

private:
    std::optional<std::size_t> m_bytes;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t m_first = NONE;
    std::size_t m_seen = 0;
};

int run(int argc, char** argv) {
    std::optional<std::size_t> enough;
    if (argc == 4 && std::string_view(argv[1]) == "--enough") {
        enough = std::strtoull(argv[2], nullptr, 10);
        argv += 2;
        argc -= 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: zarnik-pdf-text [--enough BYTES] FILE\n");
        return 2;
    }
    poppler::set_debug_error_function(remember_error, nullptr);
    // Opened without blocking and only when it is a regular file (a FIFO would hold the library
    // forever); the library then reads that very file through its descriptor's name.
    auto fd = zarnik::fs::open_regular(argv[1], O_RDONLY);
    if (!fd) return report(fd.error());
    const std::string own = "/proc/self/fd/" + std::to_string(fd->get());
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(own));
    rethrow_kept();
    if (!doc) return report(g_last_error.empty() ? "the document could not be loaded" : g_last_error);
    if (doc->is_locked()) return report("the document is encrypted and needs a password");

    Enough done(enough);
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        rethrow_kept();
        if (!page) continue;
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        rethrow_kept();
        if (i > 0) {
            if (!write_all("\n")) return 1;
            done.add("\n");
        }
        if (!utf8.empty() && std::fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size()) return 1;
        if (done.add(std::string_view(utf8.data(), utf8.size()))) break;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// Any exception is a fault of this run (exit status 1), never an abort inside the library.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarnik-pdf-text: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zarnik-pdf-text: internal error\n");
    }
    return 1;
}
