// The fixed catalogue of small GGUF models offered for download, and the default model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/json/json.h"
#include "platform/settings/settings.h"

namespace zarnik::jan_llm {

// A catalogue file is present only from 101 MiB on, the default model from just over 100 MB.
inline constexpr std::uintmax_t CATALOGUE_MIN_BYTES = 105'906'176;
inline constexpr std::uintmax_t DEFAULT_MODEL_MIN_BYTES = 100'000'000;  // exclusive

// The first folder/name that exists with at least CATALOGUE_MIN_BYTES, as path text.
std::optional<std::string> find_model_file(const std::vector<std::filesystem::path>& folders,
                                           const std::string& name);

// Home/"jan"/"models"/family, then the Jan application folder's "models"/family.
std::vector<std::filesystem::path> family_folders(const std::string& family, const Environment& env);

// The family's repository base from the settings, else the built-in one.
std::string repo_base(const Settings& settings, const std::string& family);

// Any thread; a few metadata calls. The 11 QuantEntry objects in catalogue order (generic JSON
// objects, so their keys go out in byte order).
std::vector<json::Value> list_nano_quants(const Settings& settings, const Environment& env);

// Any thread. The path of Jan-v3-4b-base-instruct-<quant>.gguf when it is larger than
// 100,000,000 bytes; quant defaults to "Q4_K_M". A quant holding NUL or "/" fails before any
// file is looked at: "Invalid quant: quant contains a NUL character", "Invalid quant: quant
// contains a path separator (/)".
Result<std::optional<std::string>> check_default_model(const std::optional<std::string>& quant, const Environment& env);

}  // namespace zarnik::jan_llm
