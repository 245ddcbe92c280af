/*
 * Exercises the updater from version and key parsing up to replacing a program file on disk. The
 * plain tests feed text to the parsers; the Signatures fixture signs a small file and checks it
 * against the fixture key; the UpdateSite fixture publishes a manifest and artifact on the local
 * server and runs check, download and install against them. Updaters are built afresh for most
 * calls, so a download reaches a later install only through the cache folder's `updates`
 * directory. Refused updates are judged by their exact error text and by the program file, which
 * must still read "old program".
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"
#include "platform/updater/version.h"
#include "test_support.h"
#include "unit/platform/update_site.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;
using updater::Updater;

using test::key_setting;
using test::minisign_sign;

// The caller owns the returned descriptor and must close it; a failed open gives -1. O_CLOEXEC
// keeps it from leaking into programs the process starts.
int open_ro(const sfs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

TEST(Version, Precedence) {
    struct Case {
        const char* a;
        const char* b;
        // The exact result of compare(a, b): 1 when a is newer, 0 when equal in precedence, -1
        // when older.
        int want;
    };
    // Numbers compare as numbers, not as text: 0.1.9 is below 0.1.55 because 9 < 55, and beta.2 is
    // below beta.11. A pre-release ranks below its release, a longer pre-release above its own
    // prefix, a numeric identifier below a word, and build metadata counts for nothing.
    const Case cases[] = {
        {"0.1.55", "0.1.55", 0},   {"0.1.56", "0.1.55", 1},        {"0.2.0", "0.1.55", 1},
        {"1.0.0", "0.99.99", 1},   {"0.1.9", "0.1.55", -1},        {"0.1.55-beta", "0.1.55", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1},
        {"0.1.55+build.7", "0.1.55", 0},
    };
    for (const auto& c : cases) {
        auto a = updater::parse_version(c.a);
        auto b = updater::parse_version(c.b);
        // The fatal assertion comes first because the comparisons below dereference both results.
        ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
        EXPECT_EQ(updater::compare(*a, *b), c.want) << c.a << " vs " << c.b;
        // Swapping the sides must flip the sign, so each row also tests the opposite order and 0
        // stays 0.
        EXPECT_EQ(updater::compare(*b, *a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(Version, StrictForm) {
    // Besides wrong part counts, these cover leading zeros in the core (01.2.3) and in a numeric
    // pre-release identifier (1.2.3-01), empty identifiers (a trailing - or +, or a..b), a v
    // prefix and a leading space. None is trimmed or repaired.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01",
                            "1.2.3+", " 1.2.3", "1.2.3-a..b"}) {
        auto v = updater::parse_version(bad);
        ASSERT_FALSE(v.ok()) << bad;
        EXPECT_EQ(v.error(), fmt::format("`{}` is not a semantic version", bad));
    }
}

TEST(PublicKey, FileFormAndKeyLineAgree) {
    const auto setting = key_setting();
    // 152 base64 characters hold 112 to 114 bytes, which fits the whole two-line key file; the key
    // line alone is only 56 characters. The setting therefore wraps text that itself contains
    // base64.
    EXPECT_EQ(setting.size(), 152u);
    auto a = updater::parse_public_key(setting);
    ASSERT_TRUE(a.ok()) << a.error();
    const auto lines = test::read_file(test::UPDATER_FIXTURES + "test.pub");
    // Cuts off the comment line, so the parser gets the bare key line without the outer base64
    // layer. Both forms must give the same key bytes.
    auto b = updater::parse_public_key(lines.substr(lines.find('\n') + 1));
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->key, b->key);
    EXPECT_EQ(a->id_text(), "9A715D0CB342E5BE");  // as minisign prints it in the file's comment
}

TEST(PublicKey, EmptyOrForeignKeyIsRefused) {
    EXPECT_EQ(updater::parse_public_key("").error(), "no update public key is set");
    // A setting of spaces alone counts as unset, not as a malformed key.
    EXPECT_EQ(updater::parse_public_key("   ").error(), "no update public key is set");
    EXPECT_EQ(updater::parse_public_key("bm90IGEga2V5").error(),
              "the update public key is not a minisign public key");
    // A minisign key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. This
    // input has the right length but the wrong algorithm bytes, so length alone must not be
    // enough.
    EXPECT_FALSE(updater::parse_public_key(crypto::base64_encode(std::string(42, 'x'))).ok());
}

// Holds one artifact with known content and the parsed "test" key. Tests may rewrite the artifact
// between calls to verify, which reads it anew each time.
class Signatures : public ::testing::Test {
protected:
    void SetUp() override {
        file = home.root() / "artifact";
        test::write_file(file, "the new program\n");
        key = *updater::parse_public_key(key_setting());
    }
    // Parses the signature text, then checks the file through an open descriptor. Parse errors and
    // verification errors come back through the same Result, so a test can compare one error text
    // whichever step refused.
    Result<void> verify(const std::string& sig_text) {
        auto sig = updater::parse_signature(sig_text);
        if (!sig) return std::move(sig).take_error();
        fs::UniqueFd fd(open_ro(file));
        return updater::verify_fd(key, *sig, fd.get());
    }
    test::TempHome home;
    sfs::path file;
    updater::PublicKey key;
};

TEST_F(Signatures, GoodSignaturesVerifyInEveryForm) {
    const auto sig = minisign_sign(file);
    EXPECT_TRUE(verify(sig).ok());
    EXPECT_TRUE(verify(crypto::base64_encode(sig)).ok());  // as manifests carry it
    // A legacy signature covers the file's bytes directly, while the newer kind covers a BLAKE2b
    // hash of them, so this takes a different verification path from the two checks above.
    EXPECT_TRUE(verify(minisign_sign(file, "test", /*legacy=*/true)).ok());
}

