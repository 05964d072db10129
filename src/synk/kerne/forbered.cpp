#include "synk/kerne/forbered.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <set>

#include "core/language.h"
#include "core/text.h"
#include "files/files.h"
#include "platform/fs.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/overfoer.h"
#include "synk/kerne/sti.h"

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

// The meta row of the server's paths this device cannot take: a JSON array
// of the paths as the server spells them, whose files exist there. The feed
// passes each path once, so the list is kept for the rounds after it.
constexpr std::string_view kRefusedPaths = "afviste";

Result<std::set<std::string>> refused_paths(SynkDb& db) {
  auto stored = meta_get(db, kRefusedPaths);
  if (!stored) return std::unexpected(stored.error());
  std::set<std::string> out;
  if (!*stored) return out;
  auto parsed = parse_json(**stored);
  if (parsed && parsed->is_array())
    for (const Json& p : *parsed)
      if (p.is_string()) out.insert(p.get<std::string>());
  return out;
}

Status store_refused_paths(SynkDb& db, const std::set<std::string>& paths) {
  Json list = Json::array();
  for (const std::string& p : paths) list.push_back(p);
  return meta_put(db, kRefusedPaths, to_compact(list));
}

// A change feed page too large to read is the server's fault, not the
// connection's.
std::string too_large_page() {
  return trs("Synkroniseringsserveren sendte en side af ændringslisten på over 10 MiB, og "
             "så meget kan synken ikke læse på én gang. Serveren skal dele listen i mindre "
             "sider.",
             "The sync server sent a page of the change feed larger than 10 MiB, which is "
             "more than sync reads at once. The server must split the list into smaller "
             "pages.");
}

Status read_feed(SynkDb& db, const SynkClient& client) {
  auto stored = meta_get(db, "seq");
  if (!stored) return std::unexpected(stored.error());
  std::uint64_t since = *stored ? parse_seq(**stored) : 0;
  auto refused = refused_paths(db);
  if (!refused) return std::unexpected(refused.error());
  for (;;) {
    bool too_large = false;
    auto page = fetch_changes(client, since, &too_large);
    if (!page && too_large) return fail(too_large_page());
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
    const std::set<std::string> before = *refused;
    for (const Entry& e : page->entries) {
      auto checked = check_rel_path(e.path);
      if (!checked || *checked != e.path) {
        // Never stored as a key; named in every round while the server has it.
        if (e.hash)
          refused->insert(e.path);
        else
          refused->erase(e.path);
        continue;
      }
      if (auto put = remote_put(db, lower_path(e.path), e); !put) return put;
    }
    if (*refused != before)
      if (auto put = store_refused_paths(db, *refused); !put) return put;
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

// Why a file takes no part, as the writer reads it.
std::string too_large_reason() {
  return trs("Filen er større end 20 MiB (20.971.520 byte).",
             "The file is larger than 20 MiB (20,971,520 bytes).");
}
// A path from the server that no device could hold as it is spelt.
std::string server_name_reason(std::string_view path) {
  auto checked = check_rel_path(path);
  const std::string why =
      checked ? trs("Navnet er ikke skrevet med »/« og i Unicode-formen NFC, som alle enheder "
                    "skal bruge.",
                    "The name is not written with »/« and in the Unicode form NFC that every "
                    "device must use.")
              : checked.error().message();
  return trs("Findes på serveren, men kan ikke hentes hertil: ",
             "On the server, but cannot be fetched here: ") +
         why;
}
// The server's path as the writer can read it: control characters (a NUL
// among them) as their visible symbols, other hidden characters (a
// direction mark, a zero-width space) as U+FFFD.
std::string shown_server_path(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      // U+2400 + u: "␀" and its neighbours.
      out += "\xE2\x90";
      out += static_cast<char>(0x80 + u);
    } else {
      out += c;
    }
  }
  return shown_text(out);
}
std::string link_reason(std::string_view link) {
  return "»" + std::string(link) +
         trs("« er et symbolsk link her, og synken følger ikke links.",
             "« is a symbolic link here, and sync does not follow links.");
}
std::string not_utf8_reason() {
  return trs("Navnet er ikke gyldig UTF-8, så de andre enheder kan ikke læse det.",
             "The name is not valid UTF-8, so the other devices cannot read it.");
}
std::string unreadable_reason(int err) {
  return trs("Filen kunne ikke læses: ", "The file could not be read: ") + errno_text(err);
}
std::string unreadable_folder_reason() {
  return trs("Mappen kunne ikke læses; intet i den kommer med.",
             "The folder could not be read; nothing in it is synced.");
}
std::string not_plain_reason() {
  return trs("Det er ikke en almindelig fil.", "It is not an ordinary file.");
}
std::string twin_reason(std::string_view path, std::string_view twin) {
  // Both names check to the same NFC path: only the letters' composition differs.
  if (path == twin)
    return trs("Hedder det samme som »", "Has the same name as »") + std::string(twin) +
           trs("«; navnene er kun forskellige i, hvordan bogstaverne er sat sammen.",
               "«; the names differ only in how their letters are composed.");
  return trs("Hedder det samme som »", "Has the same name as »") + std::string(twin) +
         trs("« bortset fra store og små bogstaver.", "« apart from upper and lower case.");
}

