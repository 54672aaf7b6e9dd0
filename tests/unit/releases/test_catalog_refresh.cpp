/*
 * Runs refresh_catalog against a local server and looks at what it leaves in the state folder. A
 * helper puts a catalog text on the server and returns a release that names its URL and digest;
 * the tests pass that release on as it is or spoil one part of it first. A good download must be
 * stored byte for byte, and a failed one must leave the earlier file alone. The server has to run
 * before the manager is made, because the manager takes its address.
 */
#include <gtest/gtest.h>

#include "catalog/catalog_store.h"
#include "digest/checksum.h"
#include "fixtures/catalog_fixture.h"
#include "releases/catalog_refresh.h"
#include "support/test_manager.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

using test::TestReply;

class CatalogRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lasts only until SetUp returns. The manager made on the next line keeps the address, so the
    // tests do not need the variable.
    test::ScopedEnv api("VELKARO_API_URL", server.base_url());
    fixture = test::make_test_manager();
    path = catalog_path(fixture->state_root());
  }
  // Replaces whatever the path served before, so texts that must be served side by side need their
  // own url_path. The digest is wrapped in a space and a line break, so each successful refresh
  // also shows that such white space is ignored.
  Release release_for(const std::string& text, const std::string& url_path = "/files/components.json") {
    server.reply(url_path, TestReply::ok(text));
    Release r;
    r.catalog = ReleaseCatalog{server.base_url() + url_path, " " + sha256_hex(text) + "\n"};
    return r;
  }
  std::string valid_text() const {
    auto doc = test::catalog_document("2025.3");
    doc["components"].push_back(test::component_entry("sight", "velkaro.sight"));
    // Written unchanged: the byte-order mark and the odd spacing stay.
    return "\xEF\xBB\xBF" + test::catalog_text(doc) + "\n\n";
  }

  // Declared before the fixture and so destroyed after it: the server outlives the manager that
  // points to it.
  test::TestServer server;
  std::unique_ptr<test::TestManager> fixture;
  std::filesystem::path path;
};

TEST_F(CatalogRefreshTest, StoresTheDownloadedBytes) {
  // A release that names no catalog is a success that sends no request and writes no file.
  EXPECT_TRUE(refresh_catalog(release_endpoint(*fixture->manager), fixture->manager->state_root, Release{}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  const std::string text = valid_text();
  ASSERT_TRUE(refresh_catalog(release_endpoint(*fixture->manager), fixture->manager->state_root, release_for(text)));
  EXPECT_EQ(test::read_file(path), text);
  // The stored bytes must also load, byte-order mark included.
  auto loaded = load_cached_catalog(fixture->state_root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->modpack_version, "2025.3");
}

TEST_F(CatalogRefreshTest, AnyFailureKeepsTheStoredCatalog) {
  // Not a valid catalog, and it need not be: it is only compared as bytes, so any write would
  // show.
  test::write_cached_catalog(fixture->state_root(), "old catalog");
  auto foreign = test::catalog_document();
  foreign["components"].push_back(test::component_entry("x", "other.author"));
  // Two ids that differ only in case, which would name the same file on a file system that ignores
  // case.
  auto case_twins = test::catalog_document();
  case_twins["components"] = {test::component_entry("hud", "velkaro.hud"), test::component_entry("HUD", "velkaro.HUD")};

  Release bad_digest = release_for(valid_text());
  bad_digest.catalog->sha256 = sha256_hex("other");
  Release untrusted = release_for(valid_text());
  untrusted.catalog->url = "https://example.com/components.json";
  Release missing = release_for(valid_text());
  missing.catalog->url = server.base_url() + "/nothing-here";
  // One byte more than 16 MiB: 16 * 1,048,576 = 16,777,216. The body is only "{}" and its digest
  // is right, so the announced length alone causes the refusal.
  server.reply("/big", TestReply::ok("{}").announcing(16'777'217));
  Release big = release_for("{}");
  big.catalog->url = server.base_url() + "/big";
  // No length announced and no end: cut off at the catalog's cap.
  server.reply("/endless", TestReply::ok(std::string(64 * 1024, ' ')).without_length().repeated_forever());
  Release endless = release_for("{}");
  endless.catalog->url = server.base_url() + "/endless";

  // The rows with broken content carry the right digest for it, so they pass the checksum and fail
  // on what the text holds. Going over the size cap is reported as a checksum mismatch too.
  const std::pair<Release, ErrorCode> cases[] = {
      {bad_digest, ErrorCode::ChecksumMismatch},
      {release_for(test::catalog_text(foreign), "/foreign.json"), ErrorCode::InvalidPath},
      {release_for(test::catalog_text(case_twins), "/case-twins.json"), ErrorCode::InvalidPath},
      {release_for("{\"schemaVersion\": 1}", "/incomplete.json"), ErrorCode::Json},
      {release_for("\xFF not text", "/binary.json"), ErrorCode::Json},
      {untrusted, ErrorCode::UntrustedHost},
      {missing, ErrorCode::Http},
      {big, ErrorCode::ChecksumMismatch},
      {endless, ErrorCode::ChecksumMismatch},
  };
  for (const auto& [release, code] : cases) {
    auto r = refresh_catalog(release_endpoint(*fixture->manager), fixture->manager->state_root, release);
    ASSERT_FALSE(r) << release.catalog->url;
    EXPECT_EQ(error_code(r.error()), code) << release.catalog->url << ": " << r.error().text();
    EXPECT_EQ(test::read_file(path), "old catalog");
  }
}

}  // namespace
}  // namespace velkaro
