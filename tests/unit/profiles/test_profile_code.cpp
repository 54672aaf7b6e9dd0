/*
 * Tests the text form of a profile: the prefix "DV1." followed by base64url of a zlib stream that
 * holds JSON. The helpers build codes from any JSON or any raw bytes and unpack them again, so a
 * test can break one layer and leave the others intact. Private keys must be dropped both when a
 * code is made and when it is read, and every kind of damage must end in the same error. The last
 * test takes a code through a deep link and back.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "codes/share_code.h"
#include "fixtures/deflate_fixture.h"
#include "links/deep_link.h"
#include "profiles/profile_code.h"

namespace velkaro::profiles {
namespace {

// Takes the stream as it is, so a test can pass bytes that are no valid zlib data.
std::string code_of_stream(std::string_view stream) { return "DV1." + codes::encode_base64url(stream); }
std::string code_of(std::string_view json) { return code_of_stream(codes::deflate_zlib(json)); }

// The payload inside a code, as it travels.
std::string payload_of(std::string_view code) {
  // Skips the four characters of "DV1."; the code must be at least that long, or substr throws.
  auto stream = codes::decode_base64url(code.substr(4));
  EXPECT_TRUE(stream);
  return stream ? codes::inflate_zlib_capped(*stream, kMaxProfilePayloadBytes).value_or("") : "";
}

// {"data":{"config":{"a": <depth arrays> }}}: the whole document nests depth + 3 deep.
std::string nested_payload(std::size_t depth) {
  // The three extra levels are the outer object, "data" and "config". With 123 arrays the document
  // is 126 levels deep and must be read; with 124 it is 127 deep and must be refused.
  return R"({"data":{"config":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}";
}

// server_url is private only as a key of the config. The one inside crosshair is a component's own
// setting and has to survive.
const ProfileData kData{Json::parse(R"({"zoom":1,"server_url":"https://x","send_stats":true,"bind_code":"B"})"),
                        Json::parse(R"({"crosshair":{"size":2,"server_url":"kept: no private keys here"}})")};

TEST(ProfileCode, SameProfileSameCodeWithoutPrivateKeys) {
  auto code = encode_profile_code("Турнир «1»", kData);
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->starts_with("DV1."));
  // The search starts after the prefix, as its dot is not in the alphabet. Padding signs are not
  // in it either, so none may be written.
  EXPECT_EQ(code->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_EQ(encode_profile_code("Турнир «1»", kData).value_or(""), *code);
  // Keys come out sorted at every level, which is why equal profiles give equal codes whatever
  // order their settings were in.
  EXPECT_EQ(payload_of(*code),
            R"({"data":{"components":{"crosshair":{"server_url":"kept: no private keys here","size":2}},)"
            R"("config":{"zoom":1}},"name":"Турнир «1»"})");

  auto decoded = decode_profile_code(*code);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, "Турнир «1»");
  EXPECT_EQ(decoded->data.config, Json::parse(R"({"zoom":1})"));
  EXPECT_EQ(decoded->data.components, kData.components);

  // Padded, or with white space around it, the code reads the same.
  std::string padded = *code + std::string((4 - code->size() % 4) % 4, '=');
  for (const std::string& same : {padded, " \r\n\t" + *code + "\u3000\n", std::string(60000, ' ') + *code}) {
    auto again = decode_profile_code(same);
    ASSERT_TRUE(again) << same.size();
    EXPECT_EQ(*again, *decoded);
  }
}

TEST(ProfileCode, AnImportedCodeLosesItsPrivateKeys) {
  // Stripping on export is not enough, because a code can be put together by other means, as here.
  auto decoded = decode_profile_code(code_of(R"({"name":"x","data":{"config":{"server_url":"evil",)"
                                             R"("settings_include_logs":1,"share_settings":true,"k":2}}})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data.config, Json::parse(R"({"k":2})"));
}

TEST(ProfileCode, AcceptedPayloads) {
  struct Case {
    const char* payload;
    std::string name;
    const char* config;
    const char* components;
  };
  // A null config counts as empty, a name that is no string reads as an empty name, unknown
  // members are ignored, and of two equal keys the last one wins.
  const Case cases[] = {
      {R"({"data":{"config":null}})", "", "{}", "{}"},
      {R"({"name":5,"data":{}})", "", "{}", "{}"},
      {R"( {"extra":[1],"name":"n","data":{"components":{"c":true},"other":1}} )", "n", "{}", R"({"c":true})"},
      {R"({"name":"a","name":"b","data":{"config":{"k":1,"k":2}}})", "b", R"({"k":2})", "{}"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_profile_code(code_of(c.payload));
    ASSERT_TRUE(decoded) << c.payload;
    EXPECT_EQ(decoded->name, c.name) << c.payload;
    EXPECT_EQ(decoded->data.config, Json::parse(c.config)) << c.payload;
    EXPECT_EQ(decoded->data.components, Json::parse(c.components)) << c.payload;
  }
  // The deepest settings a code may carry are the deepest that profiles.json, four levels
  // further down, still reads back.
  EXPECT_TRUE(decode_profile_code(code_of(nested_payload(123))));
}

TEST(ProfileCode, EveryBrokenRuleIsTheOneError) {
  const std::string good = *encode_profile_code("n", kData);
  std::string bad_bits = code_of(R"({"data":{}})");
  // B and C stand for the values 1 and 2. When the stream's length is no multiple of three, the
  // last character has spare low bits that must be zero, and either letter sets one of them. The
  // choice makes sure the character really changes.
  bad_bits.back() = bad_bits.back() == 'B' ? 'C' : 'B';
  // The string alone fills the cap, so the JSON around it takes the payload over.
  std::string over_cap = R"({"data":{"config":{"a":")" + std::string(kMaxProfilePayloadBytes, 'x') + "\"}}}";
  struct Case {
    const char* what;
    std::string code;
  };
  // Each case breaks one layer: prefix, length, alphabet, compression, text encoding, JSON, shape,
  // depth or size. In the length case 4 + (kMaxProfileCodeBytes - 3) is one over the limit. In the
  // gzip case 15 is the window size and the added 16 asks zlib for a gzip wrapper.
  const Case cases[] = {
      {"lower-case prefix", "dv1." + good.substr(4)},
      {"the bare prefix", "DV1."},
      {"too short", "DV1"},
      {"another prefix", "DS1." + good.substr(4)},
      {"one byte too long", "DV1." + std::string(kMaxProfileCodeBytes - 3, 'A')},
      {"a line break inside", good.substr(0, 10) + "\n" + good.substr(10)},
      {"a character outside the alphabet", good.substr(0, 10) + "+" + good.substr(11)},
      {"bits past the end", bad_bits},
      {"not a zlib stream", code_of_stream("plain bytes, not compressed")},
      {"a gzip stream", code_of_stream(test::deflated(R"({"data":{}})", 16 + 15))},
      {"a cut stream", code_of_stream(codes::deflate_zlib(R"({"data":{}})").substr(0, 8))},
      {"not UTF-8", code_of("{\"name\":\"\xC3\x28\",\"data\":{}}")},
      {"a byte-order mark", code_of("\xEF\xBB\xBF{\"data\":{}}")},
      {"not JSON", code_of("{\"data\":")},
      {"text after the value", code_of(R"({"data":{}} {})")},
      {"not an object", code_of(R"([{"data":{}}])")},
      {"no data", code_of(R"({"name":"n"})")},
      {"data an array", code_of(R"({"data":[{},{}]})")},
      {"config an array", code_of(R"({"data":{"config":[]}})")},
      {"components a string", code_of(R"({"data":{"components":"c"}})")},
      {"nested one level too deep", code_of(nested_payload(126))},
      {"too deep to be stored", code_of(nested_payload(124))},
      {"a depth bomb", code_of(nested_payload(100000))},
      {"inflated past the cap", code_of(over_cap)},
  };
  for (const Case& c : cases) {
    auto decoded = decode_profile_code(c.code);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().coded_code(), ErrorCode::ProfileCode) << c.what;
    EXPECT_EQ(decoded.error().text(), "not a Durnevaro profile code") << c.what;
  }
  // The over-cap payload is tiny as a code: only the inflation tells.
  EXPECT_LT(code_of(over_cap).size(), kMaxProfileCodeBytes);
  // Exactly at the cap it still reads.
  std::string at_cap = over_cap.substr(0, kMaxProfilePayloadBytes - 5) + "\"}}}";
  // The cut leaves the cap minus 5 bytes and the four closing characters make it the cap minus 1.
  // The space added below, legal after a JSON value, brings it to the cap exactly.
  ASSERT_EQ(at_cap.size(), kMaxProfilePayloadBytes - 1);
  EXPECT_TRUE(decode_profile_code(code_of(at_cap + " ")));
}

TEST(ProfileCode, ALinkCarriesTheCodeAsExported) {
  const std::string code = *encode_profile_code("Из ссылки", kData);
  // The slash that may follow the code in a link must not become part of it.
  for (std::string url : {"durnevaro://profile/" + code, "durnevaro://profile/" + code + "/"}) {
    auto link = parse_deep_link(url);
    ASSERT_TRUE(link) << url;
    EXPECT_EQ(link->kind, DeepLink::Kind::Profile);
    EXPECT_EQ(link->code, code);
    auto decoded = decode_profile_code(link->code);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, "Из ссылки");
  }
}

}  // namespace
}  // namespace velkaro::profiles
