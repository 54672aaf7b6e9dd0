/*
 * Runs commands by name and turns each outcome into a success flag with JSON text. The shared
 * table is filled once by the register functions and only read afterwards. dispatch_command looks
 * the name up at once and hands the rest to the runner: there the arguments are checked against
 * the command's specs, wrapped in Args and given to the body, whose Result into_ipc_result writes
 * out. The check has to come before the body, because getters such as Args::text expect a present
 * member of the right type.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

namespace velkaro {
namespace {

// Gives none when the member fits and the message otherwise. A Value without a check function
// accepts anything.
std::optional<std::string> check_one(const ArgSpec& arg, const Json& member) {
  auto invalid = [&](std::string_view expected) {
    return invalid_json_type(member, expected);
  };
  switch (arg.type) {
    case ArgType::Text:
      if (!member.is_string()) return invalid("a string");
      return std::nullopt;
    case ArgType::OptionalText:
      if (!member.is_string() && !member.is_null()) return invalid("a string");
      return std::nullopt;
    case ArgType::Boolean:
      if (!member.is_boolean()) return invalid("a boolean");
      return std::nullopt;
    case ArgType::TextList:
      if (!member.is_array()) return invalid("a sequence");
      for (const auto& e : member) {
        if (!e.is_string()) {
          return fmt::format("invalid type: {}, expected a string", describe_json_value(e));
        }
      }
      return std::nullopt;
    case ArgType::Value:
      return arg.check ? arg.check(member) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// at() throws on a missing key and get() on another type; check_args rules both out for a key
// declared as Text.
std::string Args::text(std::string_view key) const { return object_.at(std::string(key)).get<std::string>(); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::filesystem::path> Args::optional_path(std::string_view key) const {
  auto text = optional_text(key);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

Result<std::filesystem::path> Args::output_path(std::string_view key) const {
  std::string path = text(key);
  // System calls end a path at the first NUL, so "/tmp/a\0.json" would write to "/tmp/a". A
  // relative path would depend on the working directory.
  if (path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute()) {
    return std::unexpected(new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to write to {}", path)));
  }
  return std::filesystem::path(std::move(path));
}

bool Args::boolean(std::string_view key) const { return object_.at(std::string(key)).get<bool>(); }

std::vector<std::string> Args::texts(std::string_view key) const {
  return object_.at(std::string(key)).get<std::vector<std::string>>();
}

const Json& Args::value(std::string_view key) const { return object_.at(std::string(key)); }

void CommandTable::add(CommandDef command) {
  // Copied first, because the command is moved, its name included, in the same call that needs the
  // key. A second command of the same name replaces the first.
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

// A command named outside these bounds could be added but never found, so they must move with the
// names; "app_info" has 8 bytes and "read_installer_profile" 22.
const CommandDef* CommandTable::find(std::string_view name) const {
  // Every command name has 8 to 22 bytes; anything else is not looked up at all.
  if (name.size() < 8 || name.size() > 22) return nullptr;
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : commands_) out.push_back(name);
  return out;
}

const CommandTable& command_table() {
  // A function-local static is built on the first call, once even when several threads arrive
  // together.
  static const CommandTable table = [] {
    CommandTable t;
    register_settings_commands(t);
    register_link_commands(t);
    register_client_commands(t);
    register_catalog_commands(t);
    register_cache_commands(t);
    register_app_commands(t);
    register_set_commands(t);
    register_install_commands(t);
    register_snapshot_commands(t);
    register_component_commands(t);
    register_conflict_commands(t);
    register_profile_commands(t);
    register_update_commands(t);
    return t;
  }();
  return table;
}

CommandAnswer command_not_found(std::string_view name) {
  return {false, json_string_text(fmt::format("Command {} not found", name))};
}

// A result that cannot be written as JSON turns a successful command into a failed answer.
CommandAnswer into_ipc_result(const Result<OrderedJson>& outcome) {
  if (outcome) {
    auto text = dump_json(*outcome);
    if (text) return {true, std::move(*text)};
    return {false, json_string_text(text.error().text())};
  }
  auto text = dump_json(serialize_app_error(outcome.error()));
  if (text) return {false, std::move(*text)};
  // The wire form could not be written: its writer's error text instead.
  return {false, json_string_text(text.error().text())};
}

std::optional<std::string> check_args(const CommandDef& command, const Json& args) {
  for (const auto& arg : command.args) {
    // Arguments that are not an object count as having no members, so a command with only optional
    // ones still runs. Keys that no spec names are ignored.
    auto it = args.is_object() ? args.find(arg.key) : args.end();
    if (it == args.end()) {
      if (arg.type == ArgType::OptionalText) continue;
      return fmt::format("command {} missing required key {}", command.name, arg.key);
    }
    if (auto message = check_one(arg, *it)) {
      return fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command.name, *message);
    }
  }
  return std::nullopt;
}

// False means an unknown name, and `respond` is then not called. True only says that the command
// was handed to the runner; its failure arrives through `respond`.
bool Dispatcher::dispatch_command(std::string_view name, Json args, Responder respond) {
  const CommandDef* command = table_.find(name);
  if (command == nullptr) return false;
  // A local reference keeps `this` out of the closure, so the task does not need the dispatcher
  // itself. The manager and the table entry must outlive the task.
  Manager& manager = manager_;
  runner_.spawn([command, &manager, args = std::move(args), respond = std::move(respond)] {
    if (auto problem = check_args(*command, args)) {
      respond({false, json_string_text(*problem)});
      return;
    }
    Args taken(args);
    respond(into_ipc_result(command->body(manager, taken)));
  });
  return true;
}

}  // namespace velkaro
