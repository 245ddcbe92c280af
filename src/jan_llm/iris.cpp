/*
 * Runs an outside image generator once per call: it finds the program, turns the encoded reference
 * images into files, builds the argument list, starts the process and waits, then reports the
 * outcome both as an event and as the returned result. The reference files must outlive the
 * process, so their removal guards are held until it has ended. Calls share nothing but the last
 * timestamp given out, which keeps their file names apart.
 */
#include "jan_llm/iris.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "platform/app_files/app_files.h"
#include "platform/crypto/base64.h"
#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/log/log.h"
#include "platform/process/child.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {
namespace {

namespace sfs = std::filesystem;

constexpr const char* EVENT = "iris_progress";

// Milliseconds since 1970 at the call's start. Two calls of this program never get the same
// value, so their file names never meet.
std::uint64_t call_timestamp() {
    // Shared by all threads; holds the highest value handed out so far.
    static std::atomic<std::uint64_t> last{0};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    std::uint64_t want = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    std::uint64_t prev = last.load();
    for (;;) {
        // The clock's value is used only when it is newer. With last at 1000, a clock showing 1000
        // or 900 gives 1001, and one showing 1005 gives 1005. A failed exchange reloads prev, so
        // the next round computes from the value another thread has just stored.
        const std::uint64_t mine = want > prev ? want : prev + 1;
        if (last.compare_exchange_weak(prev, mine)) return mine;
    }
}

// The application's cache folder, when one can be named without a home folder of "." (the
// temporary folder serves then).
std::optional<sfs::path> cache_folder(const Environment& env) {
    auto dir = fs::app_cache_dir(env);
    if (!dir.is_absolute()) return std::nullopt;
    return dir;
}

json::Json event(std::initializer_list<std::pair<const char*, std::string>> kv) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : kv) v[k] = val;
    return json::to_ordered(v);
}

}  // namespace

std::optional<sfs::path> find_iris_binary(const std::optional<sfs::path>& exe_dir, const Environment& env) {
    if (exe_dir) {
        if (auto p = *exe_dir / "iris"; fs::exists(p)) return p;
    }
    if (auto p = app_files::user_iris(env); p && fs::exists(*p)) return *p;
    auto which =
        process::run({.program = "which", .args = {"iris"}, .search_path = env.path}, std::chrono::seconds(10));
    // The exit status is not looked at: a search without a match is caught by the empty output or
    // by the existence check. Trimming takes off the newline that ends the printed path.
    if (which.ok()) {
        const std::string out(text::trim(text::lossy_utf8(which->out)));
        if (!out.empty() && fs::exists(out)) return sfs::path(out);
    }
    return std::nullopt;
}

std::optional<sfs::path> find_iris_binary(const Environment& env) {
    return find_iris_binary(app_files::program_folder(env), env);
}

std::vector<std::string> iris_arguments(const IrisArgs& a, const std::string& output,
                                        const std::vector<std::string>& refs) {
    std::vector<std::string> v = {"-d", a.modelDir,
                                  "-p", a.prompt,
                                  "-o", output,
                                  "-W", std::to_string(a.width.value_or(512)),
                                  "-H", std::to_string(a.height.value_or(512)),
                                  "-s", std::to_string(a.steps.value_or(50))};
    // Without a seed the option is left out entirely, so the choice stays with the generator; the
    // sizes and steps above are always passed, with 512, 512 and 50 as defaults.
    if (a.seed) {
        v.push_back("-S");
        v.push_back(std::to_string(*a.seed));
    }
    // The option is repeated for each file, in the order the images were given: two references
    // become -i first -i second.
    for (const auto& r : refs) {
        v.push_back("-i");
        v.push_back(r);
    }
    return v;
}

