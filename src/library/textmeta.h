// The program's comment tags inside a text (status, goal) and its hashtag
// line, the metadata a library list shows for a text (read from the head
// and tail of the file only), and setting a text's status on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/fs.h"

namespace penvik {

struct Meta {
  std::string preview;  // at most 160 characters
  std::optional<std::string> status;
  std::vector<std::string> tags;
  std::optional<std::string> deadline;  // 2025-03-01 or 2025-03-01T09:30

  bool operator==(const Meta&) const = default;
};

// {preview, status, tags, deadline}; absent values are null.
Json meta_to_json(const Meta& meta);

// The same members set on `out`, an object, after the ones it has.
void add_meta_json(Json& out, const Meta& meta);

// 1 to 40 characters, each "-" or a letter or digit that is not upper case.
bool is_valid_status(std::string_view name);

// The status of a status tag on the first non-blank line.
std::optional<std::string> read_status_tag(std::string_view text);

// The tags of a line made only of hashtags; nothing for any other line.
std::optional<std::vector<std::string>> parse_hashtags(std::string_view line);

// The body's lines (trailer left out, CR dropped) that are not inside a comment block.
std::vector<std::string> body_lines(std::string_view text);

// The text with every HTML comment removed; an unclosed one runs to the end.
std::string strip_comments(std::string_view text);

// Attribute bits of files that must not be opened for their metadata. No
// file here has them; the listings pass 0.
inline constexpr std::uint32_t kAttributeOffline = 0x1000;
inline constexpr std::uint32_t kAttributeRecallOnDataAccess = 0x400000;

// A text's metadata from at most its first 4,096 and last 8,192 bytes
// (65,536 when those hold no body text). Never fails: an unreadable file
// gives the empty Meta, and so does a file whose real path `check` refuses.
Meta read_text_meta(const std::filesystem::path& path, std::uint64_t size, std::uint32_t attributes,
                    const RealPathCheck& check = {});

// Rewrites the status tag on the text's first line (null removes it),
// keeping encoding, line endings, the trailer and its authorship.
Status set_text_status(const std::filesystem::path& path, const std::optional<std::string>& status);

// "set_status".
void register_textmeta_commands();

}  // namespace penvik
