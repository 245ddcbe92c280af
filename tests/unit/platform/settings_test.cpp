/*
 * Checks where Settings come from and how a bad file is reported. load picks the file named by
 * ZARNIK_SETTINGS, then the one beside the program, then the built-in defaults, while load_file
 * reads a given path directly. Values from a file are laid over the defaults, and a file that
 * cannot be used gives an error instead of a fallback. The tests set the variable before calling
 * environment(), whose result is what load gets.
 */
#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "test_support.h"
#include "unit/jan_search/in_time.h"

namespace zarnik {
namespace {

TEST(Settings, FileReplacesDefaultsKeyByKey) {
    test::TempHome home;
    const auto f = home.root() / "s.json";
    // The file mixes a plain string, a map entry and an unknown key. The unknown key must not make
    // the load fail, and keys the file leaves out keep their defaults, as the token endpoint
    // shows.
    test::write_file(f, R"({"frontend_url":"http://127.0.0.1:9","model_repo_bases":{"qwen":"http://x"},"unknown":1})");
    home.set("ZARNIK_SETTINGS", f.string());
    auto s = Settings::load(home.environment());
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
    EXPECT_FALSE(Settings::load(home.environment()).ok());
    // A file named explicitly has to exist. This differs from the file beside the program, whose
    // absence simply leaves the defaults.
    home.set("ZARNIK_SETTINGS", (home.root() / "missing.json").string());
    EXPECT_FALSE(Settings::load(home.environment()).ok());
}

// Every error names the file and, where the text says where, its place.
TEST(Settings, FileErrorsSayWhere) {
    test::TempHome home;
    const auto f = home.root() / "s.json";
    const std::string name = f.string();
    struct Case {
        std::string text;
        std::string expected;  // "" when the file reads
    };
    // Columns count from 1. A scalar of the wrong type is placed at its last character: in
    // {"frontend_url":5} the 5 is column 17, and 1e400 ends at column 20. An array is placed one
    // before its bracket, so the one opening at column 21 is reported at 20. A repeated field is
    // placed at the end of its second key, column 34. The last case reads although its numbers
    // leave the range of a double or of 64 bits, because those keys are unknown, and a null for a
    // known string key is accepted.
    const Case cases[] = {
        {R"({"frontend_url":"http://a",})", "settings file " + name + ": trailing comma at line 1 column 28"},
        {"{\n  \"frontend_url\": \"x\",\n}\n", "settings file " + name + ": trailing comma at line 3 column 1"},
        {std::string("{}\0junk", 7), "settings file " + name + ": trailing characters at line 1 column 3"},
        {"", "settings file " + name + ": EOF while parsing a value at line 1 column 0"},
        {R"([])", "settings file " + name + " is not a JSON object"},
        {R"({"frontend_url":5})", "settings file " + name + ": `frontend_url` must be a string at line 1 column 17"},
        {R"({"jan_website":1e400})", "settings file " + name + ": `jan_website` must be a string at line 1 column 20"},
        {R"({"model_repo_bases":["x"]})", "settings file " + name + ": `model_repo_bases` must be an object at line 1 column 20"},
        {R"({"model_repo_bases":{"a":"x","q":null}})",
         "settings file " + name + ": `model_repo_bases.q` must be a string at line 1 column 37"},
        // a repeated key of the map: the last one counts, and is the one placed
        {"{\"model_repo_bases\":{\"q\":5,\n \"q\":[]}}",
         "settings file " + name + ": `model_repo_bases.q` must be a string at line 2 column 5"},
        {R"({"frontend_url":"a","frontend_url":"b"})",
         "settings file " + name + ": duplicate field `frontend_url` at line 1 column 34"},
        {R"({"x":1e-400,"y":1e400,"z":18446744073709551616,"frontend_url":null})", ""},
    };
    for (const auto& c : cases) {
        test::write_file(f, c.text);
        auto s = Settings::load_file(f);
        // A successful load maps to the empty text, so one comparison covers both outcomes, and an
        // unexpected success fails as visibly as a wrong message.
        EXPECT_EQ(s ? std::string() : s.error(), c.expected) << c.text;
    }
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
    // The length is checked together with both ends, so a change in the middle part that alters
    // its size is noticed although that part is not compared.
    EXPECT_EQ(url.size(), 120u);
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_TRUE(url.ends_with("/Jan-v3-4b-base-instruct-Q4_K_M.gguf?download=true"));
}

}  // namespace
}  // namespace zarnik

namespace zarnik {
namespace {

using namespace std::chrono_literals;

// Every default is written in one place; these are the ones the README gives.
TEST(Settings, Defaults) {
    const Settings d = Settings::defaults();
    const std::pair<std::string, std::string> cases[] = {
        {d.frontend_url, "https://zarnik.pro"},
        {d.update_manifest_url, "https://releases.zarnik.pro/desktop/latest.json"},
        {d.update_public_key, ""},
        {d.google_client_id, ""},
        {d.google_auth_endpoint, "https://accounts.google.com/o/oauth2/v2/auth"},
        {d.google_token_endpoint, "https://oauth2.googleapis.com/token"},
        {d.google_userinfo_endpoint, "https://www.googleapis.com/oauth2/v2/userinfo"},
        {d.serper_endpoint, "https://google.serper.dev/search"},
        {d.jan_website, "https://jan.ai"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    // The count makes an added or dropped entry fail here, while only one of the addresses is
    // compared.
    EXPECT_EQ(d.model_repo_bases.size(), 3u);
    EXPECT_EQ(d.model_repo_bases.at("qwen3-1.7b"), "https://huggingface.co/unsloth/Qwen3-1.7B-GGUF/resolve/main");
}

// A FIFO or device named as the settings file would hold the program before its window opens;
// a huge file would be read whole. Both are refused at once.
TEST(Settings, SpecialOrHugeFilesAreRefusedWithoutWaiting) {
    test::TempHome home;
    const auto fifo = home.root() / "fifo.json";
    test::make_fifo(fifo);
    home.set("ZARNIK_SETTINGS", fifo.string());
    // Starts as a failure, so if the load never finishes, the checks below do not mistake the
    // initial value for a result.
    Result<Settings> s = fail("not run");
    // Opening a FIFO for reading waits for a writer, so the load runs under a time limit and a
    // regression shows as a failed check.
    EXPECT_TRUE(test::returns_within(2s, fifo, [&] { s = Settings::load(home.environment()); }));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "cannot read settings file " + fifo.string() + ": not a regular file");

    const auto huge = home.root() / "huge.json";
    // The text around the value takes 16 + 2 = 18 bytes, so this file is 18 bytes over the bound.
    // The later one uses MAX_SETTINGS_BYTES - 18 and has exactly the allowed size, which shows
    // that the bound is inclusive.
    test::write_file(huge, "{\"jan_website\":\"" + std::string(MAX_SETTINGS_BYTES, 'x') + "\"}");
    s = Settings::load_file(huge);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "settings file " + huge.string() + " is larger than 1 MiB");
    // Up to the bound it reads.
    test::write_file(huge, "{\"jan_website\":\"" + std::string(MAX_SETTINGS_BYTES - 18, 'x') + "\"}");
    ASSERT_TRUE(Settings::load_file(huge).ok());
}

// Without ZARNIK_SETTINGS the file beside the program counts, and only there: a program whose
// own path is unknown has the defaults, never a file of the working folder.
TEST(Settings, FileBesideTheProgram) {
    test::TempHome home;
    const auto program = home.root() / "app/zarnik";
    // Neither the program nor a settings file exists at this point: the path is used only to find
    // the folder, and a missing file there is not an error.
    EXPECT_EQ(Settings::load(home.environment(program))->jan_website, "https://jan.ai");
    test::write_file(home.root() / "app/zarnik-settings.json", R"({"jan_website":"http://beside"})");
    EXPECT_EQ(Settings::load(home.environment(program))->jan_website, "http://beside");
    const auto named = home.root() / "named.json";
    test::write_file(named, R"({"jan_website":"http://named"})");
    // Both files exist now, so the result shows that the variable wins over the file beside the
    // program.
    home.set("ZARNIK_SETTINGS", named.string());
    EXPECT_EQ(Settings::load(home.environment(program))->jan_website, "http://named");
    // Without this the last part would still read the named file and say nothing about the working
    // folder.
    home.unset("ZARNIK_SETTINGS");

    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(home.root() / "app");
    const auto s = Settings::load(home.environment());
    // The working folder belongs to the whole process. It is restored before the check and before
    // home goes out of scope, so later tests do not start in a temporary folder.
    std::filesystem::current_path(here);
    EXPECT_EQ(s->jan_website, "https://jan.ai");
}

}  // namespace
}  // namespace zarnik
