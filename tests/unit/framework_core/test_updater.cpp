// Self-update: the endpoint, the offer, the signed download and the executable's swap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "framework_core/updater.h"
#include "json/json_io.h"
#include "releases/minisign.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::TestReply;
using test::TestServer;
using test::TestSigningKey;

// Members are built before the constructor body runs, so the server already has its address when
// the config takes it. Each test gets its own key, and the config holds only the public half: a
// download passes here only when `key` signed it. `program` is the payload that signatures are
// made for, whatever the server is later told to serve.
struct UpdaterFixture : ::testing::Test {
  TestServer server;
  TestSigningKey key;
  UpdaterConfig config;
  std::shared_ptr<HttpClient> http;
  std::string program = "#!/bin/sh\necho new\n";

  UpdaterFixture() {
    config.base_url = server.base_url();
    config.public_key = key.public_key_base64();
    config.current_version = "0.1.0";
    http = *HttpClient::create({"test", std::chrono::seconds(10), std::nullopt, {}});
  }

  // The version is part of the text signed along with the bytes. A signature made for 0.2.0
  // therefore does not fit an offer relabelled 0.3.0, even when the bytes are the same.
  std::string signature(std::string_view bytes, std::string_view version) {
    return encode_base64(key.sign_file(bytes, MinisignAlgorithm::Prehashed,
                                       "velkaro-manager " + std::string(version) + " linux x86_64"));
  }

  // Signs `program` for exactly the version offered, so an unchanged offer is consistent in
  // itself. Tests break one thing at a time by changing a field afterwards or by serving other
  // bytes.
  UpdateOffer offer(std::string version = "0.2.0") {
    return {version, server.base_url() + "/files/manager", signature(program, version), std::nullopt, std::nullopt};
  }

  void answer_with(const UpdateOffer& o) {
    // The date is written here and not taken from the offer, whose own date is empty; a date seen
    // after the check must have come out of the answer.
    OrderedJson body = {{"version", o.version}, {"url", o.url}, {"signature", o.signature},
                        {"date", "2026-01-01T00:00:00Z"}, {"notes", nullptr}};
    server.reply("/modpack/manager/update", TestReply::ok(*dump_json(body)));
  }
};

TEST_F(UpdaterFixture, AsksTheEndpointWithTargetArchAndVersion) {
  EXPECT_EQ(updater_endpoint({"https://api.durnevaro.ru", "", "0.1.0", "linux", "x86_64"}),
            "https://api.durnevaro.ru/modpack/manager/update?target=linux&arch=x86_64&current=0.1.0");
  // A 204 is a successful answer without an offer, so the result has two layers: the outer one
  // holds a value and the inner optional is empty.
  server.reply("/modpack/manager/update", TestReply::with_status(204));
  auto none = check_for_update(*http, config);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{
                                   {"target", "linux"}, {"arch", "x86_64"}, {"current", "0.1.0"}}));
}

TEST_F(UpdaterFixture, OffersOnlyNewerVersions) {
  answer_with(offer("0.2.0"));
  auto newer = check_for_update(*http, config);
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.2.0");
  EXPECT_EQ((*newer)->date, "2026-01-01T00:00:00Z");
  // Equal, lower, and a pre-release of the running version: 0.1.0-rc.1 sorts before 0.1.0, so it
  // is no update either.
  for (const char* same_or_older : {"0.1.0", "0.0.9", "0.1.0-rc.1"}) {
    answer_with(offer(same_or_older));
    auto none = check_for_update(*http, config);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << same_or_older;
  }
  for (const char* body : {"null", "{}", R"({"version":"x","url":"u","signature":"s"})", "[1]", "nope"}) {
    auto read = read_update_answer(body, config);
    // Only the body "null" may read as "no update". The expression has to be false for the other
    // bodies, so a malformed answer cannot pass for being up to date.
    EXPECT_EQ(read.has_value() && !*read, std::string_view(body) == "null") << body;
  }
  // A server failure must surface as an error, unlike the 204 above.
  server.reply("/modpack/manager/update", TestReply::with_status(500));
  EXPECT_FALSE(check_for_update(*http, config));

  // An answer that never ends is cut off at its cap, not read into memory.
  server.reply("/modpack/manager/update",
               TestReply::ok(std::string(64 * 1024, ' ')).without_length().repeated_forever());
  auto endless = check_for_update(*http, config);
  ASSERT_FALSE(endless);
  EXPECT_EQ(error_code(endless.error()), ErrorCode::Http);
  EXPECT_NE(endless.error().text().find("longer than"), std::string::npos) << endless.error().text();
}

