// The steps of a work record, each taken back by the undo of a change that stopped before
// its commit point and finished after it: by the process itself (undo, finish) and by the
// next settling after a kill (the record left on disk, then settle_work_record).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fsx/pinned_folder.h"
#include "fsx/working_names.h"
#include "recovery/record_lines.h"
#include "recovery/work_record.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using recovery::WorkRecord;
using test::read_file;
using test::write_file;
using Tree = std::map<std::string, std::string>;

// Every entry below the root, by relative path: a file's content, "/" for a folder, "->"
// and its target (relative to `base`) for a link. The record files are left out: they are
// checked on their own.
void add_tree(Tree& out, const fs::path& root, const std::string& prefix, const fs::path& base) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = prefix + it->path().lexically_relative(root).native();
    const std::string leaf = it->path().filename().native();
    if (leaf == fsx::kWorkRecordName || leaf == fsx::kWorkDoneName) continue;
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).lexically_relative(base).native();
    } else if (it->is_directory()) {
      out[name] = "/";
    } else {
      out[name] = read_file(it->path());
    }
  }
}

// A client folder and its state folder, side by side.
struct Place {
  test::TempDir dir;
  fs::path client = dir / "client";
  fs::path mods = client / "mods";
  fs::path state = dir / "state";
  fs::path parked = state / "disabled";
  fs::path elsewhere = dir / "elsewhere";

  Place() {
    fs::create_directories(mods);
    fs::create_directories(parked);
  }
  fsx::PinnedFolder open(const fs::path& folder) const {
    const bool in_state = !folder.lexically_relative(state).native().starts_with("..");
    auto opened = fsx::PinnedFolder::open(folder, in_state ? state : client);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }
  // Client entries by their path in the client; state entries under "state/".
  Tree tree() const {
    Tree out;
    add_tree(out, client, "", dir.path());
    add_tree(out, state, "state/", dir.path());
    add_tree(out, elsewhere, "elsewhere/", dir.path());
    return out;
  }
  fs::path record() const { return state / fsx::kWorkRecordName; }
  fs::path done() const { return state / fsx::kWorkDoneName; }
  // A line as an earlier build wrote it, appended to the record (begun when missing).
  void append_line(const std::string& line) const {
    std::string text = fs::exists(record()) ? read_file(record()) : std::string(recovery::detail::kHeader);
    write_file(record(), text + line + "\n");
  }
  std::string esc(const fs::path& path) const { return recovery::detail::escape(path.native()); }
  recovery::Identity identity(const fs::path& path) const {
    auto id = recovery::identity_at(open(path.parent_path()), path.filename().native());
    EXPECT_TRUE(id && *id) << path;
    return id && *id ? **id : recovery::Identity{};
  }
};

// The fresh copy of the folder `name`, made for an exchange with it; its name.
Result<std::string> fresh_for_exchange(WorkRecord& r, const fsx::PinnedFolder& at, const std::string& name) {
  return r.make_fresh_folder(at, name, [&](const std::string& fresh) { return r.will_exchange(at, name, fresh); });
}

