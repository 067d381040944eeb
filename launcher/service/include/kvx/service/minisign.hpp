// Minisign signatures of launcher update packages: the public key of the updater's settings and
// the check of a package against a signature file, including its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kvx/result.hpp"

namespace kvx::service {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// `settings_text` is the base64 text of a minisign public-key file (comment line and key line),
// as the updater's settings hold it. Answers the key or the display text of what is wrong.
Result<MinisignKey, Failure> parse_minisign_key(std::string_view settings_text);

// Checks `message` against `signature_file` (the text of a .minisig file) as minisign does: the
// key id must match, the signature ("Ed" over the message, "ED" over its BLAKE2b-512) must verify,
// and so must the global signature over the signature and the trusted comment. Fails with the
// display text of the first check that does not hold.
Result<void, Failure> verify_minisign(const MinisignKey& key, std::string_view message,
                                      std::string_view signature_file);

// The same check of the file `message_file`: a prehashed ("ED") signature streams the file, a
// legacy ("Ed") one reads it whole. A file that cannot be read answers its file error's text.
Result<void, Failure> verify_minisign_file(const MinisignKey& key,
                                           const std::filesystem::path& message_file,
                                           std::string_view signature_file);

}  // namespace kvx::service
