#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "jan_search/key_store.h"
#include "jan_search/search_log.h"
#include "test_support.h"

namespace zarnik::jan_search {
namespace {

namespace sfs = std::filesystem;

class KeyStore : public ::testing::Test {
protected:
    void SetUp() override { home.unset("SERPER_API_KEY"); }
    sfs::path config() const { return home.home() / ".zarnik-desktop/jan-config.json"; }
    test::TempHome home;
};

TEST_F(KeyStore, PathIsInThePerUserFolder) { EXPECT_EQ(config_path(), config()); }

TEST_F(KeyStore, EnvironmentComesBeforeTheFile) {
    EXPECT_EQ(get_serper_key(), "");
    test::write_file(config(), R"({"serper_api_key":"from-file"})");
    EXPECT_EQ(get_serper_key(), "from-file");
    home.set("SERPER_API_KEY", "from-env");
    EXPECT_EQ(get_serper_key(), "from-env");
    home.set("SERPER_API_KEY", "");
    EXPECT_EQ(get_serper_key(), "from-file");
}

TEST_F(KeyStore, DefectiveFilesMeanNoKey) {
    for (const char* body : {"not json", "[\"serper_api_key\"]", "{\"serper_api_key\":5}", "{\"serper_api_key\":\"\"}",
                             "{\"other\":\"x\"}"}) {
        test::write_file(config(), body);
        EXPECT_EQ(get_serper_key(), "") << body;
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
    auto s = get_serper_key_status();
    EXPECT_FALSE(s.has_key);
    EXPECT_EQ(json::dump(json::encode(s)), "{\"has_key\":false,\"masked\":\"\"}");
    home.set("SERPER_API_KEY", "abcdEFGHijklMNOPqrstUVWXyz012345");
    s = get_serper_key_status();
    EXPECT_TRUE(s.has_key);
    EXPECT_EQ(s.masked, "abcd...2345");
}

TEST_F(KeyStore, WriteKeepsOtherMembersSortedAndOwnerOnly) {
    test::write_file(config(), R"({"zeta":{"b":1,"a":[true,null]},"custom_models_dir":"/m/Mô hình","serper_api_key":"old"})");
    chmod(config().c_str(), 0644);
    ASSERT_TRUE(set_serper_key("new-ключ").ok());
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
        ASSERT_TRUE(set_serper_key("k").ok());
        EXPECT_EQ(test::read_file(config()), "{\n  \"serper_api_key\": \"k\"\n}");
    }
    // The folder is made on first use.
    sfs::remove_all(config().parent_path());
    ASSERT_TRUE(set_serper_key("").ok());
    EXPECT_EQ(test::read_file(config()), "{\n  \"serper_api_key\": \"\"\n}");
    EXPECT_FALSE(get_serper_key_status().has_key);
}

TEST_F(KeyStore, UnwritableFolderFailsAndKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes every folder";
    test::write_file(config(), R"({"serper_api_key":"old"})");
    chmod(config().parent_path().c_str(), 0500);
    auto r = set_serper_key("new");
    chmod(config().parent_path().c_str(), 0700);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Không thể lưu config: Permission denied (os error 13)");
    EXPECT_EQ(get_serper_key(), "old");
}

TEST_F(KeyStore, FailedReplaceLeavesNoPartialFile) {
    // A folder where the file should be: the final rename fails, even for root.
    sfs::create_directories(config());
    auto r = set_serper_key("k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Không thể lưu config: Is a directory (os error 21)");
    std::size_t entries = 0;
    for (const auto& e : sfs::directory_iterator(config().parent_path())) entries += e.path() != config();
    EXPECT_EQ(entries, 0u);
}

TEST_F(KeyStore, FolderThatCannotBeMadeIsTheSystemError) {
    test::write_file(home.home() / ".zarnik-desktop", "a file where the folder should be");
    auto r = set_serper_key("k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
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

}  // namespace
}  // namespace zarnik::jan_search
