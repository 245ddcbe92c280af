#include "jan_llm/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {
namespace {

namespace sfs = std::filesystem;

constexpr const char* EVENT = "jan-download-progress";
constexpr const char* USER_AGENT = "Zarnik-Desktop/1.0";

std::uint64_t to_mb(std::uint64_t bytes) { return bytes >> 20; }

// One mutex per target path while any download of it runs.
class TargetLocks {
public:
    std::shared_ptr<std::mutex> get(const std::string& key) {
        std::lock_guard lk(m_mu);
        for (auto it = m_locks.begin(); it != m_locks.end();) {
            if (it->second.expired()) it = m_locks.erase(it);
            else ++it;
        }
        auto& slot = m_locks[key];
        auto m = slot.lock();
        if (!m) {
            m = std::make_shared<std::mutex>();
            slot = m;
        }
        return m;
    }

private:
    std::mutex m_mu;
    std::map<std::string, std::weak_ptr<std::mutex>> m_locks;
};

TargetLocks& target_locks() {
    static TargetLocks locks;
    return locks;
}

// The same target however it was named: the folder with its links resolved.
std::string target_key(const sfs::path& folder, const sfs::path& name) {
    std::error_code ec;
    auto real = sfs::canonical(folder, ec);
    if (ec) real = sfs::absolute(folder, ec).lexically_normal();
    return (real / name).native();
}

json::Json progress(bool done, std::uint64_t downloaded_mb, std::uint64_t percent, std::uint64_t total_mb) {
    json::Value v = json::Value::object();
    v["done"] = done;
    v["downloaded_mb"] = downloaded_mb;
    v["percent"] = percent;
    v["total_mb"] = total_mb;
    return json::to_ordered(v);
}

// The body's file. It takes the target's name only at the end, so a folder in that place is
// refused now, before the body is fetched for nothing.
Result<fs::StagedFile> open_output(const sfs::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(fmt::format("Cannot create file: {}", text::os_error_text(EISDIR)));
    auto f = fs::StagedFile::create(target);
    if (!f) return fail(fmt::format("Cannot create file: {}", f.error()));
    return f;
}

}  // namespace

ProgressRule::Step ProgressRule::add(std::uint64_t piece_bytes) {
    m_downloaded += piece_bytes;
    Step s;
    s.percent = m_total > 0 ? std::min<std::uint64_t>(m_downloaded * 100 / m_total, 99) : 0;
    s.downloaded_mb = to_mb(m_downloaded);
    s.emit = !m_last_percent || s.percent != *m_last_percent || s.downloaded_mb >= m_last_mb + 10;
    if (s.emit) {
        m_last_percent = s.percent;
        m_last_mb = s.downloaded_mb;
    }
    return s;
}

