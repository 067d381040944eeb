// The check of a release manifest's detached Ed25519 signature against the release key.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kvx/error.hpp"

namespace kvx {

// Accepts `manifest_bytes` (exactly as fetched) only if `signature_file` holds the base64 text of
// a valid Ed25519 signature of them under `key_text`, the base64 text of the release public key.
// Every failure is Integrity; key faults are reported before the signature file is looked at.
Status verify_manifest_signature(std::string_view key_text, std::string_view manifest_bytes,
                                 std::string_view signature_file);

// Ed25519 (RFC 8032) verification of `message` under a raw 32-byte public key, as OpenSSL does it:
// S < L is required, small-order keys and R are accepted. Shared by the release and update checks.
bool ed25519_verifies(std::span<const std::uint8_t, 32> public_key,
                      std::span<const std::uint8_t, 64> signature,
                      std::span<const std::uint8_t> message);

// Integrity "manifest signature does not match the release key".
CoreError signature_mismatch_error();

}  // namespace kvx
