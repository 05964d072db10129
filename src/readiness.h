// Window readiness: a window is created hidden and shown when its page calls
// "app_ready", so the user never sees an empty frame.
#pragma once

#include "command.h"

namespace penvik {

// "app_ready": shows the calling window ("main" is only shown, not focused,
// when KX_TEST is "1"). Answers null.
Reply app_ready(const CallContext& ctx, const Json& args);

// Binds "app_ready".
void register_readiness_commands();

}  // namespace penvik
