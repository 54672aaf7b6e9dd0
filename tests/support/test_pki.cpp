/*
 * Makes a throwaway certificate authority and a server certificate signed by it, both with
 * OpenSSL, and writes the CA certificate to a temporary folder as PEM. The set is built on the
 * first call of test_pki() and shared by later callers. transport_to() joins that CA file with
 * rules that lead chosen host names to a local port, so a client checks a real chain against a
 * local server.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "net/trusted_locations.h"
#include "support/temp_dir.h"

namespace velkaro::test {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("EVP_EC_gen");
  return key;
}

// The issuer is in the context because an authority key identifier is copied from the issuer's
// certificate; the CA passes itself. X509_add_ext stores its own copy, so the extension is freed
// here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  return cert;
}

struct Holder {
  TempDir dir;
  TestPki pki;
  // The body frees the raw OpenSSL pointers; the folder holding ca.pem is removed after it, by the
  // destructor of dir.
  ~Holder() {
    X509_free(pki.server_cert);
    EVP_PKEY_free(pki.server_key);
  }
};

std::unique_ptr<Holder> make_pki() {
  auto holder = std::make_unique<Holder>();
  TestPki& pki = holder->pki;
  pki.host_names = {"localhost", std::string(SERVICE_DOMAIN), fmt::format("cdn.{}", SERVICE_DOMAIN),
                    fmt::format("api.{}", SERVICE_DOMAIN)};
  for (const auto& row : REVIEWED_DOWNLOAD_LOCATIONS) pki.host_names.emplace_back(row.host);
  for (const auto& row : RELEASE_ASSET_LOCATIONS) pki.host_names.emplace_back(row.host);
  // std::unique drops only neighbouring duplicates, so the names are sorted first; a host listed
  // in both tables then appears once.
  std::sort(pki.host_names.begin(), pki.host_names.end());
  pki.host_names.erase(std::unique(pki.host_names.begin(), pki.host_names.end()), pki.host_names.end());

  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Velkaro test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is extended: its "keyid:always" copies this
  // identifier and fails without it.
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, ca_key, EVP_sha256()) == 0) fail("X509_sign CA");

  pki.server_key = new_key();
  pki.server_cert = new_cert(pki.server_key, "localhost", 2);
  X509_set_issuer_name(pki.server_cert, X509_get_subject_name(ca));
  std::string names = "IP:127.0.0.1";
  for (const auto& host : pki.host_names) names += ",DNS:" + host;
  add_extension(pki.server_cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(pki.server_cert, ca, NID_ext_key_usage, "serverAuth");
  add_extension(pki.server_cert, ca, NID_subject_alt_name, names);
  add_extension(pki.server_cert, ca, NID_authority_key_identifier, "keyid:always");
  // The signature covers the names and extensions, so signing comes after the last of them.
  if (X509_sign(pki.server_cert, ca_key, EVP_sha256()) == 0) fail("X509_sign server");

  pki.ca_file = holder->dir / "ca.pem";
  FILE* f = std::fopen(pki.ca_file.c_str(), "wb");
  if (f == nullptr) fail("writing ca.pem");
  PEM_write_X509(f, ca);
  std::fclose(f);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return holder;
}

}  // namespace

const TestPki& test_pki() {
  static std::unique_ptr<Holder> holder = make_pki();
  return holder->pki;
}

HttpTransportOverride transport_to(int port, const std::vector<std::string>& hosts) {
  HttpTransportOverride transport;
  transport.ca_file = test_pki().ca_file;
  // With host localhost and port 8443, connections to localhost:443 go to port 8443 on the
  // loopback address, while the URL keeps the name that the certificate is checked against.
  for (const auto& host : hosts) transport.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, port));
  return transport;
}

}  // namespace velkaro::test
