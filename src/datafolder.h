// The per-user data folder: $XDG_DATA_HOME (default ~/.local/share) joined
// with the application identifier.
#pragma once

#include <filesystem>

#include "result.h"

namespace penvik {

inline constexpr const char* kAppIdentifier = "dk.morvela.penvik";
inline constexpr const char* kProductName = "Penvik";
inline constexpr const char* kProductVersion = "0.2.35";

// Resolves (and creates when missing) the data folder. Fails with
// "Programmets datamappe blev ikke fundet: " / "The app's data folder was not found: ".
Result<std::filesystem::path> data_folder();

}  // namespace penvik
