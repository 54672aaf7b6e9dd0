// The headless host's input: lines cut from a stream with a limit (small here, so that
// long lines are common), each taken as a request or answered with a refusal.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "host/line_protocol.h"

using namespace velkaro;

namespace {

constexpr std::size_t kLimit = 256;

// Each answer line is one line of JSON: an object with "id", "ok" false and an "error".
void check_refusal(const std::string& line) {
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto value = parse_json_strict(line);
  FUZZ_CHECK(value.has_value() && value->is_object());
  FUZZ_CHECK(value->contains("id") && value->at("ok") == false && value->at("error").is_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream = fuzz::text_of(data, size);
  // The reads come in pieces of varying size, as a pipe gives them.
  std::size_t at = 0;
  std::size_t turn = 0;
  LineReader reader(
      [&](char* buffer, std::size_t room) -> std::ptrdiff_t {
        std::size_t n = std::min({room, stream.size() - at, std::size_t{1} + (turn++ * 37) % 101});
        std::memcpy(buffer, stream.data() + at, n);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      kLimit, 64);

  // What the reader gives must match a plain split of the whole input.
  std::size_t start = 0;
  std::string line;
  while (true) {
    auto status = reader.next(line);
    if (status == LineReader::Status::End) {
      FUZZ_CHECK(start >= stream.size());
      break;
    }
    FUZZ_CHECK(start < stream.size());
    auto nl = stream.find('\n', start);
    std::string_view expected = stream.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? stream.size() : nl + 1;
    if (status == LineReader::Status::TooLong) {
      FUZZ_CHECK(expected.size() > kLimit && line.empty());
      check_refusal(too_long_line(kLimit));
      continue;
    }
    FUZZ_CHECK(line == expected);

    auto taken = take_request(line);
    if (!taken) {
      FUZZ_CHECK(line.find_first_not_of(" \t\r") == std::string::npos);
      continue;
    }
    if (!*taken) {
      check_refusal(taken->error());
      continue;
    }
    // The id is echoed as valid JSON; a made-up answer around it is one JSON line.
    const HostRequest& request = **taken;
    FUZZ_CHECK(parse_json_strict(request.id_text, {.reject_duplicate_keys = false}).has_value());
    FUZZ_CHECK(request.args.is_object());
    check_refusal(answer_line(request.id_text, command_not_found(request.command)));
    check_refusal(refusal_line(request.id_text, request.command));
  }
  return 0;
}
