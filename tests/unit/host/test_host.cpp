// The headless host as a real process on pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/line_protocol.h"
#include "json/json_io.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

using test::TempDir;

// Starts the host executable as a child process, feeds it request lines and checks the JSON lines
// it prints, its exit status and, for long lines, its peak memory. Each test has its own temporary
// directory, which the environment gives the host for its state, settings and configuration, so
// tests share nothing on disk. Most tests go through run_host and then pick answers by id or by
// position. StreamedInput produces the very long lines piece by piece while the host is running.
struct HostRun {
  int exit_status;
  std::vector<Json> lines;
  long max_rss_kib;
};

// The fixed input is set first, and more_input supplies further text until it returns an empty
// string. A timeout is recorded without ending the function, so the caller still gets the output
// that was read. Every output line has to parse as JSON, which means stray text on the host's
// output cannot pass unnoticed.
HostRun run_host(const TempDir& dir, std::string input, std::function<std::string()> more_input = {}) {
  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH};
  options.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"VELKARO_API_URL", "http://127.0.0.1:9"}};
  options.input = std::move(input);
  options.more_input = std::move(more_input);
  auto result = test::run_child(options);
  EXPECT_FALSE(result.timed_out);
  HostRun run{result.exit_status, {}, result.max_rss_kib};
  for (const auto& line : test::split_lines(result.out)) run.lines.push_back(Json::parse(line));
  return run;
}

// Reads the file on disk, not an answer, to show that an update was really stored.
std::string load_settings_language(const TempDir& dir) {
  auto text = test::read_file(dir / "roaming" / "manager" / "settings.json");
  return Json::parse(text)["language"].get<std::string>();
}

// Finds the first line with this id, so a test need not depend on the order of the answers. The
// pointer leads into run.lines and holds only while run is alive and unchanged; it is null if
// nothing matches.
const Json* answer_for(const HostRun& run, const Json& id) {
  for (const auto& line : run.lines) {
    // contains has to come first: operator[] on a const object must not be given a missing key.
    if (line.contains("id") && line["id"] == id) return &line;
  }
  return nullptr;
}

TEST(Host, AnswersEachRequestWithItsId) {
  TempDir dir;
  auto run = run_host(dir,
                      "{\"id\":1,\"cmd\":\"get_settings\",\"args\":{}}\n"
                      "{\"id\":{\"deep\":[1]},\"cmd\":\"take_deep_link\"}\n"
                      "{\"id\":\"u\",\"cmd\":\"update_settings\",\"args\":{\"settings\":{\"language\":\"en\"}}}\n"
                      "{\"id\":2,\"cmd\":\"no_such_command\",\"args\":{}}\n"
                      "{\"id\":3,\"cmd\":\"update_settings\",\"args\":{\"settings\":true}}\n");
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.lines.size(), 5u);

  auto* settings = answer_for(run, 1);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["ok"], true);
  // The directory is new, so this value is a default, not a stored setting.
  EXPECT_EQ((*settings)["value"]["checkIntervalMinutes"], 30);

  // The braces build {"deep":[1]}: an id may be any JSON value and comes back equal. This request
  // also leaves out args, which is accepted.
  auto* link = answer_for(run, Json{{"deep", {1}}});
  ASSERT_TRUE(link);
  EXPECT_TRUE((*link)["value"].is_null());

  auto* updated = answer_for(run, "u");
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["value"]["language"], "en");
  EXPECT_EQ(load_settings_language(dir), "en");

  // An unknown command is refused in its answer and does not end the host: the request after it is
  // still answered.
  auto* missing = answer_for(run, 2);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["ok"], false);
  EXPECT_EQ((*missing)["error"], "Command no_such_command not found");

  auto* invalid = answer_for(run, 3);
  ASSERT_TRUE(invalid);
  EXPECT_EQ((*invalid)["error"],
            "invalid args `settings` for command `update_settings`: invalid type: boolean `true`, expected "
            "struct ManagerSettings");
}