TEST_F(Signatures, MisSignedOtherKeyTamperedOrUnsignedIsRefused) {
    const auto good = minisign_sign(file);
    const auto other = minisign_sign(file, "other");
    // The file is unchanged and the signature is a proper one, only by the "other" key. The
    // message must name both key ids instead of reporting a mismatch with the file.
    EXPECT_EQ(verify(other).error(),
              "the update is signed by another key (" +
                  updater::parse_public_key(key_setting("other"))->id_text() + ", expected 9A715D0CB342E5BE)");

    test::write_file(file, "the new program, changed\n");
    // The key id still matches here, so the refusal has to come from the changed file content.
    EXPECT_EQ(verify(good).error(), "the update's signature does not match its file");

    // The original content is put back so that the file signature matches again; otherwise the
    // mismatch above would hide the trusted comment check.
    test::write_file(file, "the new program\n");
    std::string tampered = good;
    // Both strings are 11 characters long and only the digit differs. The text comes from the -t
    // argument in minisign_sign, so changing it there breaks this search.
    tampered.replace(tampered.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_EQ(verify(tampered).error(), "the update signature's trusted comment does not match");

    // Nothing at all, a comment line with no signature after it, and a text with no line structure
    // must all end in the same parse error.
    for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"), std::string("junk")})
        EXPECT_EQ(verify(bad).error(), "the update signature is not a minisign signature");
}

// minisign reads keys and signatures as strict base64; so must we, although the system's
// libsodium decodes every byte of 0x80 or more as "/".
TEST_F(Signatures, OnlyStrictBase64IsRead) {
    const auto good = minisign_sign(file);
    // Proves the untouched signature passes, so the refusals below can only come from the single
    // edit made to each copy.
    ASSERT_TRUE(verify(good).ok());
    const auto slash = good.find('/');  // the comments hold none: this is in a base64 line
    // Ed25519 signatures are deterministic, so the slash stays where it is while the artifact
    // text, the key and the trusted comment stay the same. Changing one of them may leave no
    // slash, and this assertion then says so.
    ASSERT_NE(slash, std::string::npos);
    std::vector<std::string> bad;
    // Each replacement stands where a "/" was. A decoder that reads it as "/" would recover the
    // genuine signature bytes and verification would succeed, so only strict decoding makes these
    // cases fail. The "_" is the URL-safe alphabet's counterpart of "/".
    for (const char* b : {"\xff", "\x80", "_"}) bad.push_back(std::string(good).replace(slash, 1, b));
    // The last "=" closes the final base64 line, the signature over the trusted comment, so that
    // line must be read as strictly as the first.
    const auto last_eq = good.rfind('=');
    bad.push_back(std::string(good).erase(last_eq, 1));     // padding missing
    bad.push_back(std::string(good).insert(last_eq, " "));  // white space inside
    for (const auto& s : bad) {
        EXPECT_EQ(verify(s).error(), "the update signature is not a minisign signature") << s;
        // Here the outer base64 is correct and only the text inside is bad, so strictness has to
        // hold for the inner layer too.
        EXPECT_EQ(verify(crypto::base64_encode(s)).error(), "the update signature is not a minisign signature") << s;
    }

    const auto pub = test::read_file(test::UPDATER_FIXTURES + "test.pub");
    const auto key_slash = pub.find('/');
    ASSERT_NE(key_slash, std::string::npos);
    // The same substitution in the public key, tried below as the wrapped file and then as the
    // bare key line.
    const std::string bad_key = std::string(pub).replace(key_slash, 1, "\xff");
    EXPECT_EQ(updater::parse_public_key(crypto::base64_encode(bad_key)).error(),
              "the update public key is not a minisign public key");
    EXPECT_EQ(updater::parse_public_key(bad_key.substr(bad_key.find('\n') + 1)).error(),
              "the update public key is not a minisign public key");
}

// Adds updaters that take 0.1.55 for the running version, so a published 0.2.0 is an update and
// 0.1.55 is not.
class UpdateSite : public test::UpdateSiteTest {
protected:
    // An empty `manifest` means the site's own latest.json; tests pass another URL to reach a
    // missing or endless reply.
    Updater make(std::string manifest = "") const {
        Settings s = Settings::defaults();
        s.update_manifest_url = manifest.empty() ? url("latest.json") : manifest;
        s.update_public_key = key_setting();
        auto u = Updater::from_settings(s, home.environment(), "0.1.55");
        EXPECT_TRUE(u.ok()) << u.error();
        return *u;
    }
    mode_t program_mode() const {
        struct stat st{};
        ::stat(program.c_str(), &st);
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky. If stat fails, the zeroed struct gives 0, which cannot pass for 0755.
        return st.st_mode & 07777;
    }

};

TEST_F(UpdateSite, SettingsWithoutKeyOrUrlGiveNoUpdater) {
    Settings s = Settings::defaults();
    s.update_manifest_url = url("latest.json");
    s.update_public_key = "";
    EXPECT_EQ(Updater::from_settings(s, home.environment(), "0.1.55").error(), "no update public key is set");
    s.update_public_key = key_setting();
    s.update_manifest_url = "";
    EXPECT_EQ(Updater::from_settings(s, home.environment(), "0.1.55").error(), "no update manifest URL is set");
}

TEST_F(UpdateSite, CheckTellsNewerReleasesOnly) {
    struct Case {
        const char* version;
        bool newer;
    };
    for (const auto& c : {Case{"0.1.55", false}, Case{"0.1.54", false}, Case{"0.1.56-rc.1", true}, Case{"0.2.0", true}}) {
        publish(c.version, "x");
        auto r = make().check();
        ASSERT_TRUE(r.ok()) << r.error();
        // Having nothing newer is a success holding an empty optional, not an error. A pre-release
        // of a later version, 0.1.56-rc.1, does count as newer than 0.1.55.
        EXPECT_EQ(r->has_value(), c.newer) << c.version;
        if (c.newer) {
            EXPECT_EQ((*r)->version, c.version);
            EXPECT_EQ((*r)->notes, "Faster downloads");
        }
    }
}

TEST_F(UpdateSite, UnusableManifestsFailTheCheck) {
    struct Case {
        std::string body;
        std::string want;  // the whole text
    };
    const std::string here = updater::platform_key();
    // Columns count from 1, and a missing field is reported at the brace closing its object:
    // column 16 in {"platforms":{}}. For the missing `signature`, 33 characters precede the
    // platform name and 13 follow it up to that brace, hence 46 plus the name's length.
    const Case cases[] = {
        {"not json", "the update manifest is not valid JSON: expected ident at line 1 column 2"},
        {"{\"version\":\"0.2.0\",}", "the update manifest is not valid JSON: trailing comma at line 1 column 20"},
        {"[]", "the update manifest is not a JSON object"},
        {R"(["0.2.0",null,null,{}])", "the update manifest is not a JSON object"},
        {R"({"platforms":{}})", "the update manifest is unusable: missing field `version` at line 1 column 16"},
        {R"({"version":"0.2","platforms":{}})", "`0.2` is not a semantic version"},
        {"{\"version\":\"0.2.0\"\n}", "the update manifest is unusable: missing field `platforms` at line 2 column 1"},
        {R"({"version":"0.2.0","notes":5,"platforms":{}})",
         "the update manifest is unusable: invalid type: integer `5`, expected a string at line 1 column 28"},
        {R"({"version":"0.2.0","platforms":[]})",
         "the update manifest is unusable: invalid type: sequence, expected a map at line 1 column 31"},
        {R"({"version":"0.2.0","platforms":{")" + here + R"(":{"url":"x"}}})",
         "the update manifest is unusable: missing field `signature` at line 1 column " +
             std::to_string(46 + here.size())},
        {R"({"version":"0.2.0","version":"0.3.0","platforms":{}})",
         "the update manifest is unusable: duplicate field `version` at line 1 column 28"},
        {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})",
         "the update manifest has no release for " + here},
    };
    for (const auto& c : cases) {
        test::write_file(site / "latest.json", c.body);
        auto r = make().check();
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error(), c.want) << c.body;
    }
    EXPECT_EQ(make(url("missing.json")).check().error(), "HTTP 404 Not Found from " + url("missing.json"));
}

