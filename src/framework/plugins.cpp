/*
 * Implements the plugins behind the factory functions at the end, which hand them out as Plugin
 * objects. Some do their work in start, some answer page calls in call, and some merely carry a
 * name. A call arrives with its group already stripped, checks command and arguments itself, and
 * reports through the PageReply, with failures encoded as JSON. Dialog and updater answer later,
 * so they move the reply into state that outlives the call. The updater shares its client and its
 * offers between tasks under one mutex.
 */
#include "framework/plugins.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "framework_core/app_config.h"
#include "framework_core/capability.h"
#include "framework_core/updater.h"
#include "json/json_io.h"
#include "platform/url_scheme.h"
#include "state/manager.h"

namespace velkaro {
namespace {

// Encodes the text as a JSON string, since CommandAnswer carries JSON and not plain text.
CommandAnswer failure(std::string_view text) { return {false, json_string_text(text)}; }
// Update failures reach the page as the structure from wire() instead of a bare string. The
// replace handler swaps invalid UTF-8 for a substitute character, where the default would throw.
CommandAnswer failure(const UpdateFailure& update) {
  return {false, update.wire().dump(-1, ' ', false, OrderedJson::error_handler_t::replace)};
}
CommandAnswer null_answer() { return {true, "null"}; }

// For plugins that need no code of their own here. The name is a view and is not copied, so it
// must point to text that outlives the plugin, as the string literals below do.
class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  Status start(DesktopApp& app) override {
    auto registration = UrlSchemeRegistration::for_user(app.program(), app.context().link_scheme);
    // A failed registration is logged and start still succeeds, so the program runs on without its
    // links.
    if (auto done = registration.apply(); !done) {
      log_warn(log_target::kLib, fmt::format("link scheme: {}", done.error().text()));
    }
    return {};
  }
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  Status start(DesktopApp&) override {
    // As with the link scheme, a missing notification service costs a warning and not the start.
    if (!notify_init(std::string(kProductName).c_str())) {
      log_warn(log_target::kLib, "notification: the notification service cannot be reached");
    }
    return {};
  }
};

// Reads an optional member of a type; false when it is there with another type.
template <class Check>
bool optional_member(const Json& args, const char* key, Check check) {
  auto it = args.find(key);
  // JSON null counts as absent, so code that reads the member later must test its type again.
  return it == args.end() || it->is_null() || check(*it);
}

// Expects filters that passed valid_filters; at() and get() would throw on other shapes.
void add_filters(GtkFileChooser* chooser, const Json& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.at("name").get<std::string>().c_str());
    for (const auto& e : f.at("extensions")) {
      std::string ext = e.get<std::string>();
      std::string pattern = "*.";
      // Extensions match in either letter case.
      for (char c : ext) {
        char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (lower == upper) {
          // A wildcard character is put in brackets so that it stands for itself: "mp4" gives
          // "*.[mM][pP]4", and "a*" gives "*.[aA][*]".
          if (c == '*' || c == '?' || c == '[' || c == ']') pattern += '[';
          pattern += c;
          if (c == '*' || c == '?' || c == '[' || c == ']') pattern += ']';
        } else {
          pattern += fmt::format("[{}{}]", lower, upper);
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

bool valid_filters(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& f : value) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) return false;
    if (!f.contains("extensions") || !f["extensions"].is_array()) return false;
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return false;
    }
  }
  return true;
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::vector<std::string> groups() const override { return {"dialog"}; }

