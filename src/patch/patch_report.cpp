/*
 * Builds the idle status and turns a report into JSON, where an unset optional is written as null
 * so that all three keys are present.
 */
#include "patch/patch_report.h"

namespace velkaro {

PatchStatus idle_status() {
  PatchStatus s = PatchStatus::object();
  s["kind"] = "idle";
  return s;
}

OrderedJson patch_report_to_json(const PatchReport& report) {
  OrderedJson out = OrderedJson::object();
  out["status"] = report.status;
  out["clientPath"] = report.client_path ? OrderedJson(*report.client_path) : OrderedJson(nullptr);
  out["checkedAt"] = report.checked_at ? OrderedJson(*report.checked_at) : OrderedJson(nullptr);
  return out;
}

}  // namespace velkaro
