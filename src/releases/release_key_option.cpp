/*
 * Finds the key option among the arguments, reads its file and checks that it parses as a public
 * key. The parsed key is dropped: what goes back is the whole file in base64.
 */
#include "releases/release_key_option.h"

#include "fsx/fsx.h"
#include "releases/minisign.h"

namespace velkaro {

std::expected<std::optional<std::string>, std::string> release_key_option(const std::vector<std::string>& args) {
  // Element 0 is skipped, and the first occurrence of the option decides.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != kReleaseKeyOption) continue;
    std::string name(kReleaseKeyOption);
    if (i + 1 >= args.size()) return std::unexpected(name + " needs a file");
    // A minisign public-key file is two short lines.
    constexpr std::uint64_t kKeyFileLimit = 64 * 1024;
    auto text = fsx::read_file_bytes(args[i + 1], kKeyFileLimit);
    if (!text) return std::unexpected(name + ": " + text.error().text());
    if (auto key = parse_minisign_public_key(*text); !key) return std::unexpected(name + ": " + key.error());
    return encode_base64(*text);
  }
  return std::nullopt;
}

}  // namespace velkaro
