/*
 * Checks a release against its minisign signature. verify_release_signature decodes and parses the
 * key and the signature, rebuilds the signed text from the release's fields and hands all three to
 * verify_minisign. The rebuilt text must equal the signed one byte for byte, so any change to its
 * layout makes existing signatures fail.
 */
#include "releases/release_signature.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "releases/minisign.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

AppError invalid(std::string_view why) {
  return new_coded_error(ErrorCode::SignatureInvalid, fmt::format("release signature: {}", why));
}

// Digests are signed trimmed and with A to Z lowered; every other byte stays.
std::string signed_digest(std::string_view digest) {
  // " AB12" and "ab12" thus give the same signed text.
  std::string out = trim_white_space(digest);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// decode_base64 takes no stray characters, so a line break at the end must be trimmed first.
Result<std::string> decode_signature_text(std::string_view text) {
  auto bytes = decode_base64(trim_white_space(text));
  if (!bytes) return std::unexpected(invalid(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(invalid("the decoded text is not UTF-8"));
  return std::move(*bytes);
}

std::string signed_release_text(const Release& release) {
  std::string out = "velkaro-modpack-release/1\n";
  out += fmt::format("version {}\n", release.version);
  out += "games ";
  for (std::size_t i = 0; i < release.games.size(); ++i) {
    if (i > 0) out += ',';
    out += release.games[i];
  }
  out += '\n';
  // A release without a catalog still gets its line, with "-" in place of the digest.
  out += fmt::format("catalog {}\n", release.catalog ? signed_digest(release.catalog->sha256) : "-");
  // Sorting pointers leaves the release in its own order and copies no package.
  std::vector<const ReleasePackage*> packages;
  for (const auto& p : release.packages) packages.push_back(&p);
  // Byte order of the UTF-8 ids; a prefix sorts first; equal ids keep their order.
  std::stable_sort(packages.begin(), packages.end(),
                   [](const ReleasePackage* a, const ReleasePackage* b) { return a->id < b->id; });
  for (const auto* p : packages) {
    out += fmt::format("package {} {} {} {}\n", p->id, p->file, p->size, signed_digest(p->sha256));
  }
  return out;
}

Status verify_release_signature(const Release& release, std::string_view public_key) {
  if (!release.signature || is_blank(*release.signature)) return std::unexpected(invalid("missing"));
  auto key_text = decode_signature_text(public_key);
  // decode_signature_text has already worded its errors as SignatureInvalid, so they pass
  // unchanged; the minisign functions return plain text, which still needs invalid.
  if (!key_text) return std::unexpected(key_text.error());
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return std::unexpected(invalid(key.error()));
  auto sig_text = decode_signature_text(*release.signature);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return std::unexpected(invalid(sig.error()));
  if (auto ok = verify_minisign(*key, *sig, signed_release_text(release)); !ok) {
    return std::unexpected(invalid(ok.error()));
  }
  return {};
}

}  // namespace velkaro
