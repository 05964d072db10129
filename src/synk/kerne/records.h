// The records the synchronisation passes between its parts: the server's
// state of a path, the last agreed state, and a file found in the sync root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace penvik::synk {

// The server's state of one path. A missing hash means the path is deleted.
struct Entry {
  std::string path;
  std::uint64_t rev = 0;
  std::optional<std::string> hash;
  std::uint64_t size = 0;
  std::string device;
  std::uint64_t seq = 0;

  bool operator==(const Entry&) const = default;
};

// The last state this device and the server both had of a key.
struct BaseRow {
  std::string path;
  std::uint64_t rev = 0;
  std::optional<std::string> hash;

  bool operator==(const BaseRow&) const = default;
};

// A synchronised file on disk: its relative path (NFC, "/" separators), its
// full path and its content hash.
struct LocalFile {
  std::string path;
  std::filesystem::path abs;
  std::string hash;

  bool operator==(const LocalFile&) const = default;
};

}  // namespace penvik::synk
