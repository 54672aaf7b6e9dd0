#include "sets/set_code.h"

#include <array>
#include <cmath>

#include <zlib.h>

#include "json/json_io.h"
#include "sets/set_json.h"
#include "sets/set_library.h"
#include "text/utf8.h"

namespace velkaro::sets {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Reads the payload while it streams past: unknown members are skipped without being
// kept and only the component ids the normalized list can hold are collected, so the
// memory a code takes stays near its inflated size.
class PayloadReader {
 public:
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t v, const std::string&) { return std::isfinite(v) && scalar(); }
  bool string(std::string& v) {
    if (skipping()) return true;
    if (depth_ == 2) {
      ids_.offer(v);
      return true;
    }
    if (depth_ != 1) return false;
    Slot slot = next_slot();
    if (slot == Slot::Skip) return true;
    if (slot != Slot::Name) return false;
    name_ = std::move(v);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skipping()) return true;
    // Only the top object has keys here: components is a list of strings.
    Slot slot = k == "name" ? Slot::Name : k == "components" ? Slot::Components : Slot::Skip;
    if (slot != Slot::Skip) {
      bool& seen = slot == Slot::Name ? seen_name_ : seen_components_;
      if (seen) return false;
      seen = true;
    }
    pending_ = slot;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool complete() const { return done_; }
  std::string take_name() { return std::move(name_); }
  std::vector<std::string> take_ids() { return ids_.take(); }

 private:
  enum class Slot { Name, Components, Skip, Invalid };

  bool skipping() const { return skip_until_ >= 0; }

  // What the value that begins now at depth 1 is for.
  Slot next_slot() {
    if (top_is_array_) {
      std::size_t index = index_++;
      if (index == 0) return Slot::Name;
      if (index == 1) return Slot::Components;
      return Slot::Invalid;  // more values than fields
    }
    return pending_;
  }

  bool scalar() {
    if (skipping()) return true;
    if (depth_ != 1) return false;  // a bare scalar, or a component id that is no string
    return next_slot() == Slot::Skip;
  }

  bool open(bool is_array) {
    if (depth_ >= kMaxJsonDepth) return false;
    if (skipping()) {
      ++depth_;
      return true;
    }
    if (depth_ == 0) {
      top_is_array_ = is_array;
    } else if (depth_ == 1) {
      Slot slot = next_slot();
      if (slot == Slot::Skip) {
        skip_until_ = depth_;
      } else if (slot != Slot::Components || !is_array) {
        return false;
      }
    } else {
      return false;  // a container among the component ids
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (skipping()) {
      if (depth_ == skip_until_) skip_until_ = -1;
      return true;
    }
    if (depth_ == 0) {
      done_ = top_is_array_ ? index_ == 2 : (seen_name_ && seen_components_);
      return done_;
    }
    return true;
  }

  int depth_ = 0;
  int skip_until_ = -1;
  bool top_is_array_ = false;
  std::size_t index_ = 0;
  Slot pending_ = Slot::Skip;
  bool seen_name_ = false;
  bool seen_components_ = false;
  bool done_ = false;
  std::string name_;
  ComponentIdFilter ids_;
};

}  // namespace

AppError not_a_set_error() { return new_coded_error(ErrorCode::SetCode, "not a Durnevaro component set"); }

std::string encode_base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> decode_base64url(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  std::string_view data = text.substr(0, text.size() - padding);
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  if (data.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (char c : data) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over belong to no byte and must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> inflate_zlib_capped(std::string_view stream, std::size_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());

  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    std::size_t room = std::min(chunk.size(), cap - out.size());
    if (room == 0) {
      // The cap is reached: one more byte tells a longer content (not read further) from
      // a stream that ends exactly here and still has its checksum to pass.
      char probe = 0;
      z.next_out = reinterpret_cast<Bytef*>(&probe);
      z.avail_out = 1;
      int rc = inflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0) return out;
      if (rc == Z_STREAM_END) return z.avail_in == 0 ? std::optional(out) : std::nullopt;
      return std::nullopt;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), room - z.avail_out);
    if (rc == Z_STREAM_END) return z.avail_in == 0 ? std::optional(out) : std::nullopt;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;  // damaged, checksum, dictionary
    if (z.avail_out != 0 && z.avail_in == 0) return std::nullopt;  // the stream ends early
  }
}

std::string encode_set_code(std::string_view name, std::span<const std::string> components) {
  OrderedJson payload = OrderedJson::object();
  payload["name"] = std::string(name);
  payload["components"] = std::vector<std::string>(components.begin(), components.end());
  std::string json = payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);

  uLongf size = compressBound(static_cast<uLong>(json.size()));
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(json.data()),
            static_cast<uLong>(json.size()), 9);
  compressed.resize(size);
  return std::string(kSetCodePrefix) + encode_base64url(compressed);
}

Result<SetPayload> decode_set_code(std::string_view text) {
  std::string code = trim_white_space(text);
  if (code.size() < kSetCodePrefix.size() || code.size() > kMaxSetCodeBytes) return std::unexpected(not_a_set_error());
  if (!std::string_view(code).starts_with(kSetCodePrefix)) return std::unexpected(not_a_set_error());
  auto compressed = decode_base64url(std::string_view(code).substr(kSetCodePrefix.size()));
  if (!compressed) return std::unexpected(not_a_set_error());
  auto content = inflate_zlib_capped(*compressed, kMaxInflatedPayloadBytes);
  if (!content || first_invalid_utf8(*content)) return std::unexpected(not_a_set_error());
  // The parser would skip a byte-order mark; the payload has none.
  if (content->starts_with("\xEF\xBB\xBF")) return std::unexpected(not_a_set_error());

  PayloadReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(content->begin(), content->end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.complete()) return std::unexpected(not_a_set_error());
  std::string name = reader.take_name();
  std::vector<std::string> ids = reader.take_ids();
  return payload_to_set(name, ids);
}

Result<SetPayload> payload_to_set(std::string_view name, std::span<const std::string> components) {
  SetPayload out;
  out.components = normalize_component_ids(components);
  if (out.components.empty()) return std::unexpected(not_a_set_error());
  auto normalized = normalize_set_name(name);
  if (normalized) out.name = std::move(*normalized);
  return out;
}

}  // namespace velkaro::sets
