// One running program per user and data folder. The first start holds a
// lock file and listens on a Unix socket in $XDG_RUNTIME_DIR (mode 0600);
// a second start sends its arguments and working folder there, waits until
// the first has taken them, and exits. Connections from another user id
// are refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json.h"
#include "result.h"

namespace penvik {

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

// The folder of the socket and the lock file.
std::filesystem::path instance_runtime_dir();
// "<id>-<digest of the data folder>": one instance per data folder, so test
// runs with folders of their own never meet.
std::string instance_name();

Json second_start_to_json(const SecondStart& start);
Result<SecondStart> second_start_from_json(const Json& value);

enum class InstanceRole { kFirst, kHandedOver };
// Before the shell is built: takes the lock and the socket (kFirst), or hands
// `start` to the running program (kHandedOver). Fails when neither works.
Result<InstanceRole> claim_instance(const SecondStart& start);
// After set-up: second starts are taken on the main loop from now on.
void start_instance_listener();

// What the running program does with a second start.
void handle_second_start(const SecondStart& start);

}  // namespace penvik
