// The lines of a work record: how each step is written, and read back for settling.
// Private to recovery/.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace velkaro::recovery::detail {

inline constexpr std::string_view kHeader = "velkaro-work 1\n";

// The kinds of step; each one's word, undo and finish are its row in steps.cpp.
enum class Op { Make, Stage, Aside, Exchange, Swap, Move, Remove, NotMade, DropState };

struct Step {
  Op op = Op::Make;
  // Paths as the record spells them (parsed into paths only where a folder is opened: a
  // record holds a line per file).
  std::string folder;
  // The root the folder must still lie in: the state folder or the client.
  std::string within;
  std::string name;
  // Aside, Exchange, Swap: the working name; Make: the staged name renamed into place
  // (empty for an entry of a tree made in place, will_make_tree, and for a file the
  // atomic writer makes); Move: the folder the file goes to.
  std::string other;
  // The inode of the entry the step is about, 0 where the record does not say. Make: what
  // takes the name (the staged entry, or the entry of a tree made in place; 0 for a file
  // the atomic writer makes); Stage: the entry made under the working name; Aside and
  // Remove: what the name held before the step; Exchange and Swap: what the name held
  // before the exchange.
  ino_t ino = 0;
  // What tells the entry apart beside its inode (Make, Aside, Remove); empty when the
  // record does not say.
  std::string stamp;
  // Move only: the folder the file goes to (`other`) lies inside this one.
  std::string other_within;
  // Stage only: the line holds a field for the identity of the entry made (kFillWidth
  // bytes at `fill_at` of the record), filled in place once it is made; `ino` is 0 while
  // it is not.
  bool fills = false;
  std::size_t fill_at = 0;
  // Where the step's line begins in the record's text.
  std::size_t line_at = 0;
};

// The width of a staging's identity field: "?" and padding while the entry is not made,
// "=<inode>:<stamp>" and padding once it is. Filled in place, it needs no space.
inline constexpr std::size_t kFillWidth = 88;
std::string unfilled_field();
std::string filled_field(ino_t ino, std::string_view stamp);

// Fills the identity field at `at` of the record open as `fd` (never opened for
// appending, where a pwrite appends) in place: the inode and the stamp's birth time alone,
// as a file is written after its field is filled.
Status fill_field(int fd, off_t at, ino_t ino, std::string_view stamp, const std::filesystem::path& record);

// A staging's line with its identity field unfilled: the field is the last kFillWidth
// bytes before the line break.
std::string stage_line(const std::filesystem::path& folder, const std::filesystem::path& within, const std::string& name);

// Every byte outside printable ASCII, the space and "%" as "%XX"; an empty text as "-",
// so that each field is one word of one line.
std::string escape(std::string_view text);

// One step line: its word, folder, within, name, other, inode and, where known, the stamp.
std::string step_line(Op op, const std::filesystem::path& folder, const std::filesystem::path& within,
                      const std::string& name, const std::string& other, ino_t ino, const std::string& stamp);

// The line after the header: the client folder the record is made for, with its
// identity then (inode and stamp), so that settling can tell that folder is there again.
std::string client_line(const std::filesystem::path& folder, ino_t ino, const std::string& stamp);

struct Record {
  std::vector<Step> steps;
  // The client folder named after the header and its identity; empty in a record of an
  // earlier build.
  std::string client;
  ino_t client_ino = 0;
  std::string client_stamp;
  // The bytes of the whole lines: what follows was cut short and was never a step.
  std::size_t whole = 0;
};

// The InvalidData of a record that cannot be read as it stands.
AppError damaged(const std::filesystem::path& record, std::string_view what);

// The steps of a record's text in order; InvalidData naming `record` for a damaged one.
Result<Record> parse_record(const std::filesystem::path& record, std::string_view text);

}  // namespace velkaro::recovery::detail
