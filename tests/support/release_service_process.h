// The test release service program (velkaro-test-release-service) as a child of the test:
// it serves a release folder (see tests/fixtures/release_folder_fixture.h) on loopback.
//
//   auto keys = test::make_release_keys(dir / "keys");
//   test::ReleaseServiceProcess service(dir / "releases", keys.secret_key, {"bad-digest:x.mtmod"});
//   ... VELKARO_API_URL=service.url(), --release-public-key keys.public_key ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velkaro::test {

struct ReleaseKeyFiles {
  std::filesystem::path secret_key;  // <folder>/release.key
  std::filesystem::path public_key;  // <folder>/release.pub, for --release-public-key
};

// A fresh key pair made by the program's --make-key; aborts the test program on failure.
ReleaseKeyFiles make_release_keys(const std::filesystem::path& folder);

class ReleaseServiceProcess {
 public:
  // Starts the program and waits (at most 10 s) for its address line; throws
  // std::runtime_error when it does not come.
  ReleaseServiceProcess(const std::filesystem::path& root, const std::filesystem::path& secret_key,
                        const std::vector<std::string>& modes = {});
  // Stops it as stop() does.
  ~ReleaseServiceProcess();
  ReleaseServiceProcess(const ReleaseServiceProcess&) = delete;
  ReleaseServiceProcess& operator=(const ReleaseServiceProcess&) = delete;

  // "http://127.0.0.1:<port>", the value for VELKARO_API_URL.
  const std::string& url() const { return url_; }
  // Closes its standard input, which ends it; kills it when it has not ended within 5 s.
  // Returns its exit status (-1 when it did not exit by itself).
  int stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
};

}  // namespace velkaro::test
