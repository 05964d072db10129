// What a command handler sees and answers. The dispatcher owns the table of
// names, kinds and declared arguments; modules bind the bodies by name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

// Records sent on a call's progress channel reach the page in order.
struct ProgressChannel {
  std::function<void(const Json&)> send_fn;
  explicit operator bool() const { return static_cast<bool>(send_fn); }
  void send(const Json& record) const {
    if (send_fn) send_fn(record);
  }
};

struct CallContext {
  std::string window = "main";  // label of the calling window
  ProgressChannel progress;     // set when the call passed `progress`
  bool raw = false;             // the call came with a raw body
  std::string body;             // raw-body calls only
  std::map<std::string, std::string> headers;
};

// A reply: a JSON answer, or an Error. An Error with a `kind` answers the
// {kind, message} object of the document commands; without one, the message.
using Reply = Result<Json>;

// `args` is the call's JSON object; the dispatcher has already checked the
// declared keys and their types before the body runs.
using CommandHandler = std::function<Reply(const CallContext&, const Json& args)>;

void bind_command(std::string_view name, CommandHandler handler);
// Null when no module has bound the name yet.
const CommandHandler* find_bound_command(std::string_view name);

}  // namespace penvik