void rename_or_fail(const fs::path& from, const fs::path& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// A staged file recorded, written and renamed into place, as a commit places a package.
void place(const Place& p, WorkRecord& r, const fs::path& folder, const std::string& name, const std::string& bytes) {
  auto at = p.open(folder);
  const std::string staged = fsx::free_name(at, name, fsx::kStagedSuffix);
  ASSERT_TRUE(r.will_stage(at, {staged}));
  write_file(folder / staged, bytes);
  ASSERT_TRUE(r.will_make(at, staged, name));
  rename_or_fail(folder / staged, folder / name);
}

// How the change ends: killed before or after its commit point and settled by the next
// command, or settled by the process itself.
enum class End { KilledBeforeCommit, Undo, KilledAfterCommit, Finish };
constexpr End kEnds[] = {End::KilledBeforeCommit, End::Undo, End::KilledAfterCommit, End::Finish};
const char* end_name(End end) {
  switch (end) {
    case End::KilledBeforeCommit: return "killed before the commit point";
    case End::Undo: return "undone by the process";
    case End::KilledAfterCommit: return "killed after the commit point";
    case End::Finish: return "finished by the process";
  }
  return "";
}
bool undoes(End end) { return end == End::KilledBeforeCommit || end == End::Undo; }

void end_change(const Place& p, std::optional<WorkRecord>& record, End end) {
  switch (end) {
    case End::KilledBeforeCommit:
      record.reset();
      break;
    case End::KilledAfterCommit:
      // The commit point is the record renamed to its done name (or one an earlier build left).
      rename_or_fail(p.record(), p.done());
      record.reset();
      break;
    case End::Undo: {
      AppError answer = record->undo(AppError::io_errno(EIO, "the cause"));
      EXPECT_EQ(error_code(answer), ErrorCode::Io) << answer.text();
      EXPECT_EQ(answer.text(), "the cause");
      return;
    }
    case End::Finish:
      EXPECT_TRUE(record->finish());
      return;
  }
  auto settled = recovery::settle_work_record(p.state, p.client);
  EXPECT_TRUE(settled) << settled.error().text();
}

struct Row {
  const char* name;
  // What stands before the change.
  std::function<void(const Place&)> before;
  // The change's steps: each recorded, then made.
  std::function<void(const Place&, WorkRecord&)> change;
  // What stands once the change is through.
  Tree finished;
  // What stands once it is undone; what stood before when unset.
  std::optional<Tree> undone = std::nullopt;
  // The ends that apply: a record written by hand (as an earlier build wrote it) is only
  // read by a later settling.
  std::vector<End> ends = {std::begin(kEnds), std::end(kEnds)};
  // The parked folder on a disk of its own: a move there is a copy.
  bool parked_elsewhere = false;
};
const std::vector<End> kSettledLater = {End::KilledBeforeCommit, End::KilledAfterCommit};

void run_row(const Row& row, End end) {
  Place p;
  const std::optional<test::SmallDisk> disk =
      row.parked_elsewhere ? test::SmallDisk::mount(p.parked, 1 << 20) : std::nullopt;
  if (row.parked_elsewhere && !disk) {
    std::printf("no second disk here: %s is not tried\n", row.name);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(row.before(p));
  const Tree before = p.tree();
  std::optional<WorkRecord> record(std::in_place, p.state, p.client);
  ASSERT_NO_FATAL_FAILURE(row.change(p, *record));
  end_change(p, record, end);
  Tree want = undoes(end) ? row.undone.value_or(before) : row.finished;
  want.emplace("mods", "/");
  want.emplace("state/disabled", "/");
  EXPECT_EQ(p.tree(), want);
  EXPECT_FALSE(fs::exists(p.record()));
  EXPECT_FALSE(fs::exists(p.done()));
}

TEST(RecordSteps, EachStepIsUndoneBeforeTheCommitPointAndFinishedAfterIt) {
  const std::string long_name(250, 'n');
  const Row rows[] = {
      {"stage: a working entry goes either way",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_stage(p.open(p.mods), {"a.mtmod.part"}));
         write_file(p.mods / "a.mtmod.part", "new a");
       },
       {{"mods", "/"}}},
      // Past the commit point every entry the change made is on the record: nothing there
      // is the change's.
      {"stage with an identity field: what holds a name whose field was never filled goes only while empty, and "
       "never once the change is through",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_stage_identified(p.mods, {"a.mtmod.part", "b.mtmod.part"}));
         // Killed before either create: the user's file takes one name, an empty file
         // (as a create killed before its field was written leaves it) the other.
         write_file(p.mods / "a.mtmod.part", "the user's");
         write_file(p.mods / "b.mtmod.part", "");
       },
       {{"mods", "/"}, {"mods/a.mtmod.part", "the user's"}, {"mods/b.mtmod.part", ""}},
       Tree{{"mods", "/"}, {"mods/a.mtmod.part", "the user's"}}},
      {"stage with an identity field filled: only the entry made goes",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         ASSERT_TRUE(r.will_stage_identified(p.mods, {"a.mtmod.part", "b.mtmod.part"}));
         for (const char* name : {"a.mtmod.part", "b.mtmod.part"}) {
           write_file(p.mods / name, "");
           auto filled = r.fill_identity(mods.fd(), p.mods, name);
           ASSERT_TRUE(filled && *filled);
           write_file(p.mods / name, "new");
         }
         // The user's file in place of the second.
         fs::remove(p.mods / "b.mtmod.part");
         write_file(p.mods / "keep", "");
         write_file(p.mods / "b.mtmod.part", "the user's");
         fs::remove(p.mods / "keep");
       },
       {{"mods", "/"}, {"mods/b.mtmod.part", "the user's"}},
       Tree{{"mods", "/"}, {"mods/b.mtmod.part", "the user's"}}},
      {"make: a placed file goes only with an undo",
       [](const Place& p) { write_file(p.mods / "a.mtmod", "old a"); },
       [](const Place& p, WorkRecord& r) { place(p, r, p.mods, "b.mtmod", "new b"); },
       {{"mods", "/"}, {"mods/a.mtmod", "old a"}, {"mods/b.mtmod", "new b"}}},
      {"will_set_aside, then make: a replaced file",
       [](const Place& p) { write_file(p.mods / "a.mtmod", "old a"); },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_set_aside(p.open(p.mods), "a.mtmod", "a.mtmod.vrk-old"));
         rename_or_fail(p.mods / "a.mtmod", p.mods / "a.mtmod.vrk-old");
         place(p, r, p.mods, "a.mtmod", "new a");
       },
       {{"mods", "/"}, {"mods/a.mtmod", "new a"}}},
      {"set_aside: entries removed, a folder among them",
       [](const Place& p) {
         write_file(p.mods / "other.wotmod", "other");
         write_file(p.mods / "other.folder" / "inner.txt", "inner");
       },
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         auto one = r.set_aside(mods, "other.wotmod");
         ASSERT_TRUE(one && *one);
         auto none = r.set_aside(mods, "absent.wotmod");
         ASSERT_TRUE(none && !*none);
         ASSERT_TRUE(r.set_aside(mods, std::vector<std::string>{"other.folder", "absent.folder"}));
       },
       {{"mods", "/"}}},
      {"set_aside: a batch whose names meet on a counter takes none that the folder holds",
       [](const Place& p) {
         write_file(p.mods / "a", "a");
         write_file(p.mods / "a-1", "a-1");
         // The user's, under names the batch would count on to.
         write_file(p.mods / "a.vrk-old", "user 1");
         write_file(p.mods / "a-1-1.vrk-old", "user 2");
       },
       [](const Place& p, WorkRecord& r) {
         auto moved = r.set_aside(p.open(p.mods), std::vector<std::string>{"a", "a-1"});
         ASSERT_TRUE(moved) << moved.error().text();
       },
       {{"mods", "/"}, {"mods/a.vrk-old", "user 1"}, {"mods/a-1-1.vrk-old", "user 2"}}},
      {"write-new and keep_file: the state folder's own files",
       [](const Place& p) { write_file(p.state / "manifest.ini", "old manifest"); },
       [](const Place& p, WorkRecord& r) {
         auto state = p.open(p.state);
         ASSERT_TRUE(r.keep_file(state, "manifest.ini"));
         ASSERT_TRUE(state.write_file_atomic("manifest.ini", "new manifest"));
         ASSERT_TRUE(r.keep_file(state, "client.ini"));  // missing: written new
         ASSERT_TRUE(state.write_file_atomic("client.ini", "new client"));
         ASSERT_TRUE(r.will_make_new(state, "saved_at.json"));
         write_file(p.state / "saved_at.json", "{}");
       },
       {{"state/disabled", "/"},
        {"state/manifest.ini", "new manifest"},
        {"state/client.ini", "new client"},
        {"state/saved_at.json", "{}"}}},
      {"make_folder: folders made where none stood",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         auto gui = r.make_folder(mods, "gui");
         ASSERT_TRUE(gui) << gui.error().text();
         auto inner = r.make_folder(*gui, "inner");
         ASSERT_TRUE(inner) << inner.error().text();
         // One that stands already is used as it is.
         auto again = r.make_folder(mods, "gui");
         ASSERT_TRUE(again);
       },
       {{"mods", "/"}, {"mods/gui", "/"}, {"mods/gui/inner", "/"}}},
      {"make_folder: a user's entry under the fresh name after the rename stays",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         const std::string fresh = fsx::free_name(mods, "gui", fsx::kFreshSuffix);
         ASSERT_TRUE(r.make_folder(mods, "gui"));
         write_file(p.mods / fresh / "notes.txt", "the user's");
       },
       {{"mods", "/"}, {"mods/gui", "/"}, {"mods/gui.vrk-new", "/"}, {"mods/gui.vrk-new/notes.txt", "the user's"}},
       Tree{{"mods", "/"}, {"mods/gui.vrk-new", "/"}, {"mods/gui.vrk-new/notes.txt", "the user's"}}},
      {"stage_entry: a name someone took before the create stays theirs, the next one is used",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         auto made = r.stage_entry(mods, "a.mtmod", fsx::kStagedSuffix, [&](const std::string& part) -> Status {
           // The user's file takes the first name between its record and its create.
           if (part == "a.mtmod.part") write_file(p.mods / part, "the user's");
           int fd = ::openat(mods.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
           if (fd < 0) return std::unexpected(io_error_at(errno, p.mods / part));
           ::close(fd);
           write_file(p.mods / part, "ours");
           return {};
         });
         ASSERT_TRUE(made) << made.error().text();
         EXPECT_EQ(*made, "a.mtmod-1.part");
       },
       {{"mods", "/"}, {"mods/a.mtmod.part", "the user's"}},
       Tree{{"mods", "/"}, {"mods/a.mtmod.part", "the user's"}}},
      {"make_fresh_folder: killed before its create, a user's folder under the fresh name stays",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         ASSERT_TRUE(r.will_exchange(mods, "cfg", "cfg.vrk-new"));
         ASSERT_TRUE(r.will_stage(mods, {"gui.vrk-new"}));
         // Killed here; the user's folders take the names before the next settling.
         write_file(p.mods / "cfg.vrk-new" / "mine.txt", "the user's cfg");
         write_file(p.mods / "gui.vrk-new" / "mine.txt", "the user's gui");
       },
       {{"mods", "/"},
        {"mods/cfg.vrk-new", "/"},
        {"mods/cfg.vrk-new/mine.txt", "the user's cfg"},
        {"mods/gui.vrk-new", "/"},
        {"mods/gui.vrk-new/mine.txt", "the user's gui"}},
       Tree{{"mods", "/"},
            {"mods/cfg.vrk-new", "/"},
            {"mods/cfg.vrk-new/mine.txt", "the user's cfg"},
            {"mods/gui.vrk-new", "/"},
            {"mods/gui.vrk-new/mine.txt", "the user's gui"}},
       kSettledLater},
      {"make_fresh_folder: a name someone took is recorded as not made, the copy goes by its identity",
       [](const Place& p) { write_file(p.mods / "cfg" / "config.json", "old"); },
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         auto fresh = r.make_fresh_folder(mods, "cfg", [&](const std::string& name) -> Status {
           if (name == "cfg.vrk-new") write_file(p.mods / name / "mine.txt", "the user's");
           return r.will_exchange(mods, "cfg", name);
         });
         ASSERT_TRUE(fresh) << fresh.error().text();
         EXPECT_EQ(*fresh, "cfg-1.vrk-new");
         write_file(p.mods / *fresh / "config.json", "new");
         ASSERT_TRUE(r.will_make_tree(p.open(p.mods / *fresh), p.mods / "cfg"));
         ASSERT_EQ(::renameat2(mods.fd(), fresh->c_str(), mods.fd(), "cfg", RENAME_EXCHANGE), 0);
       },
       {{"mods", "/"},
        {"mods/cfg", "/"},
        {"mods/cfg/config.json", "new"},
        {"mods/cfg.vrk-new", "/"},
        {"mods/cfg.vrk-new/mine.txt", "the user's"}},
       Tree{{"mods", "/"},
            {"mods/cfg", "/"},
            {"mods/cfg/config.json", "old"},
            {"mods/cfg.vrk-new", "/"},
            {"mods/cfg.vrk-new/mine.txt", "the user's"}}},
      {"make_folder: what the user wrote into a made folder stays, and the folder with it",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         ASSERT_TRUE(r.make_folder(mods, "gui"));
         place(p, r, p.mods / "gui", "a.txt", "ours");
         write_file(p.mods / "gui" / "readme.txt", "the user's");
       },
       {{"mods", "/"}, {"mods/gui", "/"}, {"mods/gui/a.txt", "ours"}, {"mods/gui/readme.txt", "the user's"}},
       Tree{{"mods", "/"}, {"mods/gui", "/"}, {"mods/gui/readme.txt", "the user's"}}},
      {"exchange: a folder replaced by its changed copy",
       [](const Place& p) { write_file(p.mods / "cfg" / "config.json", "old"); },
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         ASSERT_TRUE(fresh_for_exchange(r, mods, "cfg"));
         write_file(p.mods / "cfg.vrk-new" / "config.json", "new");
         ASSERT_TRUE(r.will_make_tree(p.open(p.mods / "cfg.vrk-new"), p.mods / "cfg"));
         ASSERT_EQ(::renameat2(mods.fd(), "cfg.vrk-new", mods.fd(), "cfg", RENAME_EXCHANGE), 0);
       },
       {{"mods", "/"}, {"mods/cfg", "/"}, {"mods/cfg/config.json", "new"}}},
      {"exchange: killed with the copy made, before the exchange",
       [](const Place& p) { write_file(p.mods / "cfg" / "config.json", "old"); },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(fresh_for_exchange(r, p.open(p.mods), "cfg"));
         write_file(p.mods / "cfg.vrk-new" / "config.json", "half");
       },
       {{"mods", "/"}, {"mods/cfg", "/"}, {"mods/cfg/config.json", "old"}}},
      {"swap: an exchange that stands once made",
       [](const Place& p) { write_file(p.mods / "cfg" / "config.json", "old"); },
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         ASSERT_TRUE(r.make_fresh_folder(mods, "cfg", [&](const std::string& fresh) { return r.will_swap_in(mods, "cfg", fresh); }));
         write_file(p.mods / "cfg.vrk-new" / "config.json", "new");
         ASSERT_EQ(::renameat2(mods.fd(), "cfg.vrk-new", mods.fd(), "cfg", RENAME_EXCHANGE), 0);
       },
       {{"mods", "/"}, {"mods/cfg", "/"}, {"mods/cfg/config.json", "new"}},
       Tree{{"mods", "/"}, {"mods/cfg", "/"}, {"mods/cfg/config.json", "new"}}},
      // Steps in a folder on both sides of a step that renames it: each finds the folder
      // its path names when it is settled, however the record spells the path.
      {"a folder set aside and made again, with files placed in the old one and the new",
       [](const Place& p) { write_file(p.mods / "cfg" / "config.json", "old"); },
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         place(p, r, p.mods / "cfg" / ".", "extra.json", "extra");
         ASSERT_TRUE(r.will_set_aside(fs::path(p.mods.native() + "//"), mods.fd(), "cfg", "cfg.vrk-old"));
         rename_or_fail(p.mods / "cfg", p.mods / "cfg.vrk-old");
         ASSERT_TRUE(r.make_folder(mods, "cfg"));
         place(p, r, p.mods / "cfg", "config.json", "new");
         place(p, r, p.mods / "cfg" / ".." / "cfg", "more.json", "more");
       },
       {{"mods", "/"}, {"mods/cfg", "/"}, {"mods/cfg/config.json", "new"}, {"mods/cfg/more.json", "more"}}},
      {"an exchange of folders, with files placed in the folder before and after it",
       [](const Place& p) { write_file(p.mods / "cfg" / "config.json", "old"); },
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         place(p, r, p.mods / "cfg", "extra.json", "extra");
         ASSERT_TRUE(fresh_for_exchange(r, mods, "cfg"));
         write_file(p.mods / "cfg.vrk-new" / "config.json", "new");
         ASSERT_TRUE(r.will_make_tree(p.open(p.mods / "cfg.vrk-new"), p.mods / "cfg"));
         ASSERT_EQ(::renameat2(mods.fd(), "cfg.vrk-new", mods.fd(), "cfg", RENAME_EXCHANGE), 0);
         place(p, r, p.mods / "cfg", "more.json", "more");
       },
       {{"mods", "/"}, {"mods/cfg", "/"}, {"mods/cfg/config.json", "new"}, {"mods/cfg/more.json", "more"}}},
      {"moves: files parked out of the client",
       [](const Place& p) {
         write_file(p.mods / "a.mtmod", "a");
         write_file(p.mods / "b.mtmod", "b");
       },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_move(p.mods, {"a.mtmod", "b.mtmod"}, p.parked));
         rename_or_fail(p.mods / "a.mtmod", p.parked / "a.mtmod");
         // Killed before the second file moved.
       },
       {{"mods", "/"}, {"mods/b.mtmod", "b"}, {"state/disabled/a.mtmod", "a"}}},
      {"moves across disks: a copy each, its source removed after",
       [](const Place& p) {
         write_file(p.mods / "a.mtmod", "a");
         write_file(p.mods / "b.mtmod", "b");
         write_file(p.mods / "c.mtmod", "c");
       },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_move(p.mods, {"a.mtmod", "b.mtmod", "c.mtmod"}, p.parked));
         write_file(p.parked / "a.mtmod", "a");
         fs::remove(p.mods / "a.mtmod");
         write_file(p.parked / "b.mtmod", "b");  // killed before its source went
       },
       {{"mods", "/"}, {"mods/c.mtmod", "c"}, {"state/disabled/a.mtmod", "a"}, {"state/disabled/b.mtmod", "b"}},
       std::nullopt,
       // The process itself removes each source as its copy arrives, before the commit point.
       {End::KilledBeforeCommit, End::Undo, End::KilledAfterCommit},
       true},
      {"moves across disks: a user's file under a name recorded for the undo's copy stays",
       [](const Place& p) { write_file(p.mods / "a.mtmod", "a"); },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_move(p.mods, {"a.mtmod"}, p.parked));
         write_file(p.mods / "a.mtmod.part", "the user's");
         write_file(p.parked / "a.mtmod", "a");
         fs::remove(p.mods / "a.mtmod");
       },
       {{"mods", "/"}, {"mods/a.mtmod.part", "the user's"}, {"state/disabled/a.mtmod", "a"}},
       Tree{{"mods", "/"}, {"mods/a.mtmod", "a"}, {"mods/a.mtmod.part", "the user's"}},
       {End::KilledBeforeCommit, End::Undo, End::KilledAfterCommit},
       true},
      {"moves through a copy on one disk (mounted twice): a source left behind is told by the copy's placement",
       [](const Place& p) { write_file(p.mods / "a.mtmod", "a"); },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_move(p.mods, {"a.mtmod"}, p.parked));
         auto parked = p.open(p.parked);
         auto part = r.stage_entry(parked, "a.mtmod", fsx::kStagedSuffix, [&](const std::string& name) -> Status {
           write_file(p.parked / name, "a");
           return {};
         });
         ASSERT_TRUE(part);
         ASSERT_TRUE(r.will_make(parked, *part, "a.mtmod"));
         rename_or_fail(p.parked / *part, p.parked / "a.mtmod");
         // Killed before its source went.
       },
       {{"mods", "/"}, {"state/disabled/a.mtmod", "a"}}, std::nullopt, kSettledLater},
      {"remove: entries that go only once the change stands",
       [](const Place& p) {
         write_file(p.mods / "gone.wotmod", "gone");
         write_file(p.mods / "gone.folder" / "inner.txt", "inner");
       },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_remove(p.open(p.mods), {"gone.wotmod", "gone.folder", "absent.wotmod"}));
       },
       {{"mods", "/"}}},
      {"remove: what took the name since, or a file written since, stays",
       [](const Place& p) {
         write_file(p.mods / "replaced.wotmod", "ours");
         write_file(p.mods / "written.wotmod", "ours");
       },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_remove(p.open(p.mods), {"replaced.wotmod", "written.wotmod"}));
         fs::remove(p.mods / "replaced.wotmod");
         write_file(p.mods / "replaced.wotmod", "the user's");
         struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};  // written since: another last write
         ASSERT_EQ(::utimensat(AT_FDCWD, (p.mods / "written.wotmod").c_str(), times, 0), 0);
       },
       {{"mods", "/"}, {"mods/replaced.wotmod", "the user's"}, {"mods/written.wotmod", "ours"}},
       Tree{{"mods", "/"}, {"mods/replaced.wotmod", "the user's"}, {"mods/written.wotmod", "ours"}}},
      {"make: a user's entry that took the made name meanwhile stays",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         ASSERT_TRUE(r.will_stage(mods, {"a.mtmod.part"}));
         write_file(p.mods / "a.mtmod.part", "new a");
         ASSERT_TRUE(r.will_make(mods, "a.mtmod.part", "a.mtmod"));
         write_file(p.mods / "a.mtmod", "the user's");  // before the rename
       },
       {{"mods", "/"}, {"mods/a.mtmod", "the user's"}},
       Tree{{"mods", "/"}, {"mods/a.mtmod", "the user's"}}},
      {"placement from a staged name: a user's entry under the staged name since stays",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         place(p, r, p.mods, "a.mtmod", "new a");  // one placement
         auto mods = p.open(p.mods);               // and several at once
         ASSERT_TRUE(r.will_stage(mods, {"b.mtmod.part"}));
         write_file(p.mods / "b.mtmod.part", "new b");
         ASSERT_TRUE(r.will_make(p.mods, {{"b.mtmod", p.identity(p.mods / "b.mtmod.part"), "b.mtmod.part"}}));
         rename_or_fail(p.mods / "b.mtmod.part", p.mods / "b.mtmod");
         write_file(p.mods / "a.mtmod.part", "the user's a");  // after the renames
         write_file(p.mods / "b.mtmod.part", "the user's b");
       },
       {{"mods", "/"},
        {"mods/a.mtmod", "new a"},
        {"mods/a.mtmod.part", "the user's a"},
        {"mods/b.mtmod", "new b"},
        {"mods/b.mtmod.part", "the user's b"}},
       Tree{{"mods", "/"}, {"mods/a.mtmod.part", "the user's a"}, {"mods/b.mtmod.part", "the user's b"}}},
      {"placement from a staged name stopped before its rename: the staged file goes",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         ASSERT_TRUE(r.will_stage(mods, {"a.mtmod.part"}));
         write_file(p.mods / "a.mtmod.part", "new a");
         ASSERT_TRUE(r.will_make(p.mods, {{"a.mtmod", p.identity(p.mods / "a.mtmod.part"), "a.mtmod.part"}}));
       },
       {},
       Tree{{"mods", "/"}},
       {End::KilledBeforeCommit, End::Undo}},
      {"a staged name used again after its rename: each staging goes with its own placement",
       [](const Place&) {},
       [](const Place& p, WorkRecord& r) {
         place(p, r, p.mods, "a.mtmod", "first a");
         auto mods = p.open(p.mods);
         ASSERT_TRUE(r.will_stage(mods, {"a.mtmod.part"}));
         write_file(p.mods / "a.mtmod.part", "second a");
         ASSERT_TRUE(r.will_make(mods, "a.mtmod.part", "a.mtmod"));
         // Stopped before this rename.
       },
       {},
       Tree{{"mods", "/"}},
       {End::KilledBeforeCommit, End::Undo}},
      {"aside: an entry under the aside name that was not set aside stays",
       [](const Place& p) { write_file(p.mods / "a.mtmod", "old a"); },
       [](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_set_aside(p.open(p.mods), "a.mtmod", "a.mtmod.vrk-old"));
         write_file(p.mods / "a.mtmod.vrk-old", "the user's");  // before the rename
       },
       {{"mods", "/"}, {"mods/a.mtmod", "old a"}, {"mods/a.mtmod.vrk-old", "the user's"}},
       Tree{{"mods", "/"}, {"mods/a.mtmod", "old a"}, {"mods/a.mtmod.vrk-old", "the user's"}}},
      {"aside: a user's entry under the name meanwhile keeps it, the old one beside it",
       [](const Place& p) { write_file(p.mods / "a.mtmod", "old a"); },
       [](const Place& p, WorkRecord& r) {
         auto set = r.set_aside(p.open(p.mods), "a.mtmod");
         ASSERT_TRUE(set && *set);
         write_file(p.mods / "a.mtmod", "the user's");
       },
       {{"mods", "/"}, {"mods/a.mtmod", "the user's"}},
       Tree{{"mods", "/"}, {"mods/a.mtmod", "the user's"}, {"mods/a.mtmod.vrk-old", "old a"}}},
      {"names too long for a folder entry count as not there",
       [](const Place& p) {
         write_file(p.mods / "a.mtmod", "a");
         write_file(p.mods / "cfg" / "config.json", "cfg");
       },
       [long_name](const Place& p, WorkRecord& r) {
         auto mods = p.open(p.mods);
         const std::string too_long = long_name + ".vrk-old";
         ASSERT_TRUE(r.will_make(p.mods, {{too_long, p.identity(p.mods / "a.mtmod")}}));
         ASSERT_TRUE(r.will_set_aside(mods, "a.mtmod", too_long));
         ASSERT_TRUE(r.will_exchange(mods, "cfg", too_long));
         ASSERT_TRUE(r.will_swap_in(mods, "cfg", too_long));
         ASSERT_TRUE(r.will_move(p.mods, {too_long}, p.parked));
         // Each rename to the long name fails with ENAMETOOLONG, so none was made.
       },
       {{"mods", "/"}, {"mods/a.mtmod", "a"}, {"mods/cfg", "/"}, {"mods/cfg/config.json", "cfg"}}},
      {"a staged name too long for a folder entry counts as not there",
       [](const Place&) {},
       [long_name](const Place& p, WorkRecord& r) {
         ASSERT_TRUE(r.will_stage(p.open(p.mods), {long_name + ".part.part"}));
         // Its exclusive create fails with ENAMETOOLONG.
       },
       {{"mods", "/"}}},
      {"a step whose folder now leads out of the client is passed over",
       [](const Place& p) { write_file(p.elsewhere / "a.mtmod", "someone's"); },
       [](const Place& p, WorkRecord& r) {
         place(p, r, p.mods, "a.mtmod", "new a");
         fs::remove_all(p.mods);
         fs::create_directory_symlink(p.elsewhere, p.mods);
       },
       {{"mods", "-> elsewhere"}, {"elsewhere/a.mtmod", "someone's"}},
       Tree{{"mods", "-> elsewhere"}, {"elsewhere/a.mtmod", "someone's"}}},
      {"an earlier build's not-made line: the user's entry under the name stays",
       [](const Place& p) { write_file(p.mods / "readme.txt", "the user's"); },
       [](const Place& p, WorkRecord&) {
         p.append_line(fmt::format("make {} {} readme.txt - 0", p.esc(p.mods), p.esc(p.client)));
         p.append_line(fmt::format("not-made {} {} readme.txt - 0", p.esc(p.mods), p.esc(p.client)));
       },
       {{"mods", "/"}, {"mods/readme.txt", "the user's"}}, std::nullopt, kSettledLater},
      {"an earlier build's six-word lines: identity by inode, a removal's stamp in the fifth word",
       [](const Place& p) {
         write_file(p.mods / "a.mtmod.vrk-old", "old a");
         write_file(p.mods / "b.mtmod", "new b");
         write_file(p.mods / "gone.wotmod", "gone");
         write_file(p.mods / "kept.wotmod", "kept");
       },
       [](const Place& p, WorkRecord&) {
         const std::string mods = p.esc(p.mods), client = p.esc(p.client);
         auto old_a = p.identity(p.mods / "a.mtmod.vrk-old");
         auto new_b = p.identity(p.mods / "b.mtmod");
         auto gone = p.identity(p.mods / "gone.wotmod");
         auto kept = p.identity(p.mods / "kept.wotmod");
         p.append_line(fmt::format("aside {} {} a.mtmod a.mtmod.vrk-old {}", mods, client, old_a.ino));
         p.append_line(fmt::format("make {} {} b.mtmod - {}", mods, client, new_b.ino));
         p.append_line(fmt::format("remove {} {} gone.wotmod {} {}", mods, client, recovery::detail::escape(gone.stamp),
                                   gone.ino));
         p.append_line(fmt::format("remove {} {} kept.wotmod b1.1m1.1 {}", mods, client, kept.ino));
       },
       {{"mods", "/"}, {"mods/b.mtmod", "new b"}, {"mods/kept.wotmod", "kept"}},
       Tree{{"mods", "/"},
            {"mods/a.mtmod", "old a"},
            {"mods/gone.wotmod", "gone"},
            {"mods/kept.wotmod", "kept"}},
       kSettledLater},
  };
  for (const auto& row : rows) {
    for (End end : kEnds) {
      if (std::find(row.ends.begin(), row.ends.end(), end) == row.ends.end()) continue;
      SCOPED_TRACE(fmt::format("{}, {}", row.name, end_name(end)));
      run_row(row, end);
    }
  }
}

