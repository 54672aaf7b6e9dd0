// URLs as libcurl's URL parser reads them, and form encoding for query values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/app_error.h"

typedef struct Curl_URL CURLU;

namespace velkaro {

// A URL parsed once by libcurl's URL parser; a request fetches this very handle, so the
// URL that was tested is the URL that is fetched.
class Url {
 public:
  // Absolute http or https URLs only; the error is the parser's text.
  static Result<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  ~Url();

  // The text as given to parse (or the resolved text of a redirect target).
  const std::string& text() const { return text_; }
  // The parser's normalised form.
  std::string href() const;
  std::string scheme() const;
  // Empty when the URL has none.
  std::string host() const;
  // Only a port written out that is not the scheme's default.
  std::optional<std::string> port() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  // Without query and fragment, percent-encoded as the parser keeps it.
  std::string path() const;

  // A Location value resolved against this URL, whatever its scheme.
  Result<Url> join(std::string_view reference) const;

  CURLU* handle() const { return handle_; }

 private:
  Url(CURLU* handle, std::string text) : handle_(handle), text_(std::move(text)) {}
  std::optional<std::string> part(int which, unsigned flags = 0) const;
  CURLU* handle_ = nullptr;
  std::string text_;
};

// application/x-www-form-urlencoded: spaces become "+", bytes other than letters, digits
// and "*-._" become %XX.
std::string form_urlencode(std::string_view text);

}  // namespace velkaro
