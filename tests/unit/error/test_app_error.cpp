/*
 * Checks how errors are named, classified and sent to the page: every code has a wire name that
 * leads back to it, system error numbers map to a few special codes or plain io, and the JSON form
 * puts code, message and an optional host in that order. The wire names are a contract with the
 * receiving side, so they are spelled out here and not derived.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {
namespace {

TEST(ErrorCodes, WireAndDebugNamesCoverEveryCode) {
  const char* wire[] = {"io", "json", "http", "client_not_found", "client_running", "not_installed",
                        "unknown_component", "required_component", "profile_limit", "profile_name",
                        "profile_missing", "profile_code", "snapshot_missing", "snapshot_failed",
                        "checksum_mismatch", "release_unavailable", "invalid_path", "autostart",
                        "busy", "client_unsupported", "signature_invalid", "untrusted_host",
                        "disk_full", "file_locked", "not_enough_space", "rollback_failed",
                        "nothing_to_restore", "set_limit", "set_name", "set_missing", "set_code",
                        "offline", "invalid_data"};
  // The names stand in the order of the enum, as the index is cast straight to a code. A new code
  // needs its name at the same position here, and none may be left out, since the count alone
  // bounds the loop.
  for (int i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(wire_name(code), wire[i]);
    EXPECT_EQ(code_from_wire_name(wire[i]), code);
  }
  EXPECT_EQ(debug_name(ErrorCode::ClientNotFound), "ClientNotFound");
  EXPECT_EQ(debug_name(ErrorCode::Offline), "Offline");
  // A value outside the table is sent as "io", never as an empty text.
  EXPECT_EQ(wire_name(static_cast<ErrorCode>(200)), "io");
  EXPECT_EQ(sizeof(ErrorCode), 1u);
}

TEST(ErrorCodes, IoClassificationFollowsLinuxNumbers) {
  struct Case {
    int errnum;
    ErrorCode expected;
  } cases[] = {{ENOSPC, ErrorCode::DiskFull}, {EDQUOT, ErrorCode::DiskFull},
               {ETXTBSY, ErrorCode::FileLocked}, {EACCES, ErrorCode::Io},
               {ENOENT, ErrorCode::Io}, {EEXIST, ErrorCode::Io},
               // The Windows numbers mean nothing here.
               {112, ErrorCode::Io}, {32, ErrorCode::Io}};
  // On Linux 112 is EHOSTDOWN and 32 is EPIPE, so both stay io, although Windows uses them for a
  // full disk and a file in use.
  for (const auto& c : cases) {
    EXPECT_EQ(error_code(AppError::io_errno(c.errnum)), c.expected) << c.errnum;
  }
  EXPECT_EQ(error_code(AppError::io_kind(IoKind::StorageFull, "full")), ErrorCode::DiskFull);
  EXPECT_EQ(error_code(AppError::io_kind(IoKind::Other, "x")), ErrorCode::Io);
}

TEST(ErrorCodes, TextAndWireForms) {
  auto coded = new_coded_error(ErrorCode::Busy, "another operation is running");
  EXPECT_EQ(coded.text(), "another operation is running");
  EXPECT_EQ(serialize_app_error(coded).dump(),
            R"({"code":"busy","message":"another operation is running"})");
  EXPECT_EQ(coded.debug(), R"(Coded { code: Busy, message: "another operation is running" })");

  auto empty = new_coded_error(ErrorCode::SetName, "");
  EXPECT_EQ(serialize_app_error(empty).dump(), R"({"code":"set_name","message":""})");

  auto parse = parse_json_strict("{\"a\": tru}");
  ASSERT_FALSE(parse);
  EXPECT_EQ(error_code(parse.error()), ErrorCode::Json);
  // The parser's own wording is sent on unchanged as the message.
  EXPECT_EQ(serialize_app_error(parse.error())["message"], parse.error().text());

  EXPECT_EQ(error_code(AppError::http("timeout")), ErrorCode::Http);
  // The host is a member only when one was attached; the dumps above have none, not even an empty
  // one.
  EXPECT_EQ(serialize_app_error(AppError::http("a: timeout").with_host("github.com")).dump(),
            R"({"code":"http","message":"a: timeout","host":"github.com"})");
  EXPECT_EQ(serialize_app_error(AppError::io_errno(EACCES))["code"], "io");
}

}  // namespace
}  // namespace velkaro