// A manifest is small: a reply without end is refused at the bound, not held until the time-out.
TEST_F(UpdateSite, ManifestLargerThanTheBoundFailsTheCheckAtOnce) {
    auto cfg = make(url("endless")).config();
    // The time-out lies well above the 3 seconds allowed below, so a pass shows that the size
    // bound ended the transfer and not the clock.
    cfg.manifest_timeout = std::chrono::seconds(10);
    const Updater u(cfg);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = u.check();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::too_large);
    EXPECT_EQ(r.error(), "the reply is larger than 1 MiB");
    auto d = u.download_and_install(program);
    ASSERT_FALSE(d.ok());
    // Installing runs the same check first: the message gains a prefix naming the failed step,
    // while the error kind passes through unchanged.
    EXPECT_EQ(d.error(), "Update check failed: the reply is larger than 1 MiB");
    EXPECT_EQ(d.kind(), ErrorKind::too_large);
    EXPECT_EQ(test::read_file(program), "old program");
}

// An artifact whose body stops coming fails by the low-speed limit, long before its time-out.
TEST_F(UpdateSite, StalledArtifactFailsAndLeavesTheProgram) {
    publish("0.2.0", "new program");
    const std::string manifest = test::read_file(site / "latest.json");
    const std::string plain = url("Zarnik.AppImage");
    const auto at = manifest.find(plain);
    ASSERT_NE(at, std::string::npos);
    // Only the URL inside the published manifest changes; version and signature stay valid, so the
    // stalled transfer is the one thing that can fail.
    test::write_file(site / "latest.json", std::string(manifest).replace(at, plain.size(), url("stall/Zarnik.AppImage")));
    auto cfg = make().config();
    cfg.artifact_timeout = std::chrono::seconds(20);
    // Less than 1 byte per second over 1 second ends the transfer. That is far below both the 5
    // seconds allowed and the 20-second time-out, and both figures reappear in the expected
    // message.
    cfg.artifact_low_speed = {.bytes_per_second = 1, .window = std::chrono::seconds(1)};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Updater(cfg).download_and_install(program);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Update download failed: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
    EXPECT_EQ(test::read_file(program), "old program");
    EXPECT_EQ(program_folder(), std::vector<std::string>{"Zarnik.AppImage"});
}