Result<std::string> download_model(const DownloadArgs& args, AppHandle& app, const DownloadLimits& limits) {
    // What is not given is the default model's address and place.
    const std::string url = args.url ? *args.url : app.settings().default_model_url;
    const sfs::path file_name = args.destFilename ? *args.destFilename : std::string(DEFAULT_MODEL_FILE_NAME);
    const sfs::path folder = args.destDir ? sfs::path(*args.destDir)
                                          : fs::home_or_dot(app.environment()) / "jan" / "models" /
                                                (args.destDirName ? *args.destDirName : std::string(DEFAULT_MODEL_DIR_NAME));
    const sfs::path target = folder / file_name;
    const std::string target_text = fs::path_text(target);

    // The system would read a name or an address only up to a NUL, so the file would land
    // elsewhere than answered: refuse it before anything is made or fetched.
    if (text::has_nul(folder.native()))
        return fail(ErrorKind::invalid_input, fmt::format("Cannot create models dir: {}", text::nul_reason("path")));
    if (text::has_nul(url))
        return fail(ErrorKind::invalid_input, fmt::format("Request failed: {}", text::nul_reason("URL")));
    if (text::has_nul(file_name.native()))
        return fail(ErrorKind::invalid_input, fmt::format("Cannot create file: {}", text::nul_reason("path")));

    std::error_code ec;
    sfs::create_directories(folder, ec);
    if (ec) {
        // mkdir says "File exists" for a non-folder in the way; the library calls that ENOTDIR.
        struct stat in_way{};
        const int err = ec.value() == ENOTDIR && ::stat(folder.c_str(), &in_way) == 0 && !S_ISDIR(in_way.st_mode)
                            ? EEXIST
                            : ec.value();
        return fail(fmt::format("Cannot create models dir: {}", text::os_error_text(err)));
    }

    // A second download of this target waits here, then finds the first one's file.
    const auto lock = target_locks().get(target_key(folder, file_name));
    std::lock_guard serial(*lock);
    // What a killed run of this download left behind, often gigabytes. A live download of the
    // target in another instance of the program holds its file's lock and is left alone.
    if (const auto n = fs::remove_stale_staged(target); n > 0)
        log::info(log::JAN_LLM, "Removed {} unfinished download(s) of {}", n, target_text);

    // A large enough file is taken as the model; a smaller one is a leftover to replace.
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
        if (static_cast<std::uint64_t>(st.st_size) > PRESENT_OVER_BYTES) {
            log::info(log::JAN_LLM, "Model already present at {}", target_text);
            json::Value v = json::Value::object();
            v["done"] = true;
            v["path"] = target_text;
            v["percent"] = 100;
            app.emit(EVENT, json::to_ordered(v));
            return target_text;
        }
        ::unlink(target.c_str());
    } else if (errno != ENOENT) {
        ::unlink(target.c_str());
    }

    // The hub serves the file itself (not a page about it) when asked with this query.
    const std::string request_url = url.find('?') != std::string::npos ? url : url + "?download=true";

    // The size probe: its length, else the hub's own header for files it redirects to. The
    // length is read here rather than by the client, which would refuse the whole reply for a
    // malformed one and hide the second header.
    std::uint64_t total = 0;
    bool probe_answered = false;
    const auto network = http::Network::of(app.environment());
    auto head = http::fetch(http::Request::head(request_url)
                                .via(network)
                                .header("User-Agent", USER_AGENT)
                                .omit_header("Accept")
                                .with_timeout(limits.timeout)
                                .follow(limits.max_redirects)
                                .with_unchecked_length());
    if (head) {
        probe_answered = http::is_success(head->status);
        if (auto cl = head->headers.get("content-length"); cl && text::parse_u64(*cl)) {
            total = *text::parse_u64(*cl);
        } else if (auto xl = head->headers.get("x-linked-size"); xl && text::parse_u64(*xl)) {
            total = *text::parse_u64(*xl);
        }
    }
    // What a successful probe announced is what a whole body holds.
    const std::uint64_t announced = probe_answered ? total : 0;
    const std::uint64_t total_mb = total > 0 ? to_mb(total) : FALLBACK_TOTAL_MB;

    log::info(log::JAN_LLM, "Downloading model from {} ({} bytes)", url, total);
    app.emit(EVENT, progress(false, 0, 0, total_mb));

    // The body, piece by piece, into a temporary file beside the target.
    ProgressRule rule(total);
    std::optional<fs::StagedFile> out;
    std::optional<int> bad_status;
    std::optional<std::string> own_error;
    http::StreamHandlers h;
    h.on_head = [&](const http::Head& hd) {
        if (!http::is_success(hd.status)) {
            bad_status = hd.status;
            return false;
        }
        if (total == 0) {
            if (auto cl = hd.headers.get("content-length"); cl && text::parse_u64(*cl)) {
                total = *text::parse_u64(*cl);
                rule.set_total(total);
            }
        }
        auto f = open_output(target);
        if (!f) {
            own_error = f.error();
            return false;
        }
        out.emplace(std::move(f).value());
        return true;
    };
    h.on_data = [&](std::string_view piece) {
        // The probe's length is the whole file: a body past it is not that file, and one that
        // never ends would fill the disk.
        if (announced > 0 && piece.size() > announced - rule.downloaded()) {
            own_error = fmt::format("Stream error: the body is longer than the {} bytes announced", announced);
            return false;
        }
        if (auto w = out->write(piece); !w) {
            own_error = fmt::format("Write error: {}", w.error());
            return false;
        }
        const auto step = rule.add(piece.size());
        if (step.emit) app.emit(EVENT, progress(false, step.downloaded_mb, step.percent, total_mb));
        return true;
    };
    auto got = http::stream(http::Request::get(request_url)
                                .via(network)
                                .header("User-Agent", USER_AGENT)
                                .header("Accept", "*/*")
                                .with_timeout(limits.timeout)
                                .with_low_speed_limit(limits.low_speed)
                                .follow(limits.max_redirects),
                            h);
    if (bad_status) return fail(fmt::format("HTTP {} from {}", http::status_text(*bad_status), url));
    if (own_error) return fail(*own_error);
    if (!got) {
        if (http::head_arrived(got.err())) return fail(fmt::format("Stream error: {}", got.error()));
        return fail(fmt::format("Request failed: {}", got.error()));
    }
    // A reply without a length of its own ends when the connection closes, so a connection
    // cut short looks like a whole body; only the probe's length tells them apart.
    if (rule.downloaded() < announced)
        return fail(fmt::format("Stream error: the body ended after {} of the {} bytes announced", rule.downloaded(),
                                announced));
    if (!out) {
        // A reply without a body piece still makes its (empty) file.
        auto f = open_output(target);
        if (!f) return fail(f.error());
        out.emplace(std::move(f).value());
    }

    // Only a complete file on disk takes the target's name.
    if (auto f = out->flush(); !f) return fail(fmt::format("Flush error: {}", f.error()));
    if (auto c = out->commit(); !c) return fail(fmt::format("Flush error: {}", c.error()));

    log::info(log::JAN_LLM, "Model downloaded to {}", target_text);
    json::Value v = json::Value::object();
    v["done"] = true;
    v["downloaded_mb"] = to_mb(rule.downloaded());
    v["path"] = target_text;
    v["percent"] = 100;
    v["total_mb"] = total_mb;
    app.emit(EVENT, json::to_ordered(v));
    return target_text;
}

}  // namespace zarnik::jan_llm
