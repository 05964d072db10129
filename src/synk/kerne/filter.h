// Which files take part in the synchronisation: content hashes, the ignore
// file's entries, the file filter and the texts merged line by line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace penvik::synk {

// Files above this size are never synchronised.
inline constexpr std::uint64_t kMaxSyncedSize = 20 * 1024 * 1024;

// BLAKE3 of the bytes: 64 lowercase hexadecimal digits.
std::string hash_hex(std::string_view bytes);

// The keys named by the ignore file's text, one per usable line; comments,
// empty lines and paths that cannot be synchronised are dropped.
std::vector<std::string> ignore_entries(std::string_view text);

// True when the lower-cased path is an entry or lies below one. The path is
// not normalised here: pass an NFC path.
bool is_ignored(std::span<const std::string> entries, std::string_view path);

// The sync filter for an NFC relative path of a file of `size` bytes.
bool is_synced_file(std::string_view path, std::uint64_t size,
                    std::span<const std::string> entries);

// True when one of the folder names is "medier" in any ASCII case.
bool in_media_folder(std::span<const std::string_view> folders);

// True for texts (md, txt, markdown), which are merged line by line.
bool is_mergeable(std::string_view path);

}  // namespace penvik::synk