// A record that names more folders than the process may hold open settles all the same:
// settling keeps only a few folders open at once.
TEST(RecordSteps, ARecordOfManyFoldersSettlesUnderALowLimitOfOpenFiles) {
  constexpr int kFolders = 300;
  for (End end : {End::Undo, End::KilledAfterCommit}) {
    SCOPED_TRACE(end_name(end));
    Place p;
    std::optional<WorkRecord> record(std::in_place, p.state, p.client);
    for (int i = 0; i < kFolders; ++i) {
      const fs::path folder = p.mods / fmt::format("f{}", i);
      fs::create_directories(folder);
      ASSERT_TRUE(record->will_stage(folder, {"x.part"}));
      write_file(folder / "x.part", "staged");
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open_now;
    struct rlimit low = saved;
    low.rlim_cur = open_now + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    end_change(p, record, end);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int i = 0; i < kFolders; ++i) EXPECT_FALSE(fs::exists(p.mods / fmt::format("f{}", i) / "x.part")) << i;
    EXPECT_FALSE(fs::exists(p.record()));
    EXPECT_FALSE(fs::exists(p.done()));
  }
}

// A record that names a place outside the client and its state folder is not acted on:
// settling refuses it and keeps it aside, and nothing there is touched.
TEST(RecordSteps, AStepOutsideTheClientOrItsStateFolderIsRefusedAndKeptAside) {
  for (const char* kind : {"stage", "make", "aside", "remove", "moves out", "moves in"}) {
    SCOPED_TRACE(kind);
    Place p;
    write_file(p.elsewhere / "victim.txt", "someone's");
    write_file(p.mods / "a.mtmod", "a");
    const std::string out = p.esc(p.elsewhere), mods = p.esc(p.mods), client = p.esc(p.client);
    const std::string k(kind);
    // A step of the client's first: nothing of it is settled either.
    p.append_line(fmt::format("stage {} {} a.mtmod - 0", mods, client));
    if (k == "stage") p.append_line(fmt::format("stage {} {} victim.txt - 0", out, out));
    if (k == "make") p.append_line(fmt::format("make {} {} victim.txt - 0", out, out));
    if (k == "aside") p.append_line(fmt::format("aside {} {} victim.txt gone.txt 0", out, out));
    if (k == "remove") p.append_line(fmt::format("remove {} {} victim.txt - 0", out, out));
    if (k == "moves out") p.append_line(fmt::format("moves {} {} {} {}\nm victim.txt", mods, client, out, out));
    if (k == "moves in") p.append_line(fmt::format("moves {} {} {} {}\nm victim.txt", out, out, mods, client));
    const std::string text = read_file(p.record());
    for (bool committed : {false, true}) {
      const fs::path record = committed ? p.done() : p.record();
      write_file(record, text);
      auto settled = recovery::settle_work_record(p.state, p.client);
      ASSERT_FALSE(settled);
      EXPECT_EQ(error_code(settled.error()), ErrorCode::InvalidData) << settled.error().text();
      EXPECT_FALSE(fs::exists(record));
      const fs::path kept = p.state / (record.filename().native() + std::string(fsx::kDamagedRecordSuffix));
      EXPECT_EQ(read_file(kept), text);
      EXPECT_EQ(read_file(p.elsewhere / "victim.txt"), "someone's");
      EXPECT_EQ(read_file(p.mods / "a.mtmod"), "a");
      EXPECT_TRUE(recovery::settle_work_record(p.state, p.client));
    }
  }
}

