#include "synk/kerne/runde.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/language.h"
#include "core/text.h"
#include "files/files.h"
#include "files/merge.h"
#include "platform/fs.h"
#include "platform/trash.h"
#include "start/starttext.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/overfoer.h"
#include "synk/kerne/sti.h"

namespace penvik::synk {
namespace {

namespace stdfs = std::filesystem;

PlanAction classify(const LocalFile* local, const BaseRow* base, const Entry* remote) {
  const std::string* l = local ? &local->hash : nullptr;
  const std::string* b = base && base->hash ? &*base->hash : nullptr;
  const std::string* r = remote && remote->hash ? &*remote->hash : nullptr;
  if (l) {
    if (r && *l == *r) return PlanAction::same;
    if (b && *l == *b) return r ? PlanAction::download : PlanAction::delete_local;
    if (!r) return b ? PlanAction::revive_upload : PlanAction::upload;
    if (b && *r == *b) return PlanAction::upload;
    return PlanAction::merge;
  }
  if (!r) return PlanAction::same;
  if (!b) return PlanAction::download;
  return *r == *b ? PlanAction::delete_remote : PlanAction::revive_download;
}

template <typename Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

bool is_deletion(PlanAction a) {
  return a == PlanAction::delete_remote || a == PlanAction::delete_local;
}

// The meta row of the last merge sent: its key, the local file's hash it was
// made from and the merged content's hash.
constexpr std::string_view kMergeSent = "flettet";
std::string merge_sent(std::string_view key, std::string_view mine, std::string_view merged) {
  return std::string(key) + "\n" + std::string(mine) + "\n" + std::string(merged);
}

// The meta row of the keys whose file keeps its own spelling here while the
// server spells it otherwise: a JSON array of keys. A file made on two
// devices under names that differ only in case (or Unicode form) keeps each
// device's name; only a rename made later travels.
constexpr std::string_view kOwnNames = "egne-navne";

// The meta row of what the texts this device deleted on the server held: a
// JSON array of [key, hash], newest last, the last kMostDeletedKept. A text
// that comes back, edited elsewhere, is then found where it went meanwhile.
constexpr std::string_view kDeletedContent = "slettet-indhold";
constexpr std::size_t kMostDeletedKept = 200;

bool is_no_connection(std::string_view message) {
  return message.starts_with("Ingen forbindelse") || message.starts_with("No connection");
}

// How one run of a key ended.
struct RunEnd {
  enum class Kind { done, failed, conflict };
  Kind kind = Kind::done;
  std::optional<Entry> current;  // conflict: the server's entry, if any
  std::string message;           // failed
};

RunEnd done() { return {}; }
RunEnd failed(std::string message) {
  return {RunEnd::Kind::failed, std::nullopt, std::move(message)};
}
RunEnd conflict(std::optional<Entry> current) {
  return {RunEnd::Kind::conflict, std::move(current), {}};
}
RunEnd failed_or_done(const Status& s) { return s ? done() : failed(s.error().message); }

// Whether the base row is other than the server's entry with the file named
// `path_here` on this device.
bool base_differs(const BaseRow* base, const Entry& remote, std::string_view path_here) {
  return !base || base->rev != remote.rev || base->hash != remote.hash || base->path != path_here;
}
bool base_differs(const BaseRow* base, const Entry& remote) {
  return base_differs(base, remote, remote.path);
}

// `local` with the last name of `remote`, a path of the same key: the folders
// keep the spelling they have here.
std::string with_last_name(std::string_view local, std::string_view remote) {
  const std::size_t l = local.rfind('/');
  const std::size_t r = remote.rfind('/');
  std::string out(l == std::string_view::npos ? std::string_view{} : local.substr(0, l + 1));
  out += r == std::string_view::npos ? remote : remote.substr(r + 1);
  return out;
}

// The folders above `rel` inside `root`, made where missing, never through a
// symbolic link.
Status make_folders(const stdfs::path& root, std::string_view rel) {
  std::vector<std::string> names = rel_path_names(rel);
  names.pop_back();
  auto root_fd = file_system().open(root, O_RDONLY | O_DIRECTORY);
  if (!root_fd) return fail(errno_text(root_fd.error()));
  SeamFd folder(*root_fd);
  for (const std::string& name : names) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    auto next = file_system().openat(folder.get(), name, flags);
    if (!next && next.error() == ENOENT) {
      auto made = file_system().mkdir(path_in_open_folder(folder.get(), name), 0777);
      if (!made && made.error() != EEXIST) return fail(errno_text(made.error()));
      next = file_system().openat(folder.get(), name, flags);
    }
    if (!next) return fail(folder_in_root_error(rel, next.error()));
    folder = SeamFd(*next);
  }
  return {};
}

// The built-in text of a welcome file's name, in either language.
std::optional<std::string_view> builtin_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (bool english : {false, true})
    for (const StartText& t : {welcome_text(english), guide_text(english)})
      if (t.file_name == name) return t.text;
  return std::nullopt;
}

