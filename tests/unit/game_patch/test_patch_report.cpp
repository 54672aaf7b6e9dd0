// The patch report's JSON and the equality of two statuses.
#include <gtest/gtest.h>

#include "game_patch/patch_report.h"

namespace velkaro {
namespace {

// Checks the JSON text of a patch status and of a whole report, and then the comparison of two
// statuses. Each table row pairs a factory call with the exact text it must give, so the test
// fixes member names, member order and nulls together. Statuses go through serialize_patch_status
// and reports through patch_report_to_json, and dump_json turns either into text. The second test
// changes one part of a status at a time.
TEST(PatchReportJson, EveryKindWritesEveryMemberInOrder) {
  const Localized notes{"ру", "en"};
  struct Case {
    PatchStatus status;
    const char* json;
  } cases[] = {
      {PatchStatus::idle(), R"({"kind":"idle"})"},
      {PatchStatus::no_client(), R"({"kind":"no_client"})"},
      {PatchStatus::not_installed("1.36.0.0"), R"({"kind":"not_installed","gameVersion":"1.36.0.0"})"},
      {PatchStatus::up_to_date("1.36.0.0", std::nullopt), R"({"kind":"up_to_date","gameVersion":"1.36.0.0","modpackVersion":null})"},
      {PatchStatus::update_available("1.36.0.0", std::nullopt, "2.4.0", std::nullopt),
       R"({"kind":"update_available","gameVersion":"1.36.0.0","current":null,"latest":"2.4.0","notes":null})"},
      {PatchStatus::migrated("1.35.0.0", "1.36.0.0", "2.3.0"),
       R"({"kind":"migrated","from":"1.35.0.0","to":"1.36.0.0","modpackVersion":"2.3.0"})"},
      {PatchStatus::updated("1.36.0.0", std::nullopt, "2.4.0"),
       R"({"kind":"updated","gameVersion":"1.36.0.0","from":null,"to":"2.4.0"})"},
      {PatchStatus::migration_ready("1.36.0.0", "1.35.0.0", "2.3.0"),
       R"({"kind":"migration_ready","gameVersion":"1.36.0.0","from":"1.35.0.0","modpackVersion":"2.3.0"})"},
      {PatchStatus::update_ready("1.36.0.0", "1.35.0.0", "2.3.0", "2.4.0", notes),
       R"({"kind":"update_ready","gameVersion":"1.36.0.0","from":"1.35.0.0","current":"2.3.0","latest":"2.4.0","notes":{"ru":"ру","en":"en"}})"},
      {PatchStatus::deferred("1.36.0.0", "1.35.0.0"), R"({"kind":"deferred","gameVersion":"1.36.0.0","from":"1.35.0.0"})"},
      {PatchStatus::unsupported("1.20.0.0"), R"({"kind":"unsupported","gameVersion":"1.20.0.0"})"},
      {PatchStatus::waiting("1.36.0.0", "1.35.0.0"), R"({"kind":"waiting","gameVersion":"1.36.0.0","from":"1.35.0.0"})"},
      {PatchStatus::offline("1.36.0.0"), R"({"kind":"offline","gameVersion":"1.36.0.0"})"},
      {PatchStatus::failed(ErrorCode::ChecksumMismatch), R"({"kind":"failed","code":"checksum_mismatch"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*dump_json(serialize_patch_status(c.status)), c.json);

  // A default report is idle, and its unset path and time are written as null, not left out.
  EXPECT_EQ(*dump_json(patch_report_to_json(PatchReport{})), R"({"status":{"kind":"idle"},"clientPath":null,"checkedAt":null})");
  PatchReport report{PatchStatus::offline("1.36.0.0"), std::filesystem::path("/games/Tanki"), "2025-03-01T10:00:00+03:00"};
  EXPECT_EQ(*dump_json(patch_report_to_json(report)),
            R"({"status":{"kind":"offline","gameVersion":"1.36.0.0"},"clientPath":"/games/Tanki","checkedAt":"2025-03-01T10:00:00+03:00"})");
  // A path that is not UTF-8 cannot be written.
  report.client_path = std::filesystem::path("/games/\xff");
  // The byte 0xFF occurs in no UTF-8 sequence. The failure shows as a false result of dump_json,
  // so callers with arbitrary paths must test it before using the text.
  EXPECT_FALSE(dump_json(patch_report_to_json(report)));
}

TEST(PatchStatusEquality, EveryMemberCounts) {
  EXPECT_FALSE(patch_status_differs(PatchStatus::idle(), PatchStatus::idle()));
  // An absent modpack version and an empty one are different values.
  EXPECT_TRUE(patch_status_differs(PatchStatus::up_to_date("1", std::nullopt), PatchStatus::up_to_date("1", "")));
  // Only the second text of the notes differs, so the comparison must reach inside Localized.
  EXPECT_TRUE(patch_status_differs(PatchStatus::update_available("1", "a", "b", Localized{"x", "y"}),
                                   PatchStatus::update_available("1", "a", "b", Localized{"x", "z"})));
  EXPECT_TRUE(patch_status_differs(PatchStatus::failed(ErrorCode::Io), PatchStatus::failed(ErrorCode::Http)));
  // Both hold the same two strings, so the kind alone has to tell them apart.
  EXPECT_TRUE(patch_status_differs(PatchStatus::waiting("1", "0"), PatchStatus::deferred("1", "0")));
}

}  // namespace
}  // namespace velkaro
