// Minisign signatures (Ed25519, libsodium): the public key of the installation and the
// signature of an update artifact, both in minisign's own text forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zarnik::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    // As minisign prints it: 16 upper-case hex digits.
    std::string id_text() const;
};

struct Signature {
    bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> sig{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_sig{};  // covers sig followed by the trusted comment
};

// The key as the installation stores it: the base64 form of the whole public key file
// ("untrusted comment: ..." and the key line), or the key line alone.
Result<PublicKey> parse_public_key(std::string_view setting);

// A signature file's text, or the base64 form of that text (as update manifests carry it).
Result<Signature> parse_signature(std::string_view text);

// Checks the whole content of the open file `fd` (read from offset 0, without moving its
// position) against `sig` made by `key`: the key ids must match, the file's signature and the
// trusted comment's signature must both verify.
Result<void> verify_fd(const PublicKey& key, const Signature& sig, int fd);

}  // namespace zarnik::updater
