#include <gtest/gtest.h>

#include "platform/app_files/app_files.h"
#include "platform/env/environment.h"
#include "platform/fs/paths.h"
#include "test_support.h"
#include "unit/jan_search/in_time.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// One rule per variable: which values count, and what stands in when none does.
TEST(Environment, RulesOfTheVariables) {
    const Environment none = read_environment({});
    EXPECT_EQ(none.home, std::nullopt);
    EXPECT_EQ(none.temp_dir, "/tmp");
    EXPECT_EQ(none.path, std::nullopt);
    EXPECT_EQ(none.search_log, "/tmp/jan-search.log");
    EXPECT_EQ(none.program, std::nullopt);
    EXPECT_EQ(read_environment({}, sfs::path("/home/from-passwd")).home, sfs::path("/home/from-passwd"));
    EXPECT_EQ(read_environment({{"HOME", ""}}, sfs::path("/home/from-passwd")).home, sfs::path("/home/from-passwd"));
    EXPECT_EQ(read_environment({{"HOME", "/h"}}, sfs::path("/home/from-passwd")).home, sfs::path("/h"));

    const Environment e = read_environment({{"TMPDIR", "/t"},
                                            {"XDG_DATA_HOME", "/d"},
                                            {"XDG_CACHE_HOME", "relative"},
                                            {"PATH", ""},
                                            {"ZARNIK_SETTINGS", ""},
                                            {"SSL_CERT_FILE", "/ca.pem"},
                                            {"NO_PROXY", "upper"},
                                            {"APPIMAGE", "/a/Z.AppImage"},
                                            {"ZARNIK_SEARCH_LOG", "/logs/s.log"}});
    EXPECT_EQ(e.temp_dir, "/t");
    EXPECT_EQ(e.xdg_data_home, sfs::path("/d"));
    EXPECT_EQ(e.xdg_cache_home, std::nullopt);  // only an absolute path counts
    EXPECT_EQ(e.path, "");                      // set, even empty
    EXPECT_EQ(e.settings_file, std::nullopt);
    EXPECT_EQ(e.ssl_cert_file, "/ca.pem");
    EXPECT_EQ(e.no_proxy, "upper");
    EXPECT_EQ(read_environment({{"no_proxy", "lower"}, {"NO_PROXY", "upper"}}).no_proxy, "lower");
    EXPECT_EQ(read_environment({{"no_proxy", ""}, {"NO_PROXY", "upper"}}).no_proxy, "upper");
    EXPECT_EQ(e.appimage, sfs::path("/a/Z.AppImage"));
    EXPECT_EQ(e.search_log, "/logs/s.log");
    EXPECT_EQ(read_environment({{"ZARNIK_SEARCH_LOG", ""}, {"TMPDIR", ""}}).search_log, "/tmp/jan-search.log");
    EXPECT_EQ(read_environment({{"TMPDIR", ""}}).temp_dir, "/tmp");
}

// The overrides of installation settings count when set and valid UTF-8, even empty; the key
// only when it is not empty.
TEST(Environment, OverridesAndTheKey) {
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> override_value, key;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt},
        {"v", "v", "v"},
        {" v ", " v ", " v "},
        {"\xff", std::nullopt, std::nullopt},
        {"Đ", "Đ", "Đ"},
    };
    for (const auto& c : cases) {
        Variables vars;
        if (c.value)
            for (const char* name : {"DESKTOP_FRONTEND_URL", "GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_CLIENT_SECRET",
                                     "SERPER_API_KEY"})
                vars[name] = *c.value;
        const Environment e = read_environment(vars);
        EXPECT_EQ(e.desktop_frontend_url, c.override_value);
        EXPECT_EQ(e.google_oauth_client_id, c.override_value);
        EXPECT_EQ(e.google_client_secret, c.override_value);
        EXPECT_EQ(e.serper_api_key, c.key);
    }
}

TEST(Environment, TheProcessIsReadAsItIs) {
    const Environment e = read_process_environment();
    ASSERT_TRUE(e.program);
    EXPECT_EQ(e.program->filename(), "platform_tests");
    EXPECT_TRUE(e.home.has_value());
}

// The folders that follow from the record.
TEST(Folders, FollowTheRecord) {
    const Environment with_home = read_environment({{"HOME", "/h"}});
    EXPECT_EQ(fs::data_home(with_home), "/h/.local/share");
    EXPECT_EQ(fs::log_file(with_home), "/h/.local/share/pro.zarnik.desktop/logs/Zarnik.log");
    EXPECT_EQ(fs::app_cache_dir(with_home), "/h/.cache/pro.zarnik.desktop");
    EXPECT_EQ(fs::app_cache_dir(read_environment({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}})), "/c/pro.zarnik.desktop");
    EXPECT_EQ(app_files::config_path(with_home), "/h/.zarnik-desktop/jan-config.json");
    EXPECT_EQ(app_files::code_files_folder(with_home), sfs::path("/h/.zarnik-desktop/code-files"));
    EXPECT_EQ(app_files::user_iris(with_home), sfs::path("/h/.zarnik-desktop/iris"));

    // No home known: the config's rule puts "." in its place; the code files and iris have none.
    const Environment no_home = read_environment({});
    EXPECT_EQ(app_files::config_path(no_home), "./.zarnik-desktop/jan-config.json");
    EXPECT_EQ(app_files::code_files_folder(no_home), std::nullopt);
    EXPECT_EQ(app_files::user_iris(no_home), std::nullopt);
    EXPECT_EQ(fs::cache_home(no_home), "./.cache");

    EXPECT_EQ(app_files::program_folder(no_home), std::nullopt);
    EXPECT_EQ(app_files::program_folder(read_environment({}, std::nullopt, sfs::path("/opt/z/zarnik"))),
              sfs::path("/opt/z"));
}

// jan-config.json: one reader, bounded and never blocking; one writer.
TEST(JanConfig, ReadAndWritten) {
    test::TempHome home;
    const Environment env = home.environment();
    const auto file = app_files::config_path(env);
    EXPECT_FALSE(app_files::read_config(env).ok());
    ASSERT_TRUE(app_files::create_config_folder(env).ok());
    json::Value v = json::Value::object();
    v["b"] = "2";
    v["a"] = json::Value{{"y", 1}, {"x", true}};
    ASSERT_TRUE(app_files::write_config(env, v).ok());
    EXPECT_EQ(test::read_file(file), "{\n  \"a\": {\n    \"x\": true,\n    \"y\": 1\n  },\n  \"b\": \"2\"\n}");
    EXPECT_EQ(sfs::status(file).permissions() & sfs::perms::all, sfs::perms::owner_read | sfs::perms::owner_write);
    auto read = app_files::read_config(env);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ((*read)["b"], "2");

    for (const char* defective : {"", "[1]", "{\"a\":", "\"text\""}) {
        test::write_file(file, defective);
        auto r = app_files::read_config(env);
        ASSERT_FALSE(r.ok()) << defective;
        EXPECT_NE(r.kind(), ErrorKind::too_large) << defective;
    }
    test::write_file(file, "{\"a\":\"" + std::string(app_files::MAX_CONFIG_BYTES, 'x') + "\"}");
    auto big = app_files::read_config(env);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.kind(), ErrorKind::too_large);

    sfs::remove(file);
    test::make_fifo(file);
    Result<json::Value> fifo = fail("not run");
    EXPECT_TRUE(test::returns_within(1s, file, [&] { fifo = app_files::read_config(env); }));
    EXPECT_FALSE(fifo.ok());
}

}  // namespace
}  // namespace zarnik
