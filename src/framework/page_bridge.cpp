/*
 * Carries traffic between the page's JavaScript and the native program, in both directions. A call
 * from the page arrives as a script message, is parsed in handle_page_call and goes to a plugin or
 * to the program's command handler; the answer travels back through a PageReply that may fire
 * after the signal handler has returned. Events go the other way through emit, which runs a
 * dispatch function in the page. Application and window label come from a MessageSource fixed at
 * connect time, so a message cannot choose its own label.
 */
#include "framework/page_bridge.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "framework/application.h"
#include "framework_core/capability.h"
#include "json/json_io.h"
#include "log/log.h"

namespace velkaro {
namespace {

// Holds its own references to the reply and the JavaScript context, so that a call can be answered
// late; send_reply gives both back and deletes the struct.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
};

// Builds one JSON text such as {"ok":true,"value":null}, with "error" in place of "value" on
// failure. answer.json is pasted in as it is, so it must already be valid JSON.
void send_reply(PendingReply* pending, const CommandAnswer& answer) {
  std::string text = fmt::format("{{\"ok\":{},\"{}\":{}}}", answer.ok ? "true" : "false",
                                 answer.ok ? "value" : "error", answer.json);
  JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

struct MessageSource {
  DesktopApp* app;
  std::string label;
};

// Runs when the signal connection goes away, so a MessageSource lives as long as its connection.
void delete_message_source(gpointer data, GClosure*) { delete static_cast<MessageSource*>(data); }

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* from = static_cast<MessageSource*>(data);
  // WebKit lends both objects for the length of the signal; without these references a later
  // answer would use freed memory.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  PageReply answer = [pending](CommandAnswer a) {
    if (pending->answered.exchange(true)) return;
    DesktopApp::on_main_thread([pending, a = std::move(a)] { send_reply(pending, a); });
  };
  if (!jsc_value_is_string(message)) {
    answer({false, json_string_text("a call must be a JSON text")});
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  std::string call = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  from->app->handle_page_call(from->label, call, std::move(answer));
  // TRUE tells WebKit that the message is handled, even though the reply may still be outstanding.
  return TRUE;
}

// The page tells once per load that its first screen is painted, and in which language.
void on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* from = static_cast<MessageSource*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string locale;
  // A message that is not a string leaves the locale empty, and the page still counts as ready.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    if (text != nullptr) locale = text;
    g_free(text);
  }
  from->app->page_ready(from->label, locale);
}

}  // namespace

void connect_page_bridge(WebKitUserContentManager* content, DesktopApp& app, const std::string& window_label) {
  // Document start puts the bridge in place before the page's own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velkaro", nullptr);
  auto* source = new MessageSource{&app, window_label};
  // The detail after "::" must equal the registered handler name, or the callback is not reached.
  // Both connections delete their source, so they cannot share one.
  g_signal_connect_data(content, "script-message-with-reply-received::velkaro", G_CALLBACK(on_page_message), source,
                        delete_message_source, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler(content, "velkaroReady");
  g_signal_connect_data(content, "script-message-received::velkaroReady", G_CALLBACK(on_page_ready),
                        new MessageSource{&app, window_label}, delete_message_source, G_CONNECT_DEFAULT);
}

void DesktopApp::handle_page_call(const std::string& window_label, const std::string& message, PageReply reply) {
  auto call = parse_json_strict(message);
  if (!call || !call->is_object()) return reply({false, json_string_text("a call must be a JSON object")});
  auto cmd = call->find("cmd");
  if (cmd == call->end() || !cmd->is_string()) return reply({false, json_string_text("a call needs a \"cmd\" string")});
  std::string name = cmd->get<std::string>();
  auto found = call->find("args");
  // Missing or null args become {}; other types pass through, and the receiver has to check them.
  Json args = found == call->end() || found->is_null() ? Json::object() : *found;

  if (name.starts_with("plugin:")) {
    if (!plugin_command_allowed(window_label, name)) {
      return reply({false, json_string_text(fmt::format("{} not allowed on window \"{}\"", name, window_label))});
    }
    // For "plugin:dialog|open" the bar is at 13, so the group is the 6 characters from 7,
    // "dialog", and the command is "open".
    auto bar = name.find('|');
    std::string group = name.substr(7, bar - 7);
    std::string command = name.substr(bar + 1);
    for (auto& plugin : plugins_) {
      auto groups = plugin->groups();
      if (std::find(groups.begin(), groups.end(), group) == groups.end()) continue;
      return plugin->call(*this, command, args, std::move(reply));
    }
    return reply({false, json_string_text(fmt::format("{} not allowed on window \"{}\"", name, window_label))});
  }
  // reply is not moved into the handler, because it is needed again when the handler returns
  // false.
  if (!command_handler_ || !command_handler_(name, std::move(args), reply)) reply(command_not_found(name));
}

void DesktopApp::page_ready(const std::string& window_label, std::string_view locale) {
  // Only a plain language tag goes into the log; anything else the page sent shows as "?".
  bool plain = locale.size() <= 16 && std::all_of(locale.begin(), locale.end(), [](char c) {
    // "pt-BR" is logged as it stands, while "pt_BR" fails on the underscore and shows as "?".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created_);
  log_info(log_target::kLib, fmt::format("page ready in window \"{}\" ({}), {} ms after start", window_label,
                                         plain ? locale : std::string_view("?"), elapsed.count()));
}

// Success means that the payload became JSON and delivery was queued. Later failures in the page
// reach the log, not the caller, and without a "main" window the event is dropped.
Status DesktopApp::emit(std::string_view event, const OrderedJson& payload) {
  auto text = dump_json(payload);
  if (!text) return std::unexpected(text.error());
  on_main_thread([this, name = std::string(event), text = std::move(*text)] {
    MainWindow* window = this->window("main");
    if (window == nullptr) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // Name and payload travel as arguments instead of being spliced into the script, so quotes
    // inside them cannot break it.
    g_variant_dict_insert(&arguments, "event", "s", name.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", text.c_str());
    // The finish callback takes ownership of this copy through its unique_ptr.
    auto* event_name = new std::string(name);
    webkit_web_view_call_async_javascript_function(
        window->web_view(),
        "return window.__VELKARO_DISPATCH__ ? window.__VELKARO_DISPATCH__(event, JSON.parse(payload)) : 0;", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> name(static_cast<std::string*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value != nullptr) {
            g_object_unref(value);
            return;
          }
          log_warn(log_target::kLib, fmt::format("emit {}: {}", *name, error->message));
          g_error_free(error);
        },
        event_name);
  });
  return {};
}

}  // namespace velkaro
