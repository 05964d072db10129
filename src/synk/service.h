// The sync service: the rounds that keep the Documents folder in step with
// the server.
#pragma once

#include <string>

namespace penvik::synk {

// The present local time as conflict copies name it: "2025-03-03 14.05".
std::string conflict_stamp();

}  // namespace penvik::synk
