/*
 * Asks the service which release serves a game version. The steps run in a fixed order: build the
 * query, fetch a bounded reply, check the status, parse, and verify the signature when the reply
 * holds a release.
 */
#include "releases/release_client.h"

#include <fmt/format.h>

#include "net/downloads.h"
#include "net/http_client.h"
#include "releases/release_signature.h"

namespace velkaro {

Result<LatestRelease> fetch_latest_release(const ReleaseEndpoint& service, std::string_view game_version) {
  auto base = Url::parse(std::string(service.api_url) + "/modpack/releases/latest");
  if (!base) return std::unexpected(base.error());
  std::string url = base->href();
  // The parameter must stand before any fragment, so the fragment is cut off and put back last.
  // Without one, the cut at npos keeps the whole address.
  auto fragment = url.find('#');
  std::string tail = fragment == std::string::npos ? "" : url.substr(fragment);
  url = url.substr(0, fragment);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "game=" + form_urlencode(game_version) + tail;

  HttpRequest request;
  request.url = url;
  request.deadline = std::chrono::steady_clock::now() + kReleaseRequestLimit;
  auto response = get_bounded(service.http, std::move(request), kMaxReleaseReplyBytes);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400 && response->status <= 599) return std::unexpected(http_status_error(*response));

  auto latest = parse_latest_release(response->body);
  if (!latest) {
    // The parser's error is of the JSON kind; it is wrapped so callers see an unreadable reply as
    // an Http error.
    return std::unexpected(AppError::http(fmt::format("error decoding response body: {}", latest.error().text())));
  }
  if (latest->release) {
    if (auto ok = verify_release_signature(*latest->release, service.public_key); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return latest;
}

}  // namespace velkaro
