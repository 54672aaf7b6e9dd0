/*
 * Downloads from a local test server through download_bytes and checks the body, or the error code
 * and text, that comes back. The tests register canned replies under a path, then request that
 * path with an optional expected size and a maximum. A size that breaks either limit gives
 * ChecksumMismatch, while a bad status, a cut transfer or an unreachable or malformed URL gives
 * Http. The order of the checks is pinned as well: status comes before size, and neither waits for
 * the body when the headers already settle it.
 */
#include <gtest/gtest.h>

#include "fixtures/served_manager.h"
#include "net/downloads.h"
#include "net/redirect_policy.h"
#include "support/test_manager.h"
#include "support/test_pki.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using test::TestReply;

using DownloadTest = test::ServedManagerTest;

TEST_F(DownloadTest, SizeLimits) {
  struct Case {
    const char* what;
    std::size_t body;
    bool chunked;
    std::optional<std::uint64_t> expected;
    std::uint64_t maximum;
    bool ok;
  } cases[] = {
      {"exactly the maximum", 1000, false, std::nullopt, 1000, true},
      {"exactly the maximum, no length", 1000, true, std::nullopt, 1000, true},
      {"one byte over the maximum", 1001, false, std::nullopt, 1000, false},
      {"one byte over, no length", 1001, true, std::nullopt, 1000, false},
      {"exactly the expected size", 10, false, 10, 1000, true},
      // Long enough that its buffer is backed before the bytes come.
      {"several pages, exactly the expected size", 3 * 4096 + 17, false, 3 * 4096 + 17, 1 << 20, true},
      {"over the expected size", 11, true, 10, 1000, false},
      {"fewer bytes than expected", 9, false, 10, 1000, false},
      {"fewer bytes than expected, no length", 9, true, 10, 1000, false},
      {"expected 0 and empty", 0, false, 0, 1000, true},
      {"expected 0 and one byte", 1, true, 0, 1000, false},
      {"expected above the maximum", 1000, false, 2000, 1000, false},
      {"no expectation, empty", 0, true, std::nullopt, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of 64 bytes make the larger bodies arrive in several parts: 1001 bytes take 16, so
    // the limit has to hold across reads and not just for the first one.
    TestReply reply = TestReply::ok(std::string(c.body, 'x')).in_chunks(64);
    // Without a length header nothing can be refused up front, so these cases exercise the count
    // kept while the body is read.
    if (c.chunked) reply = std::move(reply).without_length();
    server.reply("/api/f", std::move(reply));
    auto body = download_bytes(*manager().release_http, url("/api/f"), c.expected, c.maximum);
    EXPECT_EQ(body.has_value(), c.ok);
    if (body) {
      EXPECT_EQ(*body, std::string(c.body, 'x'));
    } else {
      // Too many bytes, too few bytes and an expectation above the maximum share one code and one
      // text, so a caller cannot tell them apart.
      EXPECT_EQ(error_code(body.error()), ErrorCode::ChecksumMismatch);
      EXPECT_EQ(body.error().text(), "unexpected size of " + url("/api/f"));
    }
  }
}

TEST_F(DownloadTest, AnnouncedLengthAboveTheLimitReadsNoBody) {
  // The body would take minutes to arrive; refusing on the announced length does not wait for it.
  server.reply("/api/big", TestReply::ok(std::string(1000, 'x')).announcing(1'000'000).in_chunks(1, 100ms));
  // The maximum is one below the announced 1'000'000. The text matters here: the body really holds
  // only 1000 bytes, so reading to its end would show a cut transfer instead of a refused size.
  auto body = download_bytes(*manager().release_http, url("/api/big"), std::nullopt, 999'999);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "unexpected size of " + url("/api/big"));
}

TEST_F(DownloadTest, DecidedWhenTheHeadersEnd) {
  // Each body stalls far beyond the client's limit: waiting for a body byte would end
  // in a timeout instead of the answer the headers already give.
  auto http = *HttpClient::create(
      {"Durnevaro manager/0.1.0", std::chrono::seconds(3), std::nullopt, release_redirect_policy(url("/api"))});
  // The announced length is compared with the maximum of 1000 passed in the loop below, so one
  // byte of body is enough for this reply.
  server.reply("/api/huge", TestReply::ok("x").announcing(1'000'000'000).stalling(60s));
  server.reply("/api/missing", TestReply::with_status(404, "not found").stalling(60s));
  // With no length announced, the status line alone has to decide this one.
  server.reply("/api/broken", TestReply::with_status(503, "later").without_length().stalling(60s));
  // A redirect's own headers are not the answer: its announced length and its stalled
  // body play no part, the target's headers decide.
  server.reply("/api/hop", TestReply::with_status(302, "moved")
                               .header("Location", "/api/huge")
                               .announcing(1'000'000'000)
                               .stalling(60s));
  // Same hop as above but with a small target: if the redirect's own announced length counted,
  // this download would be refused.
  server.reply("/api/hop-ok", TestReply::with_status(302, "moved")
                                  .header("Location", "/api/small")
                                  .announcing(1'000'000'000)
                                  .stalling(60s));
  server.reply("/api/small", TestReply::ok("small"));
  struct Case {
    const char* path;
    ErrorCode code;
    std::string text;
  } cases[] = {
      {"/api/huge", ErrorCode::ChecksumMismatch, "unexpected size of " + url("/api/huge")},
      {"/api/hop", ErrorCode::ChecksumMismatch, "unexpected size of " + url("/api/hop")},
      {"/api/missing", ErrorCode::Http, "HTTP status client error (404) for url (" + url("/api/missing") + ")"},
      {"/api/broken", ErrorCode::Http, "HTTP status server error (503) for url (" + url("/api/broken") + ")"},
  };
  for (const auto& c : cases) {
    auto body = download_bytes(*http, url(c.path), std::nullopt, 1000);
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(error_code(body.error()), c.code) << c.path;
    // The text names the URL the caller asked for: /api/hop is refused because of the length of
    // /api/huge, yet the message says /api/hop.
    EXPECT_EQ(body.error().text(), c.text);
  }
  // The expected 5 is the length of "small". A failure becomes "?", so it shows up as a mismatch.
  EXPECT_EQ(download_bytes(*http, url("/api/hop-ok"), 5, 1000).value_or("?"), "small");
}

TEST_F(DownloadTest, StatusAndTransportFailures) {
  for (int status : {400, 404, 500, 599}) {
    // The status fails first, whatever the body's length says.
    server.reply("/api/s", TestReply::with_status(status, std::string(5000, 'e')));
    // The 5000-byte body breaks both the expected 1 and the maximum 10, so a size check made first
    // would give ChecksumMismatch here.
    auto body = download_bytes(*manager().release_http, url("/api/s"), 1, 10);
    ASSERT_FALSE(body) << status;
    EXPECT_EQ(error_code(body.error()), ErrorCode::Http) << status;
    EXPECT_NE(body.error().text().find(std::to_string(status)), std::string::npos) << body.error().text();
  }
  // A success status other than 200 is accepted, and its 3 bytes still have to match the expected
  // size.
  server.reply("/api/s", TestReply::with_status(203, "abc"));
  EXPECT_EQ(download_bytes(*manager().release_http, url("/api/s"), 3, 10).value_or(""), "abc");

  // A body cut short of its announced length.
  server.reply("/api/cut", TestReply::ok("abc").announcing(10));
  EXPECT_EQ(error_code(download_bytes(*manager().release_http, url("/api/cut"), std::nullopt, 100).error()),
            ErrorCode::Http);
  // Nothing listens there.
  std::string closed;
  {
    // The server lives only in this block: its address is copied out, and the port is closed again
    // once the destructor has run.
    test::TestServer gone;
    closed = gone.base_url();
  }
  EXPECT_EQ(error_code(download_bytes(*manager().download_http, closed + "/x", std::nullopt, 10).error()),
            ErrorCode::Http);
  EXPECT_EQ(error_code(download_bytes(*manager().download_http, "not a url", std::nullopt, 10).error()),
            ErrorCode::Http);
}

}  // namespace
}  // namespace velkaro
