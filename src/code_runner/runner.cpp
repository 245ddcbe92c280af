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
constexpr std::size_t MAX_PROBE_OUTPUT = std::size_t{1} << 20;

// One run at a time: C, C++ and Rust share the compiled program's fixed name.
std::mutex g_run_lock;

// The runs in progress, for an orderly exit (end_live_runs): each step's process and each
// temporary file or folder of a run is known here from its creation to its release. Files are
// created, folders made and steps started under the lock, which the exit takes too, so each is
// either made before the exit (which then ends it) or refused. Any thread.
class LiveRuns {
public:
    Result<fs::UniqueFd> create_file(const stdfs::path& path) {
        std::lock_guard lk(m_mu);
        if (m_ending) return fail(ErrorKind::cancelled, text::os_error_text(ECANCELED), ECANCELED);
        auto fd = fs::create_private_file(path);
        if (fd) remember(path, false);
        return fd;
    }
    // mkdtemp of the pattern (ending in "XXXXXX"): owner-only and a fresh name, so nothing
    // planted can be in the way and no one else writes into it.
    Result<stdfs::path> make_folder(std::string pattern) {
        std::lock_guard lk(m_mu);
        if (m_ending) return fail(ErrorKind::cancelled, text::os_error_text(ECANCELED), ECANCELED);
        if (!::mkdtemp(pattern.data())) return fail(ErrorKind::os, text::os_error_text(errno), errno);
        stdfs::path folder(std::move(pattern));
        remember(folder, true);
        return folder;
    }
    void forget(const stdfs::path& path) noexcept {
        std::lock_guard lk(m_mu);
        std::erase_if(m_paths, [&](const auto& p) { return p.first == path; });
    }

    Result<std::unique_ptr<process::Child>> start(process::Command cmd) {
        std::lock_guard lk(m_mu);
        if (m_ending) return fail(ErrorKind::os, text::os_error_text(ECANCELED), ECANCELED);
        auto spawned = process::spawn(std::move(cmd));
        if (spawned) m_children.push_back(spawned.value().get());  // a throw here releases (ends) it
        return spawned;
    }
    void forget(process::Child* child) noexcept {
        std::lock_guard lk(m_mu);
        std::erase(m_children, child);
    }

    void end_all() noexcept {
        std::lock_guard lk(m_mu);
        m_ending = true;
        // The processes first, so that none of them writes a file again after its removal.
        for (process::Child* c : m_children) c->kill();
        m_children.clear();
        for (auto& [path, tree] : m_paths) {
            fs::RemoveOnExit gone = tree ? fs::RemoveOnExit::folder(std::move(path)) : fs::RemoveOnExit(std::move(path));
        }
        m_paths.clear();
    }

private:
    void remember(const stdfs::path& path, bool tree) {
        try {
            m_paths.emplace_back(path, tree);
        } catch (...) {
            if (tree) fs::remove_tree(path);
            else ::unlink(path.c_str());
            throw;
        }
    }

    std::mutex m_mu;
    bool m_ending = false;
    std::vector<process::Child*> m_children;
    std::vector<std::pair<stdfs::path, bool>> m_paths;  // true: a folder, removed whole
};

LiveRuns& live_runs() {
    static LiveRuns* runs = new LiveRuns();  // never destroyed: the exit may come from any thread
    return *runs;
}

// A run's temporary file or folder, removed when released, on every way out.
class Temporary {
public:
    Temporary(stdfs::path path, bool tree)
        : m_remove(tree ? fs::RemoveOnExit::folder(std::move(path)) : fs::RemoveOnExit(std::move(path))) {}
    Temporary(Temporary&&) noexcept = default;
    ~Temporary() {
        if (!m_remove.path().empty()) live_runs().forget(m_remove.path());
    }
    const stdfs::path& path() const { return m_remove.path(); }

private:
    fs::RemoveOnExit m_remove;
};

// A step's process, known to the exit until it is released.
class Step {
public:
    explicit Step(std::unique_ptr<process::Child> child) : m_child(std::move(child)) {}
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { live_runs().forget(m_child.get()); }
    process::Child& child() { return *m_child; }

private:
    std::unique_ptr<process::Child> m_child;
};

// A program's output as UTF-8 text; valid bytes (the usual case) are kept as they are.
std::string decoded(std::string bytes) {
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::lossy_utf8(bytes);
}

std::string cannot_write(std::string_view why) { return fmt::format("Cannot write temp file: {}", why); }

