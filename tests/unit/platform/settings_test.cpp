#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace zarnik {
namespace {

TEST(Settings, FileReplacesDefaultsKeyByKey) {
    test::TempHome home;
    const auto f = home.root() / "s.json";
    test::write_file(f, R"({"frontend_url":"http://127.0.0.1:9","model_repo_bases":{"qwen":"http://x"},"unknown":1})");
    home.set("ZARNIK_SETTINGS", f.string());
    auto s = Settings::load();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->frontend_url, "http://127.0.0.1:9");
    EXPECT_EQ(s->model_repo_bases.at("qwen"), "http://x");
    EXPECT_EQ(s->google_token_endpoint, Settings::defaults().google_token_endpoint);
}

TEST(Settings, BadFileIsAnError) {
    test::TempHome home;
    const auto f = home.root() / "s.json";
    test::write_file(f, R"({"frontend_url":5})");
    home.set("ZARNIK_SETTINGS", f.string());
    EXPECT_FALSE(Settings::load().ok());
    home.set("ZARNIK_SETTINGS", (home.root() / "missing.json").string());
    EXPECT_FALSE(Settings::load().ok());
}

TEST(Settings, NoSecretCompiledIn) {
    EXPECT_TRUE(Settings::defaults().google_client_secret.empty());
}

}  // namespace
}  // namespace zarnik

namespace zarnik {
namespace {

TEST(Settings, DefaultModelUrlIsTheHubFileWithItsQuery) {
    const auto url = Settings::defaults().default_model_url;
    EXPECT_EQ(url.size(), 120u);
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_TRUE(url.ends_with("/Jan-v3-4b-base-instruct-Q4_K_M.gguf?download=true"));
}

}  // namespace
}  // namespace zarnik
