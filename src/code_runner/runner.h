// The native code runner: writes a snippet to a temporary file, compiles it where the language
// needs that, runs it under a time limit and answers with its outputs. Everything here blocks;
// call it from a task thread, never from the main thread.
//
// One run at a time: the temporary names are fixed per process (C, C++ and Rust even share the
// compiled program's), so run_native_code holds the process-wide run lock, which runner.cpp
// alone owns, from before the source is written until the last temporary file is removed. The
// functions below it (exec, the run_* runners) take no lock; whoever calls them directly calls
// them one at a time. Go and Java runs work in a folder of their own.
//
// Every run's files, folders and processes are known to the runner until released, so that
// end_live_runs can end them all when the program ends in order; each step's process group also
// dies when the program is killed.
//
// Bounds: each of a step's two outputs is kept up to MAX_OUTPUT_BYTES; the first byte past it
// ends the step's whole process group at once, and the answer is the output so far with
// output_limit_text as its last line of stderr, exit_code -1 and success false. After a step's
// program exits, its outputs are still collected until both reach their end (a background
// process of the program may still be writing) or the step's time limit passes; only then does
// its process group end.
#pragma once

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_runner/records.h"
#include "platform/core/result.h"
#include "platform/env/environment.h"

namespace zarnik::code_runner {

// Every run takes the temporary folder and the search path (PATH) from the environment record.

// "{temp}/zarnik_run_{pid}.{extension}": where a source (or, with "out", a compiled program) is
// written, owner-only, never through a symbolic link and never into another user's file.
std::filesystem::path temp_path(std::string_view extension, const Environment& environment);

// What one output stream of a step may hold: 16 MiB.
inline constexpr std::size_t MAX_OUTPUT_BYTES = std::size_t{16} << 20;

// "Output limit: program wrote more than 16 MiB to stdout and was stopped"
std::string output_limit_text(std::string_view stream, std::size_t max_bytes);

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the program in a process group of its own with both outputs collected (up to
// max_output bytes each) and env added to its environment, and kills the group once limit_s
// seconds have passed.
Result<RunResult> exec(const std::string& program, const std::vector<std::string>& args, const Environment& environment,
                       std::uint64_t limit_s, std::size_t max_output = MAX_OUTPUT_BYTES, const Env& env = {});

// (installed, first line of stdout+stderr, trimmed); not installed when the query is still
// running after `limit` (its group is ended).
std::pair<bool, std::string> probe(const std::string& program, const std::vector<std::string>& args,
                                   const Environment& environment,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// The frames around Go, Rust and Java code that lacks its marker text.
std::string wrap_go(const std::string& code);
std::string wrap_rust(const std::string& code);
std::string wrap_java(const std::string& code);

// Time limits of one language's steps, in seconds (the defaults are the program's own).
struct Limits {
    std::uint64_t compile_s;
    std::uint64_t run_s;
};

Result<RunResult> run_python(const std::string& code, const Environment& environment, std::uint64_t limit_s = 30);
Result<RunResult> run_javascript(const std::string& code, const Environment& environment, std::uint64_t limit_s = 30);
Result<RunResult> run_bash(const std::string& code, const Environment& environment, std::uint64_t limit_s = 30);
// The go tool builds in a folder of the run's own (GOTMPDIR), removed on every way out: a
// killed `go run` cannot remove its build folder itself.
Result<RunResult> run_go(const std::string& code, const Environment& environment, std::uint64_t limit_s = 30);
Result<RunResult> run_c(const std::string& code, const Environment& environment, Limits limits = {30, 10});
Result<RunResult> run_cpp(const std::string& code, const Environment& environment, Limits limits = {30, 10});
Result<RunResult> run_rust(const std::string& code, const Environment& environment, Limits limits = {60, 15});
// Main.java and the classes compiled from it lie in a folder of the run's own,
// "{temp}/zarnik_run_{pid}_java.XXXXXX", which alone is the class path; removed on every way out.
Result<RunResult> run_java(const std::string& code, const Environment& environment, Limits limits = {30, 15});

// Any thread but the main one. The language's runner, under the process-wide run lock (a second
// run waits for the first); "Unsupported language on desktop: '{}'" for any other name. A fault
// inside the run (an exception, out of memory included) reads "Thread error: {}".
Result<RunResult> run_native_code(const std::string& language, const std::string& code,
                                  const Environment& environment);

// For an orderly exit (window closed, SIGINT, SIGTERM): kills the process group of every step
// still running (version queries included) and removes every run's temporary files and
// folders; from then on no run writes a file or starts a step ("Cannot write temp file:
// Operation canceled (os error 125)", "'PROGRAM' not found or not installed: Operation canceled
// (os error 125)"). Any thread; not from a signal handler.
void end_live_runs() noexcept;

// Any thread but the main one. One entry per RUNTIME_PROBES row, in order, one query after the
// other; takes no lock (it writes no file). Never fails: a fault answers an empty list. A
// version query still running after probe_limit is ended and counts as not installed.
std::vector<RuntimeInfo> check_native_runtimes(const Environment& environment,
                                               std::chrono::milliseconds probe_limit = std::chrono::seconds(10));

}  // namespace zarnik::code_runner
