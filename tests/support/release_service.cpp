/*
 * Turns release records into the JSON text a release service answers with; the latest-release body
 * wraps one such record, or null when there is none.
 */
#include "support/release_service.h"

namespace velkaro::test {

OrderedJson release_json(const Release& release) {
  OrderedJson out = OrderedJson::object();
  out["version"] = release.version;
  out["publishedAt"] = release.published_at;
  out["games"] = release.games;
  if (release.notes) {
    out["notes"] = OrderedJson{{"ru", release.notes->ru}, {"en", release.notes->en}};
  } else {
    out["notes"] = nullptr;
  }
  if (release.catalog) {
    out["catalog"] = OrderedJson{{"url", release.catalog->url}, {"sha256", release.catalog->sha256}};
  } else {
    out["catalog"] = nullptr;
  }
  // Set to an array before the loop, so a release without packages still gives [] here.
  out["packages"] = OrderedJson::array();
  for (const auto& p : release.packages) {
    out["packages"].push_back(
        OrderedJson{{"id", p.id}, {"file", p.file}, {"url", p.url}, {"sha256", p.sha256}, {"size", p.size}});
  }
  // Both branches are spelled as OrderedJson because the conditional operator needs one common
  // type for a string and a null.
  out["signature"] = release.signature ? OrderedJson(*release.signature) : OrderedJson(nullptr);
  return out;
}

std::string latest_release_body(std::string_view game, std::string_view status, const std::optional<Release>& release) {
  OrderedJson out = OrderedJson::object();
  out["game"] = std::string(game);
  out["status"] = std::string(status);
  out["release"] = release ? release_json(*release) : OrderedJson(nullptr);
  return out.dump();
}

}  // namespace velkaro::test
