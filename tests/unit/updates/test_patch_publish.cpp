// The check time and the notification texts of the patch report in both languages.
#include <gtest/gtest.h>

#include "game_patch/patch_report.h"
#include "platform/local_clock.h"
#include "updates/patch_publish.h"
#include "updates/rfc3339.h"

namespace velkaro {
namespace {

// Holds the local wall time at 2025-03-09 07:05:03 and lets a test vary only the UTC offset and
// the nanoseconds, so a differing timestamp can come from those two alone.
class ZonedClock : public LocalClock {
 public:
  // The offset is in seconds east of UTC, negative to the west; nanoseconds count within the
  // current second.
  ZonedClock(long offset_seconds, std::uint32_t nanoseconds) : offset_(offset_seconds), ns_(nanoseconds) {}
  std::tm now() const override {
    std::tm t{};
    // `tm_year` counts from 1900 and `tm_mon` from 0, so month 2 is March.
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 3;
    // The time fields are already local: the offset is only reported beside them and does not
    // shift the hour.
    t.tm_gmtoff = offset_;
    return t;
  }
  LocalInstant now_precise() const override { return {now(), ns_}; }

 private:
  long offset_;
  std::uint32_t ns_;
};

// The fraction takes the fewest groups of three digits that lose nothing: 120'000'000 ns gives
// ".120", 1'000 ns gives ".000001", 7 ns needs all nine digits, and 0 drops the point too. The
// offset's sign covers hours and minutes together, so -34200 seconds is "-09:30".
TEST(NowRfc3339, FractionOnlyWhenThereAndOffsetNeverZ) {
  struct Case {
    long offset;
    std::uint32_t ns;
    const char* text;
  } cases[] = {
      {3 * 3600, 0, "2025-03-09T07:05:03+03:00"},
      {0, 0, "2025-03-09T07:05:03+00:00"},
      {-(9 * 3600 + 30 * 60), 0, "2025-03-09T07:05:03-09:30"},
      {5 * 3600 + 45 * 60, 120'000'000, "2025-03-09T07:05:03.120+05:45"},
      {0, 1'000, "2025-03-09T07:05:03.000001+00:00"},
      {0, 123'456'000, "2025-03-09T07:05:03.123456+00:00"},
      {0, 7, "2025-03-09T07:05:03.000000007+00:00"},
  };
  for (const auto& c : cases) {
    set_local_clock(std::make_shared<ZonedClock>(c.offset, c.ns));
    EXPECT_EQ(now_rfc3339(), c.text);
  }
  // A mismatch in the loop does not end the test, so this reset is still reached and the fixed
  // clock does not leak into later tests.
  set_local_clock(nullptr);
  // The system clock: the same shape.
  std::string real = now_rfc3339();
  // 19 characters of date and time plus 6 of offset make 25, the length without a fraction. This
  // must stop the test on failure, since `size() - 6` below would wrap on a shorter string.
  ASSERT_GE(real.size(), 25u);
  EXPECT_EQ(real[10], 'T');
  // Counted from the end, because a fraction of unknown length may come before the offset.
  EXPECT_TRUE(real[real.size() - 6] == '+' || real[real.size() - 6] == '-') << real;
}

// Argument order differs between statuses: `migrated` takes the version named in the text second,
// while `deferred`, `waiting` and the two ready statuses take it first.
TEST(Notifications, BodiesInBothLanguages) {
  const auto ru = TextLanguage::Russian, en = TextLanguage::English;
  struct Case {
    PatchStatus status;
    const char* english;
    const char* russian;
  } cases[] = {
      {PatchStatus::update_available("1.36.0.0", std::nullopt, "2.4.0", std::nullopt), "Modpack 2.4.0 is available.",
       "Доступна новая версия модпака 2.4.0."},
      {PatchStatus::migrated("1.35.0.0", "1.36.0.0", std::nullopt), "The modpack moved to client 1.36.0.0.",
       "Модпак перенесён под клиент 1.36.0.0."},
      {PatchStatus::updated("1.36.0.0", "2.3.0", "2.4.0"), "The modpack is updated to 2.4.0 for client 1.36.0.0.",
       "Модпак обновлён до 2.4.0 под клиент 1.36.0.0."},
      {PatchStatus::migration_ready("1.36.0.0", "1.35.0.0", std::nullopt), "The modpack can be moved to client 1.36.0.0.",
       "Модпак можно перенести под клиент 1.36.0.0."},
      {PatchStatus::update_ready("1.36.0.0", "1.35.0.0", std::nullopt, "2.4.0", std::nullopt),
       "Modpack 2.4.0 is ready for client 1.36.0.0.", "Для клиента 1.36.0.0 готов модпак 2.4.0."},
      {PatchStatus::deferred("1.36.0.0", "1.35.0.0"), "Close the game: the modpack updates for 1.36.0.0 right after it exits.",
       "Закройте игру — модпак обновится под 1.36.0.0 сразу после выхода."},
      {PatchStatus::waiting("1.36.0.0", "1.35.0.0"), "Waiting for a modpack update for 1.36.0.0.",
       "Ждём обновления модпака под 1.36.0.0."},
      {PatchStatus::failed(ErrorCode::Offline), "The modpack update failed: a file system error, see the log.",
       "Не удалось обновить модпак: ошибка файловой системы, подробности в журнале."},
      {PatchStatus::failed(ErrorCode::SignatureInvalid), "The modpack update failed: the download failed its authenticity check.",
       "Не удалось обновить модпак: загрузка не прошла проверку подлинности."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_body(c.status, en), c.english);
    EXPECT_EQ(notification_body(c.status, ru), c.russian);
  }
  // `offline` is quiet as a status, yet `failed(ErrorCode::Offline)` above does have a text.
  for (const auto& quiet : {PatchStatus::idle(), PatchStatus::no_client(), PatchStatus::not_installed("1"),
                            PatchStatus::up_to_date("1", std::nullopt), PatchStatus::unsupported("1"),
                            PatchStatus::offline("1")}) {
    EXPECT_FALSE(notification_body(quiet, en));
  }
  EXPECT_EQ(notification_title(ru), "Дурневаро");
  EXPECT_EQ(notification_title(en), "Durnevaro");

  // Each reason completes the sentence after "The modpack update failed: ", hence the lower case
  // start and the closing period. Several codes share one text, and `Busy` gets the same general
  // one as `Offline`.
  struct Reason {
    ErrorCode code;
    const char* english;
  } reasons[] = {
      {ErrorCode::Http, "the server is unreachable."},
      {ErrorCode::ReleaseUnavailable, "the server is unreachable."},
      {ErrorCode::FileLocked, "the modpack files are in use by the game or an antivirus."},
      {ErrorCode::UntrustedHost, "the download failed its authenticity check."},
      {ErrorCode::NotEnoughSpace, "the disk is full."},
      {ErrorCode::RollbackFailed, "the rollback failed, restore a snapshot on the Backups page."},
      {ErrorCode::Busy, "a file system error, see the log."},
  };
  for (const auto& r : reasons) EXPECT_EQ(error_text(r.code, en), r.english);
  EXPECT_EQ(error_text(ErrorCode::RollbackFailed, ru), "откат не удался, восстановите снимок на вкладке «Бэкапы».");
  EXPECT_EQ(error_text(ErrorCode::DiskFull, ru), "на диске не хватает места.");
}

}  // namespace
}  // namespace velkaro