// A record that cannot be read is not guessed at: it is kept aside under a free name
// (an earlier one kept so is never replaced), answered once with InvalidData, and the
// next settling goes on; nothing it names is touched.
TEST(RecordReading, ARecordThatCannotBeReadIsKeptAsideOnceAndNothingItNamesIsTouched) {
  const std::string header(recovery::detail::kHeader);
  struct Case {
    const char* name;
    std::function<std::string(const Place&, const std::string& step)> text;
  };
  const std::vector<Case> table = {
      {"a garbage line", [&](const Place&, const std::string& step) { return header + step + "what is this\n"; }},
      {"another format's header", [&](const Place&, const std::string& step) { return "velkaro-work 2\n" + step; }},
      {"an unknown step word",
       [&](const Place& p, const std::string& step) {
         return header + step + fmt::format("explode {} {} a.mtmod - 0\n", p.esc(p.mods), p.esc(p.client));
       }},
      {"a cut line that is not the last",
       [&](const Place&, const std::string& step) { return header + step.substr(0, step.size() - 3) + step; }},
  };
  const std::pair<recovery::RecordKind, std::string_view> records[] = {
      {recovery::RecordKind::Change, fsx::kWorkRecordName},
      {recovery::RecordKind::Change, fsx::kWorkDoneName},
      {recovery::RecordKind::Snapshot, fsx::kSnapshotRecordName},
      {recovery::RecordKind::Snapshot, fsx::kSnapshotDoneName}};
  for (const auto& c : table) {
    for (const auto& [kind, file] : records) {
      SCOPED_TRACE(fmt::format("{} in {}", c.name, file));
      Place p;
      write_file(p.mods / "a.mtmod", "a");
      // A step that would remove the file, settled as it stands.
      const std::string step = fmt::format("stage {} {} a.mtmod - 0\n", p.esc(p.mods), p.esc(p.client));
      const std::string text = c.text(p, step);
      const fs::path kept = p.state / (std::string(file) + std::string(fsx::kDamagedRecordSuffix));
      write_file(kept, "kept earlier");
      write_file(p.state / file, text);
      auto settled = recovery::settle_work_record(p.state, p.client, kind);
      ASSERT_FALSE(settled);
      EXPECT_EQ(error_code(settled.error()), ErrorCode::InvalidData) << settled.error().text();
      EXPECT_FALSE(fs::exists(p.state / file));
      EXPECT_EQ(read_file(kept), "kept earlier");
      EXPECT_EQ(read_file(p.state / (std::string(file) + "-1" + std::string(fsx::kDamagedRecordSuffix))), text);
      EXPECT_EQ(read_file(p.mods / "a.mtmod"), "a");
      EXPECT_TRUE(recovery::settle_work_record(p.state, p.client, kind));
    }
  }
}

