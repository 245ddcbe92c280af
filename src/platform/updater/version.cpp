#include "platform/updater/version.h"

#include <charconv>

#include <fmt/format.h>

namespace zarnik::updater {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool valid_ident(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'))
            return false;
    return true;
}

bool number(std::string_view s, std::uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    const Error bad = fail(fmt::format("`{}` is not a semantic version", text));
    std::string_view core = text;
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        for (auto id : split(core.substr(plus + 1), '.'))
            if (!valid_ident(id)) return bad;
        core = core.substr(0, plus);
    }
    Version v;
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        for (auto id : split(core.substr(dash + 1), '.')) {
            if (!valid_ident(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad;
            v.pre.emplace_back(id);
        }
        core = core.substr(0, dash);
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3 || !number(parts[0], v.major) || !number(parts[1], v.minor) ||
        !number(parts[2], v.patch))
        return bad;
    return v;
}

int compare(const Version& a, const Version& b) {
    const auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        const bool nx = all_digits(x), ny = all_digits(y);
        if (nx && ny) {
            if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (nx != ny) {
            return nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    return cmp(a.pre.size(), b.pre.size());
}

}  // namespace zarnik::updater
