#include "jan_llm/jan_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/fs/paths.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

namespace {

namespace sfs = std::filesystem;

constexpr std::array<const char*, 4> kServerNames = {"llama-server", "llama-server.exe", "server", "server.exe"};

bool is_folder(const sfs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a folder in the order the file system lists them; empty when it cannot be
// listed. Entries that cannot be read are left out.
std::vector<sfs::path> entries(const sfs::path& folder) {
    std::vector<sfs::path> out;
    std::error_code ec;
    sfs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != sfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

std::optional<sfs::path> first_existing(const std::vector<sfs::path>& candidates) {
    for (const auto& c : candidates)
        if (fs::exists(c)) return c;
    return std::nullopt;
}

std::optional<sfs::path> server_in(const sfs::path& folder) {
    for (const char* n : kServerNames)
        if (fs::exists(folder / n)) return folder / n;
    return std::nullopt;
}

std::optional<std::string> as_text(const std::optional<sfs::path>& p) {
    if (!p) return std::nullopt;
    return fs::path_text(*p);
}

}  // namespace

sfs::path jan_app_dir() { return fs::home_or_dot() / "Library" / "Application Support" / "Jan"; }

std::optional<std::string> find_llama_server_bin(const std::optional<sfs::path>& engines) {
    const sfs::path backends = jan_app_dir() / "data" / "llamacpp" / "backends";
    if (fs::exists(backends)) {
        for (const auto& v : entries(backends)) {
            if (!is_folder(v)) continue;
            for (const auto& b : entries(v)) {
                if (auto found = server_in(b / "build" / "bin")) {
                    const std::string text = fs::path_text(*found);
                    log::info(log::kJanLlm, "Found llama-server (new Jan layout): {}", text);
                    return text;
                }
            }
        }
    }
    if (!engines) return std::nullopt;
    for (const auto& e : entries(*engines)) {
        if (!is_folder(e)) continue;
        if (auto found = server_in(e)) return fs::path_text(*found);
    }
    return as_text(server_in(*engines));
}

JanPaths resolve_jan_paths() {
    const sfs::path home = fs::home_or_dot();
    const sfs::path app = jan_app_dir();
    const auto data = first_existing({app, home / ".jan", home / "AppData" / "Roaming" / "Jan"});
    const auto models = first_existing({home / "jan" / "models", app / "models", home / ".jan" / "models"});
    std::optional<sfs::path> engines;
    if (data && fs::exists(*data / "engines" / "llama.cpp")) engines = *data / "engines" / "llama.cpp";
    JanPaths p;
    p.jan_data_dir = as_text(data);
    p.models_dir = as_text(models);
    p.engines_dir = as_text(engines);
    p.llama_server_bin = find_llama_server_bin(engines);
    log::info(log::kJanLlm, "Jan paths: data={}, models={}, bin={}", text::debug_opt(p.jan_data_dir),
              text::debug_opt(p.models_dir), text::debug_opt(p.llama_server_bin));
    return p;
}

std::optional<std::string> get_custom_models_dir() {
    const auto home = fs::home_dir();
    if (!home) return std::nullopt;
    std::ifstream in(*home / ".zarnik-desktop" / "jan-config.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto it = j.find("custom_models_dir");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    std::string dir = it->get<std::string>();
    if (dir.empty()) return std::nullopt;
    return dir;
}

std::string guess_family(const std::string& file_name) {
    static constexpr std::array<std::pair<const char*, const char*>, 7> kFamilies = {{
        {"qwen", "Qwen"},
        {"llama", "Llama"},
        {"mistral", "Mistral"},
        {"mixtral", "Mistral"},
        {"gemma", "Gemma"},
        {"phi", "Phi"},
        {"deepseek", "DeepSeek"},
    }};
    const std::string lower = text::to_lower(file_name);
    for (const auto& [word, family] : kFamilies)
        if (lower.find(word) != std::string::npos) return family;
    return "GGUF";
}

void collect_gguf_files(const sfs::path& folder, std::vector<ModelInfo>& out, std::uint32_t depth) {
    std::error_code ec;
    sfs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != sfs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const sfs::path& p = it->path();
        struct stat st;
        const bool has_meta = ::stat(p.c_str(), &st) == 0;
        if (has_meta && S_ISDIR(st.st_mode)) {
            if (depth > 0) collect_gguf_files(p, out, depth - 1);
            continue;
        }
        const std::string name = p.filename().string();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (text::to_lower(std::string_view(name).substr(dot + 1)) != "gguf") continue;
        ModelInfo m;
        m.id = fs::path_text(p);
        m.name = fs::path_text(p.filename());
        m.path = m.id;
        m.size_mb = has_meta ? static_cast<std::uint64_t>(st.st_size) / 1048576 : 0;
        m.family = guess_family(m.name);
        out.push_back(std::move(m));
    }
}

std::vector<ModelInfo> list_models() {
    const sfs::path home = fs::home_or_dot();
    const std::vector<sfs::path> candidates = {home / "jan" / "models", jan_app_dir() / "models",
                                               home / ".jan" / "models"};
    const auto custom = get_custom_models_dir();
    std::vector<ModelInfo> models;
    for (const auto& c : candidates)
        if (fs::exists(c)) collect_gguf_files(c, models, 3);
    if (custom) collect_gguf_files(sfs::path(*custom), models, 3);
    std::stable_sort(models.begin(), models.end(),
                     [](const ModelInfo& a, const ModelInfo& b) { return a.path < b.path; });
    models.erase(std::unique(models.begin(), models.end(),
                             [](const ModelInfo& a, const ModelInfo& b) { return a.path == b.path; }),
                 models.end());
    log::info(log::kJanLlm, "Found {} GGUF models", models.size());
    return models;
}

}  // namespace zarnik::jan_llm
