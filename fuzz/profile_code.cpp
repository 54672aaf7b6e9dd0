// Profile codes: the input as a code, and the input as the payload inside a well-formed
// code, so the JSON layer is reached without the fuzzer having to find zlib streams.
#include "codes/share_code.h"
#include "fuzz_support.h"
#include "profiles/private_keys.h"
#include "profiles/profile_code.h"

using namespace velkaro;
using namespace velkaro::profiles;

namespace {

void check(std::string_view code) {
  auto decoded = decode_profile_code(code);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().coded_code() == ErrorCode::ProfileCode);
    return;
  }
  FUZZ_CHECK(decoded->data.config.is_object() && decoded->data.components.is_object());
  for (auto it = decoded->data.config.begin(); it != decoded->data.config.end(); ++it) {
    FUZZ_CHECK(!is_private_config_key(it.key()));
  }
  // What a code gives makes a code that gives it again, and always the same code.
  auto again = encode_profile_code(decoded->name, decoded->data);
  FUZZ_CHECK(again.has_value());
  auto same = encode_profile_code(decoded->name, decoded->data);
  FUZZ_CHECK(same.has_value() && *same == *again);
  auto reread = decode_profile_code(*again);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  check(text);
  check(codes::encode_share_code(kProfileCodePrefix, text));
  return 0;
}
