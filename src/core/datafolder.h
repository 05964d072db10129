// The per-user data folder: $XDG_DATA_HOME (default ~/.local/share) joined
// with the application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.h"

namespace penvik {

inline constexpr const char* kAppIdentifier = "dk.morvela.penvik";
inline constexpr const char* kProductName = "Penvik";
inline constexpr const char* kProductVersion = "0.2.35";

// Resolves the data folder; does not create it (each writer creates what it
// needs inside it, or calls ensure_data_folder). Fails with
// "Programmets datamappe blev ikke fundet: " / "The app's data folder was not found: "
// and the reason.
Result<std::filesystem::path> data_folder();

// data_folder(), created with its parents when missing; a folder that cannot
// be created fails with the same message and the system's reason.
Result<std::filesystem::path> ensure_data_folder();

// Nothing when a file-system operation succeeded, else the system's own text.
std::optional<std::string> error_text(const std::error_code& ec);

}  // namespace penvik
