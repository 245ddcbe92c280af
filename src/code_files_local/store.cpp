#include "code_files_local/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "platform/app_files/app_files.h"
#include "platform/crypto/random.h"
#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/json/record.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::code_files_local {
namespace {

namespace stdfs = std::filesystem;

// Refused before any file is touched, so that an id can never name a file outside the folder.
Result<void> check_id(const std::string& id) {
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return fail(fmt::format("Invalid id: {}", id));
    return {};
}

stdfs::path file_of(const stdfs::path& dir, const std::string& id) { return dir / (id + ".json"); }

struct StoredText {
    std::string text;
    std::uint64_t size = 0;  // as the file system reports it
};

// The whole file as UTF-8 text; nullopt for any failure (absent, a folder or anything else that
// is not a regular file, larger than MAX_STORED_BYTES, unreadable, not UTF-8). The open never
// blocks, so a FIFO planted in the folder cannot hold a command.
std::optional<StoredText> read_text(const stdfs::path& p) {
    auto fd = fs::open_regular(p, O_RDONLY);
    if (!fd) return std::nullopt;
    StoredText out;
    struct stat st{};
    if (::fstat(fd->get(), &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
    if (out.size > MAX_STORED_BYTES) return std::nullopt;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.text.size() + static_cast<std::size_t>(n) > MAX_STORED_BYTES) return std::nullopt;  // grew meanwhile
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(out.text)) return std::nullopt;
    return out;
}

std::uint64_t size_of(const stdfs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

LocalCodeFileMeta meta_of(const LocalCodeFile& f, std::uint64_t size) {
    return {f.id, f.name, f.language, f.created_at, f.updated_at, size};
}

// Replaces the file as a whole: a reader sees the old or the new record, and a failed write
// leaves the old one. The temporary name ends in ".part", so the listing never shows it.
// Errors: "Serialization error: {}" or `write_prefix` and the system error text.
Result<void> write_record(const stdfs::path& path, const LocalCodeFile& f, std::string_view write_prefix) {
    auto text = stored_form(f);
    if (!text) return std::move(text).take_error();
    // What a killed save of this record left; a save in flight holds its lock and stays.
    if (const auto n = fs::remove_stale_staged(path); n > 0)
        log::info(log::CODE_FILES, "Removed {} unfinished save(s) of {}", n, fs::path_text(path));
    auto staged = fs::StagedFile::create(path);
    if (!staged) return fail(fmt::format("{}{}", write_prefix, staged.error()));
    if (auto r = staged->write(*text); !r) return fail(fmt::format("{}{}", write_prefix, r.error()));
    if (auto r = staged->commit(); !r) return fail(fmt::format("{}{}", write_prefix, r.error()));
    return {};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<stdfs::path> code_files_dir(const Environment& env) {
    auto folder = app_files::code_files_folder(env);
    if (!folder) return fail("Cannot determine home directory");
    stdfs::path dir = std::move(*folder);
    if (!fs::exists(dir)) {
        std::error_code ec;
        stdfs::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Cannot create code-files directory: {}", text::os_error_text(ec.value())));
    }
    return dir;
}

std::string make_id(std::int64_t micros, std::uint32_t random) {
    return fmt::format("{:x}-{:x}", micros < 0 ? 0 : micros, random);
}

std::string new_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return make_id(std::chrono::duration_cast<std::chrono::microseconds>(since).count(), crypto::random_u32());
}

std::string iso_time(std::int64_t secs) {
    if (secs < 0) secs = 0;
    const std::int64_t second = secs % 60, minute = (secs / 60) % 60, hour = (secs / 3600) % 24;
    std::int64_t days = secs / 86400;
    std::int64_t year = 1970;
    while (days >= (is_leap(year) ? 366 : 365)) {
        days -= is_leap(year) ? 366 : 365;
        ++year;
    }
    const int lengths[12] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 1;
    while (month <= 12 && days >= lengths[month - 1]) {
        days -= lengths[month - 1];
        ++month;
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, days + 1, hour, minute, second);
}

std::string now_iso() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return iso_time(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<std::string> stored_form(const LocalCodeFile& f) {
    try {
        return json::dump_pretty(json::encode(f), 2);
    } catch (const std::exception& e) {
        return fail(fmt::format("Serialization error: {}", e.what()));
    }
}

Result<LocalCodeFile> read_record(std::string_view text) { return json::decode_text_located<LocalCodeFile>(text); }

Result<std::vector<LocalCodeFileMeta>> list_files(const Environment& env) {
    auto dir = code_files_dir(env);
    if (!dir) return std::move(dir).take_error();
    std::error_code ec;
    stdfs::directory_iterator it(*dir, ec);
    if (ec) return fail(fmt::format("Cannot read code-files directory: {}", text::os_error_text(ec.value())));
    std::vector<LocalCodeFileMeta> out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        auto stored = read_text(it->path());
        if (!stored) continue;
        auto rec = read_record(stored->text);
        if (!rec) continue;
        out.push_back(meta_of(*rec, stored->size));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const LocalCodeFileMeta& a, const LocalCodeFileMeta& b) { return a.updated_at > b.updated_at; });
    return out;
}

Result<LocalCodeFile> read_file(const std::string& id, const Environment& env) {
    auto dir = code_files_dir(env);
    if (!dir) return std::move(dir).take_error();
    if (auto r = check_id(id); !r) return std::move(r).take_error();
    auto stored = read_text(file_of(*dir, id));
    if (!stored) return fail(fmt::format("File not found: {}", id));
    auto rec = read_record(stored->text);
    if (!rec) return fail(fmt::format("Invalid file data: {}", rec.error()));
    return rec;
}

Result<LocalCodeFile> save_file(const SaveLocalFileRequest& req, const Environment& env) {
    auto dir = code_files_dir(env);
    if (!dir) return std::move(dir).take_error();
    const std::string now = now_iso();
    LocalCodeFile f{"", req.name, req.language, req.code, now, now};
    if (!req.id) {
        f.id = new_id();
    } else {
        if (auto r = check_id(*req.id); !r) return std::move(r).take_error();
        f.id = *req.id;
        // The first save's time survives as long as the old file still reads as a record.
        if (auto stored = read_text(file_of(*dir, f.id))) {
            if (auto old = read_record(stored->text)) f.created_at = old->created_at;
        }
    }
    if (auto r = write_record(file_of(*dir, f.id), f, "Cannot write file: "); !r) return std::move(r).take_error();
    return f;
}

Result<LocalCodeFileMeta> rename_file(const std::string& id, const std::string& new_name, const Environment& env) {
    auto dir = code_files_dir(env);
    if (!dir) return std::move(dir).take_error();
    if (auto r = check_id(id); !r) return std::move(r).take_error();
    const auto path = file_of(*dir, id);
    auto stored = read_text(path);
    if (!stored) return fail(fmt::format("File not found: {}", id));
    auto rec = read_record(stored->text);
    if (!rec) return fail(fmt::format("Invalid data: {}", rec.error()));
    LocalCodeFile f = std::move(rec).value();
    f.name = new_name;
    f.updated_at = now_iso();
    if (auto r = write_record(path, f, "Cannot write: "); !r) return std::move(r).take_error();
    return meta_of(f, size_of(path));
}

Result<void> delete_file(const std::string& id, const Environment& env) {
    auto dir = code_files_dir(env);
    if (!dir) return std::move(dir).take_error();
    if (auto r = check_id(id); !r) return std::move(r).take_error();
    const auto path = file_of(*dir, id);
    if (!fs::exists(path)) return {};
    if (::unlink(path.c_str()) != 0) return fail(fmt::format("Cannot delete file: {}", text::os_error_text(errno)));
    return {};
}

Result<std::string> dir_text(const Environment& env) {
    auto dir = code_files_dir(env);
    if (!dir) return std::move(dir).take_error();
    return fs::path_text(*dir);
}

}  // namespace zarnik::code_files_local
