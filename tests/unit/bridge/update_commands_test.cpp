// check_for_updates and the updater's commands, driven through zarnik-invoke against a fake
// update server on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "unit/platform/update_site.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;

// Fixture whose driver runs find their program through APPIMAGE, and their manifest URL and key
// through a settings file. The update site, its server and publish() come from the base class.
class UpdateCommands : public test::UpdateSiteTest {
protected:
    void SetUp() override {
        // The base goes first: program and url() below are its members.
        UpdateSiteTest::SetUp();
        home.set("APPIMAGE", program.string());
        settings(url("latest.json"), test::key_setting());
    }
    // Writes the whole settings file anew, so a test can call it again to change the manifest URL
    // or the key for the runs that follow.
    void settings(const std::string& manifest, const std::string& key) {
        const auto f = home.root() / "settings.json";
        test::write_file(f, nlohmann::json{{"update_manifest_url", manifest}, {"update_public_key", key}}.dump());
        home.set("ZARNIK_SETTINGS", f.string());
    }
};

TEST_F(UpdateCommands, NotNewerIsExactlyAvailableFalse) {
    // The published version equals the running one, 0.1.55. The two commands word the same finding
    // differently, as an object with available false and as a bare null, and the notes appear in
    // neither.
    publish("0.1.55", "x", "same");
    auto r = test::invoke(home, {"check_for_updates"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\":{\"available\":false}}\n");
    EXPECT_EQ(test::invoke(home, {"updater.check"}).out, "{\"ok\":null}\n");
}

TEST_F(UpdateCommands, NewerReleaseShapes) {
    publish("0.2.0", "x", std::nullopt);
    EXPECT_EQ(test::invoke(home, {"check_for_updates"}).out,
              "{\"ok\":{\"available\":true,\"body\":null,\"currentVersion\":\"0.1.55\",\"version\":\"0.2.0\"}}\n");
    publish("0.2.0", "x", "Ghi chú mới");
    EXPECT_EQ(test::invoke(home, {"check_for_updates"}).out,
              "{\"ok\":{\"available\":true,\"body\":\"Ghi chú mới\",\"currentVersion\":\"0.1.55\",\"version\":\"0.2.0\"}}\n");
    // updater.check has no available field, since its null answer already says that nothing is
    // newer; it has a date instead, null here.
    EXPECT_EQ(test::invoke(home, {"updater.check"}).out,
              "{\"ok\":{\"body\":\"Ghi chú mới\",\"currentVersion\":\"0.1.55\",\"date\":null,\"version\":\"0.2.0\"}}\n");
}

TEST_F(UpdateCommands, OfflineAndUnavailable) {
    // Taken while the server still runs; after stop() it names an address that no longer answers.
    const std::string dead = server->url("/latest.json");
    server->stop();
    settings(dead, test::key_setting());
    auto r = test::invoke(home, {"check_for_updates"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"Update check failed: ")) << r.out;

    settings(dead, "");
    // The dead URL is still set, yet the answer is about the missing key and not a failed check:
    // the key is looked at before the network is used.
    for (const char* cmd : {"check_for_updates", "updater.check", "updater.download", "updater.install",
                            "updater.download_and_install"}) {
        r = test::invoke(home, {cmd});
        EXPECT_EQ(r.out, "{\"error\":\"Updater unavailable: no update public key is set\"}\n") << cmd;
    }
    EXPECT_EQ(test::read_file(program), "old program");
}

TEST_F(UpdateCommands, InstallReplacesTheAppImageOnlyWhenVerified) {
    publish("0.2.0", "new program", std::nullopt);
    // The server now hands out other bytes than the ones signed.
    test::write_file(site / "Zarnik.AppImage", "evil program");
    auto r = test::invoke(home, {"updater.download_and_install"});
    EXPECT_EQ(r.out,
              "{\"error\":\"Update verification failed: the update's signature does not match its file\"}\n");
    EXPECT_EQ(test::read_file(program), "old program");
    // One entry, the program itself: the refused download left no staged file beside it.
    EXPECT_EQ(std::distance(sfs::directory_iterator(program.parent_path()), sfs::directory_iterator()), 1);

    publish("0.2.0", "new program", std::nullopt);
    // Download and install are separate driver runs. The first leaves the program file as it was;
    // the second replaces it.
    r = test::invoke(home, {"updater.download"});
    EXPECT_EQ(r.out, "{\"ok\":{\"version\":\"0.2.0\"}}\n");
    EXPECT_EQ(test::read_file(program), "old program");
    r = test::invoke(home, {"updater.install"});
    EXPECT_EQ(r.out, "{\"ok\":{\"version\":\"0.2.0\"}}\n");
    EXPECT_EQ(test::read_file(program), "new program");
}

// Without APPIMAGE the driver installs the window program beside it, never its own file.
TEST_F(UpdateCommands, DriverInstallsTheWindowProgramBesideIt) {
    home.unset("APPIMAGE");
    const auto bin = home.root() / "bin";
    sfs::create_directories(bin);
    const auto driver = bin / "zarnik-invoke";
    const sfs::path built = std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke";
    std::error_code ec;
    // A hard link cannot cross file systems, hence the copy when it fails.
    sfs::create_hard_link(built, driver, ec);
    if (ec) sfs::copy_file(built, driver);
    // Taken before the runs: were the driver's own file overwritten with the 11 bytes of "new
    // program", its size would differ.
    const auto size = sfs::file_size(driver);
    const auto run = [&](const char* cmd) {
        return test::run_shell(test::shell_quote(driver.string()) + " " + cmd + " </dev/null", home);
    };

    publish("0.2.0", "new program", std::nullopt);
    // No zarnik file exists beside the driver yet, so the install fails naming that path instead
    // of falling back to the driver.
    auto r = run("updater.download_and_install");
    EXPECT_EQ(r.out, "{\"error\":\"Update install failed: cannot find " + (bin / "zarnik").string() +
                         ": No such file or directory (os error 2)\"}\n");

    const auto window = bin / "zarnik";
    test::write_file(window, "old program");
    ::chmod(window.c_str(), 0755);
    r = run("updater.download_and_install");
    EXPECT_EQ(r.out, "{\"ok\":{\"version\":\"0.2.0\"}}\n") << r.err;
    EXPECT_EQ(test::read_file(window), "new program");
    EXPECT_EQ(sfs::file_size(driver), size);
    EXPECT_EQ(test::read_file(program), "old program");  // the AppImage of the other tests
}

}  // namespace
}  // namespace zarnik
