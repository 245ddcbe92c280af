// The search side log: one time-stamped line per entry, appended to the environment record's
// search log (ZARNIK_SEARCH_LOG, else /tmp/jan-search.log).
#pragma once

#include <filesystem>
#include <string_view>

namespace zarnik::jan_search {

// Any thread; never fails. "[%Y-%m-%d %H:%M:%S] entry\n" in local time, written whole. The file
// is opened without following a symbolic link and created owner-only; a name that is not our
// own regular file with one link is left alone, so the fixed name in a shared folder cannot
// redirect it. The open never blocks (a FIFO under the name is skipped like an unwritable log).
void append_search_log(std::string_view entry, const std::filesystem::path& file);

}  // namespace zarnik::jan_search
