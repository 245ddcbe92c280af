// jan_iris_generate with a stand-in `iris` (tests/fakes/iris) that records what it was given.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jan_llm/iris.h"
#include "platform/crypto/base64.h"
#include "test_support.h"
#include "unit/jan_llm/invoked.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

const std::string STAND_IN = std::string(ZARNIK_SOURCE_DIR) + "/tests/fakes/iris";

// Puts a runnable copy at the given path, making the parent folders first because the copy does
// not create them. The mode is set afterwards, so the copy can run whatever mode the source file
// has. A test that wants a file which cannot run takes the execute bits away after this call.
void install_iris(const sfs::path& at) {
    sfs::create_directories(at.parent_path());
    sfs::copy_file(STAND_IN, at, sfs::copy_options::overwrite_existing);
    ::chmod(at.c_str(), 0755);
}

// Each test gets its own home, so installed binaries, records and reference files do not carry
// over to the next one. Changes to the environment must come before run(), which hands the home to
// the invoked program.
class Iris : public ::testing::Test {
protected:
    void SetUp() override {
        // `which` stays reachable; nothing named iris is on this search path.
        home.set("PATH", "/usr/bin:/bin");
        home.set("IRIS_RECORD", (home.root() / "record.json").string());
    }
    test::Invoked run(const json& args) { return test::invoke_command(home, "jan_iris_generate", args, "iris_progress"); }
    json record() const { return json::parse(test::read_file(home.root() / "record.json")); }
    // Looks at the names only, by prefix, so other files in the temporary folder do not count. An
    // empty result means that the command removed each reference file it wrote.
    std::vector<std::string> refs_left() const {
        std::vector<std::string> out;
        for (const auto& e : sfs::directory_iterator(home.tmp()))
            if (e.path().filename().string().starts_with("iris_ref_")) out.push_back(e.path().filename());
        return out;
    }
    sfs::path user_iris() const { return home.home() / ".zarnik-desktop" / "iris"; }

    test::TempHome home;
};