TEST(Host, RefusesLinesThatAreNotRequests) {
  TempDir dir;
  // Without an id there is nothing to answer to: null.
  auto anonymous = run_host(dir, "garbage\n[1,2]\n{\"cmd\":\"get_settings\"}\n\"id\"\n{\"id\":1\n");
  EXPECT_EQ(anonymous.exit_status, 0);
  ASSERT_EQ(anonymous.lines.size(), 5u);
  // The last line does contain an id, but its object is never closed, so it does not parse and the
  // id is not used.
  for (const auto& line : anonymous.lines) {
    EXPECT_TRUE(line["id"].is_null()) << line;
    EXPECT_EQ(line["ok"], false);
    EXPECT_TRUE(line["error"].is_string());
  }

  // With an id, the refusal carries it, whatever else is wrong.
  auto named = run_host(dir,
                        "{\"id\":1}\n"
                        "{\"id\":2,\"cmd\":7}\n"
                        "{\"id\":[3],\"cmd\":null,\"args\":{}}\n"
                        "{\"id\":\"four\",\"cmd\":\"get_settings\",\"args\":[]}\n"
                        "{\"id\":null,\"cmd\":\"get_settings\",\"args\":\"x\"}\n");
  EXPECT_EQ(named.exit_status, 0);
  ASSERT_EQ(named.lines.size(), 5u);
  // Wrongly typed args are refused even for get_settings, although leaving args out is allowed.
  // The last row has an explicit null id, which is echoed like the others.
  const std::vector<std::pair<Json, std::string>> expected = {
      {1, "a request needs a \"cmd\" string"},
      {2, "a request needs a \"cmd\" string"},
      {Json::array({3}), "a request needs a \"cmd\" string"},
      {"four", "\"args\" must be a JSON object"},
      {nullptr, "\"args\" must be a JSON object"},
  };
  // Matches by position, so these refusals must come in input order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& line = named.lines[i];
    EXPECT_EQ(line["id"], expected[i].first) << line;
    EXPECT_EQ(line["ok"], false) << line;
    EXPECT_EQ(line["error"], expected[i].second) << line;
  }
}

// Input made of texts and runs of spaces, handed over a mebibyte at a time, so that the
// test never holds a long line whole (the host's peak size is then its own).
class StreamedInput {
 public:
  StreamedInput& text(std::string piece) {
    pieces_.push_back({std::move(piece), 0});
    return *this;
  }
  // A request line of exactly `bytes` bytes, padded with spaces inside its args object.
  StreamedInput& padded_request(int id, std::size_t bytes) {
    std::string head = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"no_such_command\",\"args\":{";
    std::string tail = "}}";
    text(head);
    // The padding is what head and tail leave over. For id 1 they take 40 and 2 bytes, so a line
    // of 67108864 bytes gets 67108822 spaces. bytes must be at least their sum, or the unsigned
    // subtraction wraps; the newline is not counted.
    pieces_.push_back({"", bytes - head.size() - tail.size()});
    return text(tail);
  }
  // The returned function keeps a pointer to this object and uses up its pieces, so the object
  // must outlive the run and can be read only once.
  std::function<std::string()> source() {
    return [this]() -> std::string {
      while (next_ < pieces_.size()) {
        Piece& piece = pieces_[next_];
        if (piece.spaces > 0) {
          // 67108822 spaces go out as 63 full mebibytes and a last block of 1048534.
          std::size_t n = std::min<std::size_t>(piece.spaces, 1 << 20);
          piece.spaces -= n;
          return std::string(n, ' ');
        }
        // Moves on before returning, so a piece whose text was moved out is not visited again. A
        // finished run of spaces has empty text and is skipped, because returning an empty string
        // here would end the input early.
        ++next_;
        if (!piece.text.empty()) return std::move(piece.text);
      }
      return "";
    };
  }

 private:
  struct Piece {
    std::string text;
    std::size_t spaces;
  };
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;
};

