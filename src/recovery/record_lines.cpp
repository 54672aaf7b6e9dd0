/*
 * Turns the steps of a work record into lines of text and back. Words are parted by single spaces
 * and lines by line ends; escape keeps both out of the words, so parse_record can split first and
 * unescape after. A staging's line ends in a field of fixed width, which fill_field overwrites in
 * place once the identity is known. A last line without its line end is left out and the length
 * before it reported; other malformed text fails the whole record as damaged.
 */
#include "recovery/record_lines.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "fsx/paths.h"
#include "recovery/steps.h"

namespace velkaro::recovery::detail {

namespace fs = std::filesystem;

namespace {

// Upper case only, as escape writes it; a lower-case digit makes the word unreadable.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view word) {
  // A lone dash stands for empty text, which would otherwise leave nothing between two spaces. A
  // real "-" is written as "%2D", so the two never mix.
  if (word == "-") return std::string();
  // Most words have nothing escaped: checked, then taken whole.
  if (std::all_of(word.begin(), word.end(), [](char c) {
        return c != '%' && static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
      })) {
    return std::string(word);
  }
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c != '%') {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
      out += c;
      continue;
    }
    // Both digits must be there: in "a%2" the sign is at 1 and the size is 3, so the word is
    // refused.
    if (i + 2 >= word.size()) return std::nullopt;
    int hi = hex_value(word[i + 1]);
    int lo = hex_value(word[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_absolute_text(const std::string& path) { return !path.empty() && path.front() == '/'; }

// One component, neither "." nor "..": a name inside its folder.
bool is_plain_name(std::string_view name) {
  // An escaped "%00" can bring in a NUL, which would end the name early in a system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The steps written on lines of their own; a move is written on a "moves" line and
// its files' "m" lines.
std::optional<Op> op_of(std::string_view word) {
  const StepKind* kind = step_kind_named(word);
  if (kind == nullptr || kind->op == Op::Move) return std::nullopt;
  return kind->op;
}

// The words of a line; a line has at most seven, and one with more counts as eight, which
// no step has.
struct Words {
  std::array<std::string_view, 8> at;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

Words words_of(std::string_view line) {
  Words words;
  // Empty words count: two spaces in a row give one between them, and an empty line is a single
  // empty word, so the count checks in parse_record see them. The words are views into the
  // record's text, which the offset of a staging's field relies on.
  for (std::size_t from = 0; from <= line.size() && words.count < words.at.size();) {
    std::size_t space = line.find(' ', from);
    if (space == std::string_view::npos) space = line.size();
    words.at[words.count++] = line.substr(from, space - from);
    from = space + 1;
  }
  return words;
}

}  // namespace

AppError damaged(const fs::path& record, std::string_view what) {
  return AppError::io_kind(IoKind::InvalidData,
                           fmt::format("the work record {} is damaged: {}", display_path(record), what));
}

std::string escape(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned, so bytes from 0x80 up compare as large and print as two hex digits. A dash
  // is escaped only when it is the whole text: "a-b" stays as it is.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || (c == '-' && text.size() == 1)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string step_line(Op op, const fs::path& folder, const fs::path& within, const std::string& name,
                      const std::string& other, ino_t ino, const std::string& stamp) {
  std::string out = fmt::format("{} {} {} {} {} {}", step_kind(op).word, escape(folder.native()), escape(within.native()), escape(name),
                                escape(other), static_cast<unsigned long long>(ino));
  // The stamp is an optional seventh word; without it the line has six, and parse_record takes
  // both.
  if (!stamp.empty()) {
    out += ' ';
    out += escape(stamp);
  }
  out += '\n';
  return out;
}

std::string unfilled_field() {
  // As wide as a filled field, so that filling it later moves no byte of the lines after it.
  std::string field(kFillWidth, '~');
  field.front() = '?';
  return field;
}

std::string filled_field(ino_t ino, std::string_view stamp) {
  // Inode 42 born at 12.5 gives "=42:b12.5", then tildes up to the full width.
  std::string field = fmt::format("={}:{}", static_cast<unsigned long long>(ino), stamp);
  field.resize(kFillWidth, '~');
  return field;
}

Status fill_field(int fd, off_t at, ino_t ino, std::string_view stamp, const fs::path& record) {
  // Only the birth part is kept, "b12.5" of "b12.5m20.7": the write time moves on while a staged
  // file is being filled, and read_field refuses an "m".
  const std::string text = filled_field(ino, stamp.substr(0, stamp.find('m')));
  for (std::size_t done = 0; done < text.size();) {
    // Writes at a given offset and leaves the descriptor's own position where it was, so the next
    // line still follows the last. The descriptor must not be in append mode, where Linux ignores
    // the offset.
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(io_error_at(n < 0 ? errno : EIO, record));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string stage_line(const fs::path& folder, const fs::path& within, const std::string& name) {
  // The other name is empty and the inode 0, since the identity goes into the last field;
  // parse_record refuses a field beside any other inode.
  return fmt::format("{} {} {} {} - 0 {}\n", step_kind(Op::Stage).word, escape(folder.native()), escape(within.native()), escape(name),
                     unfilled_field());
}

namespace {

// A staging's identity field: whether the word is one, and the identity it holds.
bool read_field(std::string_view word, Step& step) {
  if (word.size() != kFillWidth || (word.front() != '?' && word.front() != '=')) return false;
  step.fills = true;
  // Not filled yet: valid only when the rest is padding, and the step then carries no identity.
  if (word.front() == '?') return word.find_first_not_of('~', 1) == std::string_view::npos;
  // What stands between the equals sign and the first tilde, or up to the end when the identity
  // fills the whole width.
  const std::string_view held = word.substr(1, word.find('~') == std::string_view::npos ? word.size() - 1 : word.find('~') - 1);
  const std::size_t colon = held.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long ino = 0;
  auto [end, ec] = std::from_chars(held.data(), held.data() + colon, ino);
  // The number must reach right up to the colon, and 0 is refused because it stands for no known
  // inode.
  if (ec != std::errc() || end != held.data() + colon || ino == 0) return false;
  const std::string_view stamp = held.substr(colon + 1);
  if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c == 'b' || c == '.' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  step.ino = static_cast<ino_t>(ino);
  step.stamp = std::string(stamp);
  return true;
}

}  // namespace

std::string client_line(const fs::path& folder, ino_t ino, const std::string& stamp) {
  return fmt::format("client {} {} {}\n", escape(folder.native()), static_cast<unsigned long long>(ino), escape(stamp));
}

// Reads line by line, telling the kinds of line apart by their word count and first word. The
// result is all or nothing except at the end: a torn last line is dropped, while a bad line
// anywhere else fails the record, so no step is settled from a record only partly understood.
Result<Record> parse_record(const fs::path& record, std::string_view text) {
  Record out;
  // Killed before its first line was whole: nothing was begun.
  if (text.size() < kHeader.size() && kHeader.starts_with(text)) {
    out.whole = text.size();
    return out;
  }
  if (!text.starts_with(kHeader)) return std::unexpected(damaged(record, "no header"));
  std::vector<Step>& steps = out.steps;
  steps.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  std::size_t at = kHeader.size();
  // The folders of the "m" lines that follow a "moves" line.
  std::optional<Step> moves;
  while (at < text.size()) {
    // Set before the line is looked at: if whole lines end at 300 and the text at 340, the result
    // says 300, which is where cut_at can shorten the file.
    out.whole = at;
    std::size_t end = text.find('\n', at);
    // Cut short by a failed write or a power loss: its step was never made.
    if (end == std::string_view::npos) return out;
    std::string_view line = text.substr(at, end - at);
    // The client's line counts only right after the header; further down its four words fit no
    // kind of line and the record is damaged.
    const bool first = at == kHeader.size();
    at = end + 1;
    const auto words = words_of(line);
    Step step;
    step.line_at = out.whole;
    if (first && words.size() == 4 && words[0] == "client") {
      auto folder = unescape(words[1]);
      auto stamp = unescape(words[3]);
      unsigned long long ino = 0;
      auto [ino_end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), ino);
      if (!folder || !stamp || !is_absolute_text(*folder) || ec != std::errc() ||
          ino_end != words[2].data() + words[2].size()) {
        return std::unexpected(damaged(record, "its client"));
      }
      out.client = std::move(*folder);
      out.client_ino = static_cast<ino_t>(ino);
      out.client_stamp = std::move(*stamp);
      continue;
    }
    if (words.size() == 2 && words[0] == "m") {
      auto name = unescape(words[1]);
      if (!moves || !name || !is_plain_name(*name)) return std::unexpected(damaged(record, "a move"));
      // Each file becomes a step of its own, with the folders of the latest "moves" line and the
      // offset of its own line. An "m" line before any "moves" line is refused above.
      step = *moves;
      step.line_at = out.whole;
      step.name = std::move(*name);
      steps.push_back(std::move(step));
      continue;
    }
    if (words.size() == 5 && words[0] == step_kind(Op::Move).word) {
      std::optional<std::string> fields[4];
      for (int f = 0; f < 4; ++f) fields[f] = unescape(words[1 + f]);
      if (!fields[0] || !fields[1] || !fields[2] || !fields[3]) return std::unexpected(damaged(record, "a move"));
      step.op = Op::Move;
      step.folder = std::move(*fields[0]);
      step.within = std::move(*fields[1]);
      step.other = *fields[2];
      step.other_within = std::move(*fields[3]);
      if (!is_absolute_text(step.folder) || !is_absolute_text(step.within) || !is_absolute_text(step.other) ||
          !is_absolute_text(step.other_within)) {
        return std::unexpected(damaged(record, "a move"));
      }
      // Kept for the "m" lines that follow; a "moves" line alone adds no step.
      moves = std::move(step);
      continue;
    }
    if (words.size() != 6 && words.size() != 7) return std::unexpected(damaged(record, "a line"));
    auto op = op_of(words[0]);
    if (!op) return std::unexpected(damaged(record, "an unknown step"));
    step.op = *op;
    // A staging's seventh word is either this field or a plain stamp. The field is left to
    // read_field below and not unescaped as a stamp.
    const bool field = step.op == Op::Stage && words.size() == 7 && (words[6].starts_with('?') || words[6].starts_with('='));
    auto folder = unescape(words[1]);
    auto within = unescape(words[2]);
    auto name = unescape(words[3]);
    auto other = unescape(words[4]);
    auto stamp = words.size() == 7 && !field ? unescape(words[6]) : std::optional<std::string>(std::string());
    if (!folder || !within || !name || !other || !stamp) return std::unexpected(damaged(record, "a field"));
    step.folder = std::move(*folder);
    step.within = std::move(*within);
    step.name = std::move(*name);
    step.other = std::move(*other);
    step.stamp = std::move(*stamp);
    // A removal written before the stamp had a field of its own kept it in place of the
    // other name.
    if (step.op == Op::Remove && words.size() == 6) step.stamp = std::exchange(step.other, {});
    // Settling joins these names to their folders, so a slash or ".." in one would reach outside.
    // Steps that work on two entries must have the other name as well.
    bool names_ok = is_absolute_text(step.folder) && is_absolute_text(step.within) && is_plain_name(step.name) &&
                    ((step.op != Op::Aside && step.op != Op::Swap && step.op != Op::Exchange) || is_plain_name(step.other)) &&
                    // A make step's staged name, where it has one, lies in its folder.
                    (step.op != Op::Make || step.other.empty() || is_plain_name(step.other));
    if (!names_ok) return std::unexpected(damaged(record, "a step's names"));
    unsigned long long ino = 0;
    const std::string_view ino_word = words[5];
    // The number must take up the whole word: "12x" stops early and is refused, as is one too
    // large to hold.
    auto [ino_end, ec] = std::from_chars(ino_word.data(), ino_word.data() + ino_word.size(), ino);
    if (ino_word.empty() || ec != std::errc() || ino_end != ino_word.data() + ino_word.size()) {
      return std::unexpected(damaged(record, "an inode"));
    }
    step.ino = static_cast<ino_t>(ino);
    if (field) {
      if (ino != 0 || !read_field(words[6], step)) return std::unexpected(damaged(record, "a staging's identity"));
      // The word is a view into the text, so the distance from its start is the field's offset in
      // the file, where fill_field can write.
      step.fill_at = static_cast<std::size_t>(words[6].data() - text.data());
    }
    steps.push_back(std::move(step));
  }
  // Every line had its end, so this is the full length and there is nothing to cut.
  out.whole = at;
  return out;
}

}  // namespace velkaro::recovery::detail