// Writes the code to `path`, owner-only, never through a symbolic link and never into another
// user's file; the file is the run's until released. Error: "Cannot write temp file: {}".
Result<Temporary> write_temp(const stdfs::path& path, std::string_view code) {
    stdfs::path owned = path;  // copied first: nothing may fail between the creation and its owner
    auto fd = live_runs().create_file(path);
    if (!fd) return fail(cannot_write(fd.error()));
    Temporary file(std::move(owned), false);
    if (auto r = fs::write_all(fd->get(), code); !r) return fail(cannot_write(r.error()));
    return file;
}

// A folder of the run's own: "{temp}/zarnik_run_{pid}_{kind}.XXXXXX", removed with everything in
// it when released.
Result<Temporary> make_run_folder(std::string_view kind, const Environment& environment) {
    auto made = live_runs().make_folder((environment.temp_dir / fmt::format("zarnik_run_{}_{}.XXXXXX", ::getpid(), kind)).string());
    if (!made) return fail(cannot_write(made.error()));
    return Temporary(std::move(made).value(), true);
}

RunResult compile_error(const RunResult& step) {
    return RunResult{"", "Compile error:\n" + step.stderr, step.exit_code, false, step.elapsed_ms};
}

// An interpreted language: one step on the written source.
Result<RunResult> interpreted(const std::string& program, std::vector<std::string> pre_args, std::string_view code,
                              std::string_view extension, const Environment& environment, std::uint64_t limit_s,
                              const Env& env = {}) {
    auto source = write_temp(temp_path(extension, environment), code);
    if (!source) return std::move(source).take_error();
    pre_args.push_back(source->path().string());
    return exec(program, pre_args, environment, limit_s, MAX_OUTPUT_BYTES, env);
}

// The compile step, then the program when it compiled.
Result<RunResult> compile_and_run(const std::string& compiler, const std::vector<std::string>& compile_args,
                                  const std::string& run_program, const std::vector<std::string>& run_args,
                                  const Environment& environment, Limits limits) {
    auto step = exec(compiler, compile_args, environment, limits.compile_s);
    if (!step) return step;
    if (!step->success) return compile_error(*step);
    return exec(run_program, run_args, environment, limits.run_s);
}

// A compiled language with its source and program at fixed names in the temporary folder.
// The compiled program's name is created by us first (owner-only, not through a link), so the
// compiler writes into our own file and never into something planted under that name.
Result<RunResult> compiled(const stdfs::path& source_path, std::string_view code, const stdfs::path& program_path,
                           const std::string& compiler, const std::vector<std::string>& compile_args,
                           const std::string& run_program, const std::vector<std::string>& run_args,
                           const Environment& environment, Limits limits) {
    auto source = write_temp(source_path, code);
    if (!source) return std::move(source).take_error();
    auto program = write_temp(program_path, "");
    if (!program) return std::move(program).take_error();
    return compile_and_run(compiler, compile_args, run_program, run_args, environment, limits);
}

Result<RunResult> run_language(const std::string& language, const std::string& code, const Environment& environment) {
    if (language == "python") return run_python(code, environment);
    if (language == "javascript") return run_javascript(code, environment);
    if (language == "bash") return run_bash(code, environment);
    if (language == "c") return run_c(code, environment);
    if (language == "cpp") return run_cpp(code, environment);
    if (language == "go") return run_go(code, environment);
    if (language == "java") return run_java(code, environment);
    if (language == "rust") return run_rust(code, environment);
    return fail(fmt::format("Unsupported language on desktop: '{}'", language));
}

}  // namespace

stdfs::path temp_path(std::string_view extension, const Environment& environment) {
    return environment.temp_dir / fmt::format("zarnik_run_{}.{}", ::getpid(), extension);
}

std::string output_limit_text(std::string_view stream, std::size_t max_bytes) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    const std::string amount = max_bytes >= mib && max_bytes % mib == 0 ? fmt::format("{} MiB", max_bytes / mib)
                                                                         : fmt::format("{} bytes", max_bytes);
    return fmt::format("Output limit: program wrote more than {} to {} and was stopped", amount, stream);
}