std::string without_cr_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

bool is_unedited_welcome(std::string_view path, std::string_view content) {
  auto builtin = builtin_text(path);
  return builtin && is_utf8(content) && without_cr_lf(content) == without_cr_lf(*builtin);
}

class Round {
 public:
  Round(const PassContext& ctx, PreparedRound& prepared)
      : ctx_(ctx), db_(*ctx.db), p_(prepared), s_(prepared.summary) {}

  // The error ends the whole round (a lost connection).
  Status run() {
    std::uint64_t deletions = 0;
    for (const std::string& key : p_.keys)
      deletions += is_deletion(classify_key(key, p_.base, p_.local, p_.remote));
    hold_deletes_ = !ctx_.allow_deletes && deletions > delete_limit(p_.base.size());
    if (hold_deletes_) s_.held_deletes = deletions;

    for (const std::string& key : p_.keys) {
      // A stopped service ends its round here; the request under way was
      // already cut off by the same flag.
      if (ctx_.client.agent.cancel != nullptr && ctx_.client.agent.cancel->load())
        return fail(synk_no_connection(
            trs("Forespørgslen blev afbrudt.", "The request was cancelled.")));
      std::optional<Entry> remote;
      if (const Entry* e = find_in(p_.remote, key)) remote = *e;
      for (int attempt = 0; attempt < 3; ++attempt) {
        RunEnd end = run_once(key, remote ? &*remote : nullptr);
        if (end.kind == RunEnd::Kind::conflict) {
          remote = std::move(end.current);
          continue;
        }
        if (end.kind == RunEnd::Kind::failed) {
          if (is_no_connection(end.message)) return fail(std::move(end.message));
          s_.errors.push_back(shown_name(key) + ": " + end.message);
        }
        break;
      }
    }
    find_twice();
    return {};
  }

 private:
  // The file's name as the writer spells it: here, else on the server.
  std::string shown_name(const std::string& key) const {
    if (const LocalFile* local = find_in(p_.local, key)) return local->path;
    if (const Entry* remote = find_in(p_.remote, key)) return remote->path;
    if (const BaseRow* base = find_in(p_.base, key)) return base->path;
    return key;
  }

  RunEnd run_once(const std::string& key, const Entry* remote) {
    const LocalFile* local = find_in(p_.local, key);
    const BaseRow* base = find_in(p_.base, key);
    const PlanAction action = classify(local, base, remote);
    if (hold_deletes_ && is_deletion(action)) return done();
    switch (action) {
      case PlanAction::same:
        return same(key, local, base, remote);
      case PlanAction::upload:
      case PlanAction::revive_upload:
        return upload(key, *local, remote, action == PlanAction::revive_upload);
      case PlanAction::download:
      case PlanAction::revive_download:
        return download(key, local, *remote, action == PlanAction::revive_download);
      case PlanAction::delete_remote:
        return delete_remote(key, *remote);
      case PlanAction::delete_local:
        return remote ? delete_local(key, *local, *remote) : done();
      case PlanAction::merge:
        return merge(key, *local, base, *remote);
    }
    return done();
  }

