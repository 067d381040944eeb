// verify_manifest_signature on arbitrary key, manifest and signature texts. Input: the key text
// and the manifest as FuzzedDataProvider strings ('\' ends one, "\\" is a backslash), then the
// signature file. Every failure is Integrity with one of the check's texts, and a key fault is
// reported whatever the signature file holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "kvx/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvx::fuzz::require;
  FuzzedDataProvider input(data, size);
  const std::string key = input.ConsumeRandomLengthString();
  const std::string manifest = input.ConsumeRandomLengthString();
  const std::string signature = input.ConsumeRemainingBytesAsString();

  const kvx::Status verified = kvx::verify_manifest_signature(key, manifest, signature);
  if (verified) return 0;
  require(verified.error().kind() == kvx::CoreError::Kind::Integrity, "the error is Integrity");
  const std::string& text = verified.error().text();
  static const std::array<std::string, 3> key_faults = {
      "no release key configured in this launcher build", "malformed release public key",
      "invalid release public key"};
  static const std::array<std::string, 3> signature_faults = {
      "signature is not text", "malformed signature",
      "manifest signature does not match the release key"};
  bool key_fault = false, known = false;
  for (const std::string& t : key_faults) key_fault = key_fault || text == t;
  for (const std::string& t : signature_faults) known = known || text == t;
  require(key_fault || known, "the error text is one of the check's");
  if (key_fault) {
    const kvx::Status again = kvx::verify_manifest_signature(key, manifest, "");
    require(!again && again.error().text() == text, "a key fault comes before the signature");
  }
  return 0;
}
