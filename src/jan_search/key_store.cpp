#include "jan_search/key_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::jan_search {

namespace {
constexpr const char* kKeyMember = "serper_api_key";
}

std::filesystem::path config_path() { return fs::desktop_data_dir() / "jan-config.json"; }

std::optional<json::Value> read_config() {
    std::ifstream in(config_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto parsed = json::parse(ss.str());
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