  // Shows a native file dialog and returns at once; the answer is sent from the "response" handler
  // when the user closes it. The page gets null on cancel, an array of paths when "multiple" was
  // set, even for one file, and a single path otherwise.
  void call(DesktopApp& app, std::string_view command, const Json& args, PageReply reply) override {
    bool save = command == "save";
    if (command != "open" && !save) return reply(failure(fmt::format("dialog has no command {}", command)));
    auto is_bool = [](const Json& v) { return v.is_boolean(); };
    auto is_text = [](const Json& v) { return v.is_string(); };
    // All optional members are checked before any is used, so a wrong type ends the call before a
    // dialog exists.
    if (!args.is_object() || !optional_member(args, "directory", is_bool) ||
        !optional_member(args, "multiple", is_bool) || !optional_member(args, "title", is_text) ||
        !optional_member(args, "defaultPath", is_text) || !optional_member(args, "filters", valid_filters)) {
      return reply(failure(fmt::format("invalid args for dialog {}", command)));
    }
    // Tests the type again because {"multiple":null} passes the check above and has to read as
    // false.
    auto flag = [&](const char* key) { return args.contains(key) && args[key].is_boolean() && args[key].get<bool>(); };
    // "directory" and "multiple" have no effect on a save dialog.
    bool directory = !save && flag("directory");
    bool multiple = !save && flag("multiple");
    std::string title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>()
                                                                            : std::string(save ? "Save" : "Open");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    MainWindow* parent = app.window("main");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent == nullptr ? nullptr : GTK_WINDOW(parent->widget()), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (args.contains("filters") && args["filters"].is_array()) add_filters(chooser, args["filters"]);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (args.contains("defaultPath") && args["defaultPath"].is_string()) {
        std::filesystem::path path = args["defaultPath"].get<std::string>();
        // "/home/u/notes.txt" opens the folder "/home/u" with the name "notes.txt" filled in; a
        // relative path supplies the name alone.
        if (path.is_absolute()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Carries the reply to the response handler; the signal connection owns it and deletes it when
    // the dialog is destroyed.
    struct Pending {
      PageReply reply;
      bool multiple;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          OrderedJson result = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
            OrderedJson list = OrderedJson::array();
            for (GSList* f = files; f != nullptr; f = f->next) {
              list.push_back(std::string(static_cast<char*>(f->data)));
            }
            // GTK hands over both the list and its strings; they were copied into the JSON array
            // above.
            g_slist_free_full(files, g_free);
            if (pending->multiple) {
              result = list;
            } else if (!list.empty()) {
              result = list.front();
            }
          }
          auto text = dump_json(result);
          pending->reply(text ? CommandAnswer{true, *text} : failure(text.error().text()));
          // Drops the reference that kept the dialog alive since its creation. Pending goes with
          // it, so the reply has to be sent first.
          g_object_unref(native);
        }),
        new Pending{std::move(reply), multiple},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }
};

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::vector<std::string> groups() const override { return {"opener"}; }

  void call(DesktopApp&, std::string_view command, const Json& args, PageReply reply) override {
    if (command != "open_url") return reply(failure(fmt::format("opener has no command {}", command)));
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      return reply(failure("invalid args for opener open_url"));
    }
    // What gets launched is the address returned by allowed_open_url, not the page's own text.
    auto url = allowed_open_url(args["url"].get<std::string>());
    if (!url) return reply(failure(url.error()));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "cannot open the address";
      if (error != nullptr) g_error_free(error);
      return reply(failure(text));
    }
    reply(null_answer());
  }
};

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  std::vector<std::string> groups() const override { return {"process"}; }

  // Replaces the running process image. On success execv does not return and no destructors run,
  // so whatever must be closed or flushed is handled before it; the lines after it are the failure
  // path.
  void call(DesktopApp& app, std::string_view command, const Json&, PageReply reply) override {
    if (command != "restart") return reply(failure(fmt::format("process has no command {}", command)));
    // The same program file (an update may have replaced it) with the same arguments.
    std::vector<std::string> args = app.args();
    if (args.empty()) args.push_back(app.program().native());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on. execv finds the
    // end of the list by the null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    log_info(log_target::kLib, "restarting");
    shutdown_logging();
    app.release_instance_name();
    // Output still sitting in stdio buffers would be lost when the image is replaced.
    std::fflush(nullptr);
    ::execv(app.program().c_str(), argv.data());
    // Saved at once, because starting the log again may overwrite errno.
    int err = errno;
    init_logging({});
    reply(failure(fmt::format("restart: {}", std::strerror(err))));
  }
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  // "resources" is listed so that "plugin:resources|close" lands here as well. call does not see
  // which group was used.
  std::vector<std::string> groups() const override { return {"updater", "resources"}; }

  void call(DesktopApp& app, std::string_view command, const Json& args, PageReply reply) override {
    if (command == "check") return check(app, std::move(reply));
    if (command == "download_and_install") return install(app, args, std::move(reply));
    if (command == "close") {
      auto rid = read_rid(args);
      if (!rid) return reply(failure("invalid args for resources close"));
      std::lock_guard lock(mutex_);
      // Closing an unknown or already closed handle also answers null.
      offers_.erase(*rid);
      return reply(null_answer());
    }
    reply(failure(fmt::format("updater has no command {}", command)));
  }

 private:
  static std::optional<std::int64_t> read_rid(const Json& args) {
    // 1 is accepted, while 1.0 and "1" are not integers in JSON terms and give no value.
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) return std::nullopt;
    return args["rid"].get<std::int64_t>();
  }

  UpdaterConfig config(const DesktopApp& app) const {
    UpdaterConfig c;
    c.base_url = app.context().updater_base_url;
    c.public_key = app.context().updater_public_key;
    c.current_version = app.context().package.version;
    return c;
  }

  // Creates the client on first use and then shares it. The lock is held during creation, so two
  // tasks cannot both make one; a failure is not stored, and the next call tries again.
  Result<std::shared_ptr<HttpClient>> http() {
    std::lock_guard lock(mutex_);
    if (http_) return http_;
    auto client = HttpClient::create({std::string(kUserAgent), std::chrono::seconds(300), std::nullopt, {}});
    if (!client) return std::unexpected(client.error());
    http_ = *client;
    return http_;
  }

  void check(DesktopApp& app, PageReply reply) {
    UpdaterConfig c = config(app);
    // The task captures this, so the plugin must outlive the tasks it spawns.
    app.spawn([this, c, reply = std::move(reply)] {
      auto client = http();
      if (!client) return reply(failure(client.error().text()));
      auto offer = check_for_update(**client, c);
      if (!offer) return reply(failure(offer.error().text()));
      // The outer result says whether the check worked, the inner optional whether there is an
      // update; null tells the page there is none.
      if (!*offer) return reply(null_answer());
      OrderedJson handle = OrderedJson::object();
      {
        std::lock_guard lock(mutex_);
        // Handles count up from 1 and are not reused, so a closed one cannot come to mean a later
        // offer. Two checks that find the same update give two handles, 1 and 2.
        std::int64_t rid = next_rid_++;
        offers_[rid] = **offer;
        handle["rid"] = rid;
      }
      handle["version"] = (*offer)->version;
      handle["currentVersion"] = c.current_version;
      handle["date"] = (*offer)->date ? OrderedJson(*(*offer)->date) : OrderedJson(nullptr);
      handle["body"] = (*offer)->notes ? OrderedJson(*(*offer)->notes) : OrderedJson(nullptr);
      auto text = dump_json(handle);
      reply(text ? CommandAnswer{true, *text} : failure(text.error().text()));
    });
  }

  void install(DesktopApp& app, const Json& args, PageReply reply) {
    auto rid = read_rid(args);
    if (!rid) return reply(failure("invalid args for updater download_and_install"));
    std::optional<UpdateOffer> offer;
    {
      std::lock_guard lock(mutex_);
      // The offer is copied out, so the lock is not held during the download and a "close"
      // meanwhile does no harm. It also stays in the map, which lets the page try again with the
      // same handle.
      if (auto it = offers_.find(*rid); it != offers_.end()) offer = it->second;
    }
    if (!offer) return reply(failure("no such update"));
    UpdaterConfig c = config(app);
    std::filesystem::path target = app.program();
    app.spawn([this, c, offer = *offer, target, reply = std::move(reply)] {
      auto client = http();
      // Reported as a failure of the download step, so that errors from the task have the same
      // shape as those of install_update.
      if (!client) return reply(failure(UpdateFailure{UpdateStep::Download, client.error()}));
      if (auto installed = install_update(**client, c, offer, target); !installed) {
        log_warn(log_target::kLib, fmt::format("update to {}: {}", offer.version, installed.error().text()));
        return reply(failure(installed.error()));
      }
      log_info(log_target::kLib, fmt::format("updated to {}", offer.version));
      reply(null_answer());
    });
  }

  std::mutex mutex_;
  std::shared_ptr<HttpClient> http_;
  std::map<std::int64_t, UpdateOffer> offers_;
  std::int64_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin() { return std::make_unique<NamedPlugin>("single-instance"); }
std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }
std::unique_ptr<Plugin> log_plugin(const LogOptions& options) {
  // Logging starts when the plugin is created, ahead of any start call, so that lines written
  // during startup are not missed.
  init_logging(options);
  return std::make_unique<NamedPlugin>("log");
}
std::unique_ptr<Plugin> autostart_plugin() { return std::make_unique<NamedPlugin>("autostart"); }
std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace velkaro
