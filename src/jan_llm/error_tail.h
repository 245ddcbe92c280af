#pragma once

#include <filesystem>
#include <string>

namespace zarnik::jan_llm {

// The last four lines of the server's error-output file, in file order, joined with " | ".
// A file that cannot be read as UTF-8 text gives the empty text.
std::string error_output_tail(const std::filesystem::path& file);
// The same for text already read.
std::string last_lines_joined(std::string_view text, std::size_t count = 4);

}  // namespace zarnik::jan_llm
