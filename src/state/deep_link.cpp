/*
 * Builds the JSON object that describes a link, writing the code or the preset only for the kind
 * that has it; a missing preset becomes an explicit null.
 */
#include "state/deep_link.h"

namespace velkaro {

OrderedJson deep_link_to_json(const DeepLink& link) {
  OrderedJson out = OrderedJson::object();
  switch (link.kind) {
    case DeepLink::Kind::Open:
      out["kind"] = "open";
      break;
    case DeepLink::Kind::Profile:
      out["kind"] = "profile";
      out["code"] = link.code;
      break;
    case DeepLink::Kind::Install:
      out["kind"] = "install";
      out["preset"] = link.preset ? OrderedJson(*link.preset) : OrderedJson(nullptr);
      break;
  }
  return out;
}

}  // namespace velkaro
