#include <gtest/gtest.h>

#include "log/log.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

TEST(LogOutput, LineFormatIsBracketedUtc) {
  // 2026-12-15 18:14:22 UTC
  EXPECT_EQ(format_log_line(LogLevel::Warn, log_target::kDurable, "mtime of x: y", 1797358462),
            "[2026-12-15][18:14:22][velkaro_manager_lib::durable][WARN] mtime of x: y\n");
  EXPECT_EQ(format_log_line(LogLevel::Info, log_target::kLib, "m", 0), "[1970-01-01][00:00:00][velkaro_manager_lib][INFO] m\n");
  EXPECT_NE(format_log_line(LogLevel::Error, log_target::kInstall, "e", 0).find("::install][ERROR] e\n"),
            std::string::npos);
}

TEST(LogOutput, FileStartsAgainPastItsLimit) {
  test::TempDir dir;
  init_logging({dir / "logs", false, false, 40000});
  std::string message(900, 'x');
  const std::size_t line = format_log_line(LogLevel::Info, log_target::kLib, message, 0).size();
  // 42 lines fit under 40000 bytes; the 43rd starts a new file, which then holds 18.
  for (int i = 0; i < 60; ++i) log_info(log_target::kLib, message);
  shutdown_logging();
  EXPECT_EQ(std::filesystem::file_size(dir / "logs" / "manager.log"), 18 * line);
  EXPECT_EQ(test::entry_names(dir / "logs"), std::vector<std::string>{"manager.log"});
}

TEST(LogOutput, NothingIsWrittenBeforeItStarts) {
  test::TempDir dir;
  shutdown_logging();
  log_error(log_target::kLib, "lost");
  init_logging({dir / "logs", false, false, 40000});
  log_info(log_target::kLib, "kept");
  shutdown_logging();
  auto text = test::read_file(dir / "logs" / "manager.log");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("[velkaro_manager_lib][INFO] kept\n"), std::string::npos);
}

}  // namespace
}  // namespace velkaro
