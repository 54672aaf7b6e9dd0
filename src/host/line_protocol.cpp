#include "host/line_protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "json/json_io.h"

namespace velkaro {

LineReader::LineReader(Source source, std::size_t max_bytes, std::size_t chunk_bytes)
    : source_(std::move(source)), max_bytes_(max_bytes), chunk_(std::max<std::size_t>(chunk_bytes, 1)) {}

bool LineReader::fill() {
  if (ended_) return false;
  std::ptrdiff_t got = source_(chunk_.data(), chunk_.size());
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  begin_ = 0;
  end_ = std::min(static_cast<std::size_t>(got), chunk_.size());
  return true;
}

namespace {

// Lines up to this size reuse their buffer; a longer one gets a buffer of the whole limit.
constexpr std::size_t kSmallLineBytes = std::size_t{1} << 20;

}  // namespace

LineReader::Status LineReader::next(std::string& line) {
  // The buffer of a long line is not kept for the lines after it.
  if (line.capacity() > kSmallLineBytes) std::string().swap(line);
  line.clear();
  bool too_long = false;
  bool any = false;
  while (true) {
    if (begin_ == end_ && !fill()) {
      if (too_long) return Status::TooLong;
      return any ? Status::Line : Status::End;
    }
    any = true;
    const char* start = chunk_.data() + begin_;
    std::size_t available = end_ - begin_;
    const void* found = std::memchr(start, '\n', available);
    std::size_t piece = found ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : available;
    if (!too_long) {
      if (piece > max_bytes_ - line.size()) {
        // Over the limit: drop what was gathered and skip the rest of the line.
        too_long = true;
        std::string().swap(line);
      } else {
        // Reserving the limit at once maps pages that become resident only as bytes
        // arrive, and saves the copies (and the doubled peak) of growing step by step.
        std::size_t needed = line.size() + piece;
        if (needed > line.capacity() && needed > kSmallLineBytes) line.reserve(max_bytes_);
        line.append(start, piece);
      }
    }
    if (found) {
      begin_ += piece + 1;
      return too_long ? Status::TooLong : Status::Line;
    }
    begin_ = end_;
  }
}

std::string answer_line(std::string_view id_text, const CommandAnswer& answer) {
  return fmt::format("{{\"id\":{},\"ok\":{},\"{}\":{}}}", id_text, answer.ok ? "true" : "false",
                     answer.ok ? "value" : "error", answer.json);
}

std::string refusal_line(std::string_view id_text, std::string_view why) {
  return fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", id_text,
                     json_string_text(why));
}

std::string too_long_line(std::size_t max_bytes) {
  return refusal_line("null", fmt::format("a request line must not be longer than {} bytes", max_bytes));
}

namespace {

std::string duplicate_field(const JsonRepeatedKeys& repeats) {
  return fmt::format("duplicate field `{}`", repeats.marks.begin()->second);
}

// An object in the value repeated one of its keys.
bool holds_repeats(const Json& value, const JsonRepeatedKeys& repeats) {
  if (const auto* object = value.get_ptr<const Json::object_t*>()) {
    auto at = repeats.marks.lower_bound({object, std::string()});
    if (at != repeats.marks.end() && at->first == object) return true;
  }
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (holds_repeats(element, repeats)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::expected<HostRequest, std::string>> take_request(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  // Repeats are noted rather than refused by the reader, so that the refusal can carry the id.
  JsonRepeatedKeys repeats;
  auto request = parse_json_strict(line, {.reject_bom = false, .note_repeated_keys = &repeats});
  if (!request) return std::unexpected(refusal_line("null", "not JSON: " + request.error().text()));
  if (!request->is_object()) return std::unexpected(refusal_line("null", "a request must be a JSON object"));
  auto id = request->find("id");
  // An id given twice, or one that repeats a key itself, is not what the sender wrote.
  if (id == request->end() || repeats.contains(*request, "id") || holds_repeats(*id, repeats)) {
    if (!repeats.marks.empty()) return std::unexpected(refusal_line("null", duplicate_field(repeats)));
    return std::unexpected(refusal_line("null", "a request needs an \"id\""));
  }
  auto id_text = dump_json(*id);
  if (!id_text) return std::unexpected(refusal_line("null", "the \"id\" cannot be written: " + id_text.error().text()));
  // The window refuses a call with a key given twice anywhere in it; taking the last
  // value instead would run a request other than the one its sender may have meant.
  if (!repeats.marks.empty()) return std::unexpected(refusal_line(*id_text, duplicate_field(repeats)));

  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    return std::unexpected(refusal_line(*id_text, "a request needs a \"cmd\" string"));
  }
  auto args = request->find("args");
  if (args != request->end() && !args->is_object()) {
    return std::unexpected(refusal_line(*id_text, "\"args\" must be a JSON object"));
  }
  HostRequest taken;
  taken.id_text = std::move(*id_text);
  taken.command = cmd->get<std::string>();
  taken.args = args == request->end() ? Json::object() : std::move(*args);
  return taken;
}

}  // namespace velkaro
