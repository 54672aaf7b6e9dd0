// Self-update of the desktop program: the offer from the release service, the download
// verified by its minisign signature, and the executable replaced atomically.
//
// Request: GET <base>/modpack/manager/update?target=<target>&arch=<arch>&current=<version>
// Answer:  204 (or 200 with the body null): the running version is current.
//          200 with {"version": text, "url": text, "signature": text,
//                    "date": text or null, "notes": text or null}:
//            "url" is an https address (or one on the endpoint's own origin) of the new
//            executable itself; "signature" the base64 form of a minisign signature file
//            over those bytes, whose trusted comment is exactly
//            "velkaro-manager <version> <target> <arch>", so the signature vouches for
//            the version as well as the bytes.
// An update is installed only when the signature verifies against the built-in key and
// the signed version is newer than the running one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "net/http_client.h"
#include "releases/semver.h"

namespace velkaro {

struct UpdaterConfig {
  // The release service's base address without a trailing "/".
  std::string base_url;
  // The base64 form of the minisign public-key file.
  std::string public_key;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // Largest executable accepted.
  std::uint64_t max_bytes = 256ull << 20;
};

// The answer names a version, an address and a signature: far below this.
inline constexpr std::uint64_t kMaxUpdateAnswerBytes = std::uint64_t{1} << 20;

// The base address followed by the update path and its three query members.
std::string updater_endpoint(const UpdaterConfig& config);

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};

// The offer read from an answer body; a version that is not newer gives none.
Result<std::optional<UpdateOffer>> read_update_answer(std::string_view body, const UpdaterConfig& config);
// Asks the endpoint.
Result<std::optional<UpdateOffer>> check_for_update(const HttpClient& http, const UpdaterConfig& config);
// Downloads the offered executable and returns its bytes once the signature verifies.
Result<std::string> download_update(const HttpClient& http, const UpdaterConfig& config, const UpdateOffer& offer);
// The signature check alone: key, signature, trusted comment and version.
Status verify_update(std::string_view bytes, const UpdaterConfig& config, const UpdateOffer& offer);
// Writes the bytes beside the target under a new name of the self-updater's own
// (fsx::kUpdateSuffix), makes them executable and renames them over it.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);
// Removes what updates killed on the way left beside the program: the regular files (never
// a link) named as an update of it by a process that no longer runs. Each start calls it,
// and every update before it writes.
Status sweep_update_leftovers(const std::filesystem::path& program);

// The step of a self-update that failed, so the user is told what to do about it.
enum class UpdateStep { Download, Signature, Install };

struct UpdateFailure {
  UpdateStep step;
  AppError error;
  // The step's name, ": " and the error's text ("signature: ...").
  std::string text() const;
  // The answer to the page: the error's wire form with text() as the message and the
  // step's name as the reason, which the page reads.
  nlohmann::ordered_json wire() const;
};

// Downloads the offer, checks its signature and puts it over the target.
std::expected<void, UpdateFailure> install_update(const HttpClient& http, const UpdaterConfig& config,
                                                  const UpdateOffer& offer, const std::filesystem::path& target);

}  // namespace velkaro
