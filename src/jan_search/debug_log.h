#pragma once

#include <string_view>

namespace zarnik::jan_search {

// Main thread. Writes the page's message to the application log as "[JS] {msg}".
void debug_log(std::string_view msg);

}  // namespace zarnik::jan_search
