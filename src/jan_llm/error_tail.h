#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace zarnik::jan_llm {

// The last four lines of the server's error-output file, in file order, joined with " | ".
// A file that cannot be read as UTF-8 text (or is not a regular file) gives the empty text. The
// whole file is checked, the lines are taken from its last `window_bytes` (a longer last four
// lines are quoted from where the window starts).
inline constexpr std::size_t ERROR_TAIL_WINDOW = std::size_t{1} << 20;
std::string error_output_tail(const std::filesystem::path& file, std::size_t window_bytes = ERROR_TAIL_WINDOW);
// The same for text already read.
std::string last_lines_joined(std::string_view text, std::size_t count = 4);

}  // namespace zarnik::jan_llm
