#include "jan_search/key_store.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/app_files/app_files.h"
#include "platform/fs/paths.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_search {

namespace {
constexpr const char* KEY_MEMBER = "serper_api_key";
}

std::string get_serper_key(const Environment& env) {
    if (env.serper_api_key) return *env.serper_api_key;
    const auto cfg = app_files::read_config(env);
    if (!cfg) return {};
    const auto it = cfg->find(KEY_MEMBER);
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

SerperKeyStatus get_serper_key_status(const Environment& env) {
    const std::string key = get_serper_key(env);
    return SerperKeyStatus{!key.empty(), mask_key(key)};
}

Result<void> set_serper_key(const std::string& key, const Environment& env) {
    // A key that could never be sent is refused now rather than at every search.
    if (const auto c = key_control_char(key)) {
        return fail(ErrorKind::invalid_input,
                    *c == 0 ? std::string("API key không hợp lệ: chứa ký tự NUL (U+0000)")
                            : fmt::format("API key không hợp lệ: chứa ký tự điều khiển (U+{:04X})",
                                          static_cast<std::uint32_t>(*c)));
    }
    if (auto made = app_files::create_config_folder(env); !made) return made;

    auto read = app_files::read_config(env);
    // Too large to read is not the same as broken: the user's members may be in it, and
    // writing the key alone would lose them.
    if (!read && read.kind() == ErrorKind::too_large)
        return fail(ErrorKind::too_large,
                    fmt::format("Không thể lưu config: {} is larger than 1 MiB and was left as it is",
                                fs::path_text(app_files::config_path(env))));
    json::Value cfg = read ? std::move(read).value() : json::Value::object();
    cfg[KEY_MEMBER] = key;
    if (auto w = app_files::write_config(env, cfg); !w) return fail("Không thể lưu config: " + w.error());
    log::info(log::JAN_SEARCH, "✅ Serper API key saved to config");
    return {};
}

}  // namespace zarnik::jan_search
