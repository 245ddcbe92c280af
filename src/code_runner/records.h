// The records of the native code runner: one run's answer and one runtime's probe. Plain values,
// for one thread at a time (a run's answer is moved from its task to the bridge).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/record.h"

namespace zarnik::code_runner {

struct RunResult {
    std::string stdout;
    std::string stderr;
    std::int32_t exit_code = -1;  // the exit status, or -1 for a signal or a kill at the limit
    bool success = false;         // exited by itself with status 0
    std::uint64_t elapsed_ms = 0;
    static constexpr std::string_view record_name = "RunResult";
    static constexpr auto fields = std::tuple{
        json::field("stdout", &RunResult::stdout), json::field("stderr", &RunResult::stderr),
        json::field("exit_code", &RunResult::exit_code), json::field("success", &RunResult::success),
        json::field("elapsed_ms", &RunResult::elapsed_ms)};
};

struct RuntimeInfo {
    std::string language;
    bool installed = false;
    std::string version;
    static constexpr std::string_view record_name = "RuntimeInfo";
    static constexpr auto fields =
        std::tuple{json::field("language", &RuntimeInfo::language),
                   json::field("installed", &RuntimeInfo::installed), json::field("version", &RuntimeInfo::version)};
};

// One version query of the runtime table.
struct RuntimeProbe {
    std::string_view language;
    std::string_view program;
    std::string_view argument;
};

inline constexpr RuntimeProbe RUNTIME_PROBES[] = {
    {"python", "python3", "--version"}, {"javascript", "node", "--version"}, {"go", "go", "version"},
    {"c", "gcc", "--version"},          {"cpp", "g++", "--version"},         {"java", "java", "--version"},
    {"rust", "rustc", "--version"},     {"bash", "bash", "--version"},
};

}  // namespace zarnik::code_runner
