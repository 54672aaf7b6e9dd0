/*
 * Turns a payload into one line of text and back. Encoding deflates the bytes, spells the stream
 * in base64url and puts the prefix in front; decoding undoes these steps in reverse order, and a
 * step that fails ends it with none. The length and the prefix are checked before anything is
 * decoded, and the inflation stops at a cap, since a short code can hold a very long payload. No
 * state is kept between calls.
 */
#include "codes/share_code.h"

#include <algorithm>
#include <array>

#include <zlib.h>

#include "text/utf8.h"

namespace velkaro::codes {
namespace {

// The index of a character is its 6-bit value. sextet() is the inverse, so the two must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string encode_base64url(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of 3 bytes. Without padding a short last group writes
  // fewer: 4 bytes reserve 8 characters and fill 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast a byte from 0x80 up would be negative where char is signed, and its sign bits
  // would overwrite the neighbouring bytes in `v`.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte gives 2 characters, the second filled up with four zero bits: 0x4D becomes 19 and 16,
  // "TQ".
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
  // Padding, once present, must complete a group of four: "TQ==" passes, "TQ=" does not.
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  // One character beyond the full groups carries 6 bits, too few for a byte.
  if (data.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  // Only the low `bits` bits of `acc` still count, at most 6 after each character; older ones
  // shift out at the top, which is well defined for an unsigned.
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

std::string deflate_zlib(std::string_view bytes) {
  // The bound is the worst case; compress2 puts the real length into `size`, and the resize drops
  // the rest.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uLong>(bytes.size()), 9);
  compressed.resize(size);
  return compressed;
}

std::optional<std::string> inflate_zlib_capped(std::string_view stream, std::size_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  // Releases zlib's state on every return below.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());

  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    // `out` never grows past the cap, so the subtraction cannot wrap. With a cap of 20000 the
    // rounds have room for 16384, then 3616, then 0, which leads to the probe.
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

std::string encode_share_code(std::string_view prefix, std::string_view payload) {
  return std::string(prefix) + encode_base64url(deflate_zlib(payload));
}

std::optional<std::string> decode_share_code(std::string_view text, const ShareCodeLimits& limits) {
  std::string code = trim_white_space(text);
  if (code.size() < limits.prefix.size() || code.size() > limits.max_code_bytes) return std::nullopt;
  if (!std::string_view(code).starts_with(limits.prefix)) return std::nullopt;
  auto compressed = decode_base64url(std::string_view(code).substr(limits.prefix.size()));
  if (!compressed) return std::nullopt;
  auto content = inflate_zlib_capped(*compressed, limits.max_payload_bytes);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  if (content->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return content;
}

}  // namespace velkaro::codes
