// Cryptographically strong randomness, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarnik::crypto {

std::uint32_t random_u32();
void random_bytes(void* buf, std::size_t n);

}  // namespace zarnik::crypto
