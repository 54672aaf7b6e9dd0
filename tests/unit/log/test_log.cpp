#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>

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

// What stands under the log's name or the logs folder's is never written through nor
// waited on: a link's target stays as it was, a FIFO never holds the start up, and the
// log goes on in a file of its own.
TEST(LogOutput, ALinkOrFifoUnderTheLogsNameIsNeverWrittenThroughOrWaitedOn) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& logs, const fs::path& outside)> plant;
    // A new manager.log in the logs folder then holds the lines.
    bool logs_to_file = true;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& logs, const fs::path&) { ASSERT_EQ(::mkfifo((logs / "manager.log").c_str(), 0644), 0); }},
      {"a link to a file outside",
       [](const fs::path& logs, const fs::path& outside) { fs::create_symlink(outside / "victim.txt", logs / "manager.log"); }},
      {"a link to nothing outside",
       [](const fs::path& logs, const fs::path& outside) { fs::create_symlink(outside / "made.txt", logs / "manager.log"); }},
      {"a socket",
       [](const fs::path& logs, const fs::path&) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string path = (logs / "manager.log").native();
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, path.c_str(), path.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
      {"the logs folder linked outside",
       [](const fs::path& logs, const fs::path& outside) {
         fs::remove(logs);
         fs::create_directory_symlink(outside, logs);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path logs = dir / "logs";
    const fs::path outside = dir / "outside";
    fs::create_directories(logs);
    test::write_file(outside / "victim.txt", "not the manager's");
    c.plant(logs, outside);
    if (HasFatalFailure()) return;

    auto started = std::async(std::launch::async, [&] {
      init_logging({logs, false, false, 400});
      // Past the limit too, where the file is opened again and cut.
      for (int i = 0; i < 10; ++i) log_info(log_target::kLib, std::string(100, 'x'));
      shutdown_logging();
    });
    if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the start of the log waits on what stands under its name";
      // A reader lets the blocked open go on.
      int reader = ::open((logs / "manager.log").c_str(), O_RDONLY | O_NONBLOCK);
      started.wait();
      ::close(reader);
    }
    EXPECT_EQ(test::read_file(outside / "victim.txt"), "not the manager's");
    EXPECT_EQ(test::entry_names(outside), std::vector<std::string>{"victim.txt"});
    if (c.logs_to_file) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "manager.log")));
      EXPECT_NE(test::read_file(logs / "manager.log").find("[INFO] xxx"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velkaro
