#include "code_runner/runner.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/process/child.h"
#include "platform/text/text.h"

namespace zarnik::code_runner {
namespace {

namespace stdfs = std::filesystem;
using steady = std::chrono::steady_clock;

std::uint64_t ms_since(steady::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// What a version query's output may hold; the version is its first line.
constexpr std::size_t kMaxProbeOutput = std::size_t{1} << 20;

// The only lock of this file: one run at a time, since the temporary names are fixed.
std::mutex g_run_lock;

// A program's output as UTF-8 text; valid bytes (the usual case) are kept as they are.
std::string decoded(std::string bytes) {
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::lossy_utf8(bytes);
}

// A folder of the Go run's own for the go tool's build files: "{temp}/zarnik_run_{pid}_go.XXXXXX",
// made owner-only by mkdtemp (a fresh name, so nothing planted can be in the way).
Result<stdfs::path> make_go_build_folder() {
    std::string name = (fs::temp_dir() / fmt::format("zarnik_run_{}_go.XXXXXX", ::getpid())).string();
    if (!::mkdtemp(name.data())) return fail(fmt::format("Cannot write temp file: {}", text::os_error_text(errno)));
    return stdfs::path(name);
}

RunResult compile_error(const RunResult& step) {
    return RunResult{"", "Compile error:\n" + step.stderr, step.exit_code, false, step.elapsed_ms};
}

// An interpreted language: one step on the written source.
Result<RunResult> interpreted(const std::string& program, std::vector<std::string> pre_args, std::string_view code,
                              std::string_view extension, std::uint64_t limit_s, const Env& env = {}) {
    auto path = write_temp(code, extension);
    if (!path) return std::move(path).take_error();
    fs::RemoveOnExit source(*path);
    pre_args.push_back(path->string());
    return exec(program, pre_args, limit_s, kMaxOutputBytes, env);
}

// A compiled language: the compile step, then the program when it compiled.
// The compiled program's name is created by us first (owner-only, not through a link), so the
// compiler writes into our own file and never into something planted under that name.
Result<RunResult> compiled(const stdfs::path& source_path, std::string_view code, const stdfs::path& program_path,
                           const std::string& compiler, const std::vector<std::string>& compile_args,
                           const std::string& run_program, const std::vector<std::string>& run_args, Limits limits) {
    if (auto r = write_file_private(source_path, code); !r) return std::move(r).take_error();
    fs::RemoveOnExit source(source_path);
    if (auto r = write_file_private(program_path, ""); !r) return std::move(r).take_error();
    fs::RemoveOnExit program(program_path);
    auto step = exec(compiler, compile_args, limits.compile_s);
    if (!step) return step;
    if (!step->success) return compile_error(*step);
    return exec(run_program, run_args, limits.run_s);
}

Result<RunResult> run_language(const std::string& language, const std::string& code) {
    if (language == "python") return run_python(code);
    if (language == "javascript") return run_javascript(code);
    if (language == "bash") return run_bash(code);
    if (language == "c") return run_c(code);
    if (language == "cpp") return run_cpp(code);
    if (language == "go") return run_go(code);
    if (language == "java") return run_java(code);
    if (language == "rust") return run_rust(code);
    return fail(fmt::format("Unsupported language on desktop: '{}'", language));
}

}  // namespace

stdfs::path temp_path(std::string_view extension) {
    return fs::temp_dir() / fmt::format("zarnik_run_{}.{}", ::getpid(), extension);
}

Result<void> write_file_private(const stdfs::path& path, std::string_view code) {
    auto fd = fs::create_private_file(path);
    if (!fd) return fail(fmt::format("Cannot write temp file: {}", fd.error()));
    if (auto r = fs::write_all(fd->get(), code); !r) {
        ::unlink(path.c_str());
        return fail(fmt::format("Cannot write temp file: {}", r.error()));
    }
    return {};
}

Result<stdfs::path> write_temp(std::string_view code, std::string_view extension) {
    auto p = temp_path(extension);
    if (auto r = write_file_private(p, code); !r) return std::move(r).take_error();
    return p;
}

std::string output_limit_text(std::string_view stream, std::size_t max_bytes) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    const std::string amount = max_bytes >= mib && max_bytes % mib == 0 ? fmt::format("{} MiB", max_bytes / mib)
                                                                         : fmt::format("{} bytes", max_bytes);
    return fmt::format("Output limit: program wrote more than {} to {} and was stopped", amount, stream);
}

Result<RunResult> exec(const std::string& program, const std::vector<std::string>& args, std::uint64_t limit_s,
                       std::size_t max_output, const Env& env) {
    const auto start = steady::now();
    process::Command cmd{.program = program, .args = args, .env = env};
    cmd.stdout_to = process::Output::collect(max_output, process::Overflow::kill);
    cmd.stderr_to = process::Output::collect(max_output, process::Overflow::kill);
    // A group of its own, so that a kill reaches what `go run`, bash or node start; drained, so
    // that what those still write after the program exits is part of the answer.
    cmd.new_process_group = true;
    cmd.drain_group = true;
    auto spawned = process::spawn(std::move(cmd));
    if (!spawned) return fail(fmt::format("'{}' not found or not installed: {}", program, spawned.error()));
    process::Child& child = *spawned.value();

    const auto deadline = start + std::chrono::seconds(limit_s);
    auto status = child.wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()));
    bool overflowed = child.stdout_overflowed() || child.stderr_overflowed();
    if (!status) {
        // The limit passed while the program ran (a time-out), or after it exited while its
        // background processes still held its outputs (its answer, with what they wrote).
        const auto ended = child.try_wait();
        child.kill();
        overflowed = child.stdout_overflowed() || child.stderr_overflowed();
        if (!ended && !overflowed)
            return RunResult{"", fmt::format("⏱ Timeout: program ran for more than {}s", limit_s), -1, false,
                             ms_since(start)};
        // The group is gone, so the pipes end; the bound covers a process that left the group.
        status = child.wait(std::chrono::seconds(1));
        if (!status) status = child.try_wait();
    }
    RunResult r;
    r.stdout = decoded(child.take_stdout());
    r.stderr = decoded(child.take_stderr());
    if (overflowed) {
        const bool out = child.stdout_overflowed(), err = child.stderr_overflowed();
        if (!r.stderr.empty() && r.stderr.back() != '\n') r.stderr += '\n';
        r.stderr += output_limit_text(out && err ? "stdout and stderr" : out ? "stdout" : "stderr", max_output);
        r.exit_code = -1;
        r.success = false;
    } else {
        r.exit_code = status && status->code ? *status->code : -1;
        r.success = status && status->success();
    }
    r.elapsed_ms = ms_since(start);
    return r;
}