// A record whose last line was cut short (a write on a full disk, or nothing flushed at
// a power loss) is settled as its whole lines. The cut line goes before settling appends
// a line of its own, so a settling that fails after its append leaves a record the next
// one reads. Here the undo copies a parked package back across disks onto a full one.
TEST(RecordReading, ACutLastLineIsNoStepAndGoesBeforeSettlingAppends) {
  Place p;
  const auto disk = test::SmallDisk::mount(p.mods, 1 << 20);
  if (!disk) GTEST_SKIP() << "no second disk here";
  write_file(p.mods / "a.mtmod", std::string(64 * 1024, 'a'));
  {
    WorkRecord r(p.state, p.client);
    ASSERT_TRUE(r.will_move(p.mods, {"a.mtmod"}, p.parked));
    fs::copy_file(p.mods / "a.mtmod", p.parked / "a.mtmod");
    fs::remove(p.mods / "a.mtmod");
  }
  // A step cut short by the write that failed: it was never made.
  {
    std::string text = read_file(p.record());
    write_file(p.record(), text + fmt::format("stage {} {} b.mt", p.esc(p.mods), p.esc(p.client)));
  }
  disk->fill_leaving(0);
  auto failed = recovery::settle_work_record(p.state, p.client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_code(failed.error()), ErrorCode::DiskFull) << failed.error().text();
  const std::string kept = read_file(p.record());
  EXPECT_TRUE(kept.ends_with("\n")) << kept;
  EXPECT_EQ(kept.find("b.mt"), std::string::npos) << kept;
  disk->empty();
  auto settled = recovery::settle_work_record(p.state, p.client);
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(read_file(p.mods / "a.mtmod"), std::string(64 * 1024, 'a'));
  EXPECT_FALSE(fs::exists(p.parked / "a.mtmod"));
  EXPECT_FALSE(fs::exists(p.record()));
}

