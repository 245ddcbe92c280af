// Waiting for a freshly started llama-server to answer "/health".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/core/result.h"

namespace zarnik::jan_llm {

struct HealthLimits {
    std::chrono::milliseconds limit{std::chrono::seconds(180)};
    std::chrono::milliseconds interval{std::chrono::seconds(1)};  // sleep before each check
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(2)};
    std::chrono::seconds progress_every{15};
};

// What the wait needs of the server process.
struct ServerWatch {
    // The exit code once the process has ended (-1 when a signal ended it), without waiting.
    std::function<std::optional<int>()> exited;
    // Kills the process and waits for it.
    std::function<void()> kill_and_wait;
};

// Until GET http://127.0.0.1:{port}/health answers 2xx. Fails when the server exits first
// (quoting its error-output tail) or when the limit passes (the server is then killed first).
Result<void> wait_until_healthy(std::uint16_t port, const std::filesystem::path& stderr_file,
                                const ServerWatch& watch, const HealthLimits& limits = {});

// One GET "/health" with a whole-request limit: true for a 2xx answer.
bool health_probe(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zarnik::jan_llm
