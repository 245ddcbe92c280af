// Base64 (RFC 4648) in both alphabets. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zarnik::crypto {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);

// Strict standard decoding: only the 64 symbols of the standard alphabet, padding required, no
// white space, no bits left over. Every byte is checked here before the library decodes, since
// libsodium 1.0.18 reads any byte of 0x80 or more as "/". The error (kind parse) describes the
// first fault: "Invalid symbol 10, offset 4.", "Invalid input length.", "Invalid padding.",
// "Invalid last symbol 66, offset 3.".
Result<std::string> base64_decode(std::string_view text);

}  // namespace zarnik::crypto
