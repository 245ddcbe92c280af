#include "jan_fs/folder_dialog.h"
#include "jan_fs/files.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

namespace {

struct ListFilesArgs {
    std::string folderPath;
    bool recursive = false;
    static constexpr auto fields = std::tuple{json::field("folderPath", &ListFilesArgs::folderPath),
                                              json::field("recursive", &ListFilesArgs::recursive)};
};
struct FilePathArgs {
    std::string filePath;
    static constexpr auto fields = std::tuple{json::field("filePath", &FilePathArgs::filePath)};
};
struct PathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{json::field("path", &PathArgs::path)};
};

}  // namespace

void add_fs_commands(CommandTable& t) {
    t.add<ListFilesArgs>("jan_list_files", Run::task, [](ListFilesArgs a, CallEnv&) {
        return to_answer(jan_fs::list_files(a.folderPath, a.recursive));
    });
    t.add<FilePathArgs>("jan_read_file", Run::task,
                        [](FilePathArgs a, CallEnv&) { return to_answer(jan_fs::read_file(a.filePath)); });
    // Each task has a thread of its own, so the blocking read runs right here.
    t.add<FilePathArgs>("jan_read_file_base64", Run::task,
                        [](FilePathArgs a, CallEnv&) { return to_answer(jan_fs::read_file_base64(a.filePath)); });
    t.add<PathArgs>("jan_open_file", Run::main_thread,
                    [](PathArgs a, CallEnv&) { return to_answer(jan_fs::open_file(a.path)); });
    t.add<NoArgs>("jan_open_folder_dialog", Run::task,
                  [](NoArgs, CallEnv&) -> Answer { return json::encode(jan_fs::open_folder_dialog()); });
}

}  // namespace zarnik::lib
