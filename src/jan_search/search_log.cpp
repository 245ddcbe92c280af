#include "jan_search/search_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/fs/safe_file.h"

namespace zarnik::jan_search {

void append_search_log(std::string_view entry, const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line;
    line.reserve(entry.size() + n + 4);
    line += '[';
    line.append(stamp, n);
    line += "] ";
    line += entry;
    line += '\n';

    // Non-blocking open: a FIFO planted under the name must not hold the search up.
    auto fd = fs::open_regular(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return;
    struct stat st{};
    if (fstat(fd->get(), &st) != 0 || st.st_uid != geteuid() || st.st_nlink != 1) return;
    // One write per line, so concurrent searches interleave whole lines.
    (void)fs::write_all(fd->get(), line);
}

}  // namespace zarnik::jan_search
