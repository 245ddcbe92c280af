#include "jan_llm/catalogue.h"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "jan_llm/jan_paths.h"
#include "platform/fs/paths.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

namespace {

struct Row {
    const char* family;
    const char* family_label;
    const char* ram_hint;
    const char* quant;
    std::uint64_t size_mb;
    const char* file_name;
};

constexpr std::array<Row, 11> CATALOGUE = {{
    {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "Q3_K_M", 2240, "Jan-v3-4b-base-instruct-Q3_K_M.gguf"},
    {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "Q4_K_M", 2720, "Jan-v3-4b-base-instruct-Q4_K_M.gguf"},
    {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "Q4_K_XL", 3000, "Jan-v3-4b-base-instruct-Q4_K_XL.gguf"},
    {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "Q5_K_M", 3160, "Jan-v3-4b-base-instruct-Q5_K_M.gguf"},
    {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "Q8_0", 4690, "Jan-v3-4b-base-instruct-Q8_0.gguf"},
    {"qwen3-4b-thinking-2507", "Qwen3-4B Thinking", ">12 GB", "Q4_K_M", 2500, "Qwen3-4B-Thinking-2507-Q4_K_M.gguf"},
    {"qwen3-4b-thinking-2507", "Qwen3-4B Thinking", ">12 GB", "Q5_K_M", 3100, "Qwen3-4B-Thinking-2507-Q5_K_M.gguf"},
    {"qwen3-4b-thinking-2507", "Qwen3-4B Thinking", ">12 GB", "Q8_0", 4700, "Qwen3-4B-Thinking-2507-Q8_0.gguf"},
    {"qwen3-1.7b", "Qwen3-1.7B", "8\u201312 GB", "Q4_K_M", 1100, "Qwen3-1.7B-Q4_K_M.gguf"},
    {"qwen3-1.7b", "Qwen3-1.7B", "8\u201312 GB", "Q5_K_M", 1400, "Qwen3-1.7B-Q5_K_M.gguf"},
    {"qwen3-1.7b", "Qwen3-1.7B", "8\u201312 GB", "Q8_0", 1900, "Qwen3-1.7B-Q8_0.gguf"},
}};

constexpr const char* DEFAULT_FAMILY = "jan-v3-4b";
constexpr const char* DEFAULT_QUANT = "Q4_K_M";

// Size following links, nullopt when the metadata cannot be read.
std::optional<std::uintmax_t> size_of(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace

std::optional<std::string> find_model_file(const std::vector<std::filesystem::path>& folders, const std::string& name) {
    for (const auto& f : folders) {
        const auto candidate = f / name;
        if (auto size = size_of(candidate); size && *size >= CATALOGUE_MIN_BYTES) return fs::path_text(candidate);
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> family_folders(const std::string& family, const Environment& env) {
    return {fs::home_or_dot(env) / "jan" / "models" / family, jan_app_dir(env) / "models" / family};
}

std::string repo_base(const Settings& settings, const std::string& family) {
    if (auto it = settings.model_repo_bases.find(family); it != settings.model_repo_bases.end()) return it->second;
    const Settings builtin = Settings::defaults();
    if (auto it = builtin.model_repo_bases.find(family); it != builtin.model_repo_bases.end()) return it->second;
    return {};
}

std::vector<json::Value> list_nano_quants(const Settings& settings, const Environment& env) {
    std::vector<json::Value> out;
    out.reserve(CATALOGUE.size());
    for (const Row& r : CATALOGUE) {
        const auto path = find_model_file(family_folders(r.family, env), r.file_name);
        json::Value e = json::Value::object();
        e["dest_dir_name"] = r.family;
        e["download_url"] = fmt::format("{}/{}?download=true", repo_base(settings, r.family), r.file_name);
        e["family"] = r.family;
        e["family_label"] = r.family_label;
        e["file_name"] = r.file_name;
        e["is_default"] = std::string_view(r.quant) == DEFAULT_QUANT;
        e["path"] = path ? json::Value(*path) : json::Value(nullptr);
        e["quant"] = r.quant;
        e["ram_hint"] = r.ram_hint;
        e["size_mb"] = r.size_mb;
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::optional<std::string>> check_default_model(const std::optional<std::string>& quant, const Environment& env) {
    // The quantisation becomes part of a file name: it may name no other folder, and a NUL would
    // cut the name the system checks short of the one answered.
    if (quant && text::has_nul(*quant)) return fail(ErrorKind::invalid_input, "Invalid quant: " + text::nul_reason("quant"));
    if (quant && quant->find('/') != std::string::npos)
        return fail(ErrorKind::invalid_input, "Invalid quant: quant contains a path separator (/)");
    const std::string name = fmt::format("Jan-v3-4b-base-instruct-{}.gguf", quant.value_or(DEFAULT_QUANT));
    for (const auto& folder : family_folders(DEFAULT_FAMILY, env)) {
        const auto candidate = folder / name;
        if (auto size = size_of(candidate); size && *size > DEFAULT_MODEL_MIN_BYTES)
            return std::optional<std::string>(fs::path_text(candidate));
    }
    return std::optional<std::string>();
}

}  // namespace zarnik::jan_llm
