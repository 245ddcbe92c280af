// The program's table against the list of commands the page may call, with their run modes.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/command_table.h"

namespace zarnik {
namespace {

using Entry = std::pair<std::string, lib::Run>;

TEST(CommandList, EveryNameWithItsRunMode) {
    const std::vector<Entry> expected = {
        {"get_app_build_info", lib::Run::main_thread},
        {"check_for_updates", lib::Run::task},
        {"updater.check", lib::Run::task},
        {"updater.download", lib::Run::task},
        {"updater.install", lib::Run::task},
        {"updater.download_and_install", lib::Run::task},
        {"opener.open", lib::Run::task},
        {"jan_get_status", lib::Run::task},
        {"jan_detect_hardware", lib::Run::task},
        {"jan_find_paths", lib::Run::task},
        {"jan_list_models", lib::Run::task},
        {"jan_list_nano_quants", lib::Run::task},
        {"jan_check_default_model", lib::Run::task},
        {"jan_load_model", lib::Run::task},
        {"jan_unload_model", lib::Run::task},
        {"jan_stream_chat", lib::Run::task},
        {"jan_download_model", lib::Run::task},
        {"jan_iris_generate", lib::Run::task},
        {"jan_list_files", lib::Run::task},
        {"jan_read_file", lib::Run::task},
        {"jan_read_file_base64", lib::Run::task},
        {"jan_open_file", lib::Run::main_thread},
        {"jan_open_folder_dialog", lib::Run::task},
        {"jan_web_search", lib::Run::task},
        {"jan_set_serper_key", lib::Run::task},
        {"jan_get_serper_key_status", lib::Run::task},
        {"jan_debug_log", lib::Run::main_thread},
        {"list_local_code_files", lib::Run::task},
        {"read_local_code_file", lib::Run::task},
        {"save_local_code_file", lib::Run::task},
        {"rename_local_code_file", lib::Run::task},
        {"delete_local_code_file", lib::Run::task},
        {"get_local_code_files_dir", lib::Run::main_thread},
        {"run_native_code", lib::Run::task},
        {"check_native_runtimes", lib::Run::task},
        {"open_google_auth", lib::Run::task},
    };
    auto table = lib::build_command_table();
    ASSERT_TRUE(table.ok()) << table.error();
    auto got = table->entries();
    auto want = expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The page's 31, the updater's four and the opener.
    EXPECT_EQ(want.size(), 36u);
    EXPECT_EQ(std::count_if(want.begin(), want.end(), [](const Entry& e) { return e.second == lib::Run::main_thread; }), 4);
}

TEST(CommandList, ANameDeclaredTwiceIsRefused) {
    lib::CommandTable t;
    t.add<lib::NoArgs>("one", lib::Run::main_thread, [](lib::NoArgs, lib::CallEnv&) { return 1; });
    EXPECT_TRUE(t.check().ok());
    t.add<lib::NoArgs>("two", lib::Run::task, [](lib::NoArgs, lib::CallEnv&) { return 2; });
    t.add<lib::NoArgs>("one", lib::Run::task, [](lib::NoArgs, lib::CallEnv&) { return 3; });
    const auto r = t.check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "command `one` is declared twice");
    // The first declaration stays; nothing is overwritten.
    ASSERT_EQ(t.entries().size(), 2u);
    EXPECT_EQ(t.entries()[0], (Entry{"one", lib::Run::main_thread}));
}

}  // namespace
}  // namespace zarnik
