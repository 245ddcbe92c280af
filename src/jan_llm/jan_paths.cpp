#include "jan_llm/jan_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/app_files/app_files.h"
#include "platform/fs/paths.h"
#include "platform/fs/walked.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

namespace {

namespace sfs = std::filesystem;

constexpr std::array<const char*, 4> SERVER_NAMES = {"llama-server", "llama-server.exe", "server", "server.exe"};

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
    for (const char* n : SERVER_NAMES)
        if (fs::exists(folder / n)) return folder / n;
    return std::nullopt;
}

std::optional<std::string> as_text(const std::optional<sfs::path>& p) {
    if (!p) return std::nullopt;
    return fs::path_text(*p);
}

}  // namespace

sfs::path jan_app_dir(const Environment& env) {
    return fs::home_or_dot(env) / "Library" / "Application Support" / "Jan";
}

std::optional<std::string> find_llama_server_bin(const std::optional<sfs::path>& engines, const Environment& env) {
    const sfs::path backends = jan_app_dir(env) / "data" / "llamacpp" / "backends";
    if (fs::exists(backends)) {
        for (const auto& v : entries(backends)) {
            if (!is_folder(v)) continue;
            for (const auto& b : entries(v)) {
                if (auto found = server_in(b / "build" / "bin")) {
                    const std::string text = fs::path_text(*found);
                    log::info(log::JAN_LLM, "Found llama-server (new Jan layout): {}", text);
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

JanPaths resolve_jan_paths(const Environment& env) {
    const sfs::path home = fs::home_or_dot(env);
    const sfs::path app = jan_app_dir(env);
    const auto data = first_existing({app, home / ".jan", home / "AppData" / "Roaming" / "Jan"});
    const auto models = first_existing({home / "jan" / "models", app / "models", home / ".jan" / "models"});
    std::optional<sfs::path> engines;
    if (data && fs::exists(*data / "engines" / "llama.cpp")) engines = *data / "engines" / "llama.cpp";
    JanPaths p;
    p.jan_data_dir = as_text(data);
    p.models_dir = as_text(models);
    p.engines_dir = as_text(engines);
    p.llama_server_bin = find_llama_server_bin(engines, env);
    log::info(log::JAN_LLM, "Jan paths: data={}, models={}, bin={}", text::debug_opt(p.jan_data_dir),
              text::debug_opt(p.models_dir), text::debug_opt(p.llama_server_bin));
    return p;
}

std::optional<std::string> get_custom_models_dir(const Environment& env) {
    if (!env.home) return std::nullopt;
    const auto cfg = app_files::read_config(env);
    if (!cfg) return std::nullopt;
    const auto it = cfg->find("custom_models_dir");
    if (it == cfg->end() || !it->is_string()) return std::nullopt;
    std::string dir = it->get<std::string>();
    if (dir.empty()) return std::nullopt;
    return dir;
}

namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Path text: names are nearly always ASCII, which needs no repair.
std::string name_text(std::string_view s) { return is_ascii(s) ? std::string(s) : text::lossy_utf8(s); }

// The full lower-case form; ASCII names (nearly all) take the short way to the same result.
std::string lower(std::string_view s) {
    if (!is_ascii(s)) return text::to_lower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether the text after the last "." (not a leading one) lower-cases to "gguf". No character
// outside ASCII lower-cases to g, u or f, so comparing the four bytes ignoring ASCII case is the
// same test.
bool has_gguf_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != 4) return false;
    static constexpr char EXT[] = "gguf";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = name[dot + 1 + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != EXT[i]) return false;
    }
    return true;
}

// Scans the open folder `dir` (its path text `prefix`, ending in "/"), relative to its
// descriptor so no entry costs a walk of the whole path. Takes ownership of `fd`. A folder
// that the walk has entered already (through a link) is not scanned again.
void collect_at(int fd, const std::string& prefix, std::vector<ModelInfo>& out, std::uint32_t depth,
                fs::WalkedFolders& walked) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    if (!walked.first_visit(fd)) {
        ::closedir(dir);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        struct stat st;
        bool has_meta = false;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            // Links are followed; what they lead to decides.
            has_meta = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0;
            folder = has_meta && S_ISDIR(st.st_mode);
        }
        if (folder) {
            if (depth == 0) continue;
            const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0) collect_at(sub, prefix + std::string(name) + "/", out, depth - 1, walked);
            continue;
        }
        if (!has_gguf_extension(name)) continue;
        if (!has_meta) has_meta = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0;
        // Only regular files are models: a FIFO, socket or device of that name is skipped. (What
        // cannot be looked at, a dangling link, is still listed with size 0.)
        if (has_meta && !S_ISREG(st.st_mode)) continue;
        ModelInfo m;
        m.path = name_text(prefix + std::string(name));
        m.id = m.path;
        m.name = name_text(name);
        m.size_mb = has_meta ? static_cast<std::uint64_t>(st.st_size) / 1048576 : 0;
        m.family = guess_family(m.name);
        out.push_back(std::move(m));
    }
    ::closedir(dir);
}

}  // namespace

std::string guess_family(const std::string& file_name) {
    static constexpr std::array<std::pair<const char*, const char*>, 7> FAMILIES = {{
        {"qwen", "Qwen"},
        {"llama", "Llama"},
        {"mistral", "Mistral"},
        {"mixtral", "Mistral"},
        {"gemma", "Gemma"},
        {"phi", "Phi"},
        {"deepseek", "DeepSeek"},
    }};
    const std::string low = lower(file_name);
    for (const auto& [word, family] : FAMILIES)
        if (low.find(word) != std::string::npos) return family;
    return "GGUF";
}

void collect_gguf_files(const sfs::path& folder, std::vector<ModelInfo>& out, std::uint32_t depth) {
    // A folder text holding NUL (from the settings file) names no folder; the system would cut it.
    if (text::has_nul(folder.native())) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::string prefix = folder.string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    fs::WalkedFolders walked;
    collect_at(fd, prefix, out, depth, walked);
}

std::vector<ModelInfo> list_models(const Environment& env) {
    const sfs::path home = fs::home_or_dot(env);
    const std::vector<sfs::path> candidates = {home / "jan" / "models", jan_app_dir(env) / "models",
                                               home / ".jan" / "models"};
    const auto custom = get_custom_models_dir(env);
    std::vector<ModelInfo> models;
    for (const auto& c : candidates)
        if (fs::exists(c)) collect_gguf_files(c, models, 3);
    if (custom) collect_gguf_files(sfs::path(*custom), models, 3);
    std::stable_sort(models.begin(), models.end(),
                     [](const ModelInfo& a, const ModelInfo& b) { return a.path < b.path; });
    models.erase(std::unique(models.begin(), models.end(),
                             [](const ModelInfo& a, const ModelInfo& b) { return a.path == b.path; }),
                 models.end());
    log::info(log::JAN_LLM, "Found {} GGUF models", models.size());
    return models;
}

}  // namespace zarnik::jan_llm
