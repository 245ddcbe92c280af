#include "platform/crypto/sha256.h"

#include <openssl/sha.h>

namespace zarnik::crypto {

std::string sha256(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

}  // namespace zarnik::crypto
