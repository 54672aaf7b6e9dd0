// The window "main": a GTK window with the web view that shows the page.
#pragma once

#include <string>

#include "framework/context.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velkaro {

class DesktopApp;

enum class WindowEventKind { CloseRequested };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  // Set by a handler to keep the framework's default from happening.
  bool prevent_default = false;
};

class MainWindow {
 public:
  MainWindow(DesktopApp& app, GtkApplication* gtk_app, const AppContext& context);
  const std::string& label() const { return label_; }
  void show();
  void hide();
  void unminimize();
  void focus();
  bool visible() const;
  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace velkaro
