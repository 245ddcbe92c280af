#include "jan_fs/folder_dialog.h"

#include "platform/process/child.h"
#include "platform/text/text.h"

namespace zarnik::jan_fs {

std::optional<std::string> open_folder_dialog(const Environment& env) {
    process::Command cmd{.program = "zenity",
                         .args = {"--file-selection", "--directory", "--title=Chọn thư mục"},
                         .search_path = env.path};
    cmd.stdout_to = process::Output::collect();
    cmd.stderr_to = process::Output::collect();
    // No chooser is left on the screen when the program is gone, even when it was killed.
    cmd.die_with_parent = true;
    auto child = process::spawn(std::move(cmd));
    if (!child) return std::nullopt;
    // The user may take as long as they like.
    const auto status = (*child)->wait();
    if (!status || !status->success()) return std::nullopt;
    const std::string out = text::lossy_utf8((*child)->take_stdout());
    const std::string_view chosen = text::trim(out);
    if (chosen.empty()) return std::nullopt;
    return std::string(chosen);
}

}  // namespace zarnik::jan_fs
