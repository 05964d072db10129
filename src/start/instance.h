// One running program per user and data folder. The first start holds a
// lock file and listens on a Unix socket in $XDG_RUNTIME_DIR (mode 0600);
// a second start sends its arguments and working folder there, waits until
// the first has taken them, and exits. Connections from another user id
// are refused.
#pragma once

#include "core/handover.h"
#include "core/result.h"

namespace penvik {

enum class InstanceRole { kFirst, kHandedOver };
// Before the shell is built: takes the lock and the socket (kFirst), or hands
// `start` to the running program (kHandedOver). Fails when neither works.
// `launched`: what the launcher found out already (a program that did not
// answer it is not waited for a second time).
Result<InstanceRole> claim_instance(const SecondStart& start,
                                    LaunchState launched = LaunchState::kNotTried);
// After set-up: second starts are taken on the main loop from now on.
void start_instance_listener();

// What the running program does with a second start.
void handle_second_start(const SecondStart& start);

}  // namespace penvik
