// The command dispatcher: the one entry for every call from a page.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/command.h"

namespace penvik {

// Called exactly once per call, on the main thread (GLib's default main context).
using Responder = std::function<void(Reply)>;

// True when `name` is one of the program's commands; the call is then answered
// through `respond`. False otherwise: the caller answers "Command {name} not found".
// Never blocks on a command that runs as a task.
bool dispatch_command(std::string_view name, const Json& args, CallContext ctx, Responder respond);

// Binds every module's command bodies; called once at start-up.
void register_all_commands();

// --- The table of commands -------------------------------------------------

enum class CommandKind {
  Dispatcher,  // handled by the dispatcher itself, on the delivering thread
  AtOnce,      // the command's handler, on the delivering thread
  Task,        // spawned on the runtime; the body runs on the blocking pool
};

enum class ArgType { String, Bool, Number, Array, Object, Any, Progress };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool required;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;  // in declaration order
};

// Every command, in the order of their owners.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; names of an impossible length are refused
// without any comparison.
const CommandSpec* find_command(std::string_view name);

// Checks the declared arguments one by one in declaration order; the first
// that fails gives the call's failure. A null `args` counts as {}.
Status check_arguments(const CommandSpec& spec, const Json& args, const CallContext& ctx);

// --- Failure texts ----------------------------------------------------------

// "Command {name} not found": the shell's answer when dispatch_command is false.
std::string command_not_found_text(std::string_view name);
// "invalid args `{key}` for command `{name}`: {reason}". Also for a module
// whose own reader refuses an argument after the type check.
Error invalid_args_error(std::string_view name, std::string_view key, std::string_view reason);
// The reader's description of a JSON value of the wrong type, such as
// `invalid type: string "x", expected a boolean`.
std::string type_mismatch_reason(const Json& value, ArgType expected);
// What a command answers while its module has not bound a body.
Error not_available_error();
// What a task answers when its body ended with an exception.
Error internal_error();

// The JSON a page receives for a failure: the message as a string, or
// {kind, message} for the document commands.
Json failure_json(const Error& error);

// The raw-body call ("save_image") sends its headers percent-encoded: every
// "%" followed by two hexadecimal digits becomes that byte, any other "%"
// stays, and the bytes are read as UTF-8 with invalid sequences as U+FFFD.
std::string percent_decode_text(std::string_view encoded);

}  // namespace penvik
