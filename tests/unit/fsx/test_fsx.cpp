/*
 * Runs the fsx helpers on real files in a temporary folder and checks both the returned result and
 * what is left on disk. The copy, listing and pinned-folder tests share one small tree whose links
 * lead out of it; the folder `outside` is the witness, since a link followed by mistake would be
 * counted or would change it. Pinned folders are opened against a root they have to lie in, and
 * then work through a descriptor rather than a path. The staging tests copy into such a folder
 * under temporary names, and a failure there must leave no copy behind.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "error/held_folders.h"
#include "fsx/fsx.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::entry_names;
using test::read_file;
using test::TempDir;
using test::write_file;

// The SHA-256 of the three bytes "abc", in the lowercase hex that sha256_file returns.
// StageVerifiedTest writes the same three bytes to its source file, so this digest fits it too.
constexpr std::string_view kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The current folder belongs to the whole process, so it has to be put back even when an assertion
// leaves the test early. Declare this after the TempDir: destruction runs in reverse, and the
// process then leaves the folder before the TempDir goes.
class ScopedCwd {
 public:
  // The old folder is stored in the initializer, before the body changes it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::vector<std::string> file_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  // A folder is listed in no particular order, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, WritesReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  // None of a, b or c exists yet: the write has to create the missing parents itself.
  fs::path target = dir / "a/b/c/settings.json";
  ASSERT_TRUE(fsx::write_file_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // Empty content is a valid write and has to replace the five bytes of "first", not be taken as
  // nothing to do.
  ASSERT_TRUE(fsx::write_file_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(entry_names(target.parent_path()), std::vector<std::string>{"settings.json"});
}

// The accepted form is ".tmp", six ASCII letters or digits, then ".vrk-tmp", with nothing before
// or after and case respected. In the non-ASCII case two letters take four bytes, which with "xY"
// makes six: the length fits, and only the alphabet can refuse the name.
TEST(WriteFileAtomic, OnlyTheExactTemporaryNameOfAnAtomicWrite) {
  struct Case {
    std::string name;
    bool temp;
  } cases[] = {
      {".tmpAb3xYz.vrk-tmp", true},
      {".tmp000000.vrk-tmp", true},
      {".tmpAb3xY.vrk-tmp", false},     // five characters
      {".tmpAb3xYz1.vrk-tmp", false},   // seven
      {".tmpAb-xYz.vrk-tmp", false},    // outside the alphabet
      {".tmpAb xYz.vrk-tmp", false},
      {".tmp\xD0\x96\xD0\x96xY.vrk-tmp", false},  // non-ASCII letters are bytes outside it
      {".TMPAb3xYz.vrk-tmp", false},
      {".tmpAb3xYz.vrk-tmp.bak", false},
      {"x.tmpAb3xYz.vrk-tmp", false},
      {".tmpAb3xYz.vrk-new", false},
      {"settings.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fsx::is_atomic_write_temp_name(c.name), c.temp) << c.name;
}

TEST(WriteFileAtomic, BareNameGoesToTheCurrentFolder) {
  TempDir dir;
  // A bare name has no parent part, so the folder for the temporary file has to fall back to the
  // current one, which is made the test's own here.
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(fsx::write_file_atomic("bare.txt", "x"));
  EXPECT_EQ(read_file(dir / "bare.txt"), "x");
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"bare.txt"});
}

TEST(WriteFileAtomic, FailedMoveKeepsTargetAndRemovesTemporaryFile) {
  TempDir dir;
  // A file cannot be renamed onto a folder, so the failure comes at the final move, when the
  // temporary file already exists and has to be cleaned up.
  write_file(dir / "target/inner.txt", "keep");
  auto r = fsx::write_file_atomic(dir / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), AppError::Variant::Io);
  EXPECT_NE(r.error().sys_errno(), 0);
  EXPECT_EQ(read_file(dir / "target/inner.txt"), "keep");
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomic, FileInPlaceOfTheFolderIsAnIoError) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the parents fails. The
  // message has to name the path, as the error number alone would not tell which part is in the
  // way.
  write_file(dir / "blocker", "");
  auto r = fsx::write_file_atomic(dir / "blocker/sub/file.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ErrorCode::Io);
  EXPECT_NE(r.error().sys_errno(), 0);
  EXPECT_NE(r.error().text().find("blocker"), std::string::npos) << r.error().text();
}

TEST(ReadFileBytes, ReadsWholeFilesUpToTheLimit) {
  TempDir dir;
  std::string big(200000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values, zero and newline among them, so a read
  // that treats the content as text would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(dir / "big.bin", big);
  EXPECT_EQ(*fsx::read_file_bytes(dir / "big.bin", big.size()), big);
  // The limit is inclusive: 200000 bytes pass with a limit of 200000 and are refused with 199999.
  auto over = fsx::read_file_bytes(dir / "big.bin", big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(fsx::is_too_large(over.error()));
  EXPECT_EQ(error_code(over.error()), ErrorCode::Io);
  EXPECT_NE(over.error().text().find("big.bin"), std::string::npos) << over.error().text();

  write_file(dir / "empty", "");
  // An empty file fits even a limit of 0.
  EXPECT_EQ(*fsx::read_file_bytes(dir / "empty", 0), "");
  fs::create_symlink(dir / "big.bin", dir / "link");  // a link to a regular file still reads
  EXPECT_EQ(*fsx::read_file_bytes(dir / "link", big.size()), big);

  auto missing = fsx::read_file_bytes(dir / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  // A missing file and one over the limit are both errors, and callers tell them apart through
  // is_too_large and the error number.
  EXPECT_FALSE(fsx::is_too_large(missing.error()));
}

TEST(ReadFileBytes, SizeIsNeverTakenOnTrust) {
  TempDir dir;
  // A sparse file that claims 200 GiB is refused by its size, before anything is held.
  fs::path sparse = dir / "sparse.json";
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // off_t is 64 bits wide here, so the shift gives 214748364800; the same shift done in int would
  // overflow. The file takes almost no disk space because nothing is written to it.
  ASSERT_EQ(::ftruncate(fd, off_t{200} << 30), 0);
  ::close(fd);
  auto r = fsx::read_file_bytes(sparse, fsx::kRecordReadLimit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fsx::is_too_large(r.error()));

  // /proc files report no size: the limit holds while reading.
  auto cmdline = fsx::read_file_bytes("/proc/self/cmdline", fsx::kRecordReadLimit);
  ASSERT_TRUE(cmdline) << cmdline.error().text();
  // Makes sure the content is longer than the limit of 4 used next, so that read has to be cut.
  ASSERT_GT(cmdline->size(), 4u);
  auto cut = fsx::read_file_bytes("/proc/self/cmdline", 4);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(fsx::is_too_large(cut.error()));
}

TEST(ReadFileBytes, OnlyRegularFilesAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directories(dir / "folder");
  // Each fails at once: a FIFO without a writer would block a plain open, /dev/zero never ends.
  auto started = std::async(std::launch::async, [&] {
    std::vector<Result<std::string>> out;
    // The names fix the order of the results: 0 is the FIFO, 1 the link to /dev/zero, 2 the
    // folder.
    for (const char* name : {"fifo", "zero", "folder"}) out.push_back(fsx::read_file_bytes(dir / name, 1 << 20));
    return out;
  });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto results = started.get();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), ErrorCode::Io);
    // /dev/zero would run past the limit of 1 MiB if it were read. An error other than "too large"
    // shows it was refused for what it is.
    EXPECT_FALSE(fsx::is_too_large(r.error()));
  }
  EXPECT_NE(results[0].error().text().find("not a regular file"), std::string::npos) << results[0].error().text();
  EXPECT_EQ(results[2].error().sys_errno(), EISDIR);
}

// A trailing slash or "/." is dropped first, so the suffix lands on the folder's name and the
// result is a sibling: "/state/backups/" gives "/state/backups.vrk-old", not an entry inside it.
// "/" and "/a/.." end in no name that could be extended, so there the suffix becomes a name of its
// own below them.
TEST(AppendToFileName, AppendsToTheLastComponent) {
  struct Case {
    std::string path, suffix, want;
  } cases[] = {
      {"/mods/pack.wotmod", ".part", "/mods/pack.wotmod.part"},
      {"/state/backups/", ".vrk-old", "/state/backups.vrk-old"},
      {"/state/backups/.", ".vrk-new", "/state/backups.vrk-new"},
      {"pack", ".damaged", "pack.damaged"},
      {"/", ".vrk-old", "/.vrk-old"},
      {"/a/..", ".vrk-old", "/a/../.vrk-old"},
      {"/a/\xff\xfe", ".part", "/a/\xff\xfe.part"},  // bytes kept, not replaced
  };
  for (const auto& c : cases) {
    // Compared as native bytes, since "\xff\xfe" is not valid UTF-8 and would not survive a
    // conversion.
    EXPECT_EQ(fsx::append_to_file_name(c.path, c.suffix).native(), c.want) << c.path;
  }
}

// A path passes when it is absolute, has no "." or ".." part, lies at least two levels below the
// root and is not the home folder. "/home/player" is as deep as the accepted "/a/b" and is refused
// only because of HOME, while "/home/player/Games" passes. Repeated and trailing slashes do not
// count as levels, so "/usr///" is still one.
TEST(CheckRemovablePath, RefusesRootsRelativePathsAndHome) {
  // HOME is pinned so the outcome does not depend on the account that runs the test.
  test::ScopedEnv home("HOME", "/home/player");
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", false},
      {"//", false},
      {"/usr", false},
      {"/usr///", false},
      {"", false},
      {"games/client", false},
      {"./client/mods", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/home/player", false},
      {"/home/player/", false},
      {"/home//player", false},
      {"/a/b", true},
      {"/tmp/x/", true},
      {"/home/player/Games", true},
  };
  for (const auto& c : cases) {
    auto r = fsx::check_removable_path(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(error_code(r.error()), ErrorCode::InvalidPath);
      // The message repeats the path as it was given, with its extra slashes.
      EXPECT_EQ(r.error().text(), "refusing to delete " + c.path);
    }
  }
}

TEST(RemovePath, RemovesTreesFilesAndLinksButNotLinkTargets) {
  TempDir dir;
  write_file(dir / "tree/a/b/c.txt", "x");
  write_file(dir / "file.txt", "x");
  write_file(dir / "kept/inside.txt", "keep");
  fs::create_directory_symlink(dir / "kept", dir / "dirlink");
  // The target is never created. A test for existence that follows links would take this entry for
  // absent and leave it behind.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A link inside a removed tree: the tree goes, the linked folder stays.
  fs::create_directory_symlink(dir / "kept", dir / "tree/a/inner_link");

  // With its trailing slash "dirlink/" normally means the linked folder; here the link itself has
  // to go and "kept" has to stay. A missing entry is a success, because the wanted state already
  // holds.
  for (const char* name : {"tree", "file.txt", "dirlink/", "dangling", "missing"}) {
    EXPECT_TRUE(fsx::remove_path(dir / name)) << name;
  }
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(read_file(dir / "kept/inside.txt"), "keep");
}

TEST(RemovePath, RefusedPathIsLeftAlone) {
  TempDir dir;
  write_file(dir / "f.txt", "x");
  // From this folder "f.txt" really resolves to the file, so the refusal comes from the path being
  // relative and not from the file being absent.
  ScopedCwd cwd(dir.path());
  auto r = fsx::remove_path("f.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ErrorCode::InvalidPath);
  EXPECT_TRUE(fs::exists(dir / "f.txt"));
}

// dir/a (3 B), dir/sub/b (5 B), dir/empty/, dir/file_link -> a, dir/dir_link -> outside (100 B).
class TreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root / "a", "aaa");
    write_file(root / "sub/b", "bbbbb");
    fs::create_directory(root / "empty");
    write_file(tmp / "outside/big", std::string(100, 'x'));
    fs::create_symlink(root / "a", root / "file_link");
    fs::create_directory_symlink(tmp / "outside", root / "dir_link");
    fs::create_symlink(tmp / "nowhere", root / "dangling");
  }
  // Has to stay above `root`, whose initializer uses it. `outside` lies in tmp but not in root, so
  // it is out of reach for a folder pinned with root as its limit.
  TempDir tmp;
  fs::path root = tmp / "root";
};

TEST_F(TreeFixture, SizesCountFilesOnlyAndFollowNoLinkBelowThePath) {
  // 3 + 5 = 8. Following file_link would add 3 and dir_link 100, so each mistake gives a different
  // sum.
  EXPECT_EQ(fsx::dir_size(root), 8u);
  EXPECT_EQ(fsx::dir_size(root / "a"), 3u);
  EXPECT_EQ(fsx::dir_size(root / "dir_link"), 100u);  // the path itself is followed
  // A missing path counts as 0 rather than as an error.
  EXPECT_EQ(fsx::dir_size(root / "missing"), 0u);
  EXPECT_EQ(fsx::dir_size(root / "empty"), 0u);
}

TEST_F(TreeFixture, OneWalkCountsWhatTheSizeAdds) {
  // A FIFO is neither folder nor link: it is counted, with its length of 0.
  ASSERT_EQ(::mkfifo((root / "sub/pipe").c_str(), 0644), 0);
  fsx::TreeTally tally = fsx::tally_tree(root);
  // a, sub/b and the pipe. The three links and the folders are left out.
  EXPECT_EQ(tally.files, 3u);
  EXPECT_EQ(tally.bytes, 8u);
  EXPECT_EQ(tally.bytes, fsx::dir_size(root));
  EXPECT_EQ(fsx::tally_tree(root / "dir_link").files, 1u);  // the folder itself is followed
  EXPECT_EQ(fsx::tally_tree(root / "missing").files, 0u);
  // A path that is itself a file holds no tree and tallies nothing, whereas dir_size gives 3 for
  // the same path.
  EXPECT_EQ(fsx::tally_tree(root / "a").files, 0u);
}

TEST_F(TreeFixture, ListsOnlyFilesThatAreNotLinks) {
  auto files = fsx::list_files(root);
  ASSERT_TRUE(files) << files.error().text();
  // Only the top level is listed: b in sub is missing from the result, as are the folders and the
  // three links.
  EXPECT_EQ(file_names(*files), std::vector<std::string>{"a"});
  EXPECT_EQ(files->at(0), root / "a");
  // No folder there holds nothing; a folder that cannot be opened is an error, not empty.
  EXPECT_TRUE(fsx::list_files(root / "missing").value().empty());
  EXPECT_TRUE(fsx::list_files(root / "a").value().empty());
  // The link points at itself, so opening it fails for every user, while a folder without
  // permissions would still open for root.
  fs::create_symlink("loop", root / "loop");
  auto looped = fsx::list_files(root / "loop");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().sys_errno(), ELOOP);
}

TEST_F(TreeFixture, DirectoryAndExistenceTests) {
  EXPECT_TRUE(fsx::is_directory(root));
  EXPECT_TRUE(fsx::is_directory(root / "sub/"));
  EXPECT_FALSE(fsx::is_directory(root / "dir_link"));
  // A trailing slash makes the system resolve the link, so the slash has to be dropped before the
  // entry is looked at.
  EXPECT_FALSE(fsx::is_directory(root / "dir_link/"));
  EXPECT_FALSE(fsx::is_directory(root / "a"));
  EXPECT_FALSE(fsx::is_directory(root / "missing"));

  EXPECT_TRUE(fsx::path_exists(root / "file_link"));
  EXPECT_TRUE(fsx::path_exists(root / "dir_link"));
  // Existence follows links, so a link without a target does not exist here, although its entry is
  // in the folder.
  EXPECT_FALSE(fsx::path_exists(root / "dangling"));
  EXPECT_FALSE(fsx::path_exists(root / "missing"));
}

// A copy is verbatim and follows nothing: links stay the same links (the dangling one
// too), a FIFO stays a FIFO, and modes and modification times are kept, a folder's as
// well as a file's.
TEST_F(TreeFixture, CopyTreeIsVerbatimAndFollowsNoLink) {
  ASSERT_EQ(::mkfifo((root / "sub/pipe").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((root / "a").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root / "sub").c_str(), 0750), 0);
  // 400 days back, so a copy that simply carries the present time cannot pass.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  // Set after the pipe was made, because a new entry changes the modification time of sub. The
  // same holds inside the copy: a folder's time lasts only if it is set once its entries are in
  // place.
  for (const char* name : {"a", "sub/b", "sub/pipe", "sub", "empty"}) fs::last_write_time(root / name, old);
  // Both overloads have to give the same result. The one with paths makes the destination itself;
  // the pinned one needs it to exist, since it works on an open folder.
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "paths");
    const fs::path dst = tmp / (pinned ? "pinned" : "dst");
    Result<std::uint64_t> n = 0;
    if (pinned) {
      fs::create_directory(dst);
      auto from = fsx::PinnedFolder::open(root, tmp.path());
      auto into = fsx::PinnedFolder::open(dst, tmp.path());
      ASSERT_TRUE(from && into);
      n = fsx::copy_tree(*from, *into);
    } else {
      n = fsx::copy_tree(root, dst);
    }
    ASSERT_TRUE(n) << n.error().text();
    // Only the content of regular files is counted; links and the pipe add nothing.
    EXPECT_EQ(*n, 8u);
    EXPECT_EQ(entry_names(dst), (std::vector<std::string>{"a", "dangling", "dir_link", "empty", "file_link", "sub"}));
    EXPECT_EQ(read_file(dst / "a"), "aaa");
    EXPECT_EQ(read_file(dst / "sub/b"), "bbbbb");
    // The link text is copied as it stands, so the copied link still points into the source tree
    // and not at dst/a.
    EXPECT_EQ(fs::read_symlink(dst / "file_link"), root / "a");
    EXPECT_EQ(fs::read_symlink(dst / "dir_link"), tmp / "outside");
    EXPECT_EQ(fs::read_symlink(dst / "dangling"), tmp / "nowhere");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dst / "sub/pipe")));
    for (const char* name : {"a", "sub/b", "sub/pipe", "sub", "empty"}) {
      SCOPED_TRACE(name);
      // lstat looks at the entry itself. st_mode holds the type along with the permissions, so one
      // comparison covers both, and the nanoseconds reveal a time cut to whole seconds.
      struct stat was {}, now {};
      ASSERT_EQ(::lstat((root / name).c_str(), &was), 0);
      ASSERT_EQ(::lstat((dst / name).c_str(), &now), 0);
      EXPECT_EQ(now.st_mode, was.st_mode);
      EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
      EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    }
    EXPECT_EQ(entry_names(tmp / "outside"), std::vector<std::string>{"big"});
  }
}

// A folder already where a folder of the copy goes is not merged into: the copy fails
// and the folder holds only what it held.
TEST_F(TreeFixture, CopyTreeMergesIntoNoFolderAlreadyThere) {
  // The destination itself may exist already; what stops the copy is the folder sub inside it.
  write_file(tmp / "dst/sub/mine", "the user's");
  auto r = fsx::copy_tree(root, tmp / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), EEXIST) << r.error().text();
  EXPECT_EQ(entry_names(tmp / "dst/sub"), std::vector<std::string>{"mine"});
  EXPECT_EQ(read_file(tmp / "dst/sub/mine"), "the user's");
}

TEST_F(TreeFixture, CopyTreeFailures) {
  auto missing = fsx::copy_tree(root / "missing", tmp / "dst1");
  ASSERT_FALSE(missing);
  // A source that cannot be read at the start gives a coded error with a fixed text, while the
  // failures at the destination below are of the Io variant.
  EXPECT_EQ(missing.error().variant(), AppError::Variant::Coded);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::Io);
  EXPECT_EQ(missing.error().text(), "IO error for operation on " + (root / "missing").string() +
                                        ": " + errno_text(ENOENT));

  // A file where a destination folder must go.
  write_file(tmp / "dst2/sub", "file");
  auto blocked = fsx::copy_tree(root, tmp / "dst2");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().variant(), AppError::Variant::Io);
}

TEST_F(TreeFixture, CopyTreeNeverWritesThroughALinkInTheTarget) {
  // A folder link is refused, its folder untouched; so is a target that is a link.
  fs::create_directories(tmp / "dst");
  // Written through this link, sub/b would land in `outside`, which the last check would show.
  fs::create_directory_symlink(tmp / "outside", tmp / "dst/sub");
  auto r = fsx::copy_tree(root, tmp / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), AppError::Variant::Io);
  fs::create_directory_symlink(tmp / "outside", tmp / "dst2");
  EXPECT_FALSE(fsx::copy_tree(root / "sub", tmp / "dst2"));
  EXPECT_EQ(entry_names(tmp / "outside"), std::vector<std::string>{"big"});
}

TEST_F(TreeFixture, CopiesIntoAFolderKeepContentAndMode) {
  // 0640 is read and write for the owner and read for the group, the three permissions expected
  // below.
  ASSERT_EQ(::chmod((root / "a").c_str(), 0640), 0);
  fs::create_directories(tmp / "dst");
  // The copy is flat: sub/b arrives as dst/b. Two sources with the same last name would therefore
  // claim the same target.
  auto n = fsx::copy_files_into({root / "a", root / "sub/b"}, tmp / "dst");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(read_file(tmp / "dst/a"), "aaa");
  EXPECT_EQ(read_file(tmp / "dst/b"), "bbbbb");
  EXPECT_EQ(fs::status(tmp / "dst/a").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fsx::copy_files_into({root / "missing"}, tmp / "dst"));
  // The destination folder is not created on demand, unlike the parents that copy_path makes.
  EXPECT_FALSE(fsx::copy_files_into({root / "a"}, tmp / "no-folder"));
}

// A file or a link where a plain copy goes is never replaced: the copy answers EEXIST
// and what stood there is left byte for byte, a link still a link to its untouched file.
TEST_F(TreeFixture, PlainCopiesLeaveAnEntryAtTheTarget) {
  const fs::path dst = tmp / "dst";
  using Copy = std::function<Status()>;
  // Wraps a copy so that both folders are opened when it runs, not when the list is built. The
  // loop removes and rebuilds dst each round, and a handle opened earlier would still hold the
  // deleted folder.
  auto pinned = [&](const std::function<Status(const fsx::PinnedFolder&, const fsx::PinnedFolder&)>& copy) {
    // `copy` is captured by value because the parameter is gone once this lambda returns; the
    // folders belong to the test and can be captured by reference.
    return [&, copy]() -> Status {
      auto from = fsx::PinnedFolder::open(root, tmp.path());
      auto into = fsx::PinnedFolder::open(dst, tmp.path());
      if (!from || !into) return std::unexpected(from ? into.error() : from.error());
      return copy(*from, *into);
    };
  };
  // Drops the byte count, so copies that return a number and copies that return only a status fit
  // one signature.
  auto status = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<std::pair<std::string, Copy>> copies = {
      {"copy_tree", [&] { return status(fsx::copy_tree(root, dst)); }},
      {"copy_path", [&] { return fsx::copy_path(root / "a", dst / "a"); }},
      {"copy_files_into", [&] { return status(fsx::copy_files_into({root / "a"}, dst)); }},
      {"pinned copy_tree",
       pinned([&](const auto& from, const auto& into) { return status(fsx::copy_tree(from, into)); })},
      {"pinned copy_files_into",
       pinned([&](const auto& from, const auto& into) { return status(fsx::copy_files_into(from, {"a"}, into)); })},
      {"copy_entry", pinned([&](const auto& from, const auto& into) { return fsx::copy_entry(from, "a", into, "a"); })},
  };
  for (const auto& [name, copy] : copies) {
    for (bool link : {false, true}) {
      SCOPED_TRACE(name + (link ? " over a link" : " over a file"));
      // Each round starts from an empty destination, so whatever an earlier failed copy managed to
      // place cannot affect the next.
      fs::remove_all(dst);
      fs::create_directories(dst);
      write_file(tmp / "victim", "the user's");
      if (link) {
        fs::create_symlink(tmp / "victim", dst / "a");
      } else {
        fs::copy_file(tmp / "victim", dst / "a");
      }
      auto r = copy();
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(error_code(r.error()), ErrorCode::Io);
        EXPECT_EQ(r.error().sys_errno(), EEXIST) << r.error().text();
      }
      // symlink_status does not follow the link, so this tells whether the entry is still the same
      // kind. The reads below do follow it and would show a write through the link.
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(dst / "a")), link);
      EXPECT_EQ(read_file(dst / "a"), "the user's");
      EXPECT_EQ(read_file(tmp / "victim"), "the user's");
    }
  }
}

TEST_F(TreeFixture, CopyPathTakesFilesAndFolders) {
  // new and new/deep do not exist; copy_path makes the parents of its target.
  ASSERT_TRUE(fsx::copy_path(root / "a", tmp / "new/deep/a.copy"));
  EXPECT_EQ(read_file(tmp / "new/deep/a.copy"), "aaa");
  ASSERT_TRUE(fsx::copy_path(root / "file_link", tmp / "new/deep/b.copy"));
  EXPECT_EQ(read_file(tmp / "new/deep/b.copy"), "aaa");
  ASSERT_TRUE(fsx::copy_path(root / "sub", tmp / "subcopy"));
  EXPECT_EQ(read_file(tmp / "subcopy/b"), "bbbbb");
  auto missing = fsx::copy_path(root / "missing", tmp / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST_F(TreeFixture, APinnedFolderLiesInsideItsRootAndStaysOnItsFolder) {
  // This link resolves to a folder inside the root, in contrast to dir_link, which leads out of
  // it. The two show that the place reached decides, not the mere presence of a link.
  fs::create_directory_symlink(root / "sub", root / "sub_link");
  ASSERT_TRUE(fsx::PinnedFolder::open(root / "sub", root));
  ASSERT_TRUE(fsx::PinnedFolder::open(root, root));
  // A link that stays inside the root is followed, unless no link may be.
  ASSERT_TRUE(fsx::PinnedFolder::open(root / "sub_link", root));
  struct Case {
    fs::path path;
    bool no_links;
  };
  // In order: an inner link when links are forbidden, a link that leads out, a plain path outside,
  // and a path that starts with the root's own name but climbs out through "..". The last shows
  // that comparing the text of the paths would not be enough.
  for (const Case& c : {Case{root / "sub_link", true}, Case{root / "dir_link", false}, Case{tmp / "outside", false},
                        Case{root / ".." / "outside", false}}) {
    auto refused = fsx::PinnedFolder::open(c.path, root, c.no_links);
    ASSERT_FALSE(refused) << c.path;
    // The message names the path that was asked for, not the place it resolves to.
    EXPECT_EQ(refused.error().text(), "refusing to use " + c.path.native());
  }
  auto missing = fsx::PinnedFolder::open(root / "missing", root);
  ASSERT_FALSE(missing);
  // A missing folder is reported as missing, not as a refusal, so callers can tell the two apart.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  auto made = fsx::PinnedFolder::make(root / "new" / "deep", root);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(root / "new" / "deep"));
  // The folder must not be made first and checked afterwards, or `outside` would already hold a
  // new entry.
  EXPECT_FALSE(fsx::PinnedFolder::make(root / "dir_link" / "deep", root));
  EXPECT_FALSE(fs::exists(tmp / "outside" / "deep"));

  // Swapped for a link once it is held: what is written through the handle still lands
  // in the folder itself, which now lies aside.
  auto held = fsx::PinnedFolder::open(root / "sub", root);
  ASSERT_TRUE(held);
  // The handle holds the folder itself and not its name. After the swap root/sub leads to
  // `outside`, while the handle still reaches what is now sub.aside.
  fs::rename(root / "sub", root / "sub.aside");
  fs::create_directory_symlink(tmp / "outside", root / "sub");
  ASSERT_TRUE(held->write_file_atomic("note", "held"));
  ASSERT_TRUE(held->remove("b"));
  EXPECT_EQ(read_file(root / "sub.aside" / "note"), "held");
  EXPECT_FALSE(fs::exists(root / "sub.aside" / "b"));
  EXPECT_EQ(entry_names(tmp / "outside"), std::vector<std::string>{"big"});
  // Read through the handle too, a link there never followed.
  auto note = held->read_file("note", 100);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "held");
  fs::create_symlink(tmp / "outside" / "big", root / "sub.aside" / "linked");
  auto linked = held->read_file("linked", 1000);
  ASSERT_FALSE(linked);
  // A link as the last part of the name is refused with ELOOP, so a held folder cannot be used to
  // read files elsewhere.
  EXPECT_EQ(linked.error().sys_errno(), ELOOP);
  // "held" is four bytes, one more than the limit of 3.
  EXPECT_TRUE(fsx::is_too_large(held->read_file("note", 3).error()));
}

// Without /proc the real path of a handle cannot be read: the folder is reached again
// from the root without following a link, instead of being refused outright.
TEST_F(TreeFixture, APinnedFolderIsFoundWithoutProc) {
  fs::create_directory_symlink(root / "sub", root / "sub_link");
  // The mounts are changed in a child process, so the test process keeps its /proc. Making the
  // tree private first keeps the new mount from spreading to other namespaces. The child leaves
  // through _exit, which skips the destructors that belong to the parent, such as that of the
  // shared temporary folder.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A mount namespace of the child's own, with an empty /proc.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    struct Case {
      fs::path path;
      bool no_links;
      bool opens;
    };
    const Case cases[] = {{root / "sub", false, true},       {root / "sub", true, true},
                          {root, true, true},                {root / "sub_link", true, false},
                          {root / "dir_link", false, false}};
    int failed = 0;
    // Every failed case sets its own bit, so the exit status tells which ones failed: a failure of
    // the third case alone gives 1 << 2 = 4.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto opened = fsx::PinnedFolder::open(cases[i].path, root, cases[i].no_links);
      // A refusal counts only with InvalidPath; an error for another reason would mean the folder
      // was never judged.
      bool refused = !opened && error_code(opened.error()) == ErrorCode::InvalidPath;
      if (cases[i].opens ? !opened : !refused) failed |= 1 << i;
    }
    // The handle is the folder itself.
    auto sub = fsx::PinnedFolder::open(root / "sub", root);
    // Finding b through the handle shows that it is sub that was opened, and not merely some
    // folder.
    if (!sub || !sub->has_entry("b")) failed |= 1 << 6;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so this has to come first.
  ASSERT_TRUE(WIFEXITED(status));
  // The child could not set up its namespace, which usually takes privileges. That says nothing
  // about the code under test, so the test is skipped.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed cases (bits)";
}

TEST_F(TreeFixture, ErrorsNameAPinnedFolderByItsPath) {
  // Declared outside the block so the text outlives the folder: the checks after the block need
  // the name of a descriptor that is already closed.
  std::string name;
  {
    auto sub = fsx::PinnedFolder::open(root / "sub", root);
    ASSERT_TRUE(sub);
    name = "/proc/self/fd/" + std::to_string(sub->fd());
    // Work through the descriptor's name; the texts name the folder.
    auto missing = fsx::read_file_bytes(fs::path(name) / "missing", 16);
    ASSERT_FALSE(missing);
    // dump() writes the path as a JSON string, with its quotes and escapes, which is how the
    // message shows it.
    EXPECT_EQ(missing.error().text(),
              "No such file or directory at path " + nlohmann::json((root / "sub" / "missing").native()).dump());
    auto copied = fsx::copy_files_into({root / "a"}, fs::path(name) / "none");
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().text().find((root / "sub" / "none").native()), std::string::npos)
        << copied.error().text();
    EXPECT_EQ(path_for_errors(fs::path(name)), root / "sub");
  }
  // Once the folder is closed its number means nothing.
  EXPECT_EQ(path_for_errors(fs::path(name) / "missing"), fs::path(name) / "missing");
  // "x" is no descriptor number, so the path comes back unchanged.
  EXPECT_EQ(path_for_errors("/proc/self/fd/x/y"), fs::path("/proc/self/fd/x/y"));
}

TEST_F(TreeFixture, CopiesBetweenPinnedFoldersFollowNoLink) {
  fs::create_symlink(tmp / "outside" / "big", root / "sub" / "linked");
  fs::create_directories(tmp / "dst");
  auto from = fsx::PinnedFolder::open(root, tmp.path());
  auto into = fsx::PinnedFolder::open(tmp / "dst", tmp.path());
  ASSERT_TRUE(from && into);
  // Only regular files are named; the folders and links of the root are left out.
  EXPECT_EQ(from->file_names().value(), std::vector<std::string>{"a"});

  // A link among the names is passed over by the plain copies and refused by the checked ones.
  auto n = fsx::copy_files_into(*from, {"a", "file_link"}, *into);
  ASSERT_TRUE(n) << n.error().text();
  // Three bytes for a alone: the link added neither content nor an entry.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(entry_names(tmp / "dst"), std::vector<std::string>{"a"});
  EXPECT_FALSE(fsx::stage_file_verified(*from, "file_link", *into, "a.part"));
  auto none = [](const std::string&) -> Status { return {}; };
  std::vector<std::string> parts = {"a.part", "l.part"};
  // The first name is fine and the second is refused, so a copy of a made before the failure has
  // to be taken back.
  EXPECT_FALSE(fsx::stage_files_verified_into(*from, {"a", "file_link"}, *into, parts, none, none));
  EXPECT_EQ(entry_names(tmp / "dst"), std::vector<std::string>{"a"});
  parts = {"a.part"};
  ASSERT_TRUE(fsx::stage_files_verified_into(*from, {"a"}, *into, parts, none, none));
  // Sources and staged names are matched by position, so a becomes a.part.
  EXPECT_EQ(entry_names(tmp / "dst"), (std::vector<std::string>{"a", "a.part"}));
  fs::remove(tmp / "dst" / "a.part");

  // One entry: a link as the same link, a folder as its tree with the links below it.
  ASSERT_TRUE(fsx::copy_entry(*from, "dir_link", *into, "copied_link"));
  EXPECT_EQ(fs::read_symlink(tmp / "dst" / "copied_link"), tmp / "outside");
  ASSERT_TRUE(fsx::copy_entry(*from, "sub", *into, "sub"));
  EXPECT_EQ(entry_names(tmp / "dst" / "sub"), (std::vector<std::string>{"b", "linked"}));
  EXPECT_EQ(fs::read_symlink(tmp / "dst" / "sub" / "linked"), tmp / "outside" / "big");

  EXPECT_EQ(read_file(tmp / "outside" / "big"), std::string(100, 'x'));
}

TEST_F(TreeFixture, RemovingAtOnceMovesIntoTheRemovingFolderFirst) {
  const fs::path removing = tmp / "removing";
  // The name the removed folder would take is already in use there. The move must neither fail nor
  // merge with that folder, so the removal has to find another name.
  write_file(removing / "gone" / "half", "left by a kill");  // taken by an earlier removal: it stays
  write_file(tmp / "gone.vrk-new" / "mine", "someone's");
  write_file(tmp / "gone" / "deep" / "file", "x");
  ASSERT_TRUE(fsx::remove_path_at_once(tmp / "gone", removing));
  EXPECT_FALSE(fs::exists(tmp / "gone"));
  EXPECT_EQ(read_file(tmp / "gone.vrk-new" / "mine"), "someone's");
  // Only the older entry remains: the folder was moved in and then deleted, not just put out of
  // sight.
  EXPECT_EQ(entry_names(removing), std::vector<std::string>{"gone"});
  EXPECT_EQ(read_file(removing / "gone" / "half"), "left by a kill");
  // A link goes itself; what it points to stays.
  ASSERT_TRUE(fsx::remove_path_at_once(root / "dir_link", removing));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dir_link")));
  EXPECT_EQ(entry_names(tmp / "outside"), std::vector<std::string>{"big"});
  // Even the parent is missing here, and that still counts as already removed.
  EXPECT_TRUE(fsx::remove_path_at_once(tmp / "missing" / "x", removing));
  // One level below the root, so the rule of check_removable_path applies here as well.
  auto refused = fsx::remove_path_at_once("/tmp", removing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to delete /tmp");
}

// A device name is recognised in any case and by the part before the first dot, without trailing
// spaces: "com1  .wotmod" comes down to "com1" and "aux.tar.gz" to "aux". Only a whole match
// counts, so "console", "com10" and "lpt0" pass. The C1 control takes two bytes in UTF-8, so it
// has to be recognised as a character, while other non-ASCII letters are allowed.
TEST(CheckFileName, RefusesNamesWindowsCannotHold) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},
      {"con", false},
      {"CON", false},
      {"Nul.txt", false},
      {"aux.tar.gz", false},
      {"com1  .wotmod", false},
      {"LPT9", false},
      {"lpt9 ", false},
      {"mod.", false},
      {"mod ", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85z", false},  // U+0085, a C1 control
      {"dir/mod", false},
      {"dir\\mod", false},
      {"c:mod", false},
      {"what?", false},
      {"com10", true},
      {"console", true},
      {"aux_mod.wotmod", true},
      {"lpt0", true},
      {"my.mod.v1.2.wotmod", true},
      {"модпак.wotmod", true},
      {".hidden", true},
  };
  for (const auto& c : cases) {
    auto r = fsx::check_file_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      // An accepted name comes back unchanged; nothing is trimmed or replaced.
      EXPECT_EQ(*r, c.name);
    } else {
      EXPECT_EQ(error_code(r.error()), ErrorCode::InvalidPath);
      EXPECT_EQ(r.error().text(), "bad package file name " + c.name);
    }
  }
}

TEST(Sha256File, HashesInBlocksAndReportsFailures) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  EXPECT_EQ(*fsx::sha256_file(dir / "abc"), kAbcSha256);
  write_file(dir / "empty", "");
  EXPECT_EQ(*fsx::sha256_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Longer than several blocks and not a multiple of the block size.
  std::string big(3 * 65536 + 17, '\0');
  // 65536 % 251 is 25, so the second block of 65536 bytes starts with 25 where the first starts
  // with 0. A block hashed twice or out of order therefore changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  write_file(dir / "big", big);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The expected value is computed in a single call over the whole buffer, independently of
  // reading in blocks.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(big.data()), big.size());
  // Two characters for each of the 32 bytes and one for the terminating zero: 65.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_EQ(*fsx::sha256_file(dir / "big"), hex);

  auto missing = fsx::sha256_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  auto folder = fsx::sha256_file(dir.path());
  ASSERT_FALSE(folder);
  // On Linux a folder can be opened for reading and fails only at the read, so errors of the read
  // have to be reported too.
  EXPECT_EQ(folder.error().sys_errno(), EISDIR);
}

TEST(SameFileContent, NeedsTwoReadableFilesOfEqualContent) {
  TempDir dir;
  write_file(dir / "a", "same");
  write_file(dir / "b", "same");
  // Four bytes like a, so the lengths agree and only the content can tell them apart; d differs in
  // length already.
  write_file(dir / "c", "diff");
  write_file(dir / "d", "longer");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(fsx::same_file_content(dir / "a", dir / "b"));
  EXPECT_TRUE(fsx::same_file_content(dir / "a", dir / "link"));
  EXPECT_FALSE(fsx::same_file_content(dir / "a", dir / "c"));
  EXPECT_FALSE(fsx::same_file_content(dir / "a", dir / "d"));
  EXPECT_FALSE(fsx::same_file_content(dir / "a", dir / "missing"));
  // Even compared with itself a folder is not equal, because both sides have to be readable files.
  EXPECT_FALSE(fsx::same_file_content(dir / "folder", dir / "folder"));
}

TEST(SameFileContent, FifosAreNoFilesAndNeverBlock) {
  TempDir dir;
  fs::path a = dir / "a", b = dir / "b";
  ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0);
  auto outcome = std::async(std::launch::async, [&] {
    return std::pair{fsx::same_file_content(a, b), fsx::sha256_file(a).has_value()};
  });
  // The outcome is recorded before the loop below helps a stuck reader along, so a rescued
  // comparison still fails the test.
  bool finished = outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A reader stuck in open is let go by a writer that comes and goes, so the test ends.
  for (int i = 0; i < 500 && outcome.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    for (const fs::path& fifo : {a, b}) {
      // A non-blocking open for writing succeeds on a FIFO only when a reader is there. Closing it
      // again gives that reader the end of the file.
      if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
  }
  ASSERT_TRUE(finished) << "a FIFO blocked the comparison";
  auto [same, hashed] = outcome.get();
  EXPECT_FALSE(same);
  EXPECT_FALSE(hashed);
}

class StageVerifiedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(src, "abc");
    fs::create_directories(dir / "dst");
    auto opened = fsx::PinnedFolder::open(dir / "dst", dir.path());
    ASSERT_TRUE(opened);
    // The folder is obtained through open, which can fail, so the member is an optional that is
    // filled once the result has been checked. The test bodies may then use it without asking, as
    // a fatal failure in SetUp skips them.
    into.emplace(std::move(*opened));
  }
  TempDir dir;
  fs::path src = dir / "src/pack.wotmod";
  std::optional<fsx::PinnedFolder> into;
};

TEST_F(StageVerifiedTest, AcceptsDigestInAnyCaseOrNoDigest) {
  std::string upper(kAbcSha256);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A space in front, a newline behind and uppercase letters: the digest is trimmed and compared
  // without regard to case.
  ASSERT_TRUE(fsx::stage_file_verified(src, *into, "pack.wotmod.part", " " + upper + "\n"));
  EXPECT_EQ(read_file(dir / "dst/pack.wotmod.part"), "abc");
  // Without a digest there is nothing to compare and the copy is made as it is.
  ASSERT_TRUE(fsx::stage_file_verified(src, *into, "other.part", std::nullopt));
  EXPECT_EQ(read_file(dir / "dst/other.part"), "abc");
}

TEST_F(StageVerifiedTest, WrongDigestLeavesNoCopy) {
  auto r = fsx::stage_file_verified(src, *into, "pack.wotmod.part", std::string(64, '0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ErrorCode::ChecksumMismatch);
  EXPECT_EQ(r.error().text(), "the copy of " + src.string() + " differs");
  // A digest of the right value but the wrong length is no match either.
  EXPECT_FALSE(fsx::stage_file_verified(src, *into, "pack.wotmod.part", std::string(kAbcSha256) + "00"));
  EXPECT_TRUE(entry_names(dir / "dst").empty());
}

TEST_F(StageVerifiedTest, AnEntryAtTheStagedNameStaysAndAMissingSourceMakesNothing) {
  write_file(dir / "victim", "untouched");
  // The staged name is a link to a file. Opening it for writing in the usual way would overwrite
  // the victim; the name has to count as taken instead.
  fs::create_symlink(dir / "victim", dir / "dst/pack.wotmod.part");
  auto taken = fsx::stage_file_verified(src, *into, "pack.wotmod.part", kAbcSha256);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sys_errno(), EEXIST);
  EXPECT_TRUE(fs::is_symlink(dir / "dst/pack.wotmod.part"));
  EXPECT_EQ(read_file(dir / "victim"), "untouched");

  auto missing = fsx::stage_file_verified(dir / "src/none", *into, "none.part", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  // Only the link put there by the test: the missing source did not leave an empty none.part.
  EXPECT_EQ(entry_names(dir / "dst"), std::vector<std::string>{"pack.wotmod.part"});
}

// Many files staged on a few threads: a failure leaves none of the copies made, and what
// held a staged name stays.
TEST(StageFilesVerified, AFailureLeavesNoneOfTheCopies) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 keeps all numbers at three digits, from p100 to p139.
    names.push_back("p" + std::to_string(100 + i));
    // The sizes run from 0 bytes for p100 to 39000 for p139, so an empty file is staged too and
    // the copies take different amounts of work.
    write_file(dir / "src" / names.back(), std::string(static_cast<std::size_t>(1000 * i), static_cast<char>('a' + i % 26)));
  }
  fs::create_directories(dir / "dst");
  auto from = fsx::PinnedFolder::open(dir / "src", dir.path());
  auto into = fsx::PinnedFolder::open(dir / "dst", dir.path());
  ASSERT_TRUE(from && into);
  auto none = [](const std::string&) -> Status { return {}; };
  auto parts_of = [&] {
    std::vector<std::string> parts;
    for (const auto& name : names) parts.push_back(name + ".part");
    return parts;
  };
  std::vector<std::string> parts = parts_of();
  ASSERT_TRUE(fsx::stage_files_verified_into(*from, names, *into, parts, none, none));
  EXPECT_EQ(entry_names(dir / "dst").size(), names.size());
  // The last file has a content of its own, 39000 times the letter n, so a copy stored under the
  // wrong name would show.
  EXPECT_EQ(read_file(dir / "dst/p139.part"), read_file(dir / "src/p139"));

  // A folder where the 21st copy goes, its name refused when handed to `lost`.
  fs::remove_all(dir / "dst");
  fs::create_directories(dir / "dst");
  write_file(dir / "dst/p120.part/inner", "x");
  // Refuses the name it is given, so the taken name ends the whole staging with an error.
  auto lost = [](const std::string&) -> Status { return std::unexpected(io_error_at(EEXIST, "taken")); };
  parts = parts_of();
  auto r = fsx::stage_files_verified_into(*from, names, *into, parts, none, lost);
  ASSERT_FALSE(r);
  // Copies made before the failure and those of other threads are gone, while the folder that held
  // the name stays with its content.
  EXPECT_EQ(entry_names(dir / "dst"), std::vector<std::string>{"p120.part"});
  EXPECT_EQ(read_file(dir / "dst/p120.part/inner"), "x");
}

TEST(UnixSeconds, HundredNanosecondStepsAndNothingBefore1970) {
  // One nanosecond before 1970: the seconds are negative while the nanoseconds are positive, and
  // the result is still 0.
  EXPECT_EQ(fsx::unix_seconds({-1, 999999999}), 0.0);
  EXPECT_EQ(fsx::unix_seconds({-86400 * 365, 0}), 0.0);
  EXPECT_EQ(fsx::unix_seconds({0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(fsx::unix_seconds({1700000000, 123456789}), 1700000000.1234567);
  EXPECT_DOUBLE_EQ(fsx::unix_seconds({5, 99}), 5.0);

  double now = fsx::now_unix_seconds();
  // The two clocks are read one after the other and time() gives whole seconds, so some distance
  // is allowed.
  EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 5.0);
}


// A path spelled through a held folder's handle, by a command on another thread, is
// opened after the change let go: it still reaches that folder, never the folder that
// took the descriptor's number meanwhile (the lowest free one, so the next open).
TEST(HeldRoot, APathSpelledThroughItReachesItsFolderAfterTheChangeLetsGo) {
  TempDir dir;
  const fs::path held = dir.path() / "held";
  const fs::path other = dir.path() / "other";
  fs::create_directories(held);
  fs::create_directories(other);
  write_file(held / "file.txt", "held");
  write_file(other / "file.txt", "other");
  auto folder = fsx::PinnedFolder::open(held, dir.path());
  ASSERT_TRUE(folder) << folder.error().text();
  // Held in an optional so that reset() can end the hold at a chosen point while `spelled` lives
  // on.
  std::optional<fsx::HeldRoot> root(std::in_place, std::move(*folder));
  const auto spelled = fsx::through_held(held / "file.txt");
  // If the path had come back unchanged, the read below would succeed without the handle and prove
  // nothing.
  ASSERT_NE(spelled.path(), held / "file.txt");
  root.reset();
  // This open takes the lowest free number. If letting go had freed the descriptor that `spelled`
  // uses, the number would now belong to `other` and the read below would give "other".
  const int taken = ::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(read_file(spelled.path()), "held");
  ::close(taken);
  // Once let go, a path is spelled as it is.
  EXPECT_EQ(fsx::through_held(held / "file.txt").path(), held / "file.txt");
}

}  // namespace
}  // namespace velkaro
