// One Serper search per call, answered as Markdown for the model, traced in the search log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "jan_search/search_log.h"
#include "platform/core/result.h"
#include "platform/env/environment.h"

namespace zarnik::jan_search {

inline constexpr std::uint64_t MAX_RESULTS = 10;
inline constexpr std::uint64_t DEFAULT_RESULTS = 5;
inline constexpr std::chrono::milliseconds SEARCH_TIMEOUT{std::chrono::seconds(15)};

struct SearchTarget {
    std::string endpoint;  // the installation's `serper_endpoint`
    std::chrono::milliseconds timeout = SEARCH_TIMEOUT;  // the whole exchange, body included
};

// Task thread; blocks for the exchange. The key, the search log's path and the client's CA
// bundle and proxy exceptions come from the environment record.
Result<std::string> web_search(const std::string& query, std::optional<std::uint64_t> num_results,
                               const SearchTarget& target, const Environment& env);

}  // namespace zarnik::jan_search
