#include "jan_llm/launch.h"

#include <algorithm>

namespace zarnik::jan_llm {

LaunchSettings derive_launch_settings(const LoadModelRequest& req, const HardwareInfo& hw,
                                      std::int32_t auto_gpu_layers, std::uint32_t auto_ctx_size) {
    const bool gpu_backend = hw.best_backend.find("metal") != std::string::npos ||
                             hw.best_backend.find("cuda") != std::string::npos;
    const auto cores = static_cast<std::int32_t>(hw.cpu_cores);
    LaunchSettings s;
    s.gpu_layers = req.n_gpu_layers && *req.n_gpu_layers != -1 ? *req.n_gpu_layers : auto_gpu_layers;
    s.ctx_size = req.ctx_size ? *req.ctx_size : auto_ctx_size;
    s.threads = req.threads && *req.threads >= 1 ? *req.threads : cores;
    s.threads_batch = std::min<std::int64_t>(2 * static_cast<std::int64_t>(hw.cpu_cores), 16);
    s.flash_attn = req.flash_attn ? *req.flash_attn : gpu_backend;
    s.cache_type = req.cache_type_k ? *req.cache_type_k : (gpu_backend ? "f16" : "q8_0");
    s.cpu_only = s.gpu_layers == 0;
    s.batch_size = s.cpu_only ? "512" : "2048";
    s.ubatch_size = s.cpu_only ? "256" : "1024";
    return s;
}

std::vector<std::string> server_args(const std::string& model_path, std::uint16_t port, const LaunchSettings& s) {
    std::vector<std::string> a = {
        "--no-webui",     "--jinja",
        "--model",        model_path,
        "--port",         std::to_string(port),
        "--host",         "127.0.0.1",
        "--ctx-size",     std::to_string(s.ctx_size),
        "--n-gpu-layers", std::to_string(s.gpu_layers),
        "--threads",      std::to_string(s.threads),
        "--threads-batch", std::to_string(s.threads_batch),
        "--batch-size",   s.batch_size,
        "--ubatch-size",  s.ubatch_size,
        "--cont-batching",
        "--defrag-thold", "0.1",
        "--cache-type-k", s.cache_type,
        "--log-disable",
    };
    if (s.flash_attn) {
        a.push_back("--cache-type-v");
        a.push_back(s.cache_type);
    }
    a.push_back("--mlock");
    if (s.flash_attn) a.push_back("--flash-attn");
    return a;
}

}  // namespace zarnik::jan_llm
