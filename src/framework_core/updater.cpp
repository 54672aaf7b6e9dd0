#include "framework_core/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "json/json_io.h"
#include "net/downloads.h"
#include "net/http_client.h"
#include "releases/minisign.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

std::string origin_of(const Url& url) {
  return url.scheme() + "://" + url.host() + (url.port() ? ":" + *url.port() : "");
}

AppError json_error(std::string_view what) { return AppError::json(fmt::format("update answer: {}", what)); }

std::string_view step_name(UpdateStep step) {
  return step == UpdateStep::Download ? "download" : step == UpdateStep::Signature ? "signature" : "install";
}

}  // namespace

std::string updater_endpoint(const UpdaterConfig& config) {
  return fmt::format("{}/modpack/manager/update?target={}&arch={}&current={}", config.base_url,
                     form_urlencode(config.target), form_urlencode(config.arch),
                     form_urlencode(config.current_version));
}

Result<std::optional<UpdateOffer>> read_update_answer(std::string_view body, const UpdaterConfig& config) {
  auto value = parse_json_strict(body);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::optional<UpdateOffer>{};
  if (!value->is_object()) return std::unexpected(json_error("not an object"));
  UpdateOffer offer;
  for (auto [key, field] : {std::pair{"version", &offer.version}, {"url", &offer.url}, {"signature", &offer.signature}}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::unexpected(json_error(fmt::format("no text \"{}\"", key)));
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"date", &offer.date}, {"notes", &offer.notes}}) {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(json_error(fmt::format("\"{}\" is not text", key)));
    *field = it->get<std::string>();
  }
  auto offered = parse_semver(offer.version);
  if (!offered) return std::unexpected(json_error("the version is not a semantic version"));
  auto current = parse_semver(config.current_version);
  if (current && compare_semver(*offered, *current) <= 0) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const HttpClient& http, const UpdaterConfig& config) {
  HttpRequest request;
  request.url = updater_endpoint(config);
  request.headers.push_back("Accept: application/json");
  auto response = get_bounded(http, std::move(request), kMaxUpdateAnswerBytes);
  if (!response) return std::unexpected(response.error());
  if (response->status == 204) return std::optional<UpdateOffer>{};
  if (response->status != 200) return std::unexpected(http_status_error(*response));
  return read_update_answer(response->body, config);
}

Status verify_update(std::string_view bytes, const UpdaterConfig& config, const UpdateOffer& offer) {
  auto invalid = [](std::string_view why) {
    return std::unexpected(new_coded_error(ErrorCode::SignatureInvalid, fmt::format("update signature: {}", why)));
  };
  auto key_file = decode_base64(config.public_key);
  if (!key_file) return invalid(key_file.error());
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return invalid(key.error());
  auto signature_file = decode_base64(offer.signature);
  if (!signature_file) return invalid(signature_file.error());
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return invalid(signature.error());
  if (auto ok = verify_minisign(*key, *signature, bytes); !ok) return invalid(ok.error());
  std::string expected = fmt::format("velkaro-manager {} {} {}", offer.version, config.target, config.arch);
  if (signature->trusted_comment != expected) return invalid("the signed version does not match the offer");
  auto offered = parse_semver(offer.version);
  auto current = parse_semver(config.current_version);
  if (!offered || (current && compare_semver(*offered, *current) <= 0)) return invalid("not a newer version");
  return {};
}

Result<std::string> download_update(const HttpClient& http, const UpdaterConfig& config, const UpdateOffer& offer) {
  auto url = Url::parse(offer.url);
  if (!url) return std::unexpected(url.error());
  auto endpoint = Url::parse(config.base_url);
  bool same_origin = endpoint && origin_of(*endpoint) == origin_of(*url);
  if (url->scheme() != "https" && !same_origin) {
    return std::unexpected(new_coded_error(ErrorCode::UntrustedHost, fmt::format("update download {} is not https", offer.url)));
  }
  std::string bytes;
  bool too_large = false;
  HttpRequest request;
  request.url = url->href();
  request.on_length = [&](const HttpResponse& head, std::optional<std::uint64_t> length) {
    if (head.status != 200) return true;
    if (length && *length > config.max_bytes) too_large = true;
    return !too_large;
  };
  request.on_chunk = [&](std::string_view chunk) {
    if (bytes.size() + chunk.size() > config.max_bytes) {
      too_large = true;
      return false;
    }
    bytes.append(chunk);
    return true;
  };
  auto response = http.get(request);
  if (too_large) return std::unexpected(AppError::http(fmt::format("update download {} is too large", offer.url)));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(http_status_error(*response));
  if (auto ok = verify_update(bytes, config, offer); !ok) return std::unexpected(ok.error());
  return bytes;
}

Status replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp = target;
  temp += fmt::format(".{}.vrk-new", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(AppError::io_errno(errno, fmt::format("{}", temp.string())));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(AppError::io_errno(err, temp.string()));
    }
    written += static_cast<std::size_t>(n);
  }
  // The mode asked of open is narrowed by the umask; the new program must be runnable.
  int err = ::fchmod(fd, 0755) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(AppError::io_errno(err, temp.string()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(AppError::io_errno(err, target.string()));
  }
  return {};
}

std::string UpdateFailure::text() const { return fmt::format("{}: {}", step_name(step), error.text()); }

nlohmann::ordered_json UpdateFailure::wire() const {
  auto out = serialize_app_error(AppError(error).with_reason(std::string(step_name(step))));
  out["message"] = utf8_lossy(text());
  return out;
}

std::expected<void, UpdateFailure> install_update(const HttpClient& http, const UpdaterConfig& config,
                                                  const UpdateOffer& offer, const std::filesystem::path& target) {
  auto bytes = download_update(http, config, offer);
  if (!bytes) {
    // The download verifies what it got: a refused signature or version is its own step.
    bool refused = error_code(bytes.error()) == ErrorCode::SignatureInvalid;
    return std::unexpected(UpdateFailure{refused ? UpdateStep::Signature : UpdateStep::Download, bytes.error()});
  }
  if (auto replaced = replace_executable(target, *bytes); !replaced) {
    return std::unexpected(UpdateFailure{UpdateStep::Install, replaced.error()});
  }
  return {};
}

}  // namespace velkaro