TEST_F(UpdateSite, VerifiedUpdateReplacesTheProgramKeepingItsMode) {
    publish("0.2.0", "new program");
    auto r = make().download_and_install(program);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->version, "0.2.0");
    EXPECT_EQ(test::read_file(program), "new program");
    // The program must stay executable after the swap, or it could not be started again.
    EXPECT_EQ(program_mode(), 0755u);
    EXPECT_EQ(program_folder(), std::vector<std::string>{"Zarnik.AppImage"});
}

TEST_F(UpdateSite, DownloadThenInstallChecksTheCopyAgain) {
    publish("0.2.0", "new program");
    auto d = make().download();
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(test::read_file(program), "old program");

    // A staged download altered afterwards is refused at installation.
    const auto staged = fs::app_cache_dir(home.environment()) / "updates" / "pending.bin";
    ASSERT_TRUE(sfs::exists(staged));
    // Only the staged program changes; the record beside it keeps the true version and signature.
    // Installation must therefore check the staged bytes again and not rely on the check made at
    // download.
    test::write_file(staged, "evil program");
    auto bad = make().install(program);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Update verification failed: the update's signature does not match its file");
    EXPECT_EQ(test::read_file(program), "old program");
    EXPECT_EQ(program_folder(), std::vector<std::string>{"Zarnik.AppImage"});

    // A new download replaces the altered one, so a refused installation does not block later
    // attempts.
    ASSERT_TRUE(make().download().ok());
    auto ok = make().install(program);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, "0.2.0");
    EXPECT_EQ(test::read_file(program), "new program");
    EXPECT_FALSE(sfs::exists(staged));
    // A successful installation uses up the staged update, so a second one finds nothing to
    // install.
    EXPECT_EQ(make().install(program).error(), "Update install failed: no downloaded update to install");
}