// A record whose client folder is away (a drive not mounted yet) waits: settled then,
// every step would find nothing, and the change would stay half made once the folder is
// back. A folder that is another one now waits too where no client is known (start-up);
// a command that found a client there refuses the record instead of being held up.
TEST(RecordReading, ARecordWaitsWhileItsClientFolderIsAway) {
  auto begin = [](Place& p) {
    write_file(p.mods / "a.mtmod", "a");
    WorkRecord r(p.state, p.client);
    ASSERT_TRUE(r.will_move(p.mods, {"a.mtmod"}, p.parked));
    rename_or_fail(p.mods / "a.mtmod", p.parked / "a.mtmod");
  };
  const fs::path away_name = "away";
  {
    SCOPED_TRACE("the folder away, then back");
    Place p;
    ASSERT_NO_FATAL_FAILURE(begin(p));
    const std::string text = read_file(p.record());
    rename_or_fail(p.client, p.dir.path() / away_name);
    for (int variant = 0; variant < 2; ++variant) {
      auto settled = variant == 0 ? recovery::settle_work_record(p.state, p.client)
                                  : recovery::settle_work_record(p.state, [&](const fs::path& f) { return f == p.client; });
      ASSERT_FALSE(settled);
      EXPECT_EQ(error_code(settled.error()), ErrorCode::ClientNotFound) << settled.error().text();
      EXPECT_EQ(read_file(p.record()), text);
      EXPECT_EQ(read_file(p.parked / "a.mtmod"), "a");
    }
    rename_or_fail(p.dir.path() / away_name, p.client);
    auto settled = recovery::settle_work_record(p.state, [&](const fs::path& f) { return f == p.client; });
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(read_file(p.mods / "a.mtmod"), "a");
    EXPECT_FALSE(fs::exists(p.parked / "a.mtmod"));
    EXPECT_FALSE(fs::exists(p.record()));
  }
  {
    SCOPED_TRACE("another folder in its place");
    Place p;
    ASSERT_NO_FATAL_FAILURE(begin(p));
    const std::string text = read_file(p.record());
    rename_or_fail(p.client, p.dir.path() / away_name);
    fs::create_directories(p.mods);
    auto waits = recovery::settle_work_record(p.state, [&](const fs::path& f) { return f == p.client; });
    ASSERT_FALSE(waits);
    EXPECT_EQ(error_code(waits.error()), ErrorCode::ClientNotFound) << waits.error().text();
    EXPECT_EQ(read_file(p.record()), text);
    auto refused = recovery::settle_work_record(p.state, p.client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused.error()), ErrorCode::InvalidData) << refused.error().text();
    EXPECT_FALSE(fs::exists(p.record()));
    EXPECT_FALSE(fs::exists(p.mods / "a.mtmod"));
    EXPECT_EQ(read_file(p.parked / "a.mtmod"), "a");
  }
}

