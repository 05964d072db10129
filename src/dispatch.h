// The command dispatcher: the one entry for every call from a page.
#pragma once

#include <functional>
#include <string_view>

#include "command.h"

namespace penvik {

// Called exactly once per call, on the main thread (GLib's default main context).
using Responder = std::function<void(Reply)>;

// True when `name` is one of the program's commands; the call is then answered
// through `respond`. False otherwise: the caller answers "Command {name} not found".
// Never blocks on a command that runs as a task.
bool dispatch_command(std::string_view name, const Json& args, CallContext ctx, Responder respond);

// Binds every module's command bodies; called once at start-up.
void register_all_commands();

}  // namespace penvik
