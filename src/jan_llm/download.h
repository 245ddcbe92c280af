// Model download: one file from a URL (by default the default model from the model hub) into a
// models folder, with "jan-download-progress" events. The body goes to a hidden temporary name
// beside the target and is renamed to the target only once it is complete and flushed, so a
// failed or killed download never leaves a partial file under the target's name; the temporary
// file of a killed run is removed by the next download of its target, and an orderly exit
// removes those in flight. Two downloads of one target in this program never write at the same
// time: the second waits for the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app_handle.h"
#include "platform/core/result.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace zarnik::jan_llm {

struct DownloadArgs {
    std::optional<std::string> url;
    std::optional<std::string> destDir;
    std::optional<std::string> destDirName;
    std::optional<std::string> destFilename;
    static constexpr auto fields = std::tuple{json::field("url", &DownloadArgs::url),
                                              json::field("destDir", &DownloadArgs::destDir),
                                              json::field("destDirName", &DownloadArgs::destDirName),
                                              json::field("destFilename", &DownloadArgs::destFilename)};
};

inline constexpr std::string_view DEFAULT_MODEL_DIR_NAME = "jan-v3-4b";
inline constexpr std::string_view DEFAULT_MODEL_FILE_NAME = "Jan-v3-4b-base-instruct-Q4_K_M.gguf";
inline constexpr std::uint64_t PRESENT_OVER_BYTES = 100'000'000;
inline constexpr std::uint64_t FALLBACK_TOTAL_MB = 2720;

struct DownloadLimits {
    std::chrono::milliseconds timeout{std::chrono::seconds(7200)};  // each request, body included
    int max_redirects = 20;
    // A body that stalls fails long before the time-out.
    http::LowSpeed low_speed{.bytes_per_second = 1, .window = std::chrono::seconds(60)};
};

// Which body pieces announce progress: a change of `percent`, or 10 MB more than the last event.
class ProgressRule {
public:
    explicit ProgressRule(std::uint64_t total) : m_total(total) {}
    // The counters after a piece, and whether they are worth an event.
    struct Step {
        std::uint64_t percent;
        std::uint64_t downloaded_mb;
        bool emit;
    };
    Step add(std::uint64_t piece_bytes);
    void set_total(std::uint64_t total) { m_total = total; }
    std::uint64_t downloaded() const { return m_downloaded; }

private:
    std::uint64_t m_total;
    std::uint64_t m_downloaded = 0;
    std::optional<std::uint64_t> m_last_percent;
    std::uint64_t m_last_mb = 0;
};

// The command `jan_download_model`. Any thread; blocks until the download ends. Answers the
// target's path as text.
Result<std::string> download_model(const DownloadArgs& args, AppHandle& app, const DownloadLimits& limits = {});

}  // namespace zarnik::jan_llm
