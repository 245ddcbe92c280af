#include "platform/crypto/random.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace zarnik::crypto {
namespace {

void ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no randomness source: nothing is safe to do
    });
}

std::string encode(std::string_view bytes, int variant) {
    ensure_init();
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

}  // namespace

std::uint32_t random_u32() {
    ensure_init();
    return randombytes_random();
}

void random_bytes(void* buf, std::size_t n) {
    ensure_init();
    randombytes_buf(buf, n);
}

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool base64_decode(std::string_view text, std::string& out) {
    ensure_init();
    out.assign(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        out.clear();
        return false;
    }
    out.resize(len);
    return true;
}

Result<std::string> base64_decode_checked(std::string_view text) {
    const auto in_alphabet = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    std::size_t pad_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (pad_at == text.size()) pad_at = i;
            continue;
        }
        if (!in_alphabet(c) || pad_at != text.size())
            return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.size() % 4 != 0) return fail("Invalid input length.");
    if (text.size() - pad_at > 2) return fail("Invalid padding.");
    std::string out;
    if (!base64_decode(text, out)) {
        // Only non-zero bits after the last whole byte are left to refuse.
        const std::size_t last = pad_at - 1;
        return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<unsigned char>(text[last]), last));
    }
    return out;
}

std::string sha256(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

}  // namespace zarnik::crypto
