// The native code runner: writes a snippet to a fixed temporary name, compiles it where the
// language needs that, runs it under a time limit and answers with its outputs. Everything here
// blocks; call it from a task thread, never from the main thread. Runs are serialised by the
// caller of run_native_code (the temporary names are fixed per process).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_runner/records.h"
#include "platform/core/result.h"

namespace zarnik::code_runner {

// "{temp}/zarnik_run_{pid}.{extension}"
std::filesystem::path temp_path(std::string_view extension);

// Writes the code to `path`, owner-only, never through a symbolic link and never into another
// user's file. Error: "Cannot write temp file: {}".
Result<void> write_file_private(const std::filesystem::path& path, std::string_view code);
// write_file_private at temp_path(extension); answers the path.
Result<std::filesystem::path> write_temp(std::string_view code, std::string_view extension);

// Runs the program with both outputs collected, polling its exit every 50 ms, and kills it with
// its whole process group once more than limit_s seconds have passed.
Result<RunResult> exec(const std::string& program, const std::vector<std::string>& args, std::uint64_t limit_s);

// (installed, first line of stdout+stderr, trimmed). No time limit.
std::pair<bool, std::string> probe(const std::string& program, const std::vector<std::string>& args);

// The frames around Go, Rust and Java code that lacks its marker text.
std::string wrap_go(const std::string& code);
std::string wrap_rust(const std::string& code);
std::string wrap_java(const std::string& code);

// Time limits of one language's steps, in seconds (the defaults are the program's own).
struct Limits {
    std::uint64_t compile_s;
    std::uint64_t run_s;
};

Result<RunResult> run_python(const std::string& code, std::uint64_t limit_s = 30);
Result<RunResult> run_javascript(const std::string& code, std::uint64_t limit_s = 30);
Result<RunResult> run_bash(const std::string& code, std::uint64_t limit_s = 30);
Result<RunResult> run_go(const std::string& code, std::uint64_t limit_s = 30);
Result<RunResult> run_c(const std::string& code, Limits limits = {30, 10});
Result<RunResult> run_cpp(const std::string& code, Limits limits = {30, 10});
Result<RunResult> run_rust(const std::string& code, Limits limits = {60, 15});
Result<RunResult> run_java(const std::string& code, Limits limits = {30, 15});

// The language's runner, under the process-wide run lock; "Unsupported language on desktop: '{}'"
// for any other name. Errors of the worker thread itself read "Thread error: {}".
Result<RunResult> run_native_code(const std::string& language, const std::string& code);

// One entry per kRuntimeProbes row, in order; never fails.
std::vector<RuntimeInfo> check_native_runtimes();

}  // namespace zarnik::code_runner
