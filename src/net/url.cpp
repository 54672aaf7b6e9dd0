/*
 * Wraps libcurl's URL handle so that parsing, reading components and resolving redirect targets
 * all go by the same parser. parse and join each build a handle that the returned Url then owns
 * and its destructor frees. The component getters read through part, which copies libcurl's string
 * out, and they put a fallback or an empty optional in place of a component that is absent.
 * form_urlencode stands apart and needs no handle.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "net/curl_init.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

AppError url_error(CURLUcode rc, std::string_view text) {
  return AppError::http(fmt::format("builder error for url ({}): {}", utf8_lossy(text), curl_url_strerror(rc)));
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  init_curl_once();
  CURLU* h = curl_url();
  if (h == nullptr) return std::unexpected(AppError::http("the URL parser could not be built"));
  std::string owned(text);
  // c_str() is read only up to the first NUL, so without this test libcurl would parse a shorter
  // URL than the one kept in text_.
  if (owned.find('\0') != std::string::npos) {
    curl_url_cleanup(h);
    return std::unexpected(url_error(CURLUE_MALFORMED_INPUT, text));
  }
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, owned.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return std::unexpected(url_error(rc, text));
  }
  // From here url owns the handle, so the scheme error below returns without a cleanup call of its
  // own.
  Url url(h, std::move(owned));
  std::string scheme = url.scheme();
  // A scheme that libcurl itself supports, such as ftp, can get through curl_url_set and is turned
  // away here.
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(AppError::http(
        fmt::format("builder error for url ({}): URL scheme is not allowed", utf8_lossy(text))));
  }
  return url;
}

Url::Url(const Url& other) : handle_(curl_url_dup(other.handle_)), text_(other.text_) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) {
    CURLU* copy = curl_url_dup(other.handle_);
    if (handle_) curl_url_cleanup(handle_);
    handle_ = copy;
    text_ = other.text_;
  }
  return *this;
}

Url::Url(Url&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), text_(std::move(other.text_)) {}

Url& Url::operator=(Url&& other) noexcept {
  // Without this test a self-move would free the handle and then store the freed pointer again.
  if (this != &other) {
    if (handle_) curl_url_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    text_ = std::move(other.text_);
  }
  return *this;
}

Url::~Url() {
  if (handle_) curl_url_cleanup(handle_);
}

std::optional<std::string> Url::part(int which, unsigned flags) const {
  if (handle_ == nullptr) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(handle_, static_cast<CURLUPart>(which), &out, flags) != CURLUE_OK || out == nullptr) {
    return std::nullopt;
  }
  std::string value(out);
  // libcurl allocated the string, so it goes back through curl_free, once value holds its own
  // copy.
  curl_free(out);
  return value;
}

std::string Url::href() const { return part(CURLUPART_URL).value_or(text_); }

std::string Url::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return part(CURLUPART_HOST).value_or(""); }
std::optional<std::string> Url::port() const { return part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT); }
std::optional<std::string> Url::user() const { return part(CURLUPART_USER); }
std::optional<std::string> Url::password() const { return part(CURLUPART_PASSWORD); }
std::string Url::path() const { return part(CURLUPART_PATH).value_or("/"); }

Result<Url> Url::join(std::string_view reference) const {
  std::string ref(reference);
  CURLU* h = curl_url_dup(handle_);
  if (h == nullptr) return std::unexpected(AppError::http("the URL parser could not be built"));
  CURLUcode rc = ref.find('\0') != std::string::npos ? CURLUE_MALFORMED_INPUT
                                                      : curl_url_set(h, CURLUPART_URL, ref.c_str(),
                                                                     CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return std::unexpected(url_error(rc, reference));
  }
  // Any scheme: a redirect elsewhere than http or https is still a redirect, for the
  // policy to refuse; the transfer itself speaks only http and https.
  Url joined(h, "");
  // The full text exists only after the reference is resolved, so it is read back from the handle;
  // a policy that tests text() sees the whole target, not the bare reference.
  joined.text_ = joined.href();
  return joined;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high and low four bits index the digits: byte 0xE9 gives 14 and 9, so "%E9". The
      // unsigned loop variable keeps bytes above 0x7F from becoming negative indexes.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace velkaro
