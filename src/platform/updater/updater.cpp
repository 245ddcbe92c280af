#include "platform/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/app_files/app_files.h"
#include "platform/core/build_target.h"
#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/updater/version.h"

namespace zarnik::updater {
namespace {

namespace sfs = std::filesystem;

constexpr int MAX_REDIRECTS = 10;
// A manifest names a handful of releases; anything near this size is not one.
constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t{1} << 20;

Error download_failed(std::string_view why) { return fail(fmt::format("Update download failed: {}", why)); }
Error install_failed(std::string_view why) { return fail(fmt::format("Update install failed: {}", why)); }
Error verification_failed(std::string_view why) {
    return fail(fmt::format("Update verification failed: {}", why));
}

std::string user_agent(const Config& c) { return "Zarnik-Desktop/" + c.current_version; }

// Streams `url` into `out`. The error is the bare reason.
Result<void> fetch_into(const Config& c, const std::string& url, fs::StagedFile& out) {
    std::optional<int> bad_status;
    std::optional<std::string> write_error;
    http::StreamHandlers h;
    h.on_head = [&](const http::Head& head) {
        if (http::is_success(head.status)) return true;
        bad_status = head.status;
        return false;
    };
    h.on_data = [&](std::string_view piece) {
        if (auto w = out.write(piece); !w) {
            write_error = w.error();
            return false;
        }
        return true;
    };
    auto r = http::stream(http::Request::get(url)
                              .via(c.network)
                              .header("User-Agent", user_agent(c))
                              .header("Accept", "application/octet-stream")
                              .with_timeout(c.artifact_timeout)
                              .with_low_speed_limit(c.artifact_low_speed)
                              .follow(MAX_REDIRECTS),
                          h);
    if (bad_status) return fail(fmt::format("HTTP {} from {}", http::status_text(*bad_status), url));
    if (write_error) return fail(*write_error);
    if (!r) return fail(r.error());
    return {};
}

// What waits beside a downloaded update for its installation.
struct Pending {
    std::string version;
    std::string signature;
    static constexpr std::string_view record_name = "PendingUpdate";
    static constexpr auto fields =
        std::tuple{json::field("version", &Pending::version), json::field("signature", &Pending::signature)};
};

// The record is the program's own and small; anything larger is not one.
constexpr std::size_t MAX_PENDING_BYTES = 64 * 1024;

sfs::path pending_bin(const Config& c) { return c.staging_dir / "pending.bin"; }
sfs::path pending_json(const Config& c) { return c.staging_dir / "pending.json"; }

void clear_pending(const Config& c) {
    ::unlink(pending_json(c).c_str());
    ::unlink(pending_bin(c).c_str());
}

Result<Pending> read_pending(const Config& c) {
    auto fd = fs::open_regular(pending_json(c), O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        if (fd.kind() == ErrorKind::os && fd.code() == ENOENT) return fail("no downloaded update to install");
        return std::move(fd).take_error();
    }
    std::string body;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(text::os_error_text(errno));
        if (n == 0) break;
        body.append(buf, static_cast<std::size_t>(n));
        if (body.size() > MAX_PENDING_BYTES) return fail("the downloaded update's record is damaged: it is too large");
    }
    auto p = json::decode_text_located<Pending>(body);
    if (!p) return fail(fmt::format("the downloaded update's record is damaged: {}", p.error()));
    return p;
}

// Copies the open file `from` into `to` (both at offset 0).
Result<void> copy_into(int from, fs::StagedFile& to) {
    std::vector<char> buf(1 << 20);
    off_t off = 0;
    for (;;) {
        const ssize_t n = ::pread(from, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(text::os_error_text(errno));
        if (n == 0) return {};
        if (auto w = to.write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
        off += n;
    }
}

// The program's real file (a link to it is followed) and its permission bits.
Result<std::pair<sfs::path, mode_t>> resolve_target(const sfs::path& target) {
    // Nothing names the program (install_target had neither APPIMAGE nor the executable's path):
    // an empty path would be taken relative to the working folder.
    if (target.empty()) return fail("the running program's file is unknown");
    std::error_code ec;
    auto real = sfs::canonical(target, ec);
    if (ec) return fail(fmt::format("cannot find {}: {}", fs::path_text(target), text::os_error_text(ec.value())));
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0)
        return fail(fmt::format("cannot find {}: {}", fs::path_text(real), text::os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", fs::path_text(real)));
    return std::pair{real, static_cast<mode_t>(st.st_mode & 07777)};
}

}  // namespace

std::string platform_key() {
    // The names of the manifest, as its publisher writes them.
    const std::string_view arch = build_target::arch();
    if (arch == "x86_64") return "linux-x86_64";
    if (arch == "aarch64") return "linux-aarch64";
    if (arch == "x86") return "linux-i686";
    if (arch == "arm") return "linux-armv7";
    return "linux-unknown";
}

Result<Manifest> parse_manifest(std::string_view text) {
    auto m = json::decode_text_located<Manifest>(text);
    // The reader also takes a record as an array of its fields; a manifest is an object only.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (m && first != std::string_view::npos && text[first] == '{') return m;
    // Which fault it was: two of them keep their own words.
    auto p = json::parse(text);
    if (!p) return fail(fmt::format("the update manifest is not valid JSON: {}", m ? p.error() : m.error()));
    if (!p->value.is_object()) return fail("the update manifest is not a JSON object");
    return fail(fmt::format("the update manifest is unusable: {}", m.error()));
}

sfs::path install_target(const Environment& env) {
    if (env.appimage) return *env.appimage;
    if (const auto folder = app_files::program_folder(env)) return *folder / WINDOW_PROGRAM;
    return {};
}

Result<Updater> Updater::from_settings(const Settings& s, const Environment& env, std::string current_version) {
    if (s.update_manifest_url.empty()) return fail("no update manifest URL is set");
    auto key = parse_public_key(s.update_public_key);
    if (!key) return std::move(key).take_error();
    if (!parse_version(current_version)) return fail(fmt::format("`{}` is not a semantic version", current_version));
    Config c;
    c.manifest_url = s.update_manifest_url;
    c.key = *key;
    c.current_version = std::move(current_version);
    c.staging_dir = fs::app_cache_dir(env) / "updates";
    c.network = http::Network::of(env);
    return Updater(std::move(c));
}

Result<std::optional<Release>> Updater::check() const {
    auto r = http::fetch(http::Request::get(m_cfg.manifest_url)
                             .via(m_cfg.network)
                             .header("User-Agent", user_agent(m_cfg))
                             .header("Accept", "application/json")
                             .with_timeout(m_cfg.manifest_timeout)
                             .with_max_body(MAX_MANIFEST_BYTES)
                             .follow(MAX_REDIRECTS));
    if (!r) return std::move(r).take_error();
    if (!http::is_success(r->status))
        return fail(fmt::format("HTTP {} from {}", http::status_text(r->status), m_cfg.manifest_url));
    auto m = parse_manifest(r->body);
    if (!m) return std::move(m).take_error();
    auto offered = parse_version(m->version);
    if (!offered) return std::move(offered).take_error();
    auto current = parse_version(m_cfg.current_version);
    if (!current) return std::move(current).take_error();
    if (compare(*offered, *current) <= 0) return std::optional<Release>();
    auto it = m->platforms.find(m_cfg.platform);
    if (it == m->platforms.end())
        return fail(fmt::format("the update manifest has no release for {}", m_cfg.platform));
    log::info(log::LIB, "Update {} available (running {})", m->version, m_cfg.current_version);
    return std::optional<Release>(Release{m->version, m->notes, m->pub_date, it->second});
}

Result<std::pair<Release, Signature>> Updater::newer_release() const {
    auto rel = check();
    if (!rel) return fail(rel.kind(), fmt::format("Update check failed: {}", rel.error()));
    if (!*rel) return download_failed("no update is available");
    auto sig = parse_signature((*rel)->artifact.signature);
    if (!sig) return verification_failed(sig.error());
    return std::pair{**rel, *sig};
}

Result<Release> Updater::download() const {
    auto newer = newer_release();
    if (!newer) return std::move(newer).take_error();
    const auto& [release, sig] = *newer;

    std::error_code ec;
    sfs::create_directories(m_cfg.staging_dir, ec);
    if (ec) return download_failed(text::os_error_text(ec.value()));
    ::chmod(m_cfg.staging_dir.c_str(), 0700);
    clear_pending(m_cfg);
    fs::remove_stale_staged(pending_bin(m_cfg));
    fs::remove_stale_staged(pending_json(m_cfg));

    auto bin = fs::StagedFile::create(pending_bin(m_cfg), 0600);
    if (!bin) return download_failed(bin.error());
    if (auto f = fetch_into(m_cfg, release.artifact.url, *bin); !f) return download_failed(f.error());
    if (auto v = verify_fd(m_cfg.key, sig, bin->fd()); !v) return verification_failed(v.error());
    if (auto c = bin->commit(); !c) return download_failed(c.error());

    auto rec = fs::StagedFile::create(pending_json(m_cfg), 0600);
    if (!rec) return download_failed(rec.error());
    if (auto w = rec->write(json::dump(json::encode(Pending{release.version, release.artifact.signature}))); !w)
        return download_failed(w.error());
    if (auto c = rec->commit(); !c) return download_failed(c.error());
    log::info(log::LIB, "Update {} downloaded and verified", release.version);
    return release;
}

Result<std::string> Updater::install(const sfs::path& target) const {
    auto pending = read_pending(m_cfg);
    if (!pending) return install_failed(pending.error());
    auto sig = parse_signature(pending->signature);
    if (!sig) return verification_failed(sig.error());
    auto dest = resolve_target(target);
    if (!dest) return install_failed(dest.error());

    const int src = ::open(pending_bin(m_cfg).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) return install_failed(text::os_error_text(errno));
    fs::UniqueFd src_fd(src);
    fs::remove_stale_staged(dest->first);
    auto staged = fs::StagedFile::create(dest->first, dest->second);
    if (!staged) return install_failed(fmt::format("cannot write beside {}: {}", fs::path_text(dest->first), staged.error()));
    if (auto c = copy_into(src, *staged); !c) return install_failed(c.error());
    // Checked as the copy that is about to replace the program, not as the staged download.
    if (auto v = verify_fd(m_cfg.key, *sig, staged->fd()); !v) return verification_failed(v.error());
    if (auto c = staged->commit(); !c) return install_failed(c.error());
    clear_pending(m_cfg);
    log::info(log::LIB, "Update {} installed to {}", pending->version, fs::path_text(dest->first));
    return pending->version;
}

Result<Release> Updater::download_and_install(const sfs::path& target) const {
    auto newer = newer_release();
    if (!newer) return std::move(newer).take_error();
    const auto& [release, sig] = *newer;
    auto dest = resolve_target(target);
    if (!dest) return install_failed(dest.error());

    // A killed update's copy beside the program; another instance's live one stays.
    fs::remove_stale_staged(dest->first);
    auto staged = fs::StagedFile::create(dest->first, dest->second);
    if (!staged) return install_failed(fmt::format("cannot write beside {}: {}", fs::path_text(dest->first), staged.error()));
    if (auto f = fetch_into(m_cfg, release.artifact.url, *staged); !f) return download_failed(f.error());
    if (auto v = verify_fd(m_cfg.key, sig, staged->fd()); !v) return verification_failed(v.error());
    if (auto c = staged->commit(); !c) return install_failed(c.error());
    clear_pending(m_cfg);
    log::info(log::LIB, "Update {} installed to {}", release.version, fs::path_text(dest->first));
    return release;
}

}  // namespace zarnik::updater
