// The page form of the catalog.
#pragma once

#include "catalog/catalog.h"
#include "json/json_io.h"

namespace velkaro {

OrderedJson serialize_localized(const Localized& text);
// Every member of every record, in its fixed order; "previewsDir" last.
OrderedJson serialize_catalog(const Catalog& catalog);

}  // namespace velkaro
