#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fsx/ordered_pipeline.h"

namespace velkaro {
namespace {

using fsx::OrderedPipeline;

// Whatever the number of helpers, each item runs once and the caller meets the results as
// a plain loop would: every item before the failing one done, the failing one's error.
TEST(OrderedPipeline, EveryItemOnceAndTheFirstFailureInItemOrder) {
  constexpr std::size_t kItems = 500, kFailing = 321;
  for (std::size_t helpers : {0u, 1u, 3u}) {
    auto runs = std::make_unique<std::atomic<int>[]>(kItems);
    OrderedPipeline pipeline(kItems, helpers, [&](std::size_t i) -> Status {
      runs[i].fetch_add(1);
      if (i == kFailing || i == kFailing + 7) return std::unexpected(new_coded_error(ErrorCode::Io, std::to_string(i)));
      return {};
    });
    for (std::size_t i = 0; i < kFailing; ++i) ASSERT_TRUE(pipeline.wait(i)) << helpers << " helpers, item " << i;
    auto failed = pipeline.wait(kFailing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), std::to_string(kFailing));
    EXPECT_TRUE(pipeline.failed());
    pipeline.stop();
    // Later items ran at most once, on a helper that took them before the failure.
    for (std::size_t i = 0; i < kItems; ++i) {
      const int ran = runs[i].load();
      if (i <= kFailing) {
        EXPECT_EQ(ran, 1) << helpers << " helpers, item " << i;
      }
      EXPECT_LE(ran, 1) << helpers << " helpers, item " << i;
      EXPECT_EQ(pipeline.succeeded(i), ran == 1 && i != kFailing && i != kFailing + 7) << i;
    }
  }
}

// A helper starts only items released to it: what an item needs is written before its release.
TEST(OrderedPipeline, HelpersWaitForTheRelease) {
  constexpr std::size_t kItems = 2000;
  auto ready = std::make_unique<std::atomic<bool>[]>(kItems);
  std::atomic<int> early{0};
  OrderedPipeline pipeline(kItems, 2, [&](std::size_t i) -> Status {
    if (!ready[i].load()) early.fetch_add(1);
    return {};
  }, 0);
  for (std::size_t i = 0; i < kItems; ++i) {
    ready[i].store(true);
    if (i % 8 == 7) pipeline.release(i + 1);
  }
  pipeline.release(kItems);
  for (std::size_t i = 0; i < kItems; ++i) ASSERT_TRUE(pipeline.wait(i));
  EXPECT_EQ(early.load(), 0);
}

// run_in_order finishes in item order up to the first failure of either side and
// discards what ran ahead of it.
TEST(OrderedPipeline, RunInOrderDiscardsWhatRanAheadOfAFailure) {
  struct Case {
    std::size_t helpers;
    bool work_fails;  // else the finish of the same item fails
  } cases[] = {{0, true}, {0, false}, {3, true}, {3, false}};
  for (const auto& c : cases) {
    constexpr std::size_t kItems = 300, kFailing = 200;
    std::vector<std::size_t> finished;
    auto worked = std::make_unique<std::atomic<bool>[]>(kItems);
    auto discarded = std::make_unique<std::atomic<bool>[]>(kItems);
    auto done = fsx::run_in_order(
        kItems, c.helpers,
        [&](std::size_t i) -> Status {
          if (c.work_fails && i == kFailing) return std::unexpected(new_coded_error(ErrorCode::Io, "work"));
          worked[i].store(true);
          return {};
        },
        [&](std::size_t i) -> Status {
          if (!c.work_fails && i == kFailing) return std::unexpected(new_coded_error(ErrorCode::Io, "finish"));
          finished.push_back(i);
          return {};
        },
        [&](std::size_t i) { discarded[i].store(true); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.work_fails ? "work" : "finish");
    ASSERT_EQ(finished.size(), kFailing);
    for (std::size_t i = 0; i < kFailing; ++i) EXPECT_EQ(finished[i], i);
    for (std::size_t i = kFailing + 1; i < kItems; ++i) EXPECT_EQ(discarded[i].load(), worked[i].load()) << i;
    for (std::size_t i = 0; i <= kFailing; ++i) EXPECT_FALSE(discarded[i].load()) << i;
  }
}

}  // namespace
}  // namespace velkaro
