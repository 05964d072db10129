/*
 * Carries one file's content between disk and server and records the outcome. Uploads hash the
 * bytes they hold, send the blob, then commit; `send` turns the answer into a row in the base or
 * remote table, while `send_bytes` leaves the recording to its caller. Writes to disk go the other
 * way: the containing folder is opened step by step from the root, and the file is replaced only
 * while its hash is still the scanned one. The database is the only state shared between calls.
 */
#include "synk/kerne/overfoer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/language.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/sti.h"

namespace penvik::synk {
namespace {

namespace stdfs = std::filesystem;

UploadOutcome upload_failed(std::string message) {
  return {UploadOutcome::Kind::failed, std::nullopt, std::move(message)};
}

// The blob goes first because the commit names its content only by hash and size. If the blob
// fails, no commit is tried and the path's entry on the server is untouched.
CommitOutcome blob_and_commit(const SynkClient& client, std::string_view path, std::string bytes,
                              const std::string& hash, std::uint64_t base_rev) {
  // Read before the move below, which leaves `bytes` without dependable content.
  const std::uint64_t size = bytes.size();
  if (auto up = upload_blob(client, hash, std::move(bytes)); !up)
    return {CommitOutcome::Kind::failed, std::nullopt, up.error().message};
  return commit_entry(client, {std::string(path), base_rev, hash, size});
}

// Steps after the content is known: blob, commit, and the record of it.
// With `path_here`, the base names the file so, whatever the server's name.
UploadOutcome send(SynkDb& db, const SynkClient& client, std::string_view key,
                   std::string_view path, std::string bytes, const std::string& hash,
                   std::uint64_t base_rev, std::optional<std::string_view> path_here = {}) {
  CommitOutcome committed = blob_and_commit(client, path, std::move(bytes), hash, base_rev);
  auto record = [&](const Entry& e) {
    return path_here ? base_put(db, key, e, *path_here) : base_put(db, key, e);
  };
  switch (committed.kind) {
    case CommitOutcome::Kind::failed:
      return upload_failed(std::move(committed.message));
    case CommitOutcome::Kind::ok:
      // A failure here comes after the server took the commit. The base stays old, but the next
      // round finds equal hashes on both sides and only writes the base row.
      if (auto put = record(*committed.entry); !put) return upload_failed(put.error().message);
      return {UploadOutcome::Kind::done, std::nullopt, {}};
    case CommitOutcome::Kind::conflict:
      break;
  }
  // With no entry there is nothing to store; the round then runs the key again as one the server
  // does not have.
  if (!committed.entry) return {UploadOutcome::Kind::conflict, std::nullopt, {}};
  // The server already holds this very content: both sides agree.
  if (committed.entry->hash == hash) {
    // The server's own entry is recorded, not the request: sent with base_rev 4 while another
    // device stored the same bytes as rev 5, the base gets rev 5.
    if (auto put = record(*committed.entry); !put) return upload_failed(put.error().message);
    return {UploadOutcome::Kind::done, std::nullopt, {}};
  }
  if (auto put = remote_put(db, key, *committed.entry); !put)
    return upload_failed(put.error().message);
  return {UploadOutcome::Kind::conflict, std::move(committed.entry), {}};
}

}  // namespace

// `failed` means the request gave no usable answer, `conflict` that the server answered and
// refused. Only a conflict is worth another try with the returned entry, and the round does just
// that.
CommitOutcome commit_entry(const SynkClient& client, const CommitRequest& request) {
  auto result = commit(client, request);
  if (!result) return {CommitOutcome::Kind::failed, std::nullopt, result.error().message};
  return {result->ok ? CommitOutcome::Kind::ok : CommitOutcome::Kind::conflict,
          std::move(result->entry),
          {}};
}

UploadOutcome upload_file(SynkDb& db, const SynkClient& client, std::string_view key,
                          const LocalFile& file, std::uint64_t base_rev,
                          std::optional<std::string_view> commit_as) {
  auto bytes = read_whole_file(file.abs);
  if (!bytes) return upload_failed(errno_text(bytes.error()));
  // Hashed from the very bytes that are sent, so blob and hash belong together even if the file
  // changes on disk after this read.
  std::string hash = hash_hex(*bytes);
  // Changed since the scan: the next round sends the new content.
  if (hash != file.hash) return {UploadOutcome::Kind::done, std::nullopt, {}};
  if (commit_as)
    return send(db, client, key, *commit_as, std::move(*bytes), hash, base_rev, file.path);
  return send(db, client, key, file.path, std::move(*bytes), hash, base_rev);
}

UploadOutcome upload_bytes(SynkDb& db, const SynkClient& client, std::string_view key,
                           std::string_view path, std::string bytes, std::uint64_t base_rev) {
  const std::string hash = hash_hex(bytes);
  return send(db, client, key, path, std::move(bytes), hash, base_rev);
}

CommitOutcome send_bytes(const SynkClient& client, std::string_view path, std::string bytes,
                         std::uint64_t base_rev) {
  const std::string hash = hash_hex(bytes);
  CommitOutcome committed = blob_and_commit(client, path, std::move(bytes), hash, base_rev);
  // The server already holds this very content: as good as accepted.
  if (committed.kind == CommitOutcome::Kind::conflict && committed.entry &&
      committed.entry->hash == hash)
    committed.kind = CommitOutcome::Kind::ok;
  return committed;
}

// `rel` must give at least one name, since the last one is split off as the file name. For a file
// directly in the root, `names` is then empty.
SysResult<FolderInRoot> open_folder_in_root(const stdfs::path& root, std::string_view rel) {
  std::vector<std::string> names = rel_path_names(rel);
  FolderInRoot out;
  out.name = std::move(names.back());
  names.pop_back();
  // The root may itself be a link (a Documents folder moved elsewhere).
  auto root_fd = file_system().open(root, O_RDONLY | O_DIRECTORY);
  if (!root_fd) return std::unexpected(root_fd.error());
  const SeamFd root_owned(*root_fd);
  auto folder = open_folder_nofollow(root_owned.get(), names);
  if (!folder) return std::unexpected(folder.error());
  out.fd = std::move(*folder);
  return out;
}

std::string folder_in_root_error(std::string_view rel, int err) {
  // Opening a link with O_NOFOLLOW gives ELOOP, but together with O_DIRECTORY it can give ENOTDIR,
  // so both get this message.
  if (err == ELOOP || err == ENOTDIR)
    return trs("Synken skriver ikke gennem symbolske links: »",
               "Sync does not write through "
               "symbolic links: »") +
           std::string(rel) + "«";
  return std::string(rel) + ": " + errno_text(err);
}

Result<bool> write_synced_file(const LocalFile& file, std::string_view content) {
  // The root and the names on disk: `abs` ends in as many names as `path` has.
  const std::size_t depth = rel_path_names(file.path).size();
  // Walks up from `abs` to collect the names as the disk spells them, since `path` is in NFC and
  // may differ. With path "noter/x.md" and abs "/data/Synk/Noter/x.md", depth is 2, `rel` becomes
  // "Noter/x.md" and `root` "/data/Synk".
  stdfs::path root = file.abs;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < depth; ++i) {
    found.insert(found.begin(), root.filename().string());
    root = root.parent_path();
  }
  std::string rel;
  for (const std::string& name : found) rel += (rel.empty() ? "" : "/") + name;

