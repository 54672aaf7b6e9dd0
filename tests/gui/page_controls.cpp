/*
 * Looks up controls in the AT-SPI accessibility tree and returns their screen boxes. A lookup
 * starts at the desktop object, drops cached data, then walks the children recursively under a
 * depth limit and a node budget shared by the whole walk. Waiting is repeated lookup until a
 * deadline, while the text dump uses a similar walk. If AT-SPI failed to initialise, lookups
 * return nothing and the dump is empty.
 */
#include "gui/page_controls.h"

#include <atspi/atspi.h>

#include <thread>

namespace velkaro::test {
namespace {

// Takes over the reference it is given without adding one, and drops it on scope exit, so the
// early returns in the walks leak nothing. Copying is deleted because two owners would unref the
// same object twice.
struct Ref {
  AtspiAccessible* p;
  explicit Ref(AtspiAccessible* a) : p(a) {}
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// Takes ownership of the string and frees it; null becomes an empty string, and g_free accepts
// null.
std::string take_text(gchar* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  return out;
}

// Names compare without ASCII letter case: buttons drawn in capitals are named so.
bool same_name(std::string a, std::string b) {
  auto lower = [](std::string& t) {
    // Only bytes A to Z change, so the bytes of UTF-8 letters outside ASCII must match exactly.
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  lower(a);
  lower(b);
  return a == b;
}

bool showing_and_enabled(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  if (states == nullptr) return false;
  bool yes = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) &&
             atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
  g_object_unref(states);
  return yes;
}

// Depth first; a page holds a few hundred nodes, so the whole walk stays quick.
std::optional<ControlBox> search(AtspiAccessible* a, const std::string& role, const std::string& name, int depth,
                                 int& budget) {
  // The budget is one counter for all branches: with 20000, the 20001st call brings it to -1 and
  // returns.
  if (depth > 64 || --budget < 0) return std::nullopt;
  // The role must match exactly, and the states are queried only once role and name agree.
  if (take_text(atspi_accessible_get_role_name(a, nullptr)) == role &&
      same_name(take_text(atspi_accessible_get_name(a, nullptr)), name) && showing_and_enabled(a)) {
    AtspiComponent* component = atspi_accessible_get_component_iface(a);
    if (component != nullptr) {
      AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
      g_object_unref(component);
      if (rect != nullptr) {
        ControlBox box{rect->x, rect->y, rect->width, rect->height};
        g_free(rect);
        // A match with an empty box does not end the search, which goes on into its children and
        // later siblings.
        if (box.width > 0 && box.height > 0) return box;
      }
    }
  }
  int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.p == nullptr) continue;
    if (auto found = search(child.p, role, name, depth + 1, budget)) return found;
  }
  return std::nullopt;
}

void describe_tree(AtspiAccessible* a, int depth, int& budget, std::string& out) {
  if (depth > 64 || --budget < 0) return;
  std::string name = take_text(atspi_accessible_get_name(a, nullptr));
  if (!name.empty()) {
    // Depth becomes the indent; unnamed nodes print nothing, but their children are still visited.
    out += std::string(static_cast<std::size_t>(depth), ' ') + take_text(atspi_accessible_get_role_name(a, nullptr)) +
           ": " + name + (showing_and_enabled(a) ? "" : " (hidden or disabled)") + "\n";
  }
  int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.p != nullptr) describe_tree(child.p, depth + 1, budget, out);
  }
}

}  // namespace

std::string PageControls::describe() {
  std::string out;
  if (!ok_) return out;
  Ref desktop(atspi_get_desktop(0));
  if (desktop.p == nullptr) return out;
  atspi_accessible_clear_cache(desktop.p);
  int budget = 20000;
  describe_tree(desktop.p, 0, budget, out);
  return out;
}

// atspi_init returns 0 on success and 1 when already initialised, so both count as usable.
PageControls::PageControls() { ok_ = atspi_init() >= 0; }

std::optional<ControlBox> PageControls::find(const std::string& role, const std::string& name) {
  if (!ok_) return std::nullopt;
  Ref desktop(atspi_get_desktop(0));
  if (desktop.p == nullptr) return std::nullopt;
  // What the cache holds may be from an earlier page; every search asks afresh.
  atspi_accessible_clear_cache(desktop.p);
  int budget = 20000;
  return search(desktop.p, role, name, 0, budget);
}

std::optional<ControlBox> PageControls::wait_for(const std::string& role, const std::string& name,
                                                 std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto found = find(role, name)) return found;
    // Checked after the search, so a zero limit still searches once. With 600 ms and quick
    // searches, tries fall near 0, 250, 500 and 750 ms.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace velkaro::test
