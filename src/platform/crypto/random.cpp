#include "platform/crypto/random.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace zarnik::crypto {
namespace {

void ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no randomness source: nothing is safe to do
    });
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

}  // namespace zarnik::crypto
