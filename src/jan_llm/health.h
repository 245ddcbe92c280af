// Waiting for a freshly started llama-server to answer "/health".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/result.h"

namespace zarnik::jan_llm {

struct HealthLimits {
    std::chrono::milliseconds limit{std::chrono::seconds(180)};
    std::chrono::milliseconds interval{std::chrono::seconds(1)};  // sleep before each check
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(2)};
    std::chrono::seconds progress_every{15};
};

// What the wait needs of the server process and of the load it belongs to. Called on the
// waiting thread only.
struct ServerWatch {
    // The exit code once the process has ended (-1 when a signal ended it), without waiting.
    std::function<std::optional<int>()> exited;
    // Kills the process and waits for it.
    std::function<void()> kill_and_wait;
    // Sleeps up to the given time between checks, answering false at once when the load has been
    // replaced by a later load or unload. Absent: a plain sleep, never replaced.
    std::function<bool(std::chrono::milliseconds)> pause;
    // True once the load has been replaced; asked while a probe runs, so the probe ends early.
    std::function<bool()> replaced;
    // The tail of the server's error output, quoted when it exits early. Absent when its error
    // output goes nowhere of ours.
    std::function<std::string()> error_tail;
};

// The answer of a load that a later load or unload replaced while it waited for its server.
inline constexpr const char* LOAD_CANCELLED_TEXT = "Model load cancelled: replaced by a later load or unload.";

// Until GET http://127.0.0.1:{port}/health answers 2xx. Fails when the server exits first
// (quoting its error-output tail), when the limit passes (naming stderr_file, where its error
// output was meant to go), or (ErrorKind::cancelled, LOAD_CANCELLED_TEXT) when the load is
// replaced; the server is killed first in the last two.
Result<void> wait_until_healthy(std::uint16_t port, const std::filesystem::path& stderr_file,
                                const ServerWatch& watch, const HealthLimits& limits = {});

// Any thread. One GET "/health" with a whole-request limit: true for a 2xx answer. The probe
// ends early (false) as soon as keep_going, when given, answers false.
bool health_probe(std::uint16_t port, std::chrono::milliseconds timeout,
                  const std::function<bool()>& keep_going = {});

}  // namespace zarnik::jan_llm
