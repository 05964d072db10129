// Relative paths of the synchronisation: the check that a path can exist on
// every device of the user (Windows' name rules included), the key under
// which a path is stored and compared, and the names of conflict copies.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penvik::synk {

// Why a relative path cannot be synchronised, in the interface language.
struct NameProblem {
  enum class Kind { Empty, Absolute, DotName, BadChar, Reserved, EndsBadly, TooLong };

  Kind kind = Kind::Empty;
  // BadChar: the character (UTF-8); Reserved, EndsBadly: the segment.
  std::string detail;

  std::string message() const;
  bool operator==(const NameProblem&) const = default;
};

// The path with "/" separators in Unicode NFC, or why it cannot be one.
// "\" counts as a separator. Bytes that are not UTF-8 are a BadChar (U+FFFD).
std::expected<std::string, NameProblem> check_rel_path(std::string_view path);

// Full lower-casing in the root locale (final sigma and multi-character
// mappings included), without normalising.
std::string lower_path(std::string_view path);

// The key of a path: NFC, then lower_path. Paths with one key are one file.
std::string path_key(std::string_view path);

// The part of `full` below `root`, its names joined with "/"; nothing when
// `full` is not below `root`, is `root`, or has a name below it that is "." or
// "..", a root, or not UTF-8.
std::optional<std::string> join_rel_path(const std::filesystem::path& root,
                                         const std::filesystem::path& full);

// The "/"-separated names of a relative path, in order.
std::vector<std::string> rel_path_names(std::string_view rel);

// `root` with each "/"-separated piece of `rel` appended. Checks nothing:
// callers pass only paths that check_rel_path accepted unchanged.
std::filesystem::path synk_path_in_root(const std::filesystem::path& root, std::string_view rel);

// The relative path of a conflict copy of `path` made on `device` at `stamp`:
// "noter/Plan (konflikt fra Bærbar 2025-03-03 14.05).md".
std::string conflict_name(std::string_view path, std::string_view device, std::string_view stamp);

}  // namespace penvik::synk
