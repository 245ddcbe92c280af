#include "jan_search/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_search {

namespace {
constexpr const char* kKeyMember = "serper_api_key";
}

std::filesystem::path config_path() { return fs::desktop_data_dir() / "jan-config.json"; }

namespace {

// The whole file, or nothing when it cannot be read. The open never blocks: a FIFO or device
// under the config's name is not a config.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto fd = fs::open_regular(path, O_RDONLY);
    if (!fd) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<json::Value> read_config() {
    const auto text = read_whole(config_path());
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    return std::move(parsed->value);
}

std::string get_serper_key() {
    if (const char* env = std::getenv("SERPER_API_KEY"); env && *env && text::is_valid_utf8(env)) return env;
    const auto cfg = read_config();
    if (!cfg) return {};
    const auto it = cfg->find(kKeyMember);
    if (it == cfg->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<char32_t> key_control_char(std::string_view key) {
    for (std::size_t i = 0; i < key.size();) {
        char32_t c = 0;
        const std::size_t n = text::utf8_seq_len(key, i, &c);
        if (n == 0) {
            ++i;  // not a character at all; the JSON reader never hands us such a key
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return c;
        i += n;
    }
    return std::nullopt;
}

std::string mask_key(std::string_view key) {
    const std::size_t n = key.size();
    if (n == 0) return {};
    if (n <= 8) return "****";
    std::size_t tail = n - 4;
    while (tail < n && (static_cast<unsigned char>(key[tail]) & 0xC0) == 0x80) ++tail;
    return std::string(text::prefix_at_boundary(key, 4)) + "..." + std::string(key.substr(tail));
}

SerperKeyStatus get_serper_key_status() {
    const std::string key = get_serper_key();
    return SerperKeyStatus{!key.empty(), mask_key(key)};
}

Result<void> set_serper_key(const std::string& key) {
    // A key that could never be sent is refused now rather than at every search.
    if (const auto c = key_control_char(key)) {
        return fail(ErrorKind::invalid_input,
                    *c == 0 ? std::string("API key không hợp lệ: chứa ký tự NUL (U+0000)")
                            : fmt::format("API key không hợp lệ: chứa ký tự điều khiển (U+{:04X})",
                                          static_cast<std::uint32_t>(*c)));
    }
    const auto path = config_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(text::os_error_text(ec.value()));

    json::Value cfg = read_config().value_or(json::Value::object());
    cfg[kKeyMember] = key;
    // Sorted members, two blanks per level, no line feed at the end.
    const std::string body = json::dump_pretty(json::to_ordered(cfg), 2);

    // Written beside the old file and renamed over it, so a failed write never leaves a broken
    // config; owner-only, since it holds a secret.
    auto staged = fs::StagedFile::create(path, S_IRUSR | S_IWUSR);
    if (!staged) return fail("Không thể lưu config: " + staged.error());
    if (auto w = staged->write(body); !w) return fail("Không thể lưu config: " + w.error());
    if (auto c = staged->commit(); !c) return fail("Không thể lưu config: " + c.error());
    log::info(log::kJanSearch, "✅ Serper API key saved to config");
    return {};
}

}  // namespace zarnik::jan_search
