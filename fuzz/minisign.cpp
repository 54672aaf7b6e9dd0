// minisign files: the public key, the signature with its trusted comment, strict base64,
// and the verification over data. Input: key file, signature file and data, separated by
// "=====" lines.
#include "fuzz_support.h"
#include "releases/minisign.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view whole = fuzz::text_of(data, size);
  auto parts = fuzz::split_parts(whole, 3);

  // Strict base64 has one text for each byte string.
  FUZZ_CHECK(decode_base64(encode_base64(whole)).value() == whole);
  for (auto part : parts) {
    if (auto decoded = decode_base64(part)) FUZZ_CHECK(encode_base64(*decoded) == part);
  }

  auto key = parse_minisign_public_key(parts[0]);
  auto signature = parse_minisign_signature(parts[1]);
  if (!key) FUZZ_CHECK(!key.error().empty());
  if (!signature) FUZZ_CHECK(!signature.error().empty());
  if (!key || !signature) return 0;
  auto verified = verify_minisign(*key, *signature, parts[2]);
  if (!verified) FUZZ_CHECK(!verified.error().empty());
  // A signature holds for its data only: one more byte breaks it.
  if (verified) FUZZ_CHECK(!verify_minisign(*key, *signature, std::string(parts[2]) + "x").has_value());
  return 0;
}
