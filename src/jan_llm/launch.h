// What a model load hands to llama-server: the launch settings and the argument list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jan_llm/records.h"

namespace zarnik::jan_llm {

struct LaunchSettings {
    std::int32_t gpu_layers = 0;
    std::uint32_t ctx_size = 0;
    std::int32_t threads = 0;
    std::int32_t threads_batch = 0;
    bool flash_attn = false;
    std::string cache_type;
    bool cpu_only = false;
    std::string batch_size;
    std::string ubatch_size;
};

// auto_gpu_layers and auto_ctx_size are the machine's tuning values for hw, used where the
// request leaves the choice open.
LaunchSettings derive_launch_settings(const LoadModelRequest& req, const HardwareInfo& hw,
                                      std::int32_t auto_gpu_layers, std::uint32_t auto_ctx_size);

// The arguments after the program path. The key is not among them: a command line is readable
// by every local user, so the server gets it through LLAMA_API_KEY in its environment.
std::vector<std::string> server_args(const std::string& model_path, std::uint16_t port, const LaunchSettings& s);

inline constexpr const char* API_KEY_ENV = "LLAMA_API_KEY";

}  // namespace zarnik::jan_llm
