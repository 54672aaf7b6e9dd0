// The host's line reader and request taking, without the process around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/line_protocol.h"

namespace velkaro {
namespace {

// What the reader gives for the whole input: each line, or "<too long>".
std::vector<std::string> read_all(std::string_view input, std::size_t max_bytes, std::size_t chunk_bytes,
                                  std::size_t* largest_read = nullptr) {
  // Shared with the callback by reference: it marks how much of the input has been handed out.
  std::size_t at = 0;
  LineReader reader(
      [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        // Records the size the reader asks for, not what it gets, so the largest buffer shows even
        // when little input is left.
        if (largest_read) *largest_read = std::max(*largest_read, size);
        // Once the input is used up this is 0, which tells the reader that the input has ended.
        std::size_t n = std::min(size, input.size() - at);
        std::memcpy(buffer, input.data() + at, n);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      max_bytes, chunk_bytes);
  std::vector<std::string> out;
  std::string line;
  while (true) {
    auto status = reader.next(line);
    if (status == LineReader::Status::End) break;
    if (status == LineReader::Status::TooLong) {
      // A line over the limit leaves nothing of itself behind, not even its first bytes.
      EXPECT_TRUE(line.empty());
      out.push_back("<too long>");
    } else {
      EXPECT_LE(line.size(), max_bytes);
      out.push_back(line);
    }
  }
  // End stays the end.
  EXPECT_EQ(reader.next(line), LineReader::Status::End);
  return out;
}

TEST(LineReader, SplitsAtNewlinesAndSkipsLinesOverTheLimit) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // Four bytes still pass and five do not. A last line without a newline counts as a line, a final
  // newline adds no empty one, and a carriage return stays part of its line.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"ab", {"ab"}},
      {"ab\n", {"ab"}},
      {"a\nbcd\nef", {"a", "bcd", "ef"}},
      {"abcd\n", {"abcd"}},
      {"abcde\nab\n", {"<too long>", "ab"}},
      {"abcde", {"<too long>"}},
      {"abcdefghijklmnop\n\nxyz\nabcdefghij", {"<too long>", "", "xyz", "<too long>"}},
      {"a\r\n", {"a\r"}},
  };
  // The limit is 4 bytes; every chunk size sees a line end at each place in a chunk.
  for (const auto& c : cases) {
    // From one byte at a time up to 64, which takes any of these inputs in a single read.
    for (std::size_t chunk : {1, 2, 3, 4, 5, 7, 64}) {
      EXPECT_EQ(read_all(c.input, 4, chunk), c.lines) << '"' << c.input << "\" chunk " << chunk;
    }
  }
}

TEST(LineReader, ReadsInChunksWhateverTheLineLength) {
  // The line is 1048576 bytes against a limit of 1000. The reader must drop it piece by piece,
  // never asking for more than its chunk of 4096, and still find the short line after it.
  std::size_t largest = 0;
  std::string input(1 << 20, 'x');
  auto lines = read_all(input + "\nok\n", 1000, 4096, &largest);
  EXPECT_EQ(lines, (std::vector<std::string>{"<too long>", "ok"}));
  EXPECT_EQ(largest, 4096u);
}

TEST(TakeRequest, TakesTheIdCommandAndArgs) {
  // The outer optional is empty for a line of blanks alone: there is no request and nothing to
  // answer.
  EXPECT_FALSE(take_request(" \t\r").has_value());
  auto taken = take_request(R"({"id":{"b":[1,"x"],"a":null},"cmd":"get_settings","args":{"k":1},"extra":true})");
  ASSERT_TRUE(taken && *taken);
  // The id comes back as compact text with its keys sorted, so "a" now stands before "b".
  EXPECT_EQ((*taken)->id_text, R"({"a":null,"b":[1,"x"]})");
  EXPECT_EQ((*taken)->command, "get_settings");
  EXPECT_EQ((*taken)->args, Json({{"k", 1}}));

  auto bare = take_request(R"({"cmd":"app_info","id":-0.5})");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->id_text, "-0.5");
  // Left out, args becomes an empty object and not null.
  EXPECT_EQ((*bare)->args, Json::object());
}

TEST(TakeRequest, RefusesAKeyGivenTwiceAnywhere) {
  // As the window does: the last value never silently wins.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":1,"cmd":"install_modpack","args":{"request":{"components":["hud"],"components":["core"]}}})",
       R"({"id":1,"ok":false,"error":"duplicate field `components`"})"},
      {R"({"id":"a","cmd":"app_info","cmd":"list_sets"})", R"({"id":"a","ok":false,"error":"duplicate field `cmd`"})"},
      {R"({"id":[{"k":1,"k":2}],"cmd":"app_info"})", R"({"id":null,"ok":false,"error":"duplicate field `k`"})"},
      // Which of two ids would the answer carry? Neither.
      {R"({"id":1,"cmd":"app_info","id":2})", R"({"id":null,"ok":false,"error":"duplicate field `id`"})"},
  };
  for (const auto& [line, refusal] : cases) {
    auto taken = take_request(line);
    // A value outside with an error inside: the line was a request, and the error is the whole
    // answer line to send back. It carries the id, or null where the id is itself in doubt.
    ASSERT_TRUE(taken && !*taken) << line;
    EXPECT_EQ(taken->error(), refusal) << line;
  }
}

}  // namespace
}  // namespace velkaro
