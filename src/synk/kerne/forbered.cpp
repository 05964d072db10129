#include "synk/kerne/forbered.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <set>

#include "files.h"
#include "language.h"
#include "platform/fs.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/sti.h"
#include "text.h"

namespace penvik::synk {
namespace {

namespace stdfs = std::filesystem;

std::string unexpected_answer(std::string_view description) {
  return trs("Uventet svar fra synkroniseringsserveren: ",
             "Unexpected answer from the sync server: ") +
         std::string(description);
}

// The stored feed position: digits with at most one leading "+"; anything
// else starts the feed from the beginning.
std::uint64_t parse_seq(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

Status read_feed(SynkDb& db, const SynkClient& client) {
  auto stored = meta_get(db, "seq");
  if (!stored) return std::unexpected(stored.error());
  std::uint64_t since = *stored ? parse_seq(**stored) : 0;
  for (;;) {
    auto page = fetch_changes(client, since);
    if (!page) return std::unexpected(page.error());
    // A page that promises more but moves nowhere would be asked for again
    // and again.
    if (page->more && page->seq <= since)
      return fail(unexpected_answer(trs("ændringslisten kom ikke videre end nummer ",
                                        "the change feed did not move past number ") +
                                    std::to_string(since)));
    if (page->more && page->entries.empty())
      return fail(unexpected_answer(
          trs("en side af ændringslisten var tom", "a page of the change feed was empty")));
    for (const Entry& e : page->entries) {
      auto checked = check_rel_path(e.path);
      if (!checked || *checked != e.path) continue;
      if (auto put = remote_put(db, lower_path(e.path), e); !put) return put;
    }
    if (auto put = meta_put(db, "seq", std::to_string(page->seq)); !put) return put;
    if (!page->more) return {};
    since = page->seq;
  }
}

std::vector<std::string> read_ignore_entries(const stdfs::path& root) {
  auto text = read_whole_file(root / kIgnoreFileName);
  if (!text || !is_utf8(*text)) return {};
  return ignore_entries(*text);
}

// The names of a relative path found on disk.
class Scan {
 public:
  Scan(const stdfs::path& root, int root_fd, SynkDb& db, const std::vector<std::string>& ignore,
       PreparedRound& out)
      : root_(root), root_fd_(root_fd), db_(db), ignore_(ignore), out_(out) {}

  Status run() {
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
      const std::string rel = std::move(stack.back());
      stack.pop_back();
      std::vector<std::string> subfolders;
      if (auto listed = folder(rel, subfolders); !listed) return listed;
      // The last pushed is visited first: reverse order of discovery.
      for (auto& sub : subfolders) stack.push_back(std::move(sub));
    }
    return {};
  }

  std::set<std::string> left_alone;
  std::vector<std::string> unwalked;  // keys with "/" appended

 private:
  Status folder(const std::string& rel, std::vector<std::string>& subfolders) {
    SeamFd fd;
    int dirfd = root_fd_;
    if (!rel.empty()) {
      // Reached from the root name by name without following a link, so a
      // link that appeared after the folder was found is not entered.
      auto opened = open_folder_nofollow(root_fd_, rel_path_names(rel));
      if (!opened) {
        note_unwalked(rel);
        return {};
      }
      fd = std::move(*opened);
      dirfd = fd.get();
    }
    auto names = file_system().list_dir_fd(dirfd);
    if (!names) {
      if (rel.empty()) return fail("Synkmappen kunne ikke læses helt. Synken prøver igen.");
      note_unwalked(rel);
      return {};
    }
    for (const std::string& name : *names) {
      if (!is_utf8(name) || name.starts_with('.')) continue;
      std::string path = rel.empty() ? name : rel + "/" + name;
      if (auto done = entry(dirfd, name, path, subfolders); !done) return done;
    }
    return {};
  }

  Status entry(int dirfd, const std::string& name, const std::string& found,
               std::vector<std::string>& subfolders) {
    // "\" is a separator to the other devices; such a name cannot be one file there.
    auto checked = name.find('\\') == std::string::npos
                       ? check_rel_path(found)
                       : std::expected<std::string, NameProblem>(std::unexpected(
                             NameProblem{NameProblem::Kind::BadChar, "\\"}));
    auto meta = file_system().fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!meta) {
      if (checked) left_alone.insert(lower_path(*checked));
      return {};
    }
    if (S_ISLNK(meta->st_mode)) {
      // Never followed; whatever the round knows below it stays untouched.
      if (checked) left_alone.insert(lower_path(*checked));
      note_unwalked(found);
      return {};
    }
    if (S_ISDIR(meta->st_mode)) {
      if (is_ignored(ignore_, checked ? *checked : found))
        note_unwalked(found);
      else
        subfolders.push_back(found);
      return {};
    }
    if (!checked) {
      if (is_mergeable(found)) out_.summary.skipped.emplace_back(found, checked.error().message());
      return {};
    }
    const std::string& path = *checked;
    std::string key = lower_path(path);
    if (!S_ISREG(meta->st_mode)) {
      left_alone.insert(std::move(key));
      return {};
    }
    const auto size = static_cast<std::uint64_t>(meta->st_size);
    if (!is_synced_file(path, size, ignore_)) {
      left_alone.insert(std::move(key));
      return {};
    }
    if (auto twin = out_.local.find(key); twin != out_.local.end()) {
      out_.summary.skipped.emplace_back(path, "Hedder det samme som »" + twin->second.path +
                                                  "« bortset fra store og små bogstaver.");
      return {};
    }
    const auto mtime_ns = mtime_ns_since_1970(meta->st_mtim);
    if (!mtime_ns) {
      left_alone.insert(std::move(key));
      return {};
    }
    auto cached = cache_get(db_, key, size, *mtime_ns);
    if (!cached) return std::unexpected(cached.error());
    std::string hash;
    if (*cached) {
      hash = std::move(**cached);
    } else {
      auto bytes = read_whole_file_at(dirfd, name, kMaxSyncedSize);
      if (!bytes) {
        left_alone.insert(std::move(key));
        return {};
      }
      hash = hash_hex(*bytes);
      if (auto put = cache_put(db_, key, size, *mtime_ns, hash); !put) return put;
    }
    out_.local.emplace(std::move(key), LocalFile{path, synk_path_in_root(root_, found), hash});
    return {};
  }