TEST(Host, TakesLinesUpToTheLimit) {
  TempDir dir;
  StreamedInput input;
  input.padded_request(1, kMaxRequestLineBytes).text("\n");
  auto run = run_host(dir, "", input.source());
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["id"], 1);
  // This error, and not the one about length, shows that the line was read whole and parsed.
  EXPECT_EQ(run.lines[0]["error"], "Command no_such_command not found");
}

TEST(Host, SkipsLongerLinesWithoutHoldingThem) {
  TempDir dir;
  // One byte over the limit, then a line twice the limit, the last one unended.
  StreamedInput input;
  input.padded_request(1, kMaxRequestLineBytes + 1)
      .text("\n{\"id\":2,\"cmd\":\"get_settings\"}\n")
      .padded_request(3, 2 * kMaxRequestLineBytes)
      .text("\n{\"id\":4,\"cmd\":\"get_settings\"}\n")
      .padded_request(5, kMaxRequestLineBytes + 100);
  auto run = run_host(dir, "", input.source());
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.lines.size(), 5u);
  int refused = 0;
  for (const auto& line : run.lines) {
    // A line that is too long is refused with a null id, even though its text has one near the
    // start.
    if (!line["id"].is_null()) continue;
    ++refused;
    EXPECT_EQ(line["error"], "a request line must not be longer than 67108864 bytes");
  }
  EXPECT_EQ(refused, 3);
  // These short lines follow skipped ones, so the host must find the next line start again after
  // each skip.
  for (int id : {2, 4}) {
    auto* answer = answer_for(run, id);
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ((*answer)["ok"], true);
  }
  // The longest line is twice the limit; the host holds at most one limit of it.
  EXPECT_LT(run.max_rss_kib, 2 * static_cast<long>(kMaxRequestLineBytes / 1024)) << run.max_rss_kib;
}

TEST(Host, EmptyInputEndsAtOnce) {
  TempDir dir;
  auto run = run_host(dir, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.lines.empty());
}

// The program the desktop opens a folder with writes to its output, as some file managers
// do, and stays open a while: the host's output holds only its answers.
TEST(Host, AFolderHandlerThatPrintsKeepsOffTheAnswers) {
  TempDir dir;
  auto record = dir / "opened.txt";
  // In the Exec line, the word sh after the script becomes $0 and the opened folder becomes $1.
  // The handler prints to its output, records the folder and then stays open for three seconds.
  test::write_file(dir / "share" / "applications" / "talker.desktop",
                   "[Desktop Entry]\nType=Application\nName=Talker\nMimeType=inode/directory;\n"
                   "Exec=/bin/sh -c 'echo stray words; printf %s \"$1\" > " + record.native() +
                       "; sleep 3' sh %f\n");
  test::write_file(dir / "config" / "mimeapps.list", "[Default Applications]\ninode/directory=talker.desktop\n");
  test::write_file(dir / "docs" / "item.zip", "zip");

  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH};
  options.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"XDG_DATA_DIRS", (dir / "share").string()},
                 {"XDG_DATA_HOME", (dir / "data-home").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"VELKARO_API_URL", "http://127.0.0.1:9"}};
  Json request = {{"id", 1}, {"cmd", "reveal_path"}, {"args", {{"path", (dir / "docs" / "item.zip").string()}}}};
  options.input = request.dump() + "\n";
  // Keeps the host's input open until the handler has written its record, for at most 500 waits of
  // 20 ms, or about 10 seconds. That stays below the 20 second timeout of the run.
  options.more_input = [&record] {
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  };
  options.timeout = std::chrono::seconds(20);
  auto result = test::run_child(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_TRUE(std::filesystem::exists(record));
  // The handler gets the folder that holds the file, not the file itself. printf adds no newline,
  // so the text must match exactly.
  EXPECT_EQ(test::read_file(record), (dir / "docs").native());
  auto lines = test::split_lines(result.out);
  // If the handler had inherited the host's output, its stray words would make a second line here.
  ASSERT_EQ(lines.size(), 1u) << result.out;
  EXPECT_EQ(Json::parse(lines[0])["ok"], true);
}

}  // namespace
}  // namespace velkaro