std::pair<bool, std::string> probe(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
    process::Command cmd{.program = program, .args = args};
    cmd.stdout_to = process::Output::collect(kMaxProbeOutput);
    cmd.stderr_to = process::Output::collect(kMaxProbeOutput);
    cmd.new_process_group = true;
    auto spawned = process::spawn(std::move(cmd));
    if (!spawned) return {false, ""};
    process::Child& child = *spawned.value();
    // A runtime that never answers its version query counts as absent, as the hardware probes
    // do; releasing the child ends its group.
    if (!child.wait(limit)) return {false, ""};
    const std::string all = decoded(child.take_stdout()) + decoded(child.take_stderr());
    std::string_view line(all);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {true, std::string(text::trim(line))};
}

std::string wrap_go(const std::string& code) {
    if (code.find("package main") != std::string::npos) return code;
    return "package main\n\nimport \"fmt\"\n\nfunc main() {\n" + code +
           "\n_ = fmt.Println // suppress unused import\n}";
}

std::string wrap_rust(const std::string& code) {
    if (code.find("fn main()") != std::string::npos) return code;
    return "fn main() {\n" + code + "\n}";
}

std::string wrap_java(const std::string& code) {
    if (code.find("class Main") != std::string::npos) return code;
    return "public class Main {\n    public static void main(String[] args) {\n" + code + "\n    }\n}";
}

Result<RunResult> run_python(const std::string& code, std::uint64_t limit_s) {
    return interpreted("python3", {}, code, "py", limit_s);
}
Result<RunResult> run_javascript(const std::string& code, std::uint64_t limit_s) {
    return interpreted("node", {}, code, "js", limit_s);
}
Result<RunResult> run_bash(const std::string& code, std::uint64_t limit_s) {
    return interpreted("bash", {}, code, "sh", limit_s);
}
Result<RunResult> run_go(const std::string& code, std::uint64_t limit_s) {
    auto build = make_go_build_folder();
    if (!build) return std::move(build).take_error();
    const auto remove_build = fs::RemoveOnExit::folder(*build);
    return interpreted("go", {"run"}, wrap_go(code), "go", limit_s, {{"GOTMPDIR", build->string()}});
}

Result<RunResult> run_c(const std::string& code, Limits limits) {
    const auto src = temp_path("c"), prog = temp_path("out");
    return compiled(src, code, prog, "gcc", {src.string(), "-o", prog.string(), "-lm"}, prog.string(), {}, limits);
}

Result<RunResult> run_cpp(const std::string& code, Limits limits) {
    const auto src = temp_path("cpp"), prog = temp_path("out");
    return compiled(src, code, prog, "g++", {src.string(), "-o", prog.string(), "-std=c++17"}, prog.string(), {},
                    limits);
}

Result<RunResult> run_rust(const std::string& code, Limits limits) {
    const auto src = temp_path("rs"), prog = temp_path("out");
    return compiled(src, wrap_rust(code), prog, "rustc", {src.string(), "-o", prog.string()}, prog.string(), {},
                    limits);
}

Result<RunResult> run_java(const std::string& code, Limits limits) {
    const auto dir = fs::temp_dir();
    const auto src = dir / "Main.java", cls = dir / "Main.class";
    return compiled(src, wrap_java(code), cls, "javac", {"-d", dir.string(), src.string()}, "java",
                    {"-cp", dir.string(), "Main"}, limits);
}

Result<RunResult> run_native_code(const std::string& language, const std::string& code) {
    // The command already runs as a task of its own, so the run happens right here.
    try {
        std::lock_guard lk(g_run_lock);
        return run_language(language, code);
    } catch (const std::exception& e) {
        return fail(fmt::format("Thread error: {}", e.what()));
    }
}

std::vector<RuntimeInfo> check_native_runtimes(std::chrono::milliseconds probe_limit) {
    try {
        std::vector<RuntimeInfo> out;
        for (const auto& p : kRuntimeProbes) {
            auto [installed, version] = probe(std::string(p.program), {std::string(p.argument)}, probe_limit);
            out.push_back({std::string(p.language), installed, std::move(version)});
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace zarnik::code_runner