Result<RunResult> exec(const std::string& program, const std::vector<std::string>& args, const Environment& environment,
                       std::uint64_t limit_s, std::size_t max_output, const Env& env) {
    const auto start = steady::now();
    process::Command cmd{.program = program, .args = args, .env = env, .search_path = environment.path};
    cmd.stdout_to = process::Output::collect(max_output, process::Overflow::kill);
    cmd.stderr_to = process::Output::collect(max_output, process::Overflow::kill);
    // A group of its own, so that a kill reaches what `go run`, bash or node start; drained, so
    // that what those still write after the program exits is part of the answer.
    cmd.new_process_group = true;
    cmd.drain_group = true;
    cmd.die_with_parent = true;  // the group too, through its guard
    auto spawned = live_runs().start(std::move(cmd));
    if (!spawned) return fail(fmt::format("'{}' not found or not installed: {}", program, spawned.error()));
    Step step(std::move(spawned).value());
    process::Child& child = step.child();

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
    // The outputs could not be collected whole (no memory left for them): no answer can be told.
    if (auto fault = child.output_fault()) return fail(fmt::format("wait error: {}", *fault));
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
                                   const Environment& environment, std::chrono::milliseconds limit) {
    process::Command cmd{.program = program, .args = args, .search_path = environment.path};
    cmd.stdout_to = process::Output::collect(MAX_PROBE_OUTPUT);
    cmd.stderr_to = process::Output::collect(MAX_PROBE_OUTPUT);
    cmd.new_process_group = true;
    cmd.die_with_parent = true;
    auto spawned = live_runs().start(std::move(cmd));
    if (!spawned) return {false, ""};
    Step step(std::move(spawned).value());
    process::Child& child = step.child();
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

Result<RunResult> run_python(const std::string& code, const Environment& environment, std::uint64_t limit_s) {
    return interpreted("python3", {}, code, "py", environment, limit_s);
}
Result<RunResult> run_javascript(const std::string& code, const Environment& environment, std::uint64_t limit_s) {
    return interpreted("node", {}, code, "js", environment, limit_s);
}
Result<RunResult> run_bash(const std::string& code, const Environment& environment, std::uint64_t limit_s) {
    return interpreted("bash", {}, code, "sh", environment, limit_s);
}
Result<RunResult> run_go(const std::string& code, const Environment& environment, std::uint64_t limit_s) {
    auto build = make_run_folder("go", environment);
    if (!build) return std::move(build).take_error();
    return interpreted("go", {"run"}, wrap_go(code), "go", environment, limit_s, {{"GOTMPDIR", build->path().string()}});
}

Result<RunResult> run_c(const std::string& code, const Environment& environment, Limits limits) {
    const auto src = temp_path("c", environment), prog = temp_path("out", environment);
    return compiled(src, code, prog, "gcc", {src.string(), "-o", prog.string(), "-lm"}, prog.string(), {},
                    environment, limits);
}

Result<RunResult> run_cpp(const std::string& code, const Environment& environment, Limits limits) {
    const auto src = temp_path("cpp", environment), prog = temp_path("out", environment);
    return compiled(src, code, prog, "g++", {src.string(), "-o", prog.string(), "-std=c++17"}, prog.string(), {},
                    environment, limits);
}

Result<RunResult> run_rust(const std::string& code, const Environment& environment, Limits limits) {
    const auto src = temp_path("rs", environment), prog = temp_path("out", environment);
    return compiled(src, wrap_rust(code), prog, "rustc", {src.string(), "-o", prog.string()}, prog.string(), {},
                    environment, limits);
}

Result<RunResult> run_java(const std::string& code, const Environment& environment, Limits limits) {
    // The public class Main must live in Main.java, so each run gets a folder of its own for it
    // and for every class the compiler writes; nothing else is on the class path.
    auto folder = make_run_folder("java", environment);
    if (!folder) return std::move(folder).take_error();
    const std::string dir = folder->path().string();
    const auto src = folder->path() / "Main.java";
    auto source = write_temp(src, wrap_java(code));
    if (!source) return std::move(source).take_error();
    return compile_and_run("javac", {"-d", dir, src.string()}, "java", {"-cp", dir, "Main"}, environment, limits);
}

void end_live_runs() noexcept { live_runs().end_all(); }

Result<RunResult> run_native_code(const std::string& language, const std::string& code,
                                  const Environment& environment) {
    // The command already runs as a task of its own, so the run happens right here.
    try {
        std::lock_guard lk(g_run_lock);
        return run_language(language, code, environment);
    } catch (const std::exception& e) {
        return fail(fmt::format("Thread error: {}", e.what()));
    }
}

std::vector<RuntimeInfo> check_native_runtimes(const Environment& environment, std::chrono::milliseconds probe_limit) {
    try {
        std::vector<RuntimeInfo> out;
        for (const auto& p : RUNTIME_PROBES) {
            auto [installed, version] =
                probe(std::string(p.program), {std::string(p.argument)}, environment, probe_limit);
            out.push_back({std::string(p.language), installed, std::move(version)});
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace zarnik::code_runner
