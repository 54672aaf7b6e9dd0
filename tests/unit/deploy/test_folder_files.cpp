/*
 * Checks that listing a folder gives the entries of fsx::list_files together with a regular-file
 * flag, and what a missing folder, a plain file and a symlink loop give.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "deploy/folder_files.h"
#include "fsx/fsx.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

TEST(ListFolderFiles, TheEntriesOfListFilesWithTheirTypes) {
  test::TempDir dir;
  test::write_file(dir / "a.mtmod", "a");
  ASSERT_EQ(::mkfifo((dir / "pipe.mtmod").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.mtmod");
  fs::create_symlink(dir / "a.mtmod", dir / "link.mtmod");

  auto files = list_folder_files(dir.path());
  ASSERT_TRUE(files) << files.error().text();
  std::vector<fs::path> paths;
  for (const auto& f : *files) {
    paths.push_back(dir / f.name);
    EXPECT_EQ(f.regular, f.name == "a.mtmod") << f.name;
  }
  EXPECT_EQ(paths, fsx::list_files(dir.path()).value());
  // The two are a.mtmod and the FIFO; the folder and the symlink are left out.
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_TRUE(list_folder_files(dir / "missing").value().empty());
  EXPECT_TRUE(list_folder_files(dir / "a.mtmod").value().empty());
  // A link to itself fails with ELOOP instead of reading as an empty folder.
  fs::create_symlink("loop", dir / "loop");
  auto looped = list_folder_files(dir / "loop");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().sys_errno(), ELOOP);
}

}  // namespace
}  // namespace velkaro