// A leftover record is another change's, however it is met: the process's own finish,
// which passes over the moves it made itself, still finishes the leftover's move and
// removes the source its copy left behind before the leftover goes.
TEST(RecordReading, AProcessFinishingItsOwnChangeFinishesALeftoversMove) {
  Place p;
  write_file(p.client / "a" / "f.txt", "moved");
  write_file(p.client / "b" / "f.txt", "moved");
  struct stat st {};
  ASSERT_EQ(::stat((p.client / "b" / "f.txt").c_str(), &st), 0);
  const std::string c = p.client.native();
  write_file(p.state / "work.vrk-left",
             fmt::format("velkaro-work 1\nmoves {0}/a {0} {0}/b {0}\nm f.txt\nmake {0}/b {0} f.txt f.txt.part {1}\n", c,
                         st.st_ino));
  WorkRecord record(p.state, p.client);
  ASSERT_TRUE(record.make_folder(p.open(p.mods), "fresh"));
  EXPECT_TRUE(record.finish());
  EXPECT_FALSE(fs::exists(p.client / "a" / "f.txt"));
  EXPECT_EQ(read_file(p.client / "b" / "f.txt"), "moved");
  EXPECT_FALSE(fs::exists(p.state / "work.vrk-left"));
}

TEST(WorkingNames, FreeNamesCountOnAndLongNamesTakeAShortForm) {
  Place p;
  auto mods = p.open(p.mods);
  EXPECT_EQ(fsx::free_name(mods, "a.mtmod", fsx::kAsideSuffix), "a.mtmod.vrk-old");
  write_file(p.mods / "a.mtmod.vrk-old", "taken");
  EXPECT_EQ(fsx::free_name(mods, "a.mtmod", fsx::kAsideSuffix), "a.mtmod-1.vrk-old");
  fs::create_directory_symlink(p.elsewhere, p.mods / "a.mtmod-1.vrk-old");  // a dangling link takes a name too
  EXPECT_EQ(fsx::free_name(mods, "a.mtmod", fsx::kAsideSuffix), "a.mtmod-2.vrk-old");

  // Long names: counted on in the short form too, each one apart.
  const std::string long_name = std::string(248, 'x') + ".mtmod";
  const std::string first = fsx::free_name(mods, long_name, fsx::kAsideSuffix);
  EXPECT_EQ(first, fsx::working_name(long_name, fsx::kAsideSuffix));
  write_file(p.mods / first, "taken");
  const std::string second = fsx::free_name(mods, long_name, fsx::kAsideSuffix);
  EXPECT_EQ(second, fsx::working_name(long_name, fsx::kAsideSuffix, 1));
  EXPECT_NE(first, second);
  write_file(p.mods / second, "taken too");
  EXPECT_EQ(test::entry_names(p.mods).size(), 4u);
  // Two names alike in their first 240 bytes get short forms of their own.
  EXPECT_NE(fsx::working_name(long_name, fsx::kAsideSuffix), fsx::working_name(long_name + "2", fsx::kAsideSuffix));

  // Every length near the limit, in characters of one to four bytes, with and without a
  // counter: the name ends in its suffix, fits, and keeps whole characters; one that fits
  // as it is stays as it is.
  for (const std::string unit : {"x", "я", "€", "😀"}) {
    for (std::size_t bytes = 236; bytes <= 258; ++bytes) {
      std::string base;
      while (base.size() + unit.size() <= bytes) base += unit;
      for (std::string_view suffix : {fsx::kStagedSuffix, fsx::kAsideSuffix, fsx::kFreshSuffix}) {
        for (unsigned n : {0u, 1u, 12u}) {
          SCOPED_TRACE(fmt::format("{} bytes of {}, {}, counter {}", base.size(), unit, suffix, n));
          const std::string name = fsx::working_name(base, suffix, n);
          const std::string counter = n == 0 ? "" : fmt::format("-{}", n);
          EXPECT_TRUE(name.ends_with(counter + std::string(suffix))) << name;
          EXPECT_LE(name.size(), fsx::kMaxNameBytes);
          EXPECT_TRUE(is_valid_utf8(name));
          if (base.size() + counter.size() + suffix.size() <= fsx::kMaxNameBytes) {
            EXPECT_EQ(name, base + counter + std::string(suffix));
          } else {
            EXPECT_TRUE(name.starts_with(base.substr(0, 200))) << name;
            write_file(p.dir / "names" / name, "");  // the system takes it as a name
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkaro
