// From catalog text to a validated Catalog.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

// Reads components.json text (leading U+FEFF removed) and validates it: Json errors for
// reading failures, InvalidPath "the component {} is not a Durnevaro package" for the
// first component outside the mod pack's namespace, then InvalidPath for the first
// component whose id a manifest item cannot hold (a ",", a line break, a "\" or "/",
// white space at either end), whose packageId equals an earlier one's, letter case
// aside, or whose package files an earlier component's packageId would claim.
// previewsDir stays none.
Result<Catalog> parse_catalog(std::string_view text);

}  // namespace velkaro
