/*
 * Set codes, short texts that carry a component set, are tested in both directions here. A code is
 * the prefix DS1. followed by unpadded base64url of a zlib stream, whose content is JSON with a
 * name and component ids. The helpers build codes from a given JSON text or a ready stream, so a
 * test can break one layer and leave the others intact. The listed decoding failures, whatever
 * their layer, give one shared error.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "fixtures/deflate_fixture.h"
#include "sets/set_code.h"
#include "support/temp_dir.h"

namespace velkaro::sets {
namespace {

namespace fs = std::filesystem;

// compress2 reads the buffer size from size and leaves the written length there. The buffer starts
// at compressBound, the worst case for this input, and is then cut to the real length; leftover
// zeros would count as bytes after the stream.
std::string zlib_stream(std::string_view content, int level = 9) {
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
            static_cast<uLong>(content.size()), level);
  out.resize(size);
  return out;
}

using test::deflated;

std::string code_of_stream(std::string_view stream) { return "DS1." + encode_base64url(stream); }
std::string code_of(std::string_view json) { return code_of_stream(zlib_stream(json)); }

constexpr std::string_view kMain = R"({"name":"Main","components":["crosshair","minimap"]})";

TEST(SetCode, RoundTripIsUrlSafeWithoutPadding) {
  const std::vector<std::string> ids = {"crosshair", "minimap"};
  std::string code = encode_set_code("Турнир «1»", ids);
  ASSERT_TRUE(code.starts_with("DS1."));
  // The search starts at 4 because the dot of the prefix is not in the alphabet.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  auto decoded = decode_set_code(code);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, "Турнир «1»");
  EXPECT_EQ(decoded->components, ids);

  // The stream is zlib at level 9 (header 78 DA) of the compact payload.
  auto stream = decode_base64url(std::string_view(code).substr(4));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->substr(0, 2), "\x78\xDA");
  EXPECT_EQ(*inflate_zlib_capped(*stream, 1000), R"({"name":"Турнир «1»","components":["crosshair","minimap"]})");
}

// Codes made by another implementation: Python's zlib and base64 (make_python_codes.py).
TEST(SetCode, DecodesCodesMadeByPython) {
  std::string text = test::read_file(fs::path(VELKARO_SOURCE_DIR) / "tests" / "fixtures" / "sets" / "python_codes.txt");
  struct Expected {
    std::string name;
    std::vector<std::string> components;
  };
  // The order must match the lines of the fixture, since the loop walks both together.
  const std::vector<Expected> expected = {
      {"Main", {"crosshair", "minimap"}},
      {"Турнир: 1.", {"a_b", "c"}},
      {"Quick", {"x_1"}},
      {"Spaced out", {"damage_log"}},
  };
  std::size_t line_start = 0;
  for (const auto& e : expected) {
    // A line is the code, a tab and then text that is not read here. The next line is found one
    // past the newline, so lines need their line ends.
    std::size_t tab = text.find('\t', line_start);
    std::size_t end = text.find('\n', line_start);
    ASSERT_NE(tab, std::string::npos);
    std::string code = text.substr(line_start, tab - line_start);
    line_start = end + 1;
    auto decoded = decode_set_code(code);
    ASSERT_TRUE(decoded) << code;
    EXPECT_EQ(decoded->name, e.name);
    EXPECT_EQ(decoded->components, e.components);
  }
}

TEST(SetCode, AcceptedVariants) {
  std::string code = code_of(kMain);
  std::string padded = code;
  while ((padded.size() - 4) % 4 != 0) padded += "=";
  // If the length were already divisible by four, no padding would be added and the padded case
  // would test nothing new.
  ASSERT_NE(padded, code);
  // Unknown keys are skipped even when repeated, unlike a repeated name, and the keys may come in
  // another order. In the last case Bad is no valid id and the second crosshair is a duplicate;
  // both are dropped and the rest keep their order.
  const std::vector<std::string> cases = {
      " \r\n\t" + code + "\n \xE2\x80\x83",
      padded,
      code_of(R"(["Main",["crosshair","minimap"]])"),
      code_of(R"({"extra":[{"name":1}],"components":["crosshair","minimap"],"name":"Main","extra":null})"),
      code_of(R"( {"name":"Main","components":["crosshair","Bad","minimap","crosshair"]} )"),
  };
  for (const auto& c : cases) {
    auto decoded = decode_set_code(c);
    ASSERT_TRUE(decoded) << c;
    EXPECT_EQ(decoded->name, "Main");
    EXPECT_EQ(decoded->components, (std::vector<std::string>{"crosshair", "minimap"}));
  }
  // A blank name decodes as the empty name; Foo, bar and bar give bar.
  auto blank = decode_set_code(code_of(R"({"name":"  ","components":["Foo","bar","bar"]})"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, "");
  EXPECT_EQ(blank->components, std::vector<std::string>{"bar"});
}

TEST(SetCode, EveryFailureIsOneCodedError) {
  const std::string code = code_of(kMain);
  const std::string stream = zlib_stream(kMain);
  // A zlib stream ends with the Adler-32 checksum of its content, so a flipped bit in the last
  // byte leaves the data readable but the checksum wrong.
  std::string bad_checksum = stream;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  // The two header bytes, read as one number, must divide by 31. 0x78DA is 30938, or 31 times 998;
  // the flip gives 30939, which does not divide.
  std::string bad_header = stream;
  bad_header[1] = static_cast<char>(bad_header[1] ^ 1);
  std::string long_code = "DS1." + std::string(kMaxSetCodeBytes - 4 + 1, 'A');
  // The last character carries bits beyond the data.
  std::string dirty_tail = code;
  // With a length divisible by four the last character has no spare bits. Spaces after the payload
  // keep the JSON valid and change the stream, until two or three characters are left over.
  for (std::string pad = " "; (dirty_tail.size() - 4) % 4 == 0; pad += " ") dirty_tail = code_of(std::string(kMain) + pad);
  // Its low bits are zero, so the next character of the alphabet sets one of them.
  dirty_tail.back() = static_cast<char>(dirty_tail.back() + 1);

  // The wrong padding depends on the length: with two characters left over, two signs are due and
  // one is given; with three left over, one is due and three are given. 16 + 15 and -15 are zlib's
  // window settings for gzip and raw output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"prefix alone", "DS1."},
      {"lower-case prefix", "ds1." + code.substr(4)},
      {"other prefix", "DV1." + code.substr(4)},
      {"truncated", code.substr(0, code.size() - 3)},
      {"line break inside", code.substr(0, 10) + "\n" + code.substr(10)},
      {"space inside", code.substr(0, 10) + " " + code.substr(10)},
      {"plus", code.substr(0, 10) + "+" + code.substr(11)},
      {"slash", code.substr(0, 10) + "/" + code.substr(11)},
      {"padding inside", code.substr(0, 8) + "==" + code.substr(8)},
      {"too much padding", code + "==="},
      {"wrong padding", code + "=" + std::string((code.size() - 4) % 4 == 2 ? "" : "==")},
      {"bits beyond the data", dirty_tail},
      {"16385 bytes", long_code},
      {"bad checksum", code_of_stream(bad_checksum)},
      {"bad header", code_of_stream(bad_header)},
      {"dictionary", code_of_stream(deflated(kMain, 15, "crosshair"))},
      {"gzip", code_of_stream(deflated(kMain, 16 + 15))},
      {"raw deflate", code_of_stream(deflated(kMain, -15))},
      {"bytes after the stream", code_of_stream(stream + "x")},
      {"not UTF-8", code_of("{\"name\":\"\xFF\",\"components\":[\"a\"]}")},
      {"duplicate key", code_of(R"({"name":"A","name":"B","components":["a"]})")},
      {"missing key", code_of(R"({"name":"A"})")},
      {"wrong type", code_of(R"({"name":1,"components":["a"]})")},
      {"id not a string", code_of(R"({"name":"A","components":["a",1]})")},
      {"array too long", code_of(R"(["A",["a"],3])")},
      {"array too short", code_of(R"(["A"])")},
      {"text after", code_of(std::string(kMain) + "x")},
      {"no valid id", code_of(R"({"name":"A","components":["Foo","1"]})")},
      {"a bare string", code_of(R"("DS1.")")},
      {"byte-order mark", code_of("\xEF\xBB\xBF" + std::string(kMain))},
      {"deep nesting", code_of(R"({"name":"A","components":["a"],"x":)" + std::string(200, '[') +
                               std::string(200, ']') + "}")},
  };
  for (const auto& [what, text] : cases) {
    auto decoded = decode_set_code(text);
    ASSERT_FALSE(decoded) << what;
    EXPECT_EQ(error_code(decoded.error()), ErrorCode::SetCode) << what;
    EXPECT_EQ(decoded.error().text(), "not a Durnevaro component set") << what;
  }
}

TEST(SetCode, LengthIsCheckedAfterTrimming) {
  // Padded with white space to well past the limit, the code itself is short.
  std::string code = std::string(20000, ' ') + code_of(kMain) + std::string(20000, '\n');
  EXPECT_TRUE(decode_set_code(code));
}

TEST(SetCode, InflationStopsAtItsCap) {
  // A payload followed by 11 MiB of spaces: the stream fits a code of the largest size,
  // only the first 262,144 bytes are inflated, and those still read as the payload.
  std::string bomb = std::string(kMain) + std::string(11u << 20, ' ');
  std::string code = code_of(bomb);
  // A code over the length limit would be refused for that reason and would not reach the cap.
  ASSERT_LE(code.size(), kMaxSetCodeBytes);
  auto content = inflate_zlib_capped(zlib_stream(bomb), kMaxInflatedPayloadBytes);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), kMaxInflatedPayloadBytes);
  // The cut lands among the spaces, which JSON allows after a value, so the shortened text still
  // parses.
  auto decoded = decode_set_code(code);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, "Main");

  // Content of exactly the cap still has its checksum checked; one byte more is cut.
  std::string exact = std::string(kMain) + std::string(kMaxInflatedPayloadBytes - kMain.size(), ' ');
  EXPECT_EQ(inflate_zlib_capped(zlib_stream(exact), kMaxInflatedPayloadBytes)->size(), kMaxInflatedPayloadBytes);
  std::string exact_bad = zlib_stream(exact);
  exact_bad.back() = static_cast<char>(exact_bad.back() ^ 1);
  EXPECT_FALSE(inflate_zlib_capped(exact_bad, kMaxInflatedPayloadBytes));
  EXPECT_TRUE(inflate_zlib_capped(zlib_stream(exact + " "), kMaxInflatedPayloadBytes));

  // A cut that falls inside a character is not UTF-8.
  const std::string small = R"({"name":"A","components":["a"]})";
  // Payload and spaces fill the cap less one byte, so D0 is the last byte kept and AF is lost.
  std::string split = small + std::string(kMaxInflatedPayloadBytes - 1 - small.size(), ' ') + "\xD0\xAF";
  EXPECT_FALSE(decode_set_code(code_of(split)));
  // With one space in place of the letter the text fills the cap exactly and decodes, so the split
  // letter caused the refusal.
  EXPECT_TRUE(decode_set_code(code_of(split.substr(0, split.size() - 2) + " ")));
}

TEST(SetCode, Base64Table) {
  struct Case {
    std::string text;
    // No value means refused, while an empty string is a successful decoding of nothing.
    std::optional<std::string> bytes;
  };
  // A single character holds 6 bits, less than a byte. In AB the last character has the value 1,
  // which sets one of four spare bits; in AAB it sets one of two. Padding is either absent or
  // complete, so AA= is refused, and + and / belong to the ordinary base64 alphabet.
  const std::vector<Case> cases = {
      {"", ""},          {"AA", std::string(1, '\0')}, {"AA==", std::string(1, '\0')}, {"AAA", std::string(2, '\0')},
      {"AAA=", std::string(2, '\0')}, {"-_-_", "\xFB\xFF\xBF"}, {"A", {}},  {"AA=", {}},
      {"AAA==", {}},     {"AB", {}},  {"AAB", {}},   {"=", {}}, {"A=AA", {}}, {"+/==", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
  // FB FF BF splits into the 6-bit values 62, 63, 62, 63, the two whose characters differ from
  // ordinary base64.
  EXPECT_EQ(encode_base64url("\xFB\xFF\xBF"), "-_-_");
  EXPECT_EQ(encode_base64url("ab"), "YWI");
}

}  // namespace
}  // namespace velkaro::sets
