#include "platform/crypto/base64.h"

#include <sodium.h>

#include <fmt/format.h>

namespace zarnik::crypto {
namespace {

std::string encode(std::string_view bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error bad(std::string text) { return fail(ErrorKind::parse, std::move(text)); }

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<std::string> base64_decode(std::string_view text) {
    std::size_t pad_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (pad_at == text.size()) pad_at = i;
            continue;
        }
        if (!in_alphabet(c) || pad_at != text.size()) return bad(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.size() % 4 != 0) return bad("Invalid input length.");
    if (text.size() - pad_at > 2) return bad("Invalid padding.");

    std::string out(text.size() / 4 * 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        // Only non-zero bits after the last whole byte are left to refuse.
        const std::size_t last = pad_at - 1;
        return bad(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    out.resize(len);
    return out;
}

}  // namespace zarnik::crypto
