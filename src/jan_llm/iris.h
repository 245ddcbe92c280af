// Image generation through the outside `iris` program: reference images go to owner-only
// temporary files for the one call, the picture to the application's cache folder, progress to
// the page as "iris_progress" events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app_handle.h"
#include "platform/core/result.h"
#include "platform/json/record.h"

namespace zarnik::jan_llm {

struct IrisArgs {
    std::string modelDir;
    std::string prompt;
    std::vector<std::string> inputImages;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> steps;
    std::optional<std::int64_t> seed;
    static constexpr auto fields = std::tuple{json::field("modelDir", &IrisArgs::modelDir),
                                              json::field("prompt", &IrisArgs::prompt),
                                              json::field("inputImages", &IrisArgs::inputImages),
                                              json::field("width", &IrisArgs::width),
                                              json::field("height", &IrisArgs::height),
                                              json::field("steps", &IrisArgs::steps),
                                              json::field("seed", &IrisArgs::seed)};
};

// The first of: `exe_dir`/iris (when the folder is known), ~/.zarnik-desktop/iris (when there is
// a home folder), the path that `which iris` prints (on the environment's PATH). A place
// counts when the file system knows the path.
std::optional<std::filesystem::path> find_iris_binary(const std::optional<std::filesystem::path>& exe_dir,
                                                      const Environment& env);
// The same with the running executable's folder.
std::optional<std::filesystem::path> find_iris_binary(const Environment& env);

// The generator's arguments (after the program) for these settings and reference files.
std::vector<std::string> iris_arguments(const IrisArgs& args, const std::string& output,
                                        const std::vector<std::string>& refs);

// The command `jan_iris_generate`. Any thread; waits for the generator without a time limit.
// Answers the output image's path as text. The input images are released as soon as their
// reference files are written, so they are not held while the generator runs.
Result<std::string> iris_generate(IrisArgs args, AppHandle& app);

}  // namespace zarnik::jan_llm