  void note_unwalked(const std::string& found) {
    auto checked = check_rel_path(found);
    unwalked.push_back(lower_path(checked ? *checked : found) + "/");
  }

  const stdfs::path& root_;
  const int root_fd_;
  SynkDb& db_;
  const std::vector<std::string>& ignore_;
  PreparedRound& out_;
};

Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

Json pass_summary_json(const PassSummary& s) {
  Json skipped = Json::array();
  for (const auto& [path, reason] : s.skipped) skipped.push_back(Json::array({path, reason}));
  Json out = Json::object();
  out["uploaded"] = strings(s.uploaded);
  out["downloaded"] = strings(s.downloaded);
  out["deletedLocal"] = strings(s.deleted_local);
  out["deletedRemote"] = strings(s.deleted_remote);
  out["merged"] = strings(s.merged);
  out["conflicts"] = strings(s.conflicts);
  out["resurrected"] = strings(s.resurrected);
  out["skipped"] = std::move(skipped);
  out["heldDeletes"] = s.held_deletes;
  out["errors"] = strings(s.errors);
  out["again"] = s.again;
  return out;
}

Result<PreparedRound> prepare_pass(const stdfs::path& root, SynkDb& db, const SynkClient& client) {
  FileSystem& fs = file_system();
  // The root itself may be a link; it is resolved once, here.
  auto marker = fs.stat(root / kMarkerName);
  if (!marker || !S_ISREG(marker->st_mode))
    return fail("Synkmappen " + root.string() + " mangler sin markørfil (" + kMarkerName +
                "). Synken venter, så en mappe, der ikke er tilgængelig, ikke bliver læst som "
                "slettet.");
  const std::vector<std::string> ignore = read_ignore_entries(root);
  if (auto fed = read_feed(db, client); !fed) return std::unexpected(fed.error());

  auto opened = fs.open(root, O_RDONLY | O_DIRECTORY);
  if (!opened) return fail("Synkmappen kunne ikke læses: " + errno_text(opened.error()));
  const SeamFd root_fd(*opened);

  PreparedRound round;
  Scan scan(root, root_fd.get(), db, ignore, round);
  if (auto scanned = scan.run(); !scanned) return std::unexpected(scanned.error());

  auto base = load_base(db);
  if (!base) return std::unexpected(base.error());
  round.base = std::move(*base);
  auto remote = load_remote(db);
  if (!remote) return std::unexpected(remote.error());
  round.remote = std::move(*remote);

  std::set<std::string> keys;
  for (const auto& [key, row] : round.base) keys.insert(key);
  for (const auto& [key, file] : round.local) keys.insert(key);
  for (const auto& [key, e] : round.remote)
    if (is_synced_file(e.path, e.size, ignore)) keys.insert(key);
  for (const std::string& key : scan.left_alone) keys.erase(key);
  for (const std::string& prefix : scan.unwalked) {
    auto it = keys.lower_bound(prefix);
    while (it != keys.end() && it->starts_with(prefix)) it = keys.erase(it);
  }
  // An ignored path is neither deleted on the server nor downloaded here.
  std::erase_if(keys, [&](const std::string& key) { return is_ignored(ignore, key); });
  round.keys.assign(keys.begin(), keys.end());
  return round;
}

}  // namespace penvik::synk
