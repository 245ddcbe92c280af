// The program's table against the list of commands the page may call, with their run modes.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/command_table.h"

namespace zarnik {
namespace {

using Entry = std::pair<std::string, bridge::Run>;

// The comparison works in both directions: a command missing from the table, an extra one, or a
// changed run mode fails it. Adding a command therefore means a new row here and a new total
// below.
TEST(CommandList, EveryNameWithItsRunMode) {
    const std::vector<Entry> expected = {
        {"get_app_build_info", bridge::Run::main_thread},
        {"check_for_updates", bridge::Run::task},
        {"updater.check", bridge::Run::task},
        {"updater.download", bridge::Run::task},
        {"updater.install", bridge::Run::task},
        {"updater.download_and_install", bridge::Run::task},
        {"opener.open", bridge::Run::task},
        {"jan_get_status", bridge::Run::task},
        {"jan_detect_hardware", bridge::Run::task},
        {"jan_find_paths", bridge::Run::task},
        {"jan_list_models", bridge::Run::task},
        {"jan_list_nano_quants", bridge::Run::task},
        {"jan_check_default_model", bridge::Run::task},
        {"jan_load_model", bridge::Run::task},
        {"jan_unload_model", bridge::Run::task},
        {"jan_stream_chat", bridge::Run::task},
        {"jan_download_model", bridge::Run::task},
        {"jan_iris_generate", bridge::Run::task},
        {"jan_list_files", bridge::Run::task},
        {"jan_read_file", bridge::Run::task},
        {"jan_read_file_base64", bridge::Run::task},
        {"jan_open_file", bridge::Run::main_thread},
        {"jan_open_folder_dialog", bridge::Run::task},
        {"jan_web_search", bridge::Run::task},
        {"jan_set_serper_key", bridge::Run::task},
        {"jan_get_serper_key_status", bridge::Run::task},
        {"jan_debug_log", bridge::Run::main_thread},
        {"list_local_code_files", bridge::Run::task},
        {"read_local_code_file", bridge::Run::task},
        {"save_local_code_file", bridge::Run::task},
        {"rename_local_code_file", bridge::Run::task},
        {"delete_local_code_file", bridge::Run::task},
        {"get_local_code_files_dir", bridge::Run::main_thread},
        {"run_native_code", bridge::Run::task},
        {"check_native_runtimes", bridge::Run::task},
        {"open_google_auth", bridge::Run::task},
    };
    auto table = bridge::build_command_table();
    // Stops the test here on failure, because the next step reads the table out of the result.
    ASSERT_TRUE(table.ok()) << table.error();
    auto got = table->entries();
    auto want = expected;
    // Both lists are sorted, by name and then run mode, so the order of declaration does not
    // matter. Repeated entries would survive the sort and still show up as a difference.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The page's 31, the updater's four and the opener.
    EXPECT_EQ(want.size(), 36u);
    // Both totals are taken from the expected list, so they catch a slip in editing that list as
    // well: 36 rows, 4 on the main thread, leave 32 tasks.
    EXPECT_EQ(std::count_if(want.begin(), want.end(), [](const Entry& e) { return e.second == bridge::Run::main_thread; }), 4);
}

// add() gives the caller no sign of a repeated name; the table remembers it and check() reports it
// afterwards.
TEST(CommandList, ANameDeclaredTwiceIsRefused) {
    bridge::CommandTable t;
    t.add<bridge::NoArgs>("one", bridge::Run::main_thread, [](bridge::NoArgs, bridge::CallEnv&) { return 1; });
    EXPECT_TRUE(t.check().ok());
    // Another name stands between the two declarations of "one", so the repeat has to be found
    // even when it does not directly follow the first.
    t.add<bridge::NoArgs>("two", bridge::Run::task, [](bridge::NoArgs, bridge::CallEnv&) { return 2; });
    // The repeat uses a different run mode, which lets the last expectation tell the two
    // declarations apart.
    t.add<bridge::NoArgs>("one", bridge::Run::task, [](bridge::NoArgs, bridge::CallEnv&) { return 3; });
    const auto r = t.check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "command `one` is declared twice");
    // The first declaration stays; nothing is overwritten.
    ASSERT_EQ(t.entries().size(), 2u);
    // Had the repeat replaced the first declaration, the run mode here would be task.
    EXPECT_EQ(t.entries()[0], (Entry{"one", bridge::Run::main_thread}));
}

}  // namespace
}  // namespace zarnik
