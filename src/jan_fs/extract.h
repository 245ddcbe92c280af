// Document text for chat prompts: the byte cap shared by every text the file reader answers,
// and the PDF and DOCX extractors. Each extractor reads the file itself and answers the text
// or exactly one error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/fs/fd.h"

namespace zarnik::jan_fs {

inline constexpr std::size_t MAX_TEXT_BYTES = 200000;
// Two line feeds and a note; 49 bytes of UTF-8.
inline constexpr std::string_view TRUNCATION_MARKER = "\n\n[... Nội dung bị cắt ngắn do quá dài]";

// Any thread. Opens a document to read without ever blocking: anything but a regular file is
// refused ("not a regular file"), a folder with the system's text for reading one ("Is a
// directory (os error 21)"), a path holding NUL with "path contains a NUL character".
Result<fs::UniqueFd> open_document(const std::filesystem::path& path);

// At most `limit` bytes, cut back to a character start, followed by the marker when cut.
std::string truncate_utf8(std::string_view text, std::size_t limit);

// Any thread. The body text of a Word document (word/document.xml), lines folded.
Result<std::string> extract_docx_text(const std::filesystem::path& path);
// The same rules applied to the bytes of a document part; for tests and benchmarks.
Result<std::string> docx_xml_text(std::string_view xml);

// The PDF extractor runs in a helper program of ours, so a crash or a hang inside the PDF
// library never ends the program.
struct PdfLimits {
    std::chrono::milliseconds time{std::chrono::seconds(60)};
    std::uint64_t memory_bytes = std::uint64_t{2} << 30;  // address space; 0 for none
};
inline constexpr const char* PDF_HELPER_NAME = "zarnik-pdf-text";

// Any thread. The helper is found beside the running executable; with no known executable
// folder there is none ("Lỗi parse PDF: cannot start zarnik-pdf-text: …").
Result<std::string> extract_pdf_text(const std::filesystem::path& path, const Environment& env);
Result<std::string> extract_pdf_text(const std::filesystem::path& path, const std::filesystem::path& helper,
                                     const PdfLimits& limits);

}  // namespace zarnik::jan_fs
