#include <gtest/gtest.h>

#include "deploy/removal_guard.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

TEST(ResolvesInsideClient, JudgesTheResolvedParentFolder) {
  test::TempDir dir;
  const fs::path client = dir / "Tanki";
  test::write_file(client / "mods" / "1.0" / "a.mtmod", "a");
  test::write_file(dir / "Tanki-other" / "b.mtmod", "b");
  fs::create_directory_symlink(dir / "elsewhere", client / "mods" / "out");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(client / "mods" / "1.0", client / "mods" / "current");
  fs::create_directory_symlink(client, dir / "client-link");
  fs::create_symlink(dir / "Tanki-other" / "b.mtmod", client / "mods" / "1.0" / "link.mtmod");

  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {client / "mods" / "1.0" / "a.mtmod", true},
      {client / "mods" / "1.0" / "missing.mtmod", true},  // the parent decides
      {client / "top-level.txt", true},
      {client / "mods" / "current" / "a.mtmod", true},   // a link that stays inside
      {dir / "client-link" / "mods" / "1.0" / "a.mtmod", true},
      {client / "mods" / "1.0" / "link.mtmod", true},    // the link itself is the entry
      {client / "mods" / "out" / "a.mtmod", false},      // a link inside that leads out
      {client / "mods" / ".." / ".." / "Tanki-other" / "b.mtmod", false},
      {dir / "Tanki-other" / "b.mtmod", false},          // a sibling sharing the name's start
      {client, false},
      {client / "mods" / "..", false},
      {client / "mods" / ".", false},
      {client / "mods" / "", false},
      {client / "missing" / "a.mtmod", false},
      {fs::path("Tanki") / "mods" / "a.mtmod", false},
  };
  // One guard for all of them, as an operation keeps it: folders shared by several
  // paths are resolved once, with the same answers.
  ClientRemovalGuard guard(client);
  for (const auto& c : cases) {
    EXPECT_EQ(resolves_inside_client(c.path, client), c.inside) << c.path;
    EXPECT_EQ(guard.allows(c.path), c.inside) << c.path;
  }
  EXPECT_TRUE(resolves_inside_client(client / "mods" / "1.0" / "a.mtmod", dir / "client-link"));
  EXPECT_FALSE(resolves_inside_client(client / "mods" / "1.0" / "a.mtmod", dir / "no-client"));
}

}  // namespace
}  // namespace velkaro
