/*
 * Builds the two callbacks that decide whether a request may follow a redirect. Both test the hop
 * count before the target, and an empty optional means follow while a text ends the request.
 */
#include "net/redirect_policy.h"

#include "net/trusted_locations.h"

namespace velkaro {
namespace {

// The request's own URL is the first entry, so this allows four redirects.
constexpr std::size_t kMaxVisited = 5;

}  // namespace

RedirectPolicy release_redirect_policy(std::string api_url) {
  // The address is moved into the closure, so the policy does not depend on the caller's string
  // staying alive.
  return [api_url = std::move(api_url)](const Url& target,
                                        const std::vector<std::string>& visited) -> std::optional<std::string> {
    if (visited.size() >= kMaxVisited) return "too many redirects";
    if (!is_allowed_redirect(target.text(), api_url)) return "redirect to an untrusted host";
    return std::nullopt;
  };
}

RedirectPolicy download_redirect_policy() {
  return [](const Url& target, const std::vector<std::string>& visited) -> std::optional<std::string> {
    if (visited.size() >= kMaxVisited) return "too many redirects";
    if (!is_trusted_download_url(target)) return "redirect to an untrusted host";
    return std::nullopt;
  };
}

}  // namespace velkaro
