#include "platform/updater/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/text/text.h"

namespace zarnik::updater {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// A key or signature line: strict base64 (as `minisign -V` reads it) of exactly `want` bytes.
bool decode_line(std::string_view line, std::size_t want, std::string& out) {
    auto r = crypto::base64_decode(line);
    if (!r || r->size() != want) return false;
    out = std::move(r).value();
    return true;
}

std::string id_text_of(const std::array<std::uint8_t, 8>& id) {
    std::string s;
    for (int i = 7; i >= 0; --i) s += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
    return s;
}

// The text of a file, or of its base64 form.
std::string unwrap(std::string_view text) {
    const std::string t = trim(text);
    if (starts_with(t, UNTRUSTED)) return t;
    auto decoded = crypto::base64_decode(t);
    if (decoded && starts_with(*decoded, UNTRUSTED)) return std::move(decoded).value();
    return t;
}

}  // namespace

std::string PublicKey::id_text() const { return id_text_of(key_id); }

Result<PublicKey> parse_public_key(std::string_view setting) {
    const std::string text = unwrap(setting);
    if (text.empty()) return fail("no update public key is set");
    std::string_view key_line = text;
    if (starts_with(text, UNTRUSTED)) {
        const auto ls = lines_of(text);
        if (ls.size() < 2) return fail("the update public key is not a minisign public key");
        key_line = ls[1];
    }
    std::string raw;
    if (!decode_line(key_line, 42, raw) || raw.compare(0, 2, "Ed") != 0)
        return fail("the update public key is not a minisign public key");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw.data() + 2, 8);
    std::memcpy(k.key.data(), raw.data() + 10, 32);
    return k;
}

Result<Signature> parse_signature(std::string_view text) {
    const std::string t = unwrap(text);
    const auto ls = lines_of(t);
    const Error bad = fail("the update signature is not a minisign signature");
    if (ls.size() < 4 || !starts_with(ls[0], UNTRUSTED) || !starts_with(ls[2], TRUSTED)) return bad;
    std::string raw;
    if (!decode_line(ls[1], 74, raw)) return bad;
    Signature s;
    if (raw.compare(0, 2, "ED") == 0) s.prehashed = true;
    else if (raw.compare(0, 2, "Ed") == 0) s.prehashed = false;
    else return bad;
    std::memcpy(s.key_id.data(), raw.data() + 2, 8);
    std::memcpy(s.sig.data(), raw.data() + 10, 64);
    s.trusted_comment = std::string(ls[2].substr(TRUSTED.size()));
    if (!decode_line(ls[3], 64, raw)) return bad;
    std::memcpy(s.global_sig.data(), raw.data(), 64);
    return s;
}

Result<void> verify_fd(const PublicKey& key, const Signature& sig, int fd) {
    if (sodium_init() < 0) return fail("the signature library cannot start");
    if (sig.key_id != key.key_id)
        return fail(fmt::format("the update is signed by another key ({}, expected {})",
                                id_text_of(sig.key_id), key.id_text()));
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(text::os_error_text(errno));
    const auto size = static_cast<std::size_t>(st.st_size);

    bool ok = false;
    if (sig.prehashed) {
        crypto_generichash_state h;
        crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> buf(1 << 20);
        off_t off = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(text::os_error_text(errno));
            }
            if (n == 0) break;
            crypto_generichash_update(&h, buf.data(), static_cast<unsigned long long>(n));
            off += n;
        }
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&h, digest, sizeof digest);
        ok = crypto_sign_verify_detached(sig.sig.data(), digest, sizeof digest, key.key.data()) == 0;
    } else {
        // The legacy form signs the bytes themselves, so the whole file must be in view.
        const void* map = nullptr;
        if (size > 0) {
            map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map == MAP_FAILED) return fail(text::os_error_text(errno));
        }
        ok = crypto_sign_verify_detached(sig.sig.data(), static_cast<const unsigned char*>(map), size,
                                         key.key.data()) == 0;
        if (map) ::munmap(const_cast<void*>(map), size);
    }
    if (!ok) return fail("the update's signature does not match its file");

    std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_sig.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return fail("the update signature's trusted comment does not match");
    return {};
}

}  // namespace zarnik::updater
