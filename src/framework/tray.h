// The tray icon: a StatusNotifierItem on the session bus with its menu over dbusmenu.
// Hosts call Activate on a left click (the icon is not a menu) and show the menu on a
// right click.
#pragma once

#include <memory>

#include "error/app_error.h"
#include "framework/application.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _GCancellable GCancellable;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace velkaro {

class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(GDBusConnection* bus, TrayOptions options, const IconImage& icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const TrayOptions& options() const { return options_; }
  const IconImage& icon() const { return icon_; }
  const std::string& bus_name() const { return bus_name_; }
  // Whether a tray host shows the icon now: a watcher is on the bus, took the item and
  // reports a host. Asks the watcher, so it holds at the moment of asking.
  bool shown_by_a_host() const;

 private:
  Tray(GDBusConnection* bus, TrayOptions options, IconImage icon)
      : bus_(bus), options_(std::move(options)), icon_(std::move(icon)) {}
  void register_with_watcher();

  GDBusConnection* bus_ = nullptr;
  TrayOptions options_;
  IconImage icon_;
  std::string bus_name_;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  unsigned watch_id_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  // The watcher refused the item (until a watcher takes it again).
  bool refused_ = false;

  friend struct TrayCallbacks;
};

}  // namespace velkaro