// Installs from the lowest priority to the highest. Each new copy has to win over those already
// present, which an order starting with the exe folder could not show.
TEST_F(Iris, SearchOrderExeFolderThenUserFolderThenPath) {
    const auto exe = home.root() / "app";
    const auto on_path = home.root() / "bin" / "iris";
    sfs::create_directories(exe);
    // Nothing is installed yet: the search answers with an empty optional, not with an error or a
    // guessed path.
    EXPECT_EQ(jan_llm::find_iris_binary(exe, home.environment()), std::nullopt);

    install_iris(on_path);
    home.set("PATH", (home.root() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(jan_llm::find_iris_binary(exe, home.environment()), on_path);
    install_iris(user_iris());
    EXPECT_EQ(jan_llm::find_iris_binary(exe, home.environment()), user_iris());
    install_iris(exe / "iris");
    EXPECT_EQ(jan_llm::find_iris_binary(exe, home.environment()), exe / "iris");

    // Existence is enough: a file that cannot run still wins.
    ::chmod((exe / "iris").c_str(), 0644);
    EXPECT_EQ(jan_llm::find_iris_binary(exe, home.environment()), exe / "iris");
}

// The search comes before the "running" event, so a page gets only the error answer here. The log
// line about the start is written even so, because it precedes the search.
TEST_F(Iris, NoGeneratorFailsAtOnceWithoutEvents) {
    auto r = run({{"modelDir", "/m"}, {"prompt", "a cat"}, {"inputImages", json::array()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.answer, json({{"error", "iris binary not found. Place it at ~/.zarnik-desktop/iris or next to the app binary."}}));
    EXPECT_TRUE(r.events.empty());
    EXPECT_NE(r.err.find("[app_lib::jan_llm][INFO] [iris] Starting image generation — model_dir=/m"), std::string::npos);
}

TEST_F(Iris, CommandLineEventsAndReferenceFiles) {
    install_iris(user_iris());
    // The length is given because the bytes include a NUL: without it the string would end after
    // eight bytes and the 00 and ff at the end would go untested.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
    const std::string b64 = crypto::base64_encode(png);
    auto r = run({{"modelDir", "/models/flux"},
                  {"prompt", "mèo \"đen\""},
                  {"inputImages", {"data:image/png;base64," + b64, b64}},
                  {"seed", -7}});
    ASSERT_EQ(r.status, 0) << r.answer << r.err;
    const std::string out = r.answer["ok"];
    const auto cache = home.home() / ".cache/pro.zarnik.desktop";
    EXPECT_EQ(sfs::path(out).parent_path(), cache);
    // Cuts the stamp out of the file name: 9 characters of "iris_out_" in front and 4 of ".png"
    // behind, 13 in all. For "iris_out_123.png", 16 characters long, this is substr(9, 3), "123".
    const std::string ts = sfs::path(out).filename().string().substr(9, sfs::path(out).filename().string().size() - 13);
    // The cut above went by length alone; putting the name together again checks the prefix and
    // the extension.
    EXPECT_EQ(sfs::path(out).filename(), "iris_out_" + ts + ".png");

    const auto rec = record();
    // Reference files carry the same stamp as the output, followed by the image's position in
    // inputImages counted from 0.
    const std::string ref0 = (home.tmp() / ("iris_ref_" + ts + "_0.png")).string();
    const std::string ref1 = (home.tmp() / ("iris_ref_" + ts + "_1.png")).string();
    // Width, height and steps were not given, so 512, 512 and 50 are filled in. The negative seed
    // is passed on as it is, and each image gets its own -i in the order of the request.
    EXPECT_EQ(rec["argv"], json({"-d", "/models/flux", "-p", "mèo \"đen\"", "-o", out, "-W", "512", "-H", "512", "-s",
                                 "50", "-S", "-7", "-i", ref0, "-i", ref1}));
    // The data URL and the bare form give the same file; both were owner-only.
    ASSERT_EQ(rec["refs"].size(), 2u);
    EXPECT_EQ(rec["refs"][0]["hex"], rec["refs"][1]["hex"]);
    EXPECT_EQ(rec["refs"][0]["hex"], "89504e470d0a1a0a00ff");
    EXPECT_EQ(rec["refs"][0]["mode"], "0o600");
    EXPECT_TRUE(refs_left().empty());

    ASSERT_EQ(r.events.size(), 2u);
    // dump() writes the keys of an object sorted, so these comparisons do not depend on the order
    // in which the program sent them.
    EXPECT_EQ(r.events[0].dump(), R"({"prompt":"mèo \"đen\"","status":"running"})");
    EXPECT_EQ(r.events[1].dump(), json({{"path", out}, {"status", "done"}}).dump());
    // The log puts each argument in quotes and escapes the quotes inside it, while letters outside
    // ASCII stay readable.
    EXPECT_NE(r.err.find("[iris] Running: \"" + user_iris().string() + "\" \"-d\" \"/models/flux\" \"-p\" \"mèo \\\"đen\\\"\""),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[iris] Generated image at " + out), std::string::npos);
    EXPECT_FALSE(sfs::exists(out));  // the answer does not look at the file
}

// The page's input images are released once their reference files are written: while the
// generator runs, the program holds neither the page's text, nor its parsed value, nor the
// decoded arguments (the resident size is read from outside, by the generator, against a call
// without images in the same run).
TEST_F(Iris, InputImagesAreNotHeldWhileTheGeneratorRuns) {
    install_iris(user_iris());
    home.unset("IRIS_RECORD");
    const auto rss = home.root() / "rss.txt";
    home.set("IRIS_PARENT_RSS", rss.string());
    // 48 Mi characters at three bytes for every four give the 36 MiB. A run of "A" is valid
    // base64, and the length divides by four, so no padding is needed.
    const std::string image(48u << 20, 'A');  // 36 MiB once decoded
    const auto script = home.root() / "script.txt";
    // One command per line, both run by the same process. dump() escapes line breaks inside
    // strings, so each call stays on its line. The call with the image must come first, because
    // the sizes are read back in that order.
    test::write_file(script, "jan_iris_generate " +
                                 json({{"modelDir", "/m"}, {"prompt", "p"}, {"inputImages", {image}}}).dump() + "\n" +
                                 "jan_iris_generate " +
                                 json({{"modelDir", "/m"}, {"prompt", "p"}, {"inputImages", json::array()}}).dump() +
                                 "\n");
    const auto r = test::invoke(home, {"--script", script.string()});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::istringstream lines(test::read_file(rss));
    long with_image = 0, without = 0;
    lines >> with_image >> without;
    // If the file is missing or holds one number, the second value stays 0. Without this check a
    // with_image of 0 would pass the comparison below and prove nothing.
    ASSERT_GT(without, 0) << r.out.substr(0, 500);
    // The sizes are in kB, so the margin is 16 MiB. That leaves room for noise but is less than
    // the decoded image (36 MiB) or its text (48 MiB), so holding on to either one fails the test.
    EXPECT_LT(with_image, without + 16 * 1024) << "kB resident with the image, against " << without << " without";
    EXPECT_TRUE(refs_left().empty());
}

// The picture goes to the program's cache folder: XDG_CACHE_HOME when it is an absolute path,
// else ~/.cache; the folder is made when missing.
TEST_F(Iris, OutputFolderFollowsTheCacheRule) {
    install_iris(user_iris());
    const struct {
        std::string xdg;
        sfs::path folder;
    } cases[] = {{(home.root() / "xdg").string(), home.root() / "xdg/pro.zarnik.desktop"},
                 {"relative/cache", home.home() / ".cache/pro.zarnik.desktop"}};
    for (const auto& c : cases) {
        // The "xdg" folder itself is not there either, so the command has to make the parent as
        // well. The relative value is treated as if the variable were not set.
        home.set("XDG_CACHE_HOME", c.xdg);
        auto r = run({{"modelDir", "m"}, {"prompt", "p"}, {"inputImages", json::array()}});
        ASSERT_EQ(r.status, 0) << r.answer;
        EXPECT_EQ(sfs::path(r.answer["ok"].get<std::string>()).parent_path(), c.folder) << c.xdg;
        EXPECT_TRUE(sfs::is_directory(c.folder)) << c.xdg;
    }
}

// A seed of null counts as not given: -S is left out, not sent with a default. With no images
// there is no -i either.
TEST_F(Iris, GivenSizesNoSeedNoImages) {
    install_iris(user_iris());
    auto r = run({{"modelDir", "m"}, {"prompt", "p"}, {"inputImages", json::array()}, {"width", 640}, {"height", 384},
                  {"steps", 4}, {"seed", nullptr}});
    ASSERT_EQ(r.status, 0) << r.answer;
    EXPECT_EQ(record()["argv"], json({"-d", "m", "-p", "p", "-o", r.answer["ok"], "-W", "640", "-H", "384", "-s", "4"}));
}

// The generator's text is kept whole, with its line break, in the answer and in the event; only
// the answer puts a prefix before it. The reference file has to go on this path too.
TEST_F(Iris, GeneratorFailureCarriesItsStandardError) {
    install_iris(user_iris());
    home.set("IRIS_EXIT", "1");
    home.set("IRIS_STDERR", "model not found\n");
    const std::string b64 = crypto::base64_encode("img");
    auto r = run({{"modelDir", "m"}, {"prompt", "p"}, {"inputImages", {b64}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.answer, json({{"error", "iris exited with error: model not found\n"}}));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0]["status"], "running");
    EXPECT_EQ(r.events[1].dump(), R"({"message":"model not found\n","status":"error"})");
    EXPECT_NE(r.err.find("[app_lib::jan_llm][ERROR] [iris] Failed: model not found"), std::string::npos);
    EXPECT_TRUE(refs_left().empty());
}

TEST_F(Iris, BadReferenceImageRemovesTheOnesBefore) {
    install_iris(user_iris());
    const std::string good = crypto::base64_encode("first image");
    struct Case {
        std::string bad;
        std::string why;
    };
    // "aW1nMQ" has 6 characters, not a multiple of four. In the other two the stray character
    // follows four good ones, hence offset 4; in the data URL the count starts after the comma.
    // Both are 9 characters long, yet the bad symbol is reported and not the length.
    const Case cases[] = {
        {"aW1nMQ", "Invalid input length."},                         // closing "=" missing
        {"aW1n\nMQ==", "Invalid symbol 10, offset 4."},               // a line break
        {"data:image/png;base64,aW1n MQ==", "Invalid symbol 32, offset 4."},
    };
    for (const auto& c : cases) {
        // The good image comes first, so the failure is at position 1 and the file of image 0 must
        // not stay behind. No event is sent, since decoding precedes "running".
        auto r = run({{"modelDir", "m"}, {"prompt", "p"}, {"inputImages", {good, c.bad}}});
        EXPECT_EQ(r.answer, json({{"error", "Failed to decode reference image #1: " + c.why}})) << c.bad;
        EXPECT_TRUE(r.events.empty());
        EXPECT_TRUE(refs_left().empty()) << c.bad;
    }
}

// The search accepts the file by its existence, so the failure only shows when it is started. By
// then "running" has been sent, and no "error" event follows it; the page learns of the failure
// from the answer.
TEST_F(Iris, GeneratorThatCannotStart) {
    install_iris(user_iris());
    ::chmod(user_iris().c_str(), 0644);
    auto r = run({{"modelDir", "m"}, {"prompt", "p"}, {"inputImages", {crypto::base64_encode("x")}}});
    EXPECT_EQ(r.answer, json({{"error", "Failed to spawn iris: Permission denied (os error 13)"}}));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["status"], "running");
    EXPECT_TRUE(refs_left().empty());
}

// Security: a folder cut at a NUL would hand the generator another folder than the one asked.
TEST_F(Iris, NulInAnArgumentStartsNothing) {
    install_iris(user_iris());
    // The length of 7 keeps the part after the NUL in the string. An image is given so that the
    // cleanup of reference files is checked on this path as well.
    auto r = run({{"modelDir", std::string("m\0/evil", 7)}, {"prompt", "p"}, {"inputImages", {crypto::base64_encode("x")}}});
    EXPECT_EQ(r.answer, json({{"error", "Failed to spawn iris: argument contains a NUL character"}}));
    EXPECT_FALSE(sfs::exists(home.root() / "record.json")) << "iris was started";
    EXPECT_TRUE(refs_left().empty());
}

}  // namespace
}  // namespace zarnik
