// snapshot.ini as the listing reads it, and the uninstall request in both of its forms.
// Whatever a snapshot.ini says, the snapshot keeps its folder's name as id and lists its
// parts in the fixed order.
#include <array>

#include "fuzz_support.h"
#include "install/modpack_removal.h"
#include "json/json_io.h"
#include "snapshots/snapshot_list.h"

using namespace velkaro;

namespace {

constexpr std::array<std::string_view, 6> kPartOrder = {"mods", "res_mods", "modpack", "disabled", "configs", "removed"};

std::size_t part_rank(std::string_view name) {
  for (std::size_t i = 0; i < kPartOrder.size(); ++i) {
    if (kPartOrder[i] == name) return i;
  }
  return kPartOrder.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);

  auto folder = fuzz::scratch_dir() / "backups" / "20260101-000000";
  fuzz::put_file(folder / "snapshot.ini", text);
  if (auto info = read_snapshot(folder)) {
    FUZZ_CHECK(info->id == "20260101-000000");
    std::size_t last = 0;
    for (const auto& part : info->parts) {
      std::size_t rank = part_rank(part.name);
      FUZZ_CHECK(rank < kPartOrder.size() && rank >= last);
      FUZZ_CHECK(!part.target.empty());
      last = rank + 1;
    }
  }

  if (auto value = parse_json_strict(text); value) {
    auto request = read_uninstall_request(*value);
    if (!request) FUZZ_CHECK(!request.error().empty());
  }
  return 0;
}