TEST_F(UpdateSite, DamagedPendingRecordIsRefusedWithItsPlace) {
    publish("0.2.0", "new program");
    // Stages a complete, valid update first, leaving the record as the only damaged piece in each
    // case.
    ASSERT_TRUE(make().download().ok());
    const auto record = fs::app_cache_dir(home.environment()) / "updates" / "pending.json";
    struct Case {
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {R"({"version":"0.2.0"})", "missing field `signature` at line 1 column 19"},
        {"{\"version\":\"0.2.0\",\n \"signature\":7}", "invalid type: integer `7`, expected a string at line 2 column 14"},
        {"{\"version\"", "EOF while parsing an object at line 1 column 10"},
    };
    for (const auto& c : cases) {
        test::write_file(record, c.body);
        EXPECT_EQ(make().install(program).error(), "Update install failed: the downloaded update's record is damaged: " + c.want);
    }
    // Something other than a file there never blocks the installation.
    sfs::remove(record);
    // Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang
    // the test here. The old record is removed first because mkfifo fails on an existing path.
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    EXPECT_EQ(make().install(program).error(), "Update install failed: not a regular file");
    EXPECT_EQ(test::read_file(program), "old program");
}

// What a killed update left (its lock is free) goes with the next one.
TEST_F(UpdateSite, StaleStagedFilesGoWithTheNextUpdate) {
    publish("0.2.0", "new program");
    const auto staging = fs::app_cache_dir(home.environment()) / "updates";
    const auto stale_bin = staging / ".pending.bin.0123456789abcdef.part";
    const auto stale_json = staging / ".pending.json.0123456789abcdef.part";
    const auto stale_copy = program.parent_path() / ".Zarnik.AppImage.0123456789abcdef.part";
    // Writes and closes the three files, so no process holds a lock on them and they look like the
    // remains of a dead update.
    const auto plant = [&] {
        for (const auto& p : {stale_bin, stale_json, stale_copy}) test::write_file(p, "left by a killed update");
    };
    plant();
    // Downloading clears the leftovers in the staging folder; the copy beside the program goes
    // only by the time install has run, which is why that folder is checked later.
    ASSERT_TRUE(make().download().ok());
    EXPECT_FALSE(sfs::exists(stale_bin));
    EXPECT_FALSE(sfs::exists(stale_json));
    ASSERT_TRUE(make().install(program).ok());
    EXPECT_EQ(program_folder(), std::vector<std::string>{"Zarnik.AppImage"});

    // Plants the files again to put the one-step path through the same clean-up.
    plant();
    publish("0.3.0", "newer program");
    ASSERT_TRUE(make().download_and_install(program).ok());
    EXPECT_EQ(program_folder(), std::vector<std::string>{"Zarnik.AppImage"});
    EXPECT_EQ(test::read_file(program), "newer program");
}

