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

// The program's cache folder: $XDG_CACHE_HOME (default ~/.cache) joined with
// the application identifier. Not created here.
std::filesystem::path cache_folder();

// Whether `path` lies in the data folder or the cache folder (by its text,
// as the program spells paths there). What is made there is the owner's
// alone: the history holds every version of every text, the backups every
// emergency copy.
bool in_private_folder(const std::filesystem::path& path);

// The mode for a new file or folder at `path`: `mode` without the group's
// and others' bits in a private folder, else `mode` itself.
unsigned private_mode(const std::filesystem::path& path, unsigned mode);

// A file in a private folder that another library will create (a database):
// made now, empty and 0600, when missing, and an existing one closed to
// others; the files that library adds beside it take its mode. Elsewhere
// nothing is done.
void prepare_private_file(const std::filesystem::path& file);

// Makes the data and cache folders the owner's alone (0700), creating the
// data folder when it is missing, and then, on a thread of its own, every
// folder (0700) and file (0600) in them; links are not followed.
void make_data_folders_private();

// The same, all of it before it returns; for tests.
void make_data_folders_private_now();

// Nothing when a file-system operation succeeded, else the system's own text.
std::optional<std::string> error_text(const std::error_code& ec);

}  // namespace penvik
