// check_for_updates and the updater's commands, driven through zarnik-invoke against a fake
// update server on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "platform/crypto/random.h"
#include "platform/updater/updater.h"
#include "test_support.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;

const std::string kFixtures = std::string(ZARNIK_SOURCE_DIR) + "/tests/fixtures/updater/";

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        site = home.root() / "site";
        sfs::create_directories(site);
        server = std::make_unique<test::FakeServer>(
            std::vector<std::string>{"python3", test::fake_path("update_server.py"), site.string()});
        program = home.root() / "apps" / "Zarnik.AppImage";
        test::write_file(program, "old program");
        ::chmod(program.c_str(), 0755);
        home.set("APPIMAGE", program.string());
        settings(server->url("/latest.json"), crypto::base64_encode(test::read_file(kFixtures + "test.pub")));
    }
    void settings(const std::string& manifest, const std::string& key) {
        const auto f = home.root() / "settings.json";
        test::write_file(f, nlohmann::json{{"update_manifest_url", manifest}, {"update_public_key", key}}.dump());
        home.set("ZARNIK_SETTINGS", f.string());
    }
    void publish(const std::string& version, std::optional<std::string> notes, const std::string& signed_content) {
        test::write_file(site / "Zarnik.AppImage", signed_content);
        const auto r = test::run_shell("minisign -S -s " + test::shell_quote(kFixtures + "test.key") + " -m " +
                                       test::shell_quote((site / "Zarnik.AppImage").string()) + " -x " +
                                       test::shell_quote((site / "sig").string()) + " </dev/null");
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json m = {{"version", version},
                            {"platforms",
                             {{updater::platform_key(),
                               {{"url", server->url("/Zarnik.AppImage")},
                                {"signature", crypto::base64_encode(test::read_file(site / "sig"))}}}}}};
        if (notes) m["notes"] = *notes;
        test::write_file(site / "latest.json", m.dump());
    }

    test::TempHome home;
    sfs::path site;
    sfs::path program;
    std::unique_ptr<test::FakeServer> server;
};

TEST_F(UpdateCommands, NotNewerIsExactlyAvailableFalse) {
    publish("0.1.55", "same", "x");
    auto r = test::invoke({"check_for_updates"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\":{\"available\":false}}\n");
    EXPECT_EQ(test::invoke({"updater.check"}).out, "{\"ok\":null}\n");
}

TEST_F(UpdateCommands, NewerReleaseShapes) {
    publish("0.2.0", std::nullopt, "x");
    EXPECT_EQ(test::invoke({"check_for_updates"}).out,
              "{\"ok\":{\"available\":true,\"body\":null,\"currentVersion\":\"0.1.55\",\"version\":\"0.2.0\"}}\n");
    publish("0.2.0", "Ghi chú mới", "x");
    EXPECT_EQ(test::invoke({"check_for_updates"}).out,
              "{\"ok\":{\"available\":true,\"body\":\"Ghi chú mới\",\"currentVersion\":\"0.1.55\",\"version\":\"0.2.0\"}}\n");
    EXPECT_EQ(test::invoke({"updater.check"}).out,
              "{\"ok\":{\"body\":\"Ghi chú mới\",\"currentVersion\":\"0.1.55\",\"date\":null,\"version\":\"0.2.0\"}}\n");
}

TEST_F(UpdateCommands, OfflineAndUnavailable) {
    const std::string dead = server->url("/latest.json");
    server->stop();
    settings(dead, crypto::base64_encode(test::read_file(kFixtures + "test.pub")));
    auto r = test::invoke({"check_for_updates"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"Update check failed: ")) << r.out;

    settings(dead, "");
    for (const char* cmd : {"check_for_updates", "updater.check", "updater.download", "updater.install",
                            "updater.download_and_install"}) {
        r = test::invoke({cmd});
        EXPECT_EQ(r.out, "{\"error\":\"Updater unavailable: no update public key is set\"}\n") << cmd;
    }
    EXPECT_EQ(test::read_file(program), "old program");
}

TEST_F(UpdateCommands, InstallReplacesTheAppImageOnlyWhenVerified) {
    publish("0.2.0", std::nullopt, "new program");
    // The server now hands out other bytes than the ones signed.
    test::write_file(site / "Zarnik.AppImage", "evil program");
    auto r = test::invoke({"updater.download_and_install"});
    EXPECT_EQ(r.out,
              "{\"error\":\"Update verification failed: the update's signature does not match its file\"}\n");
    EXPECT_EQ(test::read_file(program), "old program");
    EXPECT_EQ(std::distance(sfs::directory_iterator(program.parent_path()), sfs::directory_iterator()), 1);

    publish("0.2.0", std::nullopt, "new program");
    r = test::invoke({"updater.download"});
    EXPECT_EQ(r.out, "{\"ok\":{\"version\":\"0.2.0\"}}\n");
    EXPECT_EQ(test::read_file(program), "old program");
    r = test::invoke({"updater.install"});
    EXPECT_EQ(r.out, "{\"ok\":{\"version\":\"0.2.0\"}}\n");
    EXPECT_EQ(test::read_file(program), "new program");
}

}  // namespace
}  // namespace zarnik
