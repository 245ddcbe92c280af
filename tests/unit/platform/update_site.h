// A fake update server on 127.0.0.1 serving a folder the test fills, the fixture key pairs
// (tests/fixtures/updater, made with `minisign -G -W`), signing with the real minisign, and a
// program file for installations to replace.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "platform/crypto/base64.h"
#include "platform/updater/updater.h"
#include "test_support.h"

namespace zarnik::test {

inline const std::string UPDATER_FIXTURES = std::string(ZARNIK_SOURCE_DIR) + "/tests/fixtures/updater/";

// The setting `update_public_key` for the fixture key `name`.
inline std::string key_setting(const std::string& name = "test") {
    return crypto::base64_encode(read_file(UPDATER_FIXTURES + name + ".pub"));
}

// Signs `file` with the fixture key `key`; answers the signature file's text.
inline std::string minisign_sign(const std::filesystem::path& file, const std::string& key = "test",
                                 bool legacy = false) {
    const auto sig = file.string() + ".minisig";
    const auto r = run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                             shell_quote(UPDATER_FIXTURES + key + ".key") + " -m " + shell_quote(file.string()) +
                             " -x " + shell_quote(sig) + " -t 'timestamp:1 file:zarnik' </dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(sig);
}

class UpdateSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        site = home.root() / "site";
        std::filesystem::create_directories(site);
        server = std::make_unique<FakeServer>(
            std::vector<std::string>{"python3", fake_path("update_server.py"), site.string()});
        program = home.root() / "apps" / "Zarnik.AppImage";
        write_file(program, "old program");
        ::chmod(program.c_str(), 0755);
    }
    std::string url(const std::string& name) const { return server->url("/" + name); }

    // Publishes `content` as `version`, signed by `key`, or carrying `signature` as given.
    void publish(const std::string& version, const std::string& content,
                 std::optional<std::string> notes = "Faster downloads", const std::string& key = "test",
                 std::optional<std::string> signature = std::nullopt) {
        write_file(site / "Zarnik.AppImage", content);
        const std::string sig =
            signature ? *signature : crypto::base64_encode(minisign_sign(site / "Zarnik.AppImage", key));
        nlohmann::json m = {
            {"version", version},
            {"platforms", {{updater::platform_key(), {{"url", url("Zarnik.AppImage")}, {"signature", sig}}}}}};
        if (notes) m["notes"] = *notes;
        write_file(site / "latest.json", m.dump());
    }
    // What the program's folder holds: only the program itself may be there.
    std::vector<std::string> program_folder() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(program.parent_path()))
            out.push_back(e.path().filename());
        return out;
    }

    TempHome home;
    std::filesystem::path site;
    std::filesystem::path program;
    std::unique_ptr<FakeServer> server;
};

}  // namespace zarnik::test
