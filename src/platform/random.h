// The system's random source, for keys the program makes itself.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"

namespace penvik {

// Fills `out` from getrandom(2), waiting for the pool at early boot.
Status random_bytes(std::span<std::uint8_t> out);

}  // namespace penvik
