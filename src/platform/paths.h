// Path rules of this platform: exact comparison, canonical forms, the
// library test and the user's Documents folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

// Two spellings of one path, compared exactly: component by component, byte
// for byte, so files that differ only in letter case are two files. Repeated
// separators, a trailing separator and "." components do not count; ".." is
// left alone (through a link it need not mean the parent).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A path as the page gets it: always UTF-8, and path_from_page gives back
// the very bytes. A byte that is not part of well-formed UTF-8 becomes the
// character U+EF00 + byte (U+EF80-U+EFFF); so that the form stays one to
// one, a name's own characters in that range are written byte by byte too.
std::string path_to_page(std::string_view native);
std::string path_from_page(std::string_view text);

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