  auto folder = open_folder_in_root(root, rel);
  if (!folder) {
    // A folder that is gone means the file is gone too: not written, but no error.
    if (folder.error() == ENOENT) return false;
    return fail(folder_in_root_error(file.path, folder.error()));
  }
  const stdfs::path target = folder->target();
  if (!file_has_hash(target, file.hash)) return false;
  const Stamp scanned{0, 0, file.hash};
  auto written = write_atomic(target, content, [&] { return unchanged_on_disk(scanned, target); });
  if (written) return true;
  if (written.error().kind == SaveError::Kind::ChangedOnDisk) return false;
  // Any other write error is reported only while the file is still the scanned one; if it changed
  // or vanished meanwhile, the next round handles it.
  if (!file_has_hash(target, file.hash)) return false;
  return fail(written.error().message());
}

namespace {

// Seconds 2 and nanoseconds 5 give 2000000005. Times before 1970 come out negative, and an
// overflow gives nothing rather than a wrapped value that could match another time.
std::optional<std::int64_t> signed_ns(const struct timespec& t) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), 1'000'000'000, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns))
    return std::nullopt;
  return ns;
}

}  // namespace

// The change time and inode catch what size and mtime miss, such as an mtime set back after an
// edit or a file replaced by a rename.
std::optional<FileStamp> file_stamp(const struct stat& meta) {
  const auto mtime = signed_ns(meta.st_mtim);
  const auto ctime = signed_ns(meta.st_ctim);
  if (!mtime || !ctime) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(meta.st_size), *mtime, *ctime,
                   static_cast<std::uint64_t>(meta.st_ino)};
}

// `hash` is stored unchecked, so the caller must pass the hash of what it has just written to
// `path`. A missing row costs only a read at the next scan.
Status remember_file(SynkDb& db, std::string_view key, const stdfs::path& path,
                     std::string_view hash) {
  auto meta = file_system().stat(path);
  if (!meta) return {};
  const auto stamp = file_stamp(*meta);
  if (!stamp) return {};
  return cache_put(db, key, *stamp, hash);
}

// An unreadable file answers false, which makes callers leave it alone instead of replacing or
// trashing it.
bool file_has_hash(const stdfs::path& path, std::string_view hash) {
  auto bytes = read_whole_file(path);
  return bytes && hash_hex(*bytes) == hash;
}

// Line ending and encoding are kept beside the text so that a merge result can be written back in
// the file's own form. `repaired` and `mixed` let the merge turn down a local text that would not
// survive that.
std::optional<MergeText> read_merge_text(std::string_view bytes) {
  auto decoded = decode_text(bytes);
  if (!decoded) return std::nullopt;
  NormalizedText normal = normalize_newlines(decoded->text);
  return MergeText{std::move(normal.text), normal.line_ending, normal.mixed, decoded->encoding,
                   decoded->repaired};
}

}  // namespace penvik::synk
