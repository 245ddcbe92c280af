// PDF text through our helper program: the PDF library runs in a process of its own under a
// time and a memory limit, so whatever goes wrong inside it, this program carries on.
#include <fmt/format.h>

#include "jan_fs/extract.h"
#include "platform/app_files/app_files.h"
#include "platform/process/child.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs {

namespace {

constexpr const char* PANIC = "PDF parse panic — file có thể bị hỏng hoặc mã hóa không hỗ trợ";
constexpr int HELPER_REPORTED = 3;
// Far beyond the cap: the cut text only depends on the first MAX_TEXT_BYTES that follow the
// leading white space, and the helper stops soon after those.
constexpr std::size_t MAX_HELPER_OUTPUT = std::size_t{64} << 20;

}  // namespace

Result<std::string> extract_pdf_text(const std::filesystem::path& path, const Environment& env) {
    const auto folder = app_files::program_folder(env);
    if (!folder)
        return fail(fmt::format("Lỗi parse PDF: cannot start {}: the program's own folder is unknown", PDF_HELPER_NAME));
    return extract_pdf_text(path, *folder / PDF_HELPER_NAME, PdfLimits{});
}

Result<std::string> extract_pdf_text(const std::filesystem::path& path, const std::filesystem::path& helper,
                                     const PdfLimits& limits) {
    // The helper's argument would be cut at the NUL and name another file.
    if (text::has_nul(path.native())) return fail("Lỗi parse PDF: " + text::nul_reason("path"));
    // The helper may stop once later pages can no longer change the capped text.
    process::Command cmd{.program = helper.string(),
                         .args = {"--enough", std::to_string(MAX_TEXT_BYTES), path.string()}};
    cmd.stdout_to = process::Output::collect(MAX_HELPER_OUTPUT);
    cmd.stderr_to = process::Output::discard();
    if (limits.memory_bytes > 0) cmd.limits.push_back(process::ResourceLimit::address_space(limits.memory_bytes));
    auto done = process::run(std::move(cmd), limits.time);
    if (!done) return fail("Lỗi parse PDF: cannot start " + helper.filename().string() + ": " + done.error());
    if (done->timed_out || !done->status.code) return fail(PANIC);
    if (*done->status.code == HELPER_REPORTED) return fail("Lỗi parse PDF: " + text::lossy_utf8(done->out));
    if (*done->status.code != 0) return fail(PANIC);

    const std::string pages = text::lossy_utf8(done->out);
    const std::string_view body = text::trim(pages);
    if (body.empty()) return fail("PDF này không có text (có thể là PDF scan/ảnh, cần OCR)");
    return truncate_utf8(body, MAX_TEXT_BYTES);
}

}  // namespace zarnik::jan_fs
