// SHA-256 (OpenSSL underneath). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zarnik::crypto {

// The raw 32-byte digest.
std::string sha256(std::string_view bytes);

}  // namespace zarnik::crypto
