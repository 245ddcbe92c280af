#include "code_files_local/store.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {
namespace {

struct IdArgs {
    std::string id;
    static constexpr auto fields = std::tuple{json::field("id", &IdArgs::id)};
};

struct SaveArgs {
    code_files_local::SaveLocalFileRequest req;
    static constexpr auto fields = std::tuple{json::field("req", &SaveArgs::req)};
};

struct RenameArgs {
    std::string id;
    std::string newName;
    static constexpr auto fields =
        std::tuple{json::field("id", &RenameArgs::id), json::field("newName", &RenameArgs::newName)};
};

}  // namespace

void add_code_files_commands(CommandTable& t) {
    namespace cf = code_files_local;
    t.add<NoArgs>("list_local_code_files", Run::task,
                  [](NoArgs, CallEnv&) -> Answer { return to_answer(cf::list_files()); });
    t.add<IdArgs>("read_local_code_file", Run::task,
                  [](IdArgs a, CallEnv&) -> Answer { return to_answer(cf::read_file(a.id)); });
    t.add<SaveArgs>("save_local_code_file", Run::task,
                    [](SaveArgs a, CallEnv&) -> Answer { return to_answer(cf::save_file(a.req)); });
    t.add<RenameArgs>("rename_local_code_file", Run::task, [](RenameArgs a, CallEnv&) -> Answer {
        return to_answer(cf::rename_file(a.id, a.newName));
    });
    t.add<IdArgs>("delete_local_code_file", Run::task,
                  [](IdArgs a, CallEnv&) -> Answer { return to_answer(cf::delete_file(a.id)); });
    t.add<NoArgs>("get_local_code_files_dir", Run::main_thread,
                  [](NoArgs, CallEnv&) -> Answer { return to_answer(cf::dir_text()); });
}

}  // namespace zarnik::lib
