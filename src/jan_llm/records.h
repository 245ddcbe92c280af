// The engine's records as they cross the bridge and go to the model server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"

namespace zarnik::jan_llm {

namespace j = zarnik::json;

struct GpuInfo {
    std::string name;
    std::uint64_t vram_mb = 0;
    std::string vendor;
    static constexpr std::string_view record_name = "GpuInfo";
    static constexpr auto fields = std::tuple{j::field("name", &GpuInfo::name),
                                              j::field("vram_mb", &GpuInfo::vram_mb),
                                              j::field("vendor", &GpuInfo::vendor)};
};

struct HardwareInfo {
    std::string os;
    std::string arch;
    std::uint64_t total_ram_mb = 0;
    std::uint32_t cpu_cores = 0;
    std::vector<GpuInfo> gpus;
    std::string best_backend;
    std::string backend_label;
    static constexpr std::string_view record_name = "HardwareInfo";
    static constexpr auto fields = std::tuple{
        j::field("os", &HardwareInfo::os),
        j::field("arch", &HardwareInfo::arch),
        j::field("total_ram_mb", &HardwareInfo::total_ram_mb),
        j::field("cpu_cores", &HardwareInfo::cpu_cores),
        j::field("gpus", &HardwareInfo::gpus),
        j::field("best_backend", &HardwareInfo::best_backend),
        j::field("backend_label", &HardwareInfo::backend_label)};
};

struct ModelInfo {
    std::string id;
    std::string name;
    std::string path;
    std::uint64_t size_mb = 0;
    std::string family;
    static constexpr std::string_view record_name = "ModelInfo";
    static constexpr auto fields =
        std::tuple{j::field("id", &ModelInfo::id), j::field("name", &ModelInfo::name),
                   j::field("path", &ModelInfo::path), j::field("size_mb", &ModelInfo::size_mb),
                   j::field("family", &ModelInfo::family)};
};

struct JanStatus {
    bool loaded = false;
    std::string model_id;
    std::uint16_t port = 0;
    static constexpr std::string_view record_name = "JanStatus";
    static constexpr auto fields = std::tuple{j::field("loaded", &JanStatus::loaded),
                                              j::field("model_id", &JanStatus::model_id),
                                              j::field("port", &JanStatus::port)};
};

struct JanPaths {
    std::optional<std::string> jan_data_dir;
    std::optional<std::string> engines_dir;
    std::optional<std::string> models_dir;
    std::optional<std::string> llama_server_bin;
    static constexpr std::string_view record_name = "JanPaths";
    static constexpr auto fields = std::tuple{j::field("jan_data_dir", &JanPaths::jan_data_dir),
                                              j::field("engines_dir", &JanPaths::engines_dir),
                                              j::field("models_dir", &JanPaths::models_dir),
                                              j::field("llama_server_bin", &JanPaths::llama_server_bin)};
};

struct LoadModelRequest {
    std::string model_path;
    std::optional<std::int32_t> n_gpu_layers;
    std::optional<std::uint32_t> ctx_size;
    std::optional<std::int32_t> threads;
    std::optional<bool> flash_attn;
    std::optional<std::string> cache_type_k;
    static constexpr std::string_view record_name = "LoadModelRequest";
    static constexpr auto fields = std::tuple{
        j::field("model_path", &LoadModelRequest::model_path),
        j::field("n_gpu_layers", &LoadModelRequest::n_gpu_layers),
        j::field("ctx_size", &LoadModelRequest::ctx_size),
        j::field("threads", &LoadModelRequest::threads),
        j::field("flash_attn", &LoadModelRequest::flash_attn),
        j::field("cache_type_k", &LoadModelRequest::cache_type_k)};
};

struct ToolFunctionSchema {
    std::string name;
    std::string description;
    j::Value parameters;  // any JSON value, null included
    static constexpr std::string_view record_name = "ToolFunctionSchema";
    static constexpr auto fields = std::tuple{j::field("name", &ToolFunctionSchema::name),
                                              j::field("description", &ToolFunctionSchema::description),
                                              j::field("parameters", &ToolFunctionSchema::parameters)};
};

struct ToolSchema {
    std::string type;
    ToolFunctionSchema function;
    static constexpr std::string_view record_name = "ToolSchema";
    static constexpr auto fields =
        std::tuple{j::field("type", &ToolSchema::type), j::field("function", &ToolSchema::function)};
};

struct ToolFunctionPayload {
    std::string name;
    std::string arguments;
    static constexpr std::string_view record_name = "ToolFunctionPayload";
    static constexpr auto fields = std::tuple{j::field("name", &ToolFunctionPayload::name),
                                              j::field("arguments", &ToolFunctionPayload::arguments)};
};

struct ToolCallPayload {
    std::string id;
    std::string type;
    ToolFunctionPayload function;
    static constexpr std::string_view record_name = "ToolCallPayload";
    static constexpr auto fields = std::tuple{j::field("id", &ToolCallPayload::id),
                                              j::field("type", &ToolCallPayload::type),
                                              j::field("function", &ToolCallPayload::function)};
};

struct ChatMessagePayload {
    std::string role;
    std::string content;
    std::optional<std::vector<ToolCallPayload>> tool_calls;
    std::optional<std::string> tool_call_id;
    static constexpr std::string_view record_name = "ChatMessagePayload";
    static constexpr auto fields = std::tuple{
        j::field("role", &ChatMessagePayload::role),
        j::field("content", &ChatMessagePayload::content),
        j::field("tool_calls", &ChatMessagePayload::tool_calls),
        j::field("tool_call_id", &ChatMessagePayload::tool_call_id)};
};

// The chat channel's messages: {"event": name, "data": {...}}.
namespace stream_event {
j::Json chunk(const std::string& delta);
// tool_calls: the merged calls, or nullopt for null.
j::Json done(const std::string& finish_reason, const std::optional<std::vector<j::Value>>& tool_calls);
j::Json error(const std::string& error);
}  // namespace stream_event

}  // namespace zarnik::jan_llm
