// The release signature: the signed text of a release and its minisign check.
#pragma once

#include <string>
#include <string_view>

#include "error/app_error.h"
#include "releases/release.h"
#include "releases/release_key.h"

namespace velkaro {

// Trims white space, decodes base64 and checks UTF-8; SignatureInvalid "release signature: {}".
Result<std::string> decode_signature_text(std::string_view text);

// "velkaro-modpack-release/1", version, games, catalog digest and one line per package
// sorted by id, each line ended by "\n".
std::string signed_release_text(const Release& release);

// The release's signature over its signed text, against the given key (the base64 form
// of a public-key file, as RELEASE_PUBLIC_KEY).
Status verify_release_signature(const Release& release, std::string_view public_key = RELEASE_PUBLIC_KEY);

}  // namespace velkaro
