// The desktop Trash (the freedesktop.org Trash layout): move a file or
// folder there, list what lies there with its origin and deletion time, and
// put an item back. Failures come back as text for the caller's prefix
// ("Kunne ikke lægge i papirkurven: " / "Could not move to the Trash: ").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace penvik {

struct TrashItem {
  // The item's path inside a trash's "files" folder: stable, and ending in
  // the deleted file's name with its extension.
  std::string id;
  // The file name it had before it was deleted.
  std::string name;
  // The folder it was deleted from.
  std::filesystem::path origin_folder;
  // When it was deleted, in seconds since 1970-01-01 UTC.
  std::int64_t deleted = 0;
};

// Moves the file or folder (a link itself, not its target) to the trash of
// its drive: the home trash when it lies on the same drive, else the drive's
// own ".Trash/<uid>" or ".Trash-<uid>" folder.
std::expected<void, std::string> trash_put(const std::filesystem::path& path);

// Everything in the home trash and the trashes of mounted drives.
std::expected<std::vector<TrashItem>, std::string> trash_list();

// Puts the item listed under `id` back where it came from (recreating the
// folder if needed) and answers that path. Refuses when something exists
// there; only ids of the present listing are accepted.
std::expected<std::filesystem::path, std::string> trash_restore(std::string_view id);

// trash_put on a thread of its own; a thread that ends without an answer
// gives "papirkurven stoppede uventet".
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace penvik