  RunEnd same(const std::string& key, const LocalFile* local, const BaseRow* base,
              const Entry* remote) {
    if (!remote) return done();
    if (!local || local->path == remote->path) {
      // The names agree again: a later rename on the server is followed.
      if (local && own_name(key))
        if (auto kept = keep_own_name(key, false); !kept) return failed(kept.error().message);
      return base_differs(base, *remote) ? failed_or_done(base_put(db_, key, *remote)) : done();
    }
    // Only the letter case or the Unicode form of the name differs. The base
    // names the file as it was here when both sides last agreed: renamed
    // here, the server takes the new name.
    if (base && base->path != local->path) {
      if (own_name(key))
        if (auto kept = keep_own_name(key, false); !kept) return failed(kept.error().message);
      return upload(key, *local, remote, false);
    }
    // Made on both sides under two spellings, or kept so since: each device
    // keeps its own name, until one of them renames the file.
    if (!base || (own_name(key) && base->rev == remote->rev)) {
      if (!base)
        if (auto kept = keep_own_name(key, true); !kept) return failed(kept.error().message);
      if (!base_differs(base, *remote, local->path)) return done();
      return failed_or_done(base_put(db_, key, *remote, local->path));
    }
    // Renamed on the server, or made on both sides: the file takes the
    // server's last name. Its folders keep their spelling here, as other
    // files may lie in them.
    const std::string here = with_last_name(local->path, remote->path);
    if (here != local->path) {
      auto folder = open_folder_in_root(ctx_.root, local->path);
      if (!folder) return failed(folder_in_root_error(local->path, folder.error()));
      const stdfs::path to = path_in_open_folder(folder->fd.get(), rel_path_names(here).back());
      // A case-sensitive file system may hold both names: never replace the other.
      if (auto moved = file_system().rename_noreplace(folder->target(), to); !moved)
        return failed(errno_text(moved.error()));
      s_.downloaded.push_back(here);
    }
    if (!base_differs(base, *remote, here)) return done();
    return failed_or_done(base_put(db_, key, *remote, here));
  }

  // Whether the server's name of the key differs from the file's here only
  // because the file was renamed elsewhere (its letter case, its Unicode
  // form): here it still has the name both sides last agreed on.
  bool renamed_elsewhere(const std::string& key, const LocalFile& local, const Entry* remote) {
    const BaseRow* base = find_in(p_.base, key);
    return remote && remote->path != local.path && base && base->path == local.path &&
           !own_name(key);
  }

  RunEnd upload(const std::string& key, const LocalFile& local, const Entry* remote, bool revive) {
    // A file that keeps its own name here leaves the server's name as it is;
    // so does an edit made here while another device renamed the file: the
    // edit goes under the new name, and the next pass gives the file here
    // that name too. Neither the rename nor the edit is lost.
    std::optional<std::string_view> commit_as;
    const bool follow = renamed_elsewhere(key, local, remote);
    if (remote && remote->path != local.path && (own_name(key) || follow))
      commit_as = remote->path;
    UploadOutcome up =
        upload_file(db_, ctx_.client, key, local, remote ? remote->rev : 0, commit_as);
    switch (up.kind) {
      case UploadOutcome::Kind::failed:
        return failed(std::move(up.message));
      case UploadOutcome::Kind::conflict:
        return conflict(std::move(up.entry));
      case UploadOutcome::Kind::done:
        break;
    }
    if (revive) {
      s_.resurrected.push_back(local.path);
      revived_.emplace_back(key, local.path);
    }
    s_.uploaded.push_back(local.path);
    if (follow) s_.again = true;
    return done();
  }

