// Where the outside Jan application keeps its data, models and `llama-server`, and the GGUF
// model files found there. Jan's folders are only read, never written. Nothing is cached: each
// call looks again, since Jan may change its folders at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jan_llm/records.h"
#include "platform/env/environment.h"

namespace zarnik::jan_llm {

// Home/"Library"/"Application Support"/"Jan", with Home the home folder or ".".
std::filesystem::path jan_app_dir(const Environment& env);

// Any thread; blocking file-system checks. The first existing data and models folders, the
// engines folder under the data folder, and the server program; logs
// "Jan paths: data=..., models=..., bin=...". engines_dir is filled but not logged.
JanPaths resolve_jan_paths(const Environment& env);

// Any thread. The newer layout (backends/V/B/build/bin/NAME) first, then the engines folder's
// subfolders, then the engines folder itself; the first existing name wins. Logs when the newer
// layout matches.
std::optional<std::string> find_llama_server_bin(const std::optional<std::filesystem::path>& engines,
                                                 const Environment& env);

// Any thread. `custom_models_dir` of ~/.zarnik-desktop/jan-config.json when it is a non-empty
// string; absent without a home folder or for anything else (a config that cannot be used,
// such as a FIFO or a file over its bound, included: the read never blocks).
std::optional<std::string> get_custom_models_dir(const Environment& env);

// Any thread. Appends the GGUF files of folder and of up to `depth` levels of subfolders (links
// followed, each folder scanned once however many links lead to it).
void collect_gguf_files(const std::filesystem::path& folder, std::vector<ModelInfo>& out, std::uint32_t depth);

// The family guessed from a file name ("Qwen", "Llama", ... "GGUF").
std::string guess_family(const std::string& file_name);

// Any thread. Every existing models folder and the custom folder, sorted by path byte-wise,
// duplicates removed; logs "Found {} GGUF models".
std::vector<ModelInfo> list_models(const Environment& env);

}  // namespace zarnik::jan_llm
