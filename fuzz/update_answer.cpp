// The self-update endpoint's answer, the semantic versions it carries and the signature
// check of an offer.
#include "framework_core/updater.h"
#include "fuzz_support.h"

using namespace velkaro;

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  UpdaterConfig config;
  config.base_url = "https://api.durnevaro.ru";
  config.public_key = std::string(fuzz::kFixturePublicKey);
  config.current_version = "0.1.0";

  auto answer = read_update_answer(text, config);
  if (answer && *answer) {
    const UpdateOffer& offer = **answer;
    auto offered = parse_semver(offer.version);
    FUZZ_CHECK(offered.has_value());
    FUZZ_CHECK(compare_semver(*offered, *parse_semver(config.current_version)) > 0);
    auto verified = verify_update("", config, offer);
    FUZZ_CHECK(!verified.has_value());
    FUZZ_CHECK(error_code(verified.error()) == ErrorCode::SignatureInvalid);
  }

  // Precedence is a total order: the first two lines compared both ways.
  auto nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  std::string_view second = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  second = second.substr(0, second.find('\n'));
  auto a = parse_semver(first);
  auto b = parse_semver(second);
  if (a) FUZZ_CHECK(compare_semver(*a, *a) == 0);
  if (a && b) FUZZ_CHECK(sign(compare_semver(*a, *b)) == -sign(compare_semver(*b, *a)));
  return 0;
}
