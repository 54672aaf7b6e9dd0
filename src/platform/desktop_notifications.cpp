/*
 * Sends one notification through libnotify while holding a process-wide lock, which covers the
 * library's set-up as well as the call that shows the message.
 */
#include "platform/desktop_notifications.h"

#include <libnotify/notify.h>

#include <mutex>

namespace velkaro {

Status show_desktop_notification(const std::string& title, const std::string& body) {
  // The library keeps one connection and proxy for the process: one caller at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init("Durnevaro Manager")) {
    return std::unexpected(AppError::io_kind(IoKind::Other, "notifications are not available"));
  }
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  // The error is separate from the notification already released, and it is freed only after
  // failure has been built from its message. The fixed text covers a refusal that sets no error.
  auto failure = AppError::io_kind(IoKind::Other, error != nullptr ? error->message : "notification failed");
  if (error != nullptr) g_error_free(error);
  return std::unexpected(failure);
}

}  // namespace velkaro
