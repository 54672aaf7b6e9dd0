// The command dispatcher: names, argument taking, one task per command, answers.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "json/json_io.h"
#include "service/tasks.h"
#include "state/manager.h"

namespace velkaro {

enum class ArgType {
  Text,          // a JSON string
  OptionalText,  // a JSON string or null; absent counts as null
  Boolean,
  TextList,      // an array of strings
  Value,         // any JSON value, read by the command's own reader (below)
};

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::Text;
  // For Value: the reader's message when the member cannot be converted.
  std::function<std::optional<std::string>(const Json&)> check = {};
};

// The arguments of one call, already checked against the command's specs.
class Args {
 public:
  explicit Args(const Json& object) : object_(object) {}
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  // The optional text as a path: absent or null gives none.
  std::optional<std::filesystem::path> optional_path(std::string_view key) const;
  // The text as the path of a file that the command writes: refused (InvalidPath) when
  // it holds a NUL, where the system would cut it, or is relative, which would resolve
  // against whatever folder the process happens to run in.
  Result<std::filesystem::path> output_path(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  const Json& value(std::string_view key) const;

 private:
  const Json& object_;
};

using CommandBody = std::function<Result<OrderedJson>(Manager&, const Args&)>;

struct CommandDef {
  std::string name;
  std::vector<ArgSpec> args;
  CommandBody body;
};

class CommandTable {
 public:
  void add(CommandDef command);
  const CommandDef* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandDef, std::less<>> commands_;
};

// Every command of the program.
const CommandTable& command_table();

// One answer: the result's JSON text, or the error value's JSON text.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

using Responder = std::function<void(CommandAnswer)>;

// The answer to a call whose name is no command (the framework's own text).
CommandAnswer command_not_found(std::string_view name);

// A command's outcome as the page receives it.
CommandAnswer into_ipc_result(const Result<OrderedJson>& outcome);

// Checks the arguments; the error is the text sent as a JSON string.
std::optional<std::string> check_args(const CommandDef& command, const Json& args);

class Dispatcher {
 public:
  Dispatcher(Manager& manager, TaskRunner& runner, const CommandTable& table = command_table())
      : manager_(manager), runner_(runner), table_(table) {}

  // Starts the command as its own task and returns at once; false when the name is no
  // command (nothing is started then and the caller answers command_not_found).
  bool dispatch_command(std::string_view name, Json args, Responder respond);

 private:
  Manager& manager_;
  TaskRunner& runner_;
  const CommandTable& table_;
};

// Registration of each area's commands.
void register_settings_commands(CommandTable& table);
void register_link_commands(CommandTable& table);
void register_client_commands(CommandTable& table);
void register_catalog_commands(CommandTable& table);
void register_cache_commands(CommandTable& table);
void register_app_commands(CommandTable& table);
void register_set_commands(CommandTable& table);
void register_install_commands(CommandTable& table);
void register_snapshot_commands(CommandTable& table);
void register_component_commands(CommandTable& table);
void register_conflict_commands(CommandTable& table);
void register_profile_commands(CommandTable& table);
void register_update_commands(CommandTable& table);

}  // namespace velkaro
