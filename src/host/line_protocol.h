// The host's line protocol: bounded lines in, requests taken from them, answer lines out.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "json/json_io.h"

namespace velkaro {

// Longest request line the host reads, its newline not counted.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{64} << 20;

// Splits a byte stream at "\n". A line longer than the limit is reported once and the
// rest of it is skipped as it arrives, so it is never held whole.
class LineReader {
 public:
  // Fills up to `size` bytes and returns how many; 0 (or less) ends the input.
  using Source = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

  enum class Status { Line, TooLong, End };

  explicit LineReader(Source source, std::size_t max_bytes = kMaxRequestLineBytes,
                      std::size_t chunk_bytes = 64 * 1024);

  // Line: `line` holds the next line without its "\n" (a last line may lack one).
  // TooLong: a line over the limit was skipped; `line` is empty. End: no more input.
  Status next(std::string& line);

 private:
  bool fill();

  Source source_;
  std::size_t max_bytes_;
  std::vector<char> chunk_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// What the host answers with an id: the id written as compact JSON.
struct HostRequest {
  std::string id_text;
  std::string command;
  Json args;
};

// None for a blank line; otherwise the request, or the line that refuses it. A line with
// an id is refused with that id; only a line without one is refused with null.
std::optional<std::expected<HostRequest, std::string>> take_request(std::string_view line);

// {"id":<id>,"ok":...,"value"|"error":...}
std::string answer_line(std::string_view id_text, const CommandAnswer& answer);
// {"id":<id>,"ok":false,"error":"<why>"}
std::string refusal_line(std::string_view id_text, std::string_view why);
// The refusal of a line over the limit.
std::string too_long_line(std::size_t max_bytes = kMaxRequestLineBytes);

}  // namespace velkaro
