// A stand-in dispatcher until the real one lands: answers every bound command
// at once on the calling (main) thread.
#include "dispatch.h"

#include "readiness.h"

namespace penvik {

bool dispatch_command(std::string_view name, const Json& args, CallContext ctx, Responder respond) {
  const CommandHandler* handler = find_bound_command(name);
  if (!handler) return false;
  respond((*handler)(ctx, args));
  return true;
}

void register_all_commands() { register_readiness_commands(); }

}  // namespace penvik
