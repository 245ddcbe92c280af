/*
 * Writes an entitlements file, signs the server program with it, then signs the Homebrew-style
 * libraries the program links to. The file has to exist before codesign runs, since its path is
 * passed as an argument. Only a failure to write the file or to run the first codesign is reported
 * to the caller. After that the work is best effort: a refused signature is logged, and a failed
 * otool run just ends the job.
 */
#include "jan_llm/codesign.h"

#include <fmt/format.h>

#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/log/log.h"
#include "platform/process/child.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

namespace {

// The signature below turns on the hardened runtime, under which macOS refuses libraries signed by
// other teams and restricts memory that is both writable and executable. These three keys lift
// those limits for the server process.
constexpr std::string_view PLIST =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>com.apple.security.cs.disable-library-validation</key>\n"
    "  <true/>\n"
    "  <key>com.apple.security.cs.allow-jit</key>\n"
    "  <true/>\n"
    "  <key>com.apple.security.cs.allow-unsigned-executable-memory</key>\n"
    "  <true/>\n"
    "</dict>\n"
    "</plist>";

// Written in place (the folder is shared: no link is followed and another user's file is refused).
Result<void> write_entitlements(const std::filesystem::path& path) {
    auto fd = fs::create_private_file(path);
    if (!fd) return fail(fd.error());
    return fs::write_all(fd->get(), PLIST);
}

// substr clamps to the text's length, so a short text simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Here the size test has to come first: without it the subtraction would wrap for a short text and
// substr would throw.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The first word of each line of otool's listing.
std::vector<std::string> linked_libraries(const std::string& listing) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t nl = listing.find('\n', start);
        if (nl == std::string::npos) nl = listing.size();
        std::string_view line = text::trim(std::string_view(listing).substr(start, nl - start));
        start = nl + 1;
        if (line.empty()) continue;
        std::size_t end = 0;
        while (end < line.size()) {
            char32_t c = 0;
            const std::size_t len = text::utf8_seq_len(line, end, &c);
            // A malformed byte counts as part of the word. Stepping over it by one also keeps the
            // loop moving, since its length is 0.
            if (len == 0) {
                ++end;
                continue;
            }
            if (text::is_unicode_space(c)) break;
            end += len;
        }
        // For "/usr/local/lib/libx.dylib (compatibility version 1.0.0)" this keeps
        // "/usr/local/lib/libx.dylib".
        out.emplace_back(line.substr(0, end));
    }
    return out;
}

}  // namespace

std::string entitlements_path(const Environment& env) {
    return fs::path_text(env.temp_dir / "zarnik-llama-ents.plist");
}

std::string_view entitlements_plist() { return PLIST; }

Result<void> prepare_llama_server(const std::string& program, const Environment& env, std::chrono::milliseconds limit) {
    const std::string ents = entitlements_path(env);
    if (auto w = write_entitlements(ents); !w) return fail("Cannot write entitlements plist: " + w.error());
    log::info(log::JAN_LLM, "🔐 Re-signing llama-server with disable-library-validation...");
    // The "-" after --sign asks for an ad-hoc signature, which needs no certificate; --force
    // replaces a signature already there.
    auto sign = process::run({.program = "codesign",
                              .args = {"--force", "--sign", "-", "--entitlements", ents, "--options", "runtime", program},
                              .search_path = env.path},
                             limit);
    // A codesign that could not be run is a failure; one that ran and exited with an error is only
    // logged below, and the libraries are still handled.
    if (!sign) return fail("codesign failed: " + sign.error());
    if (sign->status.success()) {
        log::info(log::JAN_LLM, "✅ llama-server re-signed — library validation disabled");
    } else {
        const std::string err = text::lossy_utf8(sign->err);
        log::warn(log::JAN_LLM, "⚠️  codesign output: {}", text::trim(err));
    }
    auto listing = process::run({.program = "otool", .args = {"-L", program}, .search_path = env.path}, limit);
    if (!listing) return {};
    // The returned words are copies, so they outlive the temporary text they were cut from.
    for (const auto& lib : linked_libraries(text::lossy_utf8(listing->out))) {
        if (!(starts_with(lib, "/usr/local/") || starts_with(lib, "/opt/homebrew/"))) continue;
        // The suffix test also drops otool's heading line, which is the program's own path
        // followed by a colon. The existence test matters because a listed library need not be on
        // disk.
        if (!ends_with(lib, ".dylib") || !fs::exists(lib)) continue;
        (void)process::run({.program = "codesign", .args = {"--force", "--sign", "-", lib}, .search_path = env.path},
                           limit);
        log::info(log::JAN_LLM, "  🔒 signed dylib: {}", lib);
    }
    return {};
}

}  // namespace zarnik::jan_llm
