// Moving single files between the sync root and the server: sending a file
// or bytes (blob, then commit), committing a path, writing fetched content
// over a file only while it is the one the scan saw, the hash cache after a
// write, and reading content as text for a merge.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "files/files.h"
#include "platform/fs.h"
#include "synk/db.h"
#include "synk/kerne/records.h"
#include "synk/klient.h"

namespace penvik::synk {

struct CommitOutcome {
  enum class Kind { ok, conflict, failed };
  Kind kind = Kind::failed;
  // ok: the stored entry; conflict: the server's present one, if it has any.
  std::optional<Entry> entry;
  std::string message;  // failed
};

struct UploadOutcome {
  // done also when nothing was sent because the file changed after the scan.
  enum class Kind { done, conflict, failed };
  Kind kind = Kind::failed;
  std::optional<Entry> entry;  // conflict: the server's present entry, if any
  std::string message;         // failed
};

// POST /v1/commit; records nothing.
CommitOutcome commit_entry(const SynkClient& client, const CommitRequest& request);

// Sends the file unless it changed since the scan, then records what both
// sides hold (base) or, on a conflict, the server's entry (remote). With
// `commit_as` the server keeps that name while the base keeps the file's.
UploadOutcome upload_file(SynkDb& db, const SynkClient& client, std::string_view key,
                          const LocalFile& file, std::uint64_t base_rev,
                          std::optional<std::string_view> commit_as = {});

// The same for bytes already in memory (a merge's result) under `path`.
UploadOutcome upload_bytes(SynkDb& db, const SynkClient& client, std::string_view key,
                           std::string_view path, std::string bytes, std::uint64_t base_rev);

// Blob, then commit of `bytes` under `path`; records nothing, so the caller
// can write the bytes locally before it records what both sides hold. A
// conflict whose entry already has these bytes answers ok with that entry.
CommitOutcome send_bytes(const SynkClient& client, std::string_view path, std::string bytes,
                         std::uint64_t base_rev);

// The folder that holds the relative path `rel` (names as on disk) inside
// `root`, reached from the root without following any link below it, and
// the last name. Writes go to target(), so a folder swapped for a link after
// the scan cannot send them outside the root.
struct FolderInRoot {
  SeamFd fd;
  std::string name;
  std::filesystem::path target() const { return path_in_open_folder(fd.get(), name); }
};
SysResult<FolderInRoot> open_folder_in_root(const std::filesystem::path& root,
                                            std::string_view rel);

// The message for a write refused because a folder on the way is a link or
// not a folder; other errno values get their own text.
std::string folder_in_root_error(std::string_view rel, int err);

// Writes `content` over the scanned file only while it still has the
// scan's hash, checked again just before the replace. Ok(false): not
// written because the file changed or went away.
Result<bool> write_synced_file(const LocalFile& file, std::string_view content);

// The hash cache's stamp of a file; nothing when a time does not fit in
// signed nanoseconds.
std::optional<FileStamp> file_stamp(const struct stat& meta);

// Stores the file's stamp with `hash` in the hash cache, so the next scan
// does not read it. Files without metadata or a usable stamp get no row and
// no error.
Status remember_file(SynkDb& db, std::string_view key, const std::filesystem::path& path,
                     std::string_view hash);

// Whether the file can be read and its content has `hash`.
bool file_has_hash(const std::filesystem::path& path, std::string_view hash);

struct MergeText {
  std::string text;  // LF line ends
  LineEnding line_ending = LineEnding::Lf;
  bool mixed = false;
  TextEncoding encoding = TextEncoding::Utf8;
  std::uint64_t repaired = 0;
};

// The bytes as a text to merge, or nothing when they cannot be taken as text.
std::optional<MergeText> read_merge_text(std::string_view bytes);

}  // namespace penvik::synk
