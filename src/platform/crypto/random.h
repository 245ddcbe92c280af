// Cryptographically strong randomness, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zarnik::crypto {

std::uint32_t random_u32();
void random_bytes(void* buf, std::size_t n);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
// Strict standard decoding (padding required, no white space); false on any fault.
bool base64_decode(std::string_view text, std::string& out);
// The same strict decoding, with a description of the first fault: "Invalid symbol 10, offset
// 4.", "Invalid input length.", "Invalid padding.", "Invalid last symbol 66, offset 3.".
Result<std::string> base64_decode_checked(std::string_view text);

// Raw 32-byte digest.
std::string sha256(std::string_view bytes);

}  // namespace zarnik::crypto
