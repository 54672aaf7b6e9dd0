// An application link of the scheme "durnevaro", as the page receives it.
#pragma once

#include <optional>
#include <string>

#include "json/json_io.h"

namespace velkaro {

struct DeepLink {
  enum class Kind { Open, Profile, Install };
  Kind kind = Kind::Open;
  std::string code;                   // Profile: the code as written, "DV1." included
  std::optional<std::string> preset;  // Install: a valid preset name, or none

  bool operator==(const DeepLink&) const = default;
};

// {"kind":"open"}, {"kind":"profile","code":...} or {"kind":"install","preset":... or null}.
OrderedJson deep_link_to_json(const DeepLink& link);

}  // namespace velkaro