  // Where a new file from the server goes: its folders as they are spelt
  // here when a scanned file lies in them, so that a folder differing only in
  // case is not made a second time beside the first.
  std::string place_here(const std::string& path) const {
    std::vector<std::string> names = rel_path_names(path);
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      const std::string prefix = path_key(out + names[i]) + "/";
      auto it = p_.local.lower_bound(prefix);
      if (it != p_.local.end() && it->first.starts_with(prefix))
        names[i] = rel_path_names(it->second.path)[i];
      out += names[i] + "/";
    }
    return out + names.back();
  }

  RunEnd download(const std::string& key, const LocalFile* local, const Entry& remote,
                  bool revive) {
    const BaseRow* base = find_in(p_.base, key);
    // Deleted here and edited elsewhere: back as a text of its own.
    const bool came_back = !local && base && !base->hash;
    auto content = download_blob(ctx_.client, *remote.hash);
    if (!content) return failed(content.error().message);
    stdfs::path target;
    const std::string here = local ? local->path : place_here(remote.path);
    if (local) {
      auto written = write_synced_file(*local, *content);
      if (!written) return failed(written.error().message);
      if (!*written) return done();
      target = local->abs;
    } else {
      target = synk_path_in_root(ctx_.root, here);
      if (auto made = make_folders(ctx_.root, here); !made) return failed(made.error().message);
      auto folder = open_folder_in_root(ctx_.root, here);
      if (!folder) return failed(folder_in_root_error(here, folder.error()));
      auto written = write_new_atomic(folder->target(), *content);
      if (!written) {
        // Its place was taken meanwhile: the next round sees the new file.
        if (file_system().lstat(target)) return done();
        return failed(written.error().message());
      }
    }
    if (auto r = remember_file(db_, key, target, *remote.hash); !r)
      return failed(r.error().message);
    // Renamed here (its letter case, its Unicode form) while edited
    // elsewhere: the base keeps the name both sides last agreed on, so that
    // the next pass sends the new name instead of taking the server's back.
    const bool renamed_here = local && base && base->path != local->path && !own_name(key);
    if (auto put = base_put(db_, key, remote, renamed_here ? base->path : here); !put)
      return failed(put.error().message);
    if (renamed_here) s_.again = true;
    if (revive) s_.resurrected.push_back(remote.path);
    if (revive || came_back) revived_.emplace_back(key, here);
    s_.downloaded.push_back(remote.path);
    // Another device kept its own text over ours and put ours in a copy:
    // this device lost its version and is told as of its own conflict.
    if (!local && holds_our_replaced_version(here, *remote.hash)) {
      s_.conflicts.push_back(here);
      if (ctx_.copies != nullptr) ctx_.copies->push_back(here);
    }
    return done();
  }

  // Whether `copy`, named as a conflict copy of a text beside it, holds the
  // version this device has of that text. The other device sends its copy
  // before its own text (the copy's key sorts first), so the text here may
  // not have been replaced yet.
  bool holds_our_replaced_version(const std::string& copy, const std::string& hash) const {
    static constexpr std::string_view kMark = " (konflikt fra ";
    const std::size_t slash = copy.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t mark = copy.rfind(kMark);
    const std::size_t close = copy.rfind(')');
    if (mark == std::string::npos || mark < name_at || close == std::string::npos || close < mark)
      return false;
    const std::string original = copy.substr(0, mark) + copy.substr(close + 1);
    const std::string key = path_key(original);
    const LocalFile* ours = find_in(p_.local, key);
    return ours && ours->hash == hash;
  }

  // A commit that did not go through ends the key's run: as failed, or as a
  // conflict whose current entry is remembered. None when it went through.
  std::optional<RunEnd> unless_committed(const std::string& key, CommitOutcome& c) {
    switch (c.kind) {
      case CommitOutcome::Kind::failed:
        return failed(std::move(c.message));
      case CommitOutcome::Kind::conflict:
        if (c.entry)
          if (auto put = remote_put(db_, key, *c.entry); !put) return failed(put.error().message);
        return conflict(std::move(c.entry));
      case CommitOutcome::Kind::ok:
        break;
    }
    return std::nullopt;
  }

  RunEnd delete_remote(const std::string& key, const Entry& remote) {
    if (remote.hash)
      if (auto noted = note_deleted(key, *remote.hash); !noted)
        return failed(noted.error().message);
    CommitOutcome c = commit_entry(ctx_.client, {remote.path, remote.rev, std::nullopt, 0});
    if (auto end = unless_committed(key, c)) return std::move(*end);
    if (auto put = base_put(db_, key, *c.entry); !put) return failed(put.error().message);
    s_.deleted_remote.push_back(remote.path);
    return done();
  }

  RunEnd delete_local(const std::string& key, const LocalFile& local, const Entry& remote) {
    if (!file_has_hash(local.abs, local.hash)) return done();
    if (auto trashed = move_to_trash(local.abs); !trashed) return failed(trashed.error());
    if (auto put = base_put(db_, key, remote); !put) return failed(put.error().message);
    s_.deleted_local.push_back(local.path);
    return done();
  }

  RunEnd merge(const std::string& key, const LocalFile& local, const BaseRow* base,
               const Entry& remote) {
    auto mine = read_whole_file(local.abs);
    if (!mine) return failed(errno_text(mine.error()));
    if (hash_hex(*mine) != local.hash) return done();
    auto theirs = download_blob(ctx_.client, *remote.hash);
    if (!theirs) return failed(theirs.error().message);
    if (auto sent = meta_get(db_, kMergeSent);
        sent && *sent == merge_sent(key, local.hash, *remote.hash))
      return take_sent_merge(key, local, remote, *theirs);

    if (base && base->hash && is_mergeable(local.path)) {
      auto base_bytes = download_blob(ctx_.client, *base->hash);
      if (!base_bytes) return failed(base_bytes.error().message);
      auto b = read_merge_text(*base_bytes);
      auto m = read_merge_text(*mine);
      auto t = read_merge_text(*theirs);
      if (b && m && t && m->repaired == 0 && m->encoding != TextEncoding::Windows1252 &&
          !m->mixed) {
        MergeResult merged = merge_three_way(b->text, m->text, t->text);
        if (!merged.conflict) {
          auto bytes =
              encode_text(apply_changes(m->text, merged.changes), m->line_ending, m->encoding);
          if (!bytes) return failed(bytes.error().message());
          return send_merged(key, local, remote, std::move(*bytes));
        }
      }
    }

    if (!base && local.path != remote.path)
      if (auto kept = keep_own_name(key, true); !kept) return failed(kept.error().message);
    if (is_unedited_welcome(local.path, *mine)) {
      auto written = write_synced_file(local, *theirs);
      if (!written) return failed(written.error().message);
      if (!*written) return done();
      if (auto r = remember_file(db_, key, local.abs, *remote.hash); !r)
        return failed(r.error().message);
      return failed_or_done(base_put(db_, key, remote, local.path));
    }
    return conflict_copy(key, local, remote, *mine, *theirs);
  }

  // The server holds the merge this device sent, whose answer was lost: the
  // file takes it as it would have then, with no second merge.
  RunEnd take_sent_merge(const std::string& key, const LocalFile& local, const Entry& remote,
                         const std::string& merged) {
    auto written = write_synced_file(local, merged);
    if (!written) return failed(written.error().message);
    if (!*written) return done();
    if (auto r = remember_file(db_, key, local.abs, *remote.hash); !r)
      return failed(r.error().message);
    if (auto put = base_put(db_, key, remote, local.path); !put) return failed(put.error().message);
    s_.merged.push_back(local.path);
    return done();
  }

  // The merged bytes reach the server before the local file: a failed send
  // leaves the file as the scan saw it, so the next round merges again.
  RunEnd send_merged(const std::string& key, const LocalFile& local, const Entry& remote,
                     std::string bytes) {
    const std::string hash = hash_hex(bytes);
    // Remembered before the commit: an answer cut off after the server took
    // it must not make the next round merge the merge with the same text.
    if (auto put = meta_put(db_, kMergeSent, merge_sent(key, local.hash, hash)); !put)
      return failed(put.error().message);
    const bool follow = renamed_elsewhere(key, local, &remote);
    const bool own = remote.path != local.path && (own_name(key) || follow);
    CommitOutcome c = send_bytes(ctx_.client, own ? remote.path : local.path, bytes, remote.rev);
    if (auto end = unless_committed(key, c)) return std::move(*end);
    auto written = write_synced_file(local, bytes);
    if (!written) return failed(written.error().message);
    if (!*written) {
      // The writer typed meanwhile: the base stays, so the next round merges
      // the new text with ours instead of sending over it.
      return failed_or_done(remote_put(db_, key, *c.entry));
    }
    if (auto put = base_put(db_, key, *c.entry, local.path); !put)
      return failed(put.error().message);
    if (auto r = remember_file(db_, key, local.abs, hash); !r) return failed(r.error().message);
    s_.merged.push_back(local.path);
    if (follow) s_.again = true;
    return done();
  }

  RunEnd conflict_copy(const std::string& key, const LocalFile& local, const Entry& remote,
                       const std::string& mine, const std::string& theirs) {
    const std::string stamp = ctx_.clock();
    std::string name = conflict_name(local.path, ctx_.device_name, stamp);
    for (int n = 2; file_system().lstat(synk_path_in_root(ctx_.root, name)); ++n)
      name = conflict_name(local.path, ctx_.device_name, stamp + " " + std::to_string(n));
    auto folder = open_folder_in_root(ctx_.root, name);
    if (!folder) return failed(folder_in_root_error(name, folder.error()));
    if (auto copied = write_new_atomic(folder->target(), mine); !copied)
      return failed(copied.error().message());
    auto written = write_synced_file(local, theirs);
    if (!written) return failed(written.error().message);
    if (*written) {
      if (auto r = remember_file(db_, key, local.abs, *remote.hash); !r)
        return failed(r.error().message);
      if (auto put = base_put(db_, key, remote, local.path); !put)
        return failed(put.error().message);
    }
    s_.conflicts.push_back(name);
    if (ctx_.copies != nullptr) ctx_.copies->push_back(name);
    s_.again = true;
    return done();
  }

  Result<std::vector<std::pair<std::string, std::string>>> deleted_content() {
    std::vector<std::pair<std::string, std::string>> out;
    auto stored = meta_get(db_, kDeletedContent);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return out;
    if (auto parsed = parse_json(**stored); parsed && parsed->is_array())
      for (const Json& pair : *parsed)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
          out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    return out;
  }

  Status note_deleted(const std::string& key, const std::string& hash) {
    auto list = deleted_content();
    if (!list) return std::unexpected(list.error());
    std::erase_if(*list, [&](const auto& pair) { return pair.first == key; });
    list->emplace_back(key, hash);
    if (list->size() > kMostDeletedKept)
      list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(kMostDeletedKept));
    Json out = Json::array();
    for (const auto& [k, h] : *list) out.push_back(Json::array({k, h}));
    return meta_put(db_, kDeletedContent, to_compact(out));
  }

  // What the key held before the text came back: the last shared state, or
  // for a text deleted here what it held then.
  std::optional<std::string> content_before(const std::string& key) {
    const BaseRow* base = find_in(p_.base, key);
    if (base && base->hash) return base->hash;
    auto list = deleted_content();
    if (!list) return std::nullopt;
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      if (it->first == key) return it->second;
    return std::nullopt;
  }

  // A text that came back (deleted on one side, edited on the other) while
  // another file holds what it held before: it was renamed or moved there
  // on the side that deleted it, and now stands twice.
  void find_twice() {
    static const std::string kEmpty = hash_hex("");
    for (const auto& [key, path] : revived_) {
      const auto before = content_before(key);
      // Every empty file holds that; it tells nothing.
      if (!before || *before == kEmpty) continue;
      std::optional<std::string> renamed;
      for (const auto& [k, file] : p_.local)
        if (!renamed && k != key && file.hash == *before) renamed = file.path;
      for (const auto& [k, e] : p_.remote)
        if (!renamed && k != key && e.hash == *before) renamed = e.path;
      if (renamed) s_.twice.emplace_back(*renamed, path);
    }
  }

  // Whether the key's file keeps its own spelling here.
  bool own_name(const std::string& key) {
    if (!own_names_) {
      own_names_.emplace();
      auto stored = meta_get(db_, kOwnNames);
      if (stored && *stored)
        if (auto parsed = parse_json(**stored); parsed && parsed->is_array())
          for (const Json& k : *parsed)
            if (k.is_string()) own_names_->insert(k.get<std::string>());
    }
    return own_names_->contains(key);
  }

  Status keep_own_name(const std::string& key, bool keep) {
    if (own_name(key) == keep) return {};
    if (keep)
      own_names_->insert(key);
    else
      own_names_->erase(key);
    Json list = Json::array();
    for (const std::string& k : *own_names_) list.push_back(k);
    return meta_put(db_, kOwnNames, to_compact(list));
  }

  const PassContext& ctx_;
  SynkDb& db_;
  PreparedRound& p_;
  PassSummary& s_;
  bool hold_deletes_ = false;
  std::optional<std::set<std::string>> own_names_;
  // (key, path here) of the texts this round brought back.
  std::vector<std::pair<std::string, std::string>> revived_;
};

}  // namespace

PlanAction classify_key(std::string_view key, const std::map<std::string, BaseRow>& base,
                        const std::map<std::string, LocalFile>& local,
                        const std::map<std::string, Entry>& remote) {
  return classify(find_in(local, key), find_in(base, key), find_in(remote, key));
}

std::uint64_t delete_limit(std::uint64_t base_rows) {
  return std::max<std::uint64_t>(25, base_rows / 20);
}

Result<PassSummary> synk_pass(const PassContext& ctx) {
  auto prepared = prepare_pass(ctx.root, *ctx.db, ctx.client);
  if (!prepared) return std::unexpected(prepared.error());
  Round round(ctx, *prepared);
  if (auto ran = round.run(); !ran) return std::unexpected(ran.error());
  return std::move(prepared->summary);
}

}  // namespace penvik::synk
