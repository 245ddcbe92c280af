// Times one step of the native code runner on a program given on the command line, with the
// output bound raised so that a large output is collected whole:
//   zarnik-bench-run-output BOUND_BYTES PROGRAM [ARGS...]
// prints {"seconds":S,"stdout_bytes":N,"stderr_bytes":M,"exit_code":C} on standard output.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "code_runner/runner.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BOUND_BYTES PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::size_t bound = std::stoull(argv[1]);
    const std::vector<std::string> args(argv + 3, argv + argc);
    const auto start = std::chrono::steady_clock::now();
    auto r = zarnik::code_runner::exec(argv[2], args, 60, bound);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    std::printf("{\"seconds\":%.6f,\"stdout_bytes\":%zu,\"stderr_bytes\":%zu,\"exit_code\":%d}\n", took.count(),
                r->stdout.size(), r->stderr.size(), r->exit_code);
    return 0;
}
