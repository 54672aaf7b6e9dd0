// velkaro-crash-host: the manager host with its downloads sent to a test server, so that
// the crash tests can run changes that bring other authors' libraries, which come only
// from the reviewed HTTPS hosts. VELKARO_TEST_CA_FILE is the test CA to trust and
// VELKARO_TEST_CONNECT_TO the libcurl connect-to pairs, separated by spaces; without
// them it is the product host.
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "host/host_loop.h"

int main(int argc, char** argv) {
  std::optional<velkaro::HttpTransportOverride> transport;
  const char* ca_file = std::getenv("VELKARO_TEST_CA_FILE");
  const char* connect_to = std::getenv("VELKARO_TEST_CONNECT_TO");
  if (ca_file != nullptr && connect_to != nullptr) {
    transport.emplace();
    transport->ca_file = ca_file;
    std::istringstream pairs(connect_to);
    for (std::string pair; pairs >> pair;) transport->connect_to.push_back(pair);
  }
  return velkaro::run_host(argc, argv, std::move(transport));
}