Result<std::string> iris_generate(IrisArgs a, AppHandle& app) {
    log::info(log::JAN_LLM, "[iris] Starting image generation — model_dir={}", a.modelDir);
    const Environment& env = app.environment();
    const auto bin = find_iris_binary(env);
    if (!bin) return fail("iris binary not found. Place it at ~/.zarnik-desktop/iris or next to the app binary.");

    // One value names all files of the call: 5000 gives iris_ref_5000_0.png, iris_ref_5000_1.png
    // and iris_out_5000.png.
    const std::uint64_t ts = call_timestamp();
    std::vector<fs::RemoveOnExit> refs;  // removed on every way out
    std::vector<std::string> ref_texts;
    for (std::size_t i = 0; i < a.inputImages.size(); ++i) {
        std::string_view data = a.inputImages[i];
        // Accepts a data URL as well as bare base64: "data:image/png;base64,AAAA" is cut to
        // "AAAA", and text without a comma is decoded whole.
        if (const auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
        auto bytes = crypto::base64_decode(data);
        if (!bytes) return fail(fmt::format("Failed to decode reference image #{}: {}", i, bytes.error()));
        const auto path = env.temp_dir / fmt::format("iris_ref_{}_{}.png", ts, i);
        auto fd = fs::create_private_file(path);
        if (!fd) return fail(fmt::format("Cannot create temp file: {}", fd.error()));
        // Registered after the file is created but before it is written, so a failed write still
        // removes the partial file, while a failed creation removes nothing.
        refs.emplace_back(path);
        if (auto w = fs::write_all(fd->get(), *bytes); !w)
            return fail(fmt::format("Cannot write temp file: {}", w.error()));
        ref_texts.push_back(fs::path_text(path));
        // Swapping with an empty string gives the memory back, which clear() need not do. It must
        // stay after the decoding, since data is a view into this string.
        std::string().swap(a.inputImages[i]);  // its file holds it now
    }
    std::vector<std::string>().swap(a.inputImages);

    const auto name = fmt::format("iris_out_{}.png", ts);
    sfs::path output;
    if (auto cache = cache_folder(env)) {
        std::error_code ec;
        sfs::create_directories(*cache, ec);  // a failure shows in the generator's own answer
        output = *cache / name;
    } else {
        output = env.temp_dir / name;
    }

    process::Command cmd{.program = bin->native(), .args = iris_arguments(a, output.native(), ref_texts)};
    // Only the error output is kept, as the text of a failure.
    cmd.stdout_to = process::Output::discard();
    cmd.stderr_to = process::Output::collect();

    // Sent before the process starts, so the page sees "running" ahead of "done" or "error".
    app.emit(EVENT, event({{"prompt", a.prompt}, {"status", "running"}}));
    std::string line = text::debug_str(fs::path_text(*bin));
    for (const auto& arg : cmd.args) line += " " + text::debug_str(arg);
    log::info(log::JAN_LLM, "[iris] Running: {}", line);

    // The generator dies with the program, so no picture is made for nobody.
    auto child = process::spawn_persistent(std::move(cmd));
    if (!child) return fail(fmt::format("Failed to spawn iris: {}", child.error()));
    const auto status = (*child)->wait();
    const std::string err = text::lossy_utf8((*child)->take_stderr());
    child.value().reset();
    // Safe to delete only now that the generator, which reads these files, has ended; clearing
    // here removes them before the outcome is announced.
    refs.clear();

    // A wait that itself failed is handled like an unsuccessful exit, with whatever error output
    // was collected as the message.
    if (status && status->success()) {
        const std::string out = fs::path_text(output);
        log::info(log::JAN_LLM, "[iris] Generated image at {}", out);
        app.emit(EVENT, event({{"path", out}, {"status", "done"}}));
        return out;
    }
    log::error(log::JAN_LLM, "[iris] Failed: {}", err);
    app.emit(EVENT, event({{"message", err}, {"status", "error"}}));
    return fail(fmt::format("iris exited with error: {}", err));
}

}  // namespace zarnik::jan_llm