TEST_F(UpdateSite, UnverifiedArtifactsNeverTouchTheProgram) {
    struct Case {
        const char* what;
        std::string key;
        std::optional<std::string> signature;
        std::string want;
    };
    test::write_file(home.root() / "decoy", "something else");
    // A genuine signature by the expected key, but over another file, so the key id check passes
    // and the content check must refuse it.
    const std::string decoy_sig = crypto::base64_encode(minisign_sign(home.root() / "decoy"));
    // With nullopt, publish signs the artifact itself with the named key; an empty string is
    // published as it is, which makes the "unsigned" case.
    const Case cases[] = {
        {"mis-signed", "test", decoy_sig,
         "Update verification failed: the update's signature does not match its file"},
        {"other key", "other", std::nullopt, "Update verification failed: the update is signed by another key"},
        {"unsigned", "test", std::string(), "Update verification failed: the update signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        publish("0.2.0", "evil program", "notes", c.key, c.signature);
        auto r = make().download_and_install(program);
        ASSERT_FALSE(r.ok()) << c.what;
        // Only the start is compared, because the message for another key goes on with the two key
        // ids.
        EXPECT_TRUE(r.error().starts_with(c.want)) << c.what << ": " << r.error();
        EXPECT_EQ(test::read_file(program), "old program") << c.what;
        EXPECT_EQ(program_mode(), 0755u);
        EXPECT_EQ(program_folder(), std::vector<std::string>{"Zarnik.AppImage"}) << c.what;
        // The separate download step must refuse the same artifacts and leave no staged program
        // that a later install could pick up.
        auto d = make().download();
        EXPECT_FALSE(d.ok()) << c.what;
        EXPECT_FALSE(sfs::exists(fs::app_cache_dir(home.environment()) / "updates" / "pending.bin")) << c.what;
    }
}

TEST_F(UpdateSite, MissingArtifactOrNothingNewerLeavesTheProgram) {
    publish("0.2.0", "new program");
    // The manifest still names the artifact, so the check succeeds and the failure belongs to the
    // download step.
    sfs::remove(site / "Zarnik.AppImage");
    auto r = make().download_and_install(program);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Update download failed: HTTP 404 Not Found from " + url("Zarnik.AppImage"));
    EXPECT_EQ(program_folder(), std::vector<std::string>{"Zarnik.AppImage"});

    publish("0.1.55", "same program");
    // What check reports as an empty success becomes an error here, since an installation was
    // asked for and there is nothing to install.
    EXPECT_EQ(make().download_and_install(program).error(), "Update download failed: no update is available");
    EXPECT_EQ(test::read_file(program), "old program");
}

TEST_F(UpdateSite, NoKnownProgramFileIsNoInstallation) {
    publish("0.2.0", "new program");
    // The published update is valid, so the empty target path is the only reason to refuse.
    EXPECT_EQ(make().download_and_install(sfs::path()).error(),
              "Update install failed: the running program's file is unknown");
    EXPECT_EQ(test::read_file(program), "old program");
}

// The file an update replaces: APPIMAGE, else the window program beside the running one; with
// neither known there is none, never a file of the working folder.
TEST(InstallTarget, AppImageElseTheWindowProgramBeside) {
    test::TempHome home;
    EXPECT_EQ(updater::install_target(home.environment()), sfs::path());
    EXPECT_EQ(updater::install_target(home.environment("/opt/z/zarnik-invoke")), sfs::path("/opt/z/zarnik"));
    home.set("APPIMAGE", "/apps/Z.AppImage");
    EXPECT_EQ(updater::install_target(home.environment("/opt/z/zarnik-invoke")), sfs::path("/apps/Z.AppImage"));
    // An empty APPIMAGE counts as unset, so the choice falls back to the running program's folder.
    // A program already named zarnik gives its own path.
    home.set("APPIMAGE", "");
    EXPECT_EQ(updater::install_target(home.environment("/opt/z/zarnik")), sfs::path("/opt/z/zarnik"));
}

}  // namespace
}  // namespace zarnik
