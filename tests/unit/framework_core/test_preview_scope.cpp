// The asset protocol's scope: regular files inside the previews folder only.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "framework_core/preview_scope.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The request path as the page writes it: the whole path as one encoded segment.
std::string encoded(const fs::path& path) {
  std::string out = "/";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST(PreviewScope, ServesRegularFilesInsideTheScopeOnly) {
  TempDir dir;
  fs::path scope = dir / "manager/previews";
  write_file(scope / "comp/shot.png", "png");
  write_file(scope / "Ünï code.ogg", "ogg");
  write_file(dir / "manager/previews-other/x.png", "x");
  write_file(dir / "secret.txt", "s");
  fs::create_directories(scope / "folder");
  fs::create_symlink(dir / "secret.txt", scope / "link-out.png");
  fs::create_symlink(scope / "comp/shot.png", scope / "link-in.png");

  auto served = [&](const std::string& request) { return resolve_preview_file(scope, request); };
  EXPECT_EQ(served(encoded(scope / "comp/shot.png")).value_or(""), fs::canonical(scope / "comp/shot.png"));
  EXPECT_TRUE(served(encoded(scope / "Ünï code.ogg")));
  EXPECT_TRUE(served(encoded(scope / "link-in.png")));
  // The same path unencoded works as well: the checks run on the decoded path.
  EXPECT_TRUE(served((scope / "comp/shot.png").string()));

  for (const fs::path& refused :
       {scope / "../../secret.txt", scope / "comp/../../previews-other/x.png", dir / "manager/previews-other/x.png",
        scope / "link-out.png", scope / "folder", scope / "missing.png", scope, fs::path("comp/shot.png")}) {
    EXPECT_FALSE(served(encoded(refused))) << refused;
  }
  EXPECT_FALSE(served(encoded(scope / "comp/shot.png") + "%00"));
}

TEST(PreviewScope, NoScopeFolderServesNothing) {
  TempDir dir;
  write_file(dir / "a.png", "a");
  EXPECT_FALSE(resolve_preview_file(dir / "manager/previews", encoded(dir / "a.png")));
}

}  // namespace
}  // namespace velkaro
