// A tray host's side on the session bus for the GUI test: its own
// org.kde.StatusNotifierWatcher (when none runs) that records the items registered with
// it, and calls on an item and its dbusmenu.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace velkaro::test {

struct TrayEntry {
  int id = 0;
  std::string type;  // "separator" or "" for a normal entry
  std::string label;
};

class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  // False when neither a watcher of ours nor another one is on the bus.
  bool ready() const { return ready_; }

  // The bus name of the item registered with our watcher as the index-th (0: the first;
  // with another host's watcher, any item found on the bus).
  std::optional<std::string> wait_for_item(std::chrono::seconds limit, std::size_t index = 0);

  std::optional<std::string> item_property_text(const std::string& service, const char* name);
  bool item_is_menu(const std::string& service);
  std::vector<TrayEntry> menu(const std::string& service);
  bool click_entry(const std::string& service, int id);
  // A left click as a host reports it.
  bool activate(const std::string& service);

 private:
  void serve();
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
};

}  // namespace velkaro::test