TEST_F(UpdaterFixture, DownloadVerifiesSignatureAndSignedVersion) {
  server.reply("/files/manager", TestReply::ok(program));
  auto good = download_update(*http, config, offer());
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, program);

  auto expect_refused = [&](const UpdateOffer& o, const char* why) {
    auto bytes = download_update(*http, config, o);
    ASSERT_FALSE(bytes) << why;
    EXPECT_EQ(bytes.error().coded_code(), ErrorCode::SignatureInvalid) << why << ": " << bytes.error().text();
  };
  TestSigningKey other;
  UpdateOffer foreign = offer();
  // Same bytes and same signed text as a good offer; only the key differs, so the key check alone
  // can refuse it.
  foreign.signature =
      encode_base64(other.sign_file(program, MinisignAlgorithm::Prehashed, "velkaro-manager 0.2.0 linux x86_64"));
  expect_refused(foreign, "signed by another key");
  UpdateOffer replayed = offer();
  replayed.version = "0.3.0";  // an older signed build offered under a newer number
  expect_refused(replayed, "signed for another version");
  // Correctly signed for 0.0.5, so the refusal has to come from comparing it with the running
  // 0.1.0. The download checks this again, without relying on an earlier check_for_update.
  UpdateOffer downgrade = offer("0.0.5");
  expect_refused(downgrade, "not newer than the running version");
  UpdateOffer garbage = offer();
  garbage.signature = "bm90IGEgc2lnbmF0dXJl";
  expect_refused(garbage, "not a signature");

  // The offer still carries the signature of `program` alone, while the served bytes are longer.
  server.reply("/files/manager", TestReply::ok(program + "tampered"));
  expect_refused(offer(), "bytes changed");
}

TEST_F(UpdaterFixture, DownloadRefusesPlainHttpElsewhereAndOversizedFiles) {
  UpdateOffer elsewhere = offer();
  elsewhere.url = "http://127.0.0.2:1/manager";
  auto refused = download_update(*http, config, elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().coded_code(), ErrorCode::UntrustedHost);

  // `program` is 19 bytes, over the cap of 8. The reply declares no length, so the cap has to hold
  // while the body is being read.
  config.max_bytes = 8;
  server.reply("/files/manager", TestReply::ok(program).without_length());
  EXPECT_FALSE(download_update(*http, config, offer()));
}

TEST_F(UpdaterFixture, AFailedInstallNamesTheStepThatFailed) {
  test::TempDir dir;
  fs::path target = dir / "velkaro-manager";
  test::write_file(target, "old");
  fs::path blocked = dir / "blocked";
  // The folder is not empty, so a file cannot be renamed over it and the install fails at its last
  // step.
  test::write_file(blocked / "inside", "x");
  // The order matters: the download case has to run before anything is served at that address. The
  // last case serves the untouched program, which passes the signature step, and that reply is
  // still in place for the successful install after the loop.
  struct Case {
    const char* served;  // null: nothing is served there
    fs::path target;
    const char* step;
  } cases[] = {
      {nullptr, target, "download"},
      {"tampered", target, "signature"},
      {"", blocked, "install"},
  };
  for (const Case& c : cases) {
    if (c.served) server.reply("/files/manager", TestReply::ok(program + c.served));
    auto installed = install_update(*http, config, offer(), c.target);
    ASSERT_FALSE(installed) << c.step;
    EXPECT_TRUE(installed.error().text().starts_with(std::string(c.step) + ": ")) << installed.error().text();
    // The page reads the step from the reason; the message keeps the step in front.
    auto wire = installed.error().wire();
    EXPECT_EQ(wire.value("reason", ""), c.step);
    EXPECT_EQ(wire.value("message", ""), installed.error().text());
    EXPECT_EQ(wire.value("code", ""), wire_name(error_code(installed.error().error)));
    // The installed program keeps its old bytes whichever step fails, so a failed update leaves
    // something to run.
    EXPECT_EQ(test::read_file(target), "old") << c.step;
  }
  ASSERT_TRUE(install_update(*http, config, offer(), target));
  EXPECT_EQ(test::read_file(target), program);
}

TEST(ReplaceExecutable, SwapsTheFileAtomicallyAndRunnable) {
  test::TempDir dir;
  fs::path target = dir / "velkaro-manager";
  test::write_file(target, "old");
  ASSERT_TRUE(replace_executable(target, "new program"));
  EXPECT_EQ(test::read_file(target), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The new file has to be executable by everyone, although the old one was written as an ordinary
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"velkaro-manager"});

  // A folder in the program's place: the swap fails and leaves nothing behind.
  fs::path blocked = dir / "blocked";
  test::write_file(blocked / "inside", "x");
  EXPECT_FALSE(replace_executable(blocked, "new"));
  EXPECT_EQ(test::entry_names(dir.path()), (std::vector<std::string>{"blocked", "velkaro-manager"}));
}

}  // namespace
}  // namespace velkaro
