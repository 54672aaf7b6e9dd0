// The latest update-check report of the chosen client.
#pragma once

#include <optional>
#include <string>

#include "json/json_io.h"

namespace velkaro {

// A status object: "kind" first, then the kind's own members in their fixed order.
using PatchStatus = OrderedJson;

PatchStatus idle_status();

struct PatchReport {
  PatchStatus status = idle_status();
  std::optional<std::string> client_path;
  std::optional<std::string> checked_at;
};

// {"status", "clientPath", "checkedAt"} in this order.
OrderedJson patch_report_to_json(const PatchReport& report);

}  // namespace velkaro
