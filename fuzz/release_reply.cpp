// The release service's reply (the latest release for a game version) and the check of
// its signature, which reads the signature text and the key.
#include "fuzz_support.h"
#include "releases/release.h"
#include "releases/release_signature.h"
#include "text/utf8.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  auto latest = parse_latest_release(text);
  if (!latest) {
    FUZZ_CHECK(latest.error().variant() == AppError::Variant::Json);
    return 0;
  }
  if (!latest->release) return 0;
  const Release& release = *latest->release;
  std::string signed_text = signed_release_text(release);
  FUZZ_CHECK(signed_text.starts_with("velkaro-modpack-release/1\n") && signed_text.ends_with('\n'));
  for (std::string_view key : {fuzz::kFixturePublicKey, RELEASE_PUBLIC_KEY}) {
    auto verified = verify_release_signature(release, key);
    if (!verified) FUZZ_CHECK(error_code(verified.error()) == ErrorCode::SignatureInvalid);
  }
  if (release.signature) {
    if (auto decoded = decode_signature_text(*release.signature)) FUZZ_CHECK(is_valid_utf8(*decoded));
  }
  return 0;
}