// What the scan found of the sync root: the files that take part (in the
// prepared round), the keys it leaves alone and the folders it did not walk,
// each with the reason the writer is told, or none when the file is not one
// the sync would take anyway (an ignored one, another kind of file).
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

  struct Unwalked {
    std::string prefix;  // key with "/" appended
    std::string reason;
  };
  std::set<std::string> left_alone;
  std::vector<Unwalked> unwalked;
  // Keys already listed in `skipped`.
  std::set<std::string> listed;

 private:
  Status folder(const std::string& rel, std::vector<std::string>& subfolders) {
    SeamFd fd;
    int dirfd = root_fd_;
    if (!rel.empty()) {
      // Reached from the root name by name without following a link, so a
      // link that appeared after the folder was found is not entered.
      auto opened = open_folder_nofollow(root_fd_, rel_path_names(rel));
      if (!opened) {
        if (opened.error() == ELOOP || opened.error() == ENOTDIR) {
          note_unwalked(rel, link_reason(rel));
        } else {
          skip(rel, unreadable_folder_reason());
          note_unwalked(rel, unreadable_folder_reason());
        }
        return {};
      }
      fd = std::move(*opened);
      dirfd = fd.get();
    }
    auto names = file_system().list_dir_fd(dirfd);
    if (!names) {
      if (rel.empty()) return fail("Synkmappen kunne ikke læses helt. Synken prøver igen.");
      skip(rel, unreadable_folder_reason());
      note_unwalked(rel, unreadable_folder_reason());
      return {};
    }
    for (const std::string& name : *names) {
      if (name.starts_with('.')) continue;
      std::string path = rel.empty() ? name : rel + "/" + name;
      if (!is_utf8(name)) {
        not_utf8(dirfd, name, path);
        continue;
      }
      if (auto done = entry(dirfd, name, path, subfolders); !done) return done;
    }
    return {};
  }

  // A name no other device can read: listed when it is a folder, or a file
  // the sync would take with a readable name.
  void not_utf8(int dirfd, const std::string& name, const std::string& found) {
    auto meta = file_system().fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!meta) return;
    const std::string shown = utf8_lossy(found);
    if (S_ISDIR(meta->st_mode)) {
      if (!is_ignored(ignore_, shown)) skip(shown, not_utf8_reason());
      return;
    }
    if (S_ISREG(meta->st_mode) && is_synced_file(shown, 0, ignore_)) skip(shown, not_utf8_reason());
  }

  Status entry(int dirfd, const std::string& name, const std::string& found,
               std::vector<std::string>& subfolders) {
    // "\" is a separator to the other devices; such a name cannot be one file there.
    auto checked = name.find('\\') == std::string::npos
                       ? check_rel_path(found)
                       : std::expected<std::string, NameProblem>(std::unexpected(
                             NameProblem{NameProblem::Kind::BadChar, "\\"}));
    const std::string shown = checked ? *checked : found;
    // Whether the sync would take a file of this name, whatever its size.
    const bool wanted = is_synced_file(shown, 0, ignore_);
    auto meta = file_system().fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!meta) {
      if (checked)
        leave(lower_path(*checked), shown, wanted ? unreadable_reason(meta.error()) : "");
      return {};
    }
    if (S_ISLNK(meta->st_mode)) {
      // Never followed; whatever the round knows below it stays untouched.
      const std::string reason = is_ignored(ignore_, shown) ? "" : link_reason(shown);
      // A link to a folder, wherever it leads, is named like a text would be:
      // everything the writer keeps below it stays out.
      auto target = file_system().fstatat(dirfd, name, 0);
      const bool folder = target && S_ISDIR(target->st_mode);
      const std::string key = lower_path(shown);
      if (checked || folder) leave(key, shown, wanted || folder ? reason : "");
      note_unwalked(found, reason);
      return {};
    }
    if (S_ISDIR(meta->st_mode)) {
      if (is_ignored(ignore_, shown))
        note_unwalked(found, "");
      else
        subfolders.push_back(found);
      return {};
    }
    if (!checked) {
      if (S_ISREG(meta->st_mode) && wanted) skip(found, checked.error().message());
      return {};
    }
    const std::string& path = *checked;
    std::string key = lower_path(path);
    if (!S_ISREG(meta->st_mode)) {
      leave(std::move(key), path, wanted ? not_plain_reason() : "");
      return {};
    }
    const auto size = static_cast<std::uint64_t>(meta->st_size);
    if (!is_synced_file(path, size, ignore_)) {
      leave(std::move(key), path, wanted ? too_large_reason() : "");
      return {};
    }
    if (auto twin = out_.local.find(key); twin != out_.local.end()) {
      out_.summary.skipped.emplace_back(path, twin_reason(path, twin->second.path));
      return {};
    }
    // A file whose times do not fit is hashed on every scan instead.
    const auto stamp = file_stamp(*meta);
    std::optional<std::string> cached;
    if (stamp) {
      auto got = cache_get(db_, key, *stamp);
      if (!got) return std::unexpected(got.error());
      cached = std::move(*got);
    }
    std::string hash;
    if (cached) {
      hash = std::move(*cached);
    } else {
      auto bytes = read_whole_file_at(dirfd, name, kMaxSyncedSize);
      if (!bytes) {
        leave(std::move(key), path, unreadable_reason(bytes.error()));
        return {};
      }
      hash = hash_hex(*bytes);
      if (stamp)
        if (auto put = cache_put(db_, key, *stamp, hash); !put) return put;
    }
    out_.local.emplace(std::move(key), LocalFile{path, synk_path_in_root(root_, found), hash});
    return {};
  }

  void skip(const std::string& path, std::string reason) {
    out_.summary.skipped.emplace_back(path, std::move(reason));
  }

  // The key takes no part; with a reason the file is listed as `shown`.
  void leave(std::string key, const std::string& shown, std::string reason) {
    if (!reason.empty() && listed.insert(key).second) skip(shown, std::move(reason));
    left_alone.insert(std::move(key));
  }

  void note_unwalked(const std::string& found, std::string reason) {
    auto checked = check_rel_path(found);
    unwalked.push_back({lower_path(checked ? *checked : found) + "/", std::move(reason)});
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
  Json twice = Json::array();
  for (const auto& [renamed, newer] : s.twice) twice.push_back(Json::array({renamed, newer}));
  out["twice"] = std::move(twice);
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
  for (const auto& [prefix, reason] : scan.unwalked) {
    auto it = keys.lower_bound(prefix);
    while (it != keys.end() && it->starts_with(prefix)) it = keys.erase(it);
  }
  // The server's files that stay there, unless the local side already named them.
  for (const auto& [key, e] : round.remote) {
    if (!e.hash || scan.listed.contains(key) || !is_synced_file(e.path, 0, ignore)) continue;
    std::string reason;
    if (e.size > kMaxSyncedSize) reason = too_large_reason();
    for (const auto& [prefix, why] : scan.unwalked)
      if (reason.empty() && key.starts_with(prefix)) reason = why;
    if (reason.empty()) continue;
    scan.listed.insert(key);
    round.summary.skipped.emplace_back(e.path, std::move(reason));
  }
  // The server's files under names no device could hold.
  auto refused = refused_paths(db);
  if (!refused) return std::unexpected(refused.error());
  for (const std::string& path : *refused)
    round.summary.skipped.emplace_back(shown_server_path(path), server_name_reason(path));
  // An ignored path is neither deleted on the server nor downloaded here.
  std::erase_if(keys, [&](const std::string& key) { return is_ignored(ignore, key); });
  round.keys.assign(keys.begin(), keys.end());
  return round;
}

}  // namespace penvik::synk
