#include "code_runner/runner.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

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

// A temporary file this run created; removed when the run is over, whatever its outcome.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (!m_path.empty()) ::unlink(m_path.c_str());  // a failure to remove is of no consequence
    }
    void own(stdfs::path p) { m_path = std::move(p); }
    std::string text() const { return m_path.string(); }

private:
    stdfs::path m_path;
};

// Writes the source; on success the Scratch owns it.
Result<void> write_source(Scratch& out, const stdfs::path& path, std::string_view code) {
    if (auto r = write_file_private(path, code); !r) return r;
    out.own(path);
    return {};
}

// Both outputs into memory, standard input empty, in a process group of its own: `go run`,
// bash and node leave grandchildren, and the group lets a kill reach them all.
process::SpawnResult<std::unique_ptr<process::Child>> spawn_collecting(const std::string& program,
                                                                      const std::vector<std::string>& args) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.stdout_to = process::Output::collect();
    cmd.stderr_to = process::Output::collect();
    cmd.new_process_group = true;
    return process::spawn(std::move(cmd));
}

RunResult compile_error(const RunResult& step) {
    return RunResult{"", "Compile error:\n" + step.stderr, step.exit_code, false, step.elapsed_ms};
}

// An interpreted language: one step on the written source.
Result<RunResult> interpreted(const std::string& program, std::vector<std::string> pre_args, std::string_view code,
                              std::string_view extension, std::uint64_t limit_s) {
    auto path = write_temp(code, extension);
    if (!path) return std::move(path).take_error();
    Scratch source;
    source.own(*path);
    pre_args.push_back(source.text());
    return exec(program, pre_args, limit_s);
}

// A compiled language: the compile step, then the program when it compiled.
// The compiled program's name is created by us first (owner-only, not through a link), so the
// compiler writes into our own file and never into something planted under that name.
Result<RunResult> compiled(const stdfs::path& source_path, std::string_view code, const stdfs::path& program_path,
                           const std::string& compiler, const std::vector<std::string>& compile_args,
                           const std::string& run_program, const std::vector<std::string>& run_args, Limits limits) {
    Scratch source;
    if (auto r = write_source(source, source_path, code); !r) return std::move(r).take_error();
    Scratch program;
    if (auto r = write_source(program, program_path, ""); !r) return std::move(r).take_error();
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

Result<RunResult> exec(const std::string& program, const std::vector<std::string>& args, std::uint64_t limit_s) {
    const auto start = steady::now();
    auto spawned = spawn_collecting(program, args);
    if (!spawned) return fail(fmt::format("'{}' not found or not installed: {}", program, spawned.error()));
    process::Child& child = *spawned.value();
    const auto limit = std::chrono::seconds(limit_s);
    std::optional<process::ExitStatus> status;
    for (;;) {
        status = child.try_wait();
        if (status) break;
        if (steady::now() - start > limit) {
            child.kill();
            return RunResult{"", fmt::format("⏱ Timeout: program ran for more than {}s", limit_s), -1, false,
                             ms_since(start)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The group ended with its leader, so the pipes reach their end; the bound only covers a
    // descendant that left the group and still holds them.
    child.wait(limit);
    RunResult r;
    r.stdout = text::lossy_utf8(child.take_stdout());
    r.stderr = text::lossy_utf8(child.take_stderr());
    r.exit_code = status->code ? *status->code : -1;
    r.success = status->success();
    r.elapsed_ms = ms_since(start);
    return r;
}

std::pair<bool, std::string> probe(const std::string& program, const std::vector<std::string>& args) {
    auto spawned = spawn_collecting(program, args);
    if (!spawned) return {false, ""};
    process::Child& child = *spawned.value();
    child.wait();
    const std::string all = text::lossy_utf8(child.take_stdout()) + text::lossy_utf8(child.take_stderr());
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
    return interpreted("go", {"run"}, wrap_go(code), "go", limit_s);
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
    // The temporary names are fixed per process (C, C++ and Rust even share the program's), so
    // one run at a time; the next waits.
    static std::mutex run_lock;
    try {
        auto job = std::async(std::launch::async, [&]() -> Result<RunResult> {
            std::lock_guard lk(run_lock);
            return run_language(language, code);
        });
        return job.get();
    } catch (const std::exception& e) {
        return fail(fmt::format("Thread error: {}", e.what()));
    }
}

std::vector<RuntimeInfo> check_native_runtimes() {
    try {
        auto job = std::async(std::launch::async, [] {
            std::vector<RuntimeInfo> out;
            for (const auto& p : kRuntimeProbes) {
                auto [installed, version] = probe(std::string(p.program), {std::string(p.argument)});
                out.push_back({std::string(p.language), installed, std::move(version)});
            }
            return out;
        });
        return job.get();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace zarnik::code_runner
