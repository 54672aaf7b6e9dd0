// A certificate authority and one server certificate, made once per test program, so
// that HTTPS test servers can stand in for real hosts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "net/http_client.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace velkaro::test {

struct TestPki {
  // PEM of the CA certificate, for HttpTransportOverride::ca_file.
  std::filesystem::path ca_file;
  // The server certificate (signed by the CA) and its key; owned by the TestPki.
  X509* server_cert = nullptr;
  EVP_PKEY* server_key = nullptr;
  // The names the server certificate holds (127.0.0.1 is also in it as an address).
  std::vector<std::string> host_names;
};

// Made on first use (EC P-256), kept until the program ends. The certificate names
// localhost, the release service's domain and a sub-domain of it ("cdn.durnevaro.ru"
// and the like), and every host of the trusted download tables.
const TestPki& test_pki();

// Sends HTTPS for each host name (port 443) to 127.0.0.1:port and trusts the test CA.
HttpTransportOverride transport_to(int port, const std::vector<std::string>& hosts = test_pki().host_names);

}  // namespace velkaro::test
