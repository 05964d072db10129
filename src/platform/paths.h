// Path rules of this platform: exact comparison, canonical forms, the
// library test and the user's Documents folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "result.h"

namespace penvik {

// Two spellings of one path, compared exactly: component by component, byte
// for byte, so files that differ only in letter case are two files. Repeated
// separators, a trailing separator and "." components do not count; ".." is
// left alone (through a link it need not mean the parent).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The path with every link, "." and ".." resolved, or none when it does not
// exist or cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The canonical form of the first root, in list order, that holds the path
// (a root holds itself), or none. Roots that do not resolve are skipped.
std::optional<std::filesystem::path> containing_root(
    const std::vector<std::filesystem::path>& roots, const std::filesystem::path& path);

// The user's Documents folder (the XDG user directory, else $HOME/Documents).
// Fails with "Dokumenter blev ikke fundet: unknown path" / "The Documents
// folder was not found: unknown path".
Result<std::filesystem::path> documents_dir();

}  // namespace penvik
