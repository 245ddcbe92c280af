#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "in_time.h"
#include "jan_search/key_store.h"
#include "jan_search/search_log.h"
#include "platform/app_files/app_files.h"
#include "platform/log/log.h"
#include "test_support.h"

namespace zarnik::jan_search {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

class KeyStore : public ::testing::Test {
protected:
    void SetUp() override { home.unset("SERPER_API_KEY"); }
    sfs::path config() const { return home.home() / ".zarnik-desktop/jan-config.json"; }
    Environment env() const { return home.environment(); }
    test::TempHome home;
};

TEST_F(KeyStore, PathIsInThePerUserFolder) { EXPECT_EQ(app_files::config_path(env()), config()); }

TEST_F(KeyStore, EnvironmentComesBeforeTheFile) {
    EXPECT_EQ(get_serper_key(env()), "");
    test::write_file(config(), R"({"serper_api_key":"from-file"})");
    EXPECT_EQ(get_serper_key(env()), "from-file");
    home.set("SERPER_API_KEY", "from-env");
    EXPECT_EQ(get_serper_key(env()), "from-env");
    home.set("SERPER_API_KEY", "");
    EXPECT_EQ(get_serper_key(env()), "from-file");
}

TEST_F(KeyStore, DefectiveFilesMeanNoKey) {
    for (const char* body : {"not json", "[\"serper_api_key\"]", "{\"serper_api_key\":5}", "{\"serper_api_key\":\"\"}",
                             "{\"other\":\"x\"}"}) {
        test::write_file(config(), body);
        EXPECT_EQ(get_serper_key(env()), "") << body;
    }
}

TEST(MaskKey, Forms) {
    const struct {
        std::string key, masked;
    } cases[] = {
        {"", ""},
        {"a", "****"},
        {"12345678", "****"},
        {"123456789", "1234...6789"},
        {"abcdEFGHijklMNOPqrstUVWXyz012345", "abcd...2345"},
        // Pieces never split a character: "ế" is three bytes.
        {"abcếxyzwvu", "abc...zwvu"},
        {"abcdefếxyz", "abcd...xyz"},
        {"abcdefghế", "abcd...hế"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.masked) << c.key;
}

TEST_F(KeyStore, StatusFollowsTheEffectiveKey) {
    auto s = get_serper_key_status(env());
    EXPECT_FALSE(s.has_key);
    EXPECT_EQ(json::dump(json::encode(s)), "{\"has_key\":false,\"masked\":\"\"}");
    home.set("SERPER_API_KEY", "abcdEFGHijklMNOPqrstUVWXyz012345");
    s = get_serper_key_status(env());
    EXPECT_TRUE(s.has_key);
    EXPECT_EQ(s.masked, "abcd...2345");
}

TEST_F(KeyStore, WriteKeepsOtherMembersSortedAndOwnerOnly) {
    test::write_file(config(), R"({"zeta":{"b":1,"a":[true,null]},"custom_models_dir":"/m/Mô hình","serper_api_key":"old"})");
    chmod(config().c_str(), 0644);
    ASSERT_TRUE(set_serper_key("new-ключ", env()).ok());
    EXPECT_EQ(test::read_file(config()),
              "{\n  \"custom_models_dir\": \"/m/Mô hình\",\n  \"serper_api_key\": \"new-ключ\",\n"
              "  \"zeta\": {\n    \"a\": [\n      true,\n      null\n    ],\n    \"b\": 1\n  }\n}");
    struct stat st{};
    ASSERT_EQ(stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the config is left in the folder.
    std::size_t entries = 0;
    for (const auto& e : sfs::directory_iterator(config().parent_path())) entries += e.path() != config();
    EXPECT_EQ(entries, 0u);
}

TEST_F(KeyStore, BrokenOrForeignContentIsReplaced) {
    for (const char* body : {"{broken", "[1,2]"}) {
        test::write_file(config(), body);
        ASSERT_TRUE(set_serper_key("k", env()).ok());
        EXPECT_EQ(test::read_file(config()), "{\n  \"serper_api_key\": \"k\"\n}");
    }
    // The folder is made on first use.
    sfs::remove_all(config().parent_path());
    ASSERT_TRUE(set_serper_key("", env()).ok());
    EXPECT_EQ(test::read_file(config()), "{\n  \"serper_api_key\": \"\"\n}");
    EXPECT_FALSE(get_serper_key_status(env()).has_key);
}

TEST_F(KeyStore, UnwritableFolderFailsAndKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes every folder";
    test::write_file(config(), R"({"serper_api_key":"old"})");
    chmod(config().parent_path().c_str(), 0500);
    auto r = set_serper_key("new", env());
    chmod(config().parent_path().c_str(), 0700);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Không thể lưu config: Permission denied (os error 13)");
    EXPECT_EQ(get_serper_key(env()), "old");
}

TEST_F(KeyStore, FailedReplaceLeavesNoPartialFile) {
    // A folder where the file should be: the final rename fails, even for root.
    sfs::create_directories(config());
    auto r = set_serper_key("k", env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Không thể lưu config: Is a directory (os error 21)");
    std::size_t entries = 0;
    for (const auto& e : sfs::directory_iterator(config().parent_path())) entries += e.path() != config();
    EXPECT_EQ(entries, 0u);
}

TEST_F(KeyStore, FolderThatCannotBeMadeIsTheSystemError) {
    test::write_file(home.home() / ".zarnik-desktop", "a file where the folder should be");
    auto r = set_serper_key("k", env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(KeyStore, KeysWithControlCharactersAreNotStored) {
    test::write_file(config(), R"({"serper_api_key":"old"})");
    const struct {
        std::string key, text;
    } cases[] = {
        {"abcd\0efgh"s, "API key không hợp lệ: chứa ký tự NUL (U+0000)"},
        {"abcd\x01" "efgh", "API key không hợp lệ: chứa ký tự điều khiển (U+0001)"},
        {"abcdefgh\x7f", "API key không hợp lệ: chứa ký tự điều khiển (U+007F)"},
        {"abcd\tefgh", "API key không hợp lệ: chứa ký tự điều khiển (U+0009)"},
        {"abcd\r\nX-Other: 1", "API key không hợp lệ: chứa ký tự điều khiển (U+000D)"},
        {"abcd\xc2\x85" "efgh", "API key không hợp lệ: chứa ký tự điều khiển (U+0085)"},
    };
    for (const auto& c : cases) {
        auto r = set_serper_key(c.key, env());
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(r.kind(), ErrorKind::invalid_input);
        EXPECT_EQ(get_serper_key(env()), "old");
    }
    // Letters of any script and spaces are not control characters.
    ASSERT_TRUE(set_serper_key("khóa có dấu cách\u00a0ключ", env()).ok());
    EXPECT_EQ(get_serper_key(env()), "khóa có dấu cách\u00a0ключ");
}

TEST_F(KeyStore, NulKeyFromThePageIsRefused) {
    auto r = test::invoke(home, {"jan_set_serper_key", R"({"key":"abcd\u0000efgh"})"});
    EXPECT_EQ(r.out, "{\"error\":\"API key không hợp lệ: chứa ký tự NUL (U+0000)\"}\n");
    EXPECT_FALSE(sfs::exists(config()));
}

TEST_F(KeyStore, FifoAsTheConfigHoldsNoCommand) {
    test::make_fifo(config());
    SerperKeyStatus status{true, "x"};
    EXPECT_TRUE(test::returns_within(1s, config(), [&] { status = get_serper_key_status(env()); }));
    EXPECT_FALSE(status.has_key);
    EXPECT_EQ(status.masked, "");

    Result<void> set = fail("not run");
    EXPECT_TRUE(test::returns_within(1s, config(), [&] { set = set_serper_key("k", env()); }));
    ASSERT_TRUE(set.ok()) << set.error();
    // What could not be read counts as no config: the new one holds the key alone.
    EXPECT_EQ(test::read_file(config()), "{\n  \"serper_api_key\": \"k\"\n}");
}

// A config over 1 MiB is not read: it holds no key, and since it may hold the user's members
// a new key is not written over it.
TEST_F(KeyStore, OversizedConfigIsNeitherReadNorReplaced) {
    const auto app_log = home.root() / "app.log";
    log::init(log::Config{.console = log::Console::None, .file = app_log});
    const std::string big = R"({"serper_api_key":"from-file","pad":")" + std::string(app_files::MAX_CONFIG_BYTES, 'x') + "\"}";
    test::write_file(config(), big);
    EXPECT_EQ(get_serper_key(env()), "");
    EXPECT_FALSE(get_serper_key_status(env()).has_key);
    auto r = set_serper_key("new", env());
    log::init(log::Config{.console = log::Console::Stderr});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::too_large);
    EXPECT_EQ(r.error(), "Không thể lưu config: " + config().string() + " is larger than 1 MiB and was left as it is");
    EXPECT_EQ(test::read_file(config()), big);
    EXPECT_NE(test::read_file(app_log).find("[app_lib][WARN] " + config().string() +
                                            " is larger than 1 MiB: it is not read, and counts as no config\n"),
              std::string::npos);

    // Up to the bound it is read.
    const std::string fits = R"({"serper_api_key":"from-file","pad":")";
    test::write_file(config(), fits + std::string(app_files::MAX_CONFIG_BYTES - fits.size() - 2, 'x') + "\"}");
    EXPECT_EQ(sfs::file_size(config()), app_files::MAX_CONFIG_BYTES);
    EXPECT_EQ(get_serper_key(env()), "from-file");
}

TEST(SearchLog, LinesAreStampedAndTheFileIsPrivate) {
    test::TempHome home;
    const auto file = home.tmp() / "jan-search.log";
    append_search_log("QUERY n=5 — \"a\"", file);
    append_search_log("FORMATTED_OUTPUT —\nline two", file);
    const std::string log = test::read_file(file);
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    EXPECT_TRUE(std::regex_search(log.substr(0, 22), line)) << log;
    EXPECT_EQ(log.substr(22, 19), "QUERY n=5 — \"a\"\n[");
    EXPECT_TRUE(std::regex_search(log.substr(40, 22), line)) << log;
    EXPECT_EQ(log.substr(62), "FORMATTED_OUTPUT —\nline two\n");
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SearchLog, NeverWritesThroughALinkOrIntoAnotherFile) {
    test::TempHome home;
    const auto victim = home.root() / "victim.txt";
    test::write_file(victim, "precious");
    const auto link = home.tmp() / "jan-search.log";
    sfs::create_symlink(victim, link);
    append_search_log("QUERY", link);
    EXPECT_EQ(test::read_file(victim), "precious");
    // A second name of another file (a hard link) is not appended to either.
    sfs::remove(link);
    sfs::create_hard_link(victim, link);
    append_search_log("QUERY", link);
    EXPECT_EQ(test::read_file(victim), "precious");
}

TEST(SearchLog, FifoUnderTheNameIsSkippedAtOnce) {
    test::TempHome home;
    const auto fifo = home.tmp() / "jan-search.log";
    test::make_fifo(fifo);
    EXPECT_TRUE(test::returns_within(1s, fifo, [&] { append_search_log("QUERY", fifo); }));
    EXPECT_EQ(sfs::symlink_status(fifo).type(), sfs::file_type::fifo);
}

}  // namespace
}  // namespace zarnik::jan_search
