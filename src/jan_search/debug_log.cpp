#include "jan_search/debug_log.h"

#include "platform/log/log.h"

namespace zarnik::jan_search {

void debug_log(std::string_view msg) { log::info(log::kJanSearch, "[JS] {}", msg); }

}  // namespace zarnik::jan_search
