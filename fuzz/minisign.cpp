// The minisign readers on arbitrary texts: parse_minisign_key on the updater's key setting, then
// verify_minisign of a message against a signature file (with a fixed good key when the setting
// is not one). Input: the key setting and the message as FuzzedDataProvider strings ('\' ends
// one, "\\" is a backslash), then the signature file. Every answer is one of the readers' texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "kvx/service/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvx::service;
  using kvx::fuzz::require;
  static const MinisignKey good_key = parse_minisign_key(kvx::fuzz::kMinisignKeySetting).value();
  FuzzedDataProvider input(data, size);
  const std::string key_setting = input.ConsumeRandomLengthString();
  const std::string message = input.ConsumeRandomLengthString();
  const std::string signature = input.ConsumeRemainingBytesAsString();

  auto parsed = parse_minisign_key(key_setting);
  if (!parsed) {
    require(parsed.error().message == "the updater's public key is not a minisign public key",
            "key error text");
  }
  const auto verified = verify_minisign(parsed ? *parsed : good_key, message, signature);
  if (verified) return 0;
  const std::string& failure = verified.error().message;
  static const std::array<std::string, 4> texts = {
      "the launcher update's signature is not a minisign signature",
      "the launcher update is signed with another key than the updater's",
      "the launcher update's signature does not verify",
      "the launcher update's trusted comment does not verify"};
  bool known = false;
  for (const std::string& t : texts) known = known || failure == t;
  require(known, "the signature error text is one of the check's");
  return 0;
}
