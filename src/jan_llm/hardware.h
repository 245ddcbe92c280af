// What the machine offers (memory, logical CPUs, GPUs) and the server settings that suit it.
// Nothing is cached: every call measures again and runs the GPU probe again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jan_llm/records.h"
#include "platform/env/environment.h"

namespace zarnik::jan_llm {

// A probe that runs longer is killed and counts as not startable.
inline constexpr std::chrono::milliseconds PROBE_LIMIT{std::chrono::seconds(10)};

// MemTotal of /proc/meminfo in MiB, 8192 when unknown.
std::uint64_t get_total_ram_mb();
std::uint64_t total_ram_mb_from(const std::filesystem::path& meminfo);
std::uint64_t parse_total_ram_mb(std::string_view meminfo);

// The logical CPUs this process may run on (its affinity mask).
std::uint32_t logical_cpus();

// Any thread; blocks for the probe (nvidia-smi or system_profiler from the environment's PATH).
// Never fails.
std::vector<GpuInfo> detect_gpus(std::string_view os, const Environment& env,
                                 std::chrono::milliseconds limit = PROBE_LIMIT);
std::vector<GpuInfo> parse_nvidia_smi(std::string_view out);
std::vector<GpuInfo> parse_system_profiler(std::string_view out, std::uint64_t total_ram_mb);

// (best_backend, backend_label)
std::pair<std::string, std::string> choose_backend(std::string_view os, std::string_view arch,
                                                   const std::vector<GpuInfo>& gpus);
std::uint32_t auto_ctx_size(const HardwareInfo& hw);
std::int32_t auto_gpu_layers(const HardwareInfo& hw);

// Any thread; blocks for the probe. The record of jan_detect_hardware, filled in its order.
HardwareInfo detect_hardware(const Environment& env, std::chrono::milliseconds limit = PROBE_LIMIT);

}  // namespace zarnik::jan_llm
