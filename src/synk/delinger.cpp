/*
 * Keeps this PC's list of shares in a JSON file and merges what guests wrote back into the shared
 * document. The commands join that list with the server's records by share and link id. Creating a
 * share stores the document as a snapshot; merging fetches a guest's text, restores the pieces
 * withheld from it, rebuilds the whole document and compares it with the link's shadow, the last
 * version taken over. Merging saves nothing: share_fetched stores the new shadow and revision. The
 * file is read and written whole, so a command that changes it holds shares_lock from the read to
 * the write.
 */
#include "synk/delinger.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/language.h"
#include "core/text.h"
#include "files/diff.h"
#include "files/files.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "synk/fields.h"

namespace penvik::synk {
namespace {

constexpr const char* kSharesFile = "delinger.json";

std::string read_prefix() {
  return trs("Listen over delinger kunne ikke læses: ", "The list of shares could not be read: ");
}

std::string gone_here() {
  return trs("Delingen findes ikke længere på denne pc.", "The share no longer exists on this PC.");
}

// --- The file ---------------------------------------------------------------

Result<Removed> removed_from(const Json& value, std::string_view record = "Removed") {
  // `record` only names the source in messages: "Removed" for the file, "req.removed" for a
  // request.
  if (!value.is_object())
    return fail(std::string(record) + ": " + trs("ikke et JSON-objekt", "not a JSON object"));
  const Fields f(value, record);
  Removed r;
  auto at = f.unsigned_number("at");
  if (!at) return std::unexpected(at.error());
  r.at = *at;
  auto text = f.string("text");
  if (!text) return std::unexpected(text.error());
  r.text = std::move(*text);
  return r;
}

Result<std::vector<Removed>> removed_list(const Fields& f, const Json* list,
                                          std::string_view record) {
  // `list` is dereferenced at once, so it must not be null. One bad item fails the whole list,
  // because a piece left out would be missing from the merged document.
  if (!list->is_array()) return f.wrong("removed", tr("en liste", "an array"));
  std::vector<Removed> out;
  for (const Json& item : *list) {
    auto r = removed_from(item, record);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<LocalLink> local_link_from(const Json& value) {
  if (!value.is_object())
    return fail("LocalLink: " + trs("ikke et JSON-objekt", "not a JSON object"));
  const Fields f(value, "LocalLink");
  LocalLink l;
  // Pairs each key with the member it fills, so one loop reads all four texts. The first bad key
  // in this order is the one reported.
  for (auto [key, field] : {std::pair{"id", &l.id}, std::pair{"name", &l.name},
                            std::pair{"url", &l.url}, std::pair{"shadow", &l.shadow}}) {
    auto s = f.string(key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto rev = f.unsigned_number("fetchedRev");
  if (!rev) return std::unexpected(rev.error());
  l.fetched_rev = *rev;
  return l;
}

Result<LocalShare> local_share_from(const Json& value) {
  if (!value.is_object())
    return fail("LocalShare: " + trs("ikke et JSON-objekt", "not a JSON object"));
  const Fields f(value, "LocalShare");
  LocalShare s;
  for (auto [key, field] :
       {std::pair{"id", &s.id}, std::pair{"path", &s.path}, std::pair{"title", &s.title}}) {
    auto v = f.string(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // Read as signed, unlike the offsets `from` and `to` below, which cannot be negative.
  auto created = f.signed_number("created");
  if (!created) return std::unexpected(created.error());
  s.created = *created;
  auto snapshot = f.string("snapshot");
  if (!snapshot) return std::unexpected(snapshot.error());
  s.snapshot = std::move(*snapshot);
  auto from = f.unsigned_number("from");
  if (!from) return std::unexpected(from.error());
  s.from = *from;
  auto to = f.unsigned_number("to");
  if (!to) return std::unexpected(to.error());
  s.to = *to;
  auto base = f.string("base");
  if (!base) return std::unexpected(base.error());
  s.base = std::move(*base);
  auto removed = f.get("removed");
  if (!removed) return std::unexpected(removed.error());
  auto pieces = removed_list(f, *removed, "Removed");
  if (!pieces) return std::unexpected(pieces.error());
  s.removed = std::move(*pieces);
  auto links = f.get("links");
  if (!links) return std::unexpected(links.error());
  if (!(*links)->is_array()) return f.wrong("links", tr("en liste", "an array"));
  for (const Json& item : **links) {
    auto l = local_link_from(item);
    if (!l) return std::unexpected(l.error());
    s.links.push_back(std::move(*l));
  }
  return s;
}

Json removed_json(const std::vector<Removed>& removed) {
  Json out = Json::array();
  for (const Removed& r : removed) out.push_back(Json{{"at", r.at}, {"text", r.text}});
  return out;
}

// The keys must match those local_share_from and local_link_from read; a key renamed on one side
// only would make the saved list unreadable.
Json local_share_json(const LocalShare& s) {
  Json links = Json::array();
  for (const LocalLink& l : s.links)
    links.push_back(Json{{"id", l.id},
                         {"name", l.name},
                         {"url", l.url},
                         {"shadow", l.shadow},
                         {"fetchedRev", l.fetched_rev}});
  return Json{
      {"id", s.id},           {"path", s.path},         {"title", s.title},
      {"created", s.created}, {"snapshot", s.snapshot}, {"from", s.from},
      {"to", s.to},           {"base", s.base},         {"removed", removed_json(s.removed)},
      {"links", links}};
}

// The first record with `id`, or null.
template <typename Shares>
auto* find_share(Shares& shares, std::string_view id) {
  // The pointer leads into the container itself, so a change made through it is part of the list
  // that is written afterwards. It is valid only until the container is resized or destroyed.
  const auto it =
      std::find_if(shares.begin(), shares.end(), [&](const LocalShare& s) { return s.id == id; });
  return it == shares.end() ? nullptr : &*it;
}

// Serves both the local links and the server's, which need only have an `id`. Gives null when none
// matches.
template <typename Links>
auto* find_link(Links& links, std::string_view id) {
  const auto it =
      std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.id == id; });
  return it == links.end() ? nullptr : &*it;
}

// --- Merging ----------------------------------------------------------------

// The byte offset of the first character boundary at or after `units`
// UTF-16 code units; the end when the text is shorter.
std::size_t boundary_at_or_after(std::string_view text, std::uint64_t units) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  while (i < text.size() && seen < units) {
    // A character is taken whole: its units are counted at its first byte and the bytes that count
    // 0 are skipped. In "aæ😀b", 2 units give byte 3. 3 units fall inside the emoji's pair, so the
    // result is byte 7, just after it.
    seen += utf16_units_of_byte(static_cast<unsigned char>(text[i]));
    ++i;
    while (i < text.size() && utf16_units_of_byte(static_cast<unsigned char>(text[i])) == 0) ++i;
  }
  return i;
}

// Where a piece cut out at `at` of the base sits in the guest's text, given
// the edits that turned the base into it.
std::uint64_t piece_position(const std::vector<TextChange>& edits, std::uint64_t at) {
  // Sums how far the edits before `at` move the text. If 2..5 is replaced by one unit, shift is 1
  // - 3 = -2 and a piece at 8 lands at 6. A piece at 4 is inside the stretch and lands at 2 + 1 =
  // 3. The edits must come in ascending order, since the loop stops at the first one that ends
  // after `at`.
  std::int64_t shift = 0;
  auto clamp = [](std::int64_t v) {
    // A negative sum would turn into a huge unsigned offset, so it becomes 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v));
  };
  for (const TextChange& e : edits) {
    const auto inserted = static_cast<std::int64_t>(utf16_length(e.insert));
    // An insertion exactly at `at` also counts here, so the piece ends up after what the guest
    // typed there.
    if (e.to <= at) {
      shift += inserted - static_cast<std::int64_t>(e.to - e.from);
      continue;
    }
    // Inside a replaced stretch the piece follows the guest's replacement.
    if (e.from < at)
      return clamp(static_cast<std::int64_t>(e.from) + shift) +
             static_cast<std::uint64_t>(inserted);
    // This edit starts at or after the piece, as do those that follow, so none of them can move
    // it.
    return clamp(static_cast<std::int64_t>(at) + shift);
  }
  return clamp(static_cast<std::int64_t>(at) + shift);
}

// White space as the tag readers skip it after "<!--".
bool tag_space(char32_t cp) {
  // U+FEFF lacks Unicode's White_Space property and has to be named separately.
  return cp == 0xFEFF || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Changes A to Z only; the bytes of multi-byte characters pass through untouched.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// --- Commands ---------------------------------------------------------------

Json null_or(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The `req` of "share_create", read as strictly as the dispatcher reads
// arguments.
struct CreateRequest {
  std::string path;
  std::string title;
  std::string snapshot;
  // UTF-16 offsets of the shared stretch within `snapshot`; merge_guest_text turns them into byte
  // offsets.
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string base;
  std::vector<Removed> removed;
  std::vector<std::string> names;
  std::optional<std::uint32_t> days;
};

Result<CreateRequest> create_request_from(const Json& value) {
  const Fields f(value, "req");
  CreateRequest r;
  for (auto [key, field] : {std::pair{"path", &r.path}, std::pair{"title", &r.title},
                            std::pair{"snapshot", &r.snapshot}, std::pair{"base", &r.base}}) {
    auto v = f.string(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto from = f.unsigned_number("from");
  if (!from) return std::unexpected(from.error());
  r.from = *from;
  auto to = f.unsigned_number("to");
  if (!to) return std::unexpected(to.error());
  r.to = *to;
  auto removed = f.get("removed");
  if (!removed) return std::unexpected(removed.error());
  auto pieces = removed_list(f, *removed, "req.removed");
  if (!pieces) return std::unexpected(pieces.error());
  r.removed = std::move(*pieces);
  auto names = f.get("names");
  if (!names) return std::unexpected(names.error());
  const auto is_string = [](const Json& n) { return n.is_string(); };
  // Every element is checked before any is converted, so the loop below meets strings only.
  if (!(*names)->is_array() || !std::all_of((*names)->begin(), (*names)->end(), is_string))
    return f.wrong("names", tr("en liste af tekster", "an array of strings"));
  for (const Json& n : **names) r.names.push_back(n.get<std::string>());
  auto days = f.get("days", false);
  if (!days) return std::unexpected(days.error());
  // A missing key (a null pointer) and a JSON null both leave `days` unset.
  if (*days != nullptr && !(*days)->is_null()) {
    // The type is tested before the number is read. The range test keeps the cast from wrapping:
    // 4294967296 would otherwise become 0.
    if (!(*days)->is_number_unsigned() || (*days)->get<std::uint64_t>() > UINT32_MAX)
      return f.wrong("days",
                     tr("et heltal uden fortegn eller null", "an unsigned integer or null"));
    r.days = static_cast<std::uint32_t>((*days)->get<std::uint64_t>());
  }
  return r;
}

Reply share_create(const CallContext&, const Json& args) {
  auto req = create_request_from(args.at("req"));
  if (!req) return std::unexpected(req.error());
  auto client = synk_client();
  if (!client) return std::unexpected(client.error());
  const std::string author = share_author();
  ShareCreateBody body{req->title, req->base, req->names, req->days, std::nullopt};
  // The body's `from` is the author's name, not the offset of the same name in the request. It
  // stays unset when there is no name.
  if (!author.empty()) body.from = author;
  auto info = create_share(*client, body);
  if (!info) return std::unexpected(info.error());

  LocalShare record{info->id,  req->path, info->title, info->created, req->snapshot,
                    req->from, req->to,   req->base,   req->removed,  {}};
  // Each link starts with the snapshot as its shadow and 1 as its fetched revision. Until the
  // guest's text makes the rebuilt document differ from the snapshot, a merge answers that there
  // is nothing new.
  for (const ShareLink& link : info->links)
    record.links.push_back({link.id, link.name, guest_link(*client, link), req->snapshot, 1});
  // Built before the record is moved into the list, since the record is empty or unspecified after
  // that.
  Json answer = merge_share_record(*info, &record);

  // Taken only after the server has answered, so a slow request does not hold up other commands.
  // The list is read inside the lock, so that a change made meanwhile is kept.
  std::lock_guard lock(shares_lock());
  auto shares = read_shares();
  if (!shares) return std::unexpected(shares.error());
  shares->push_back(std::move(record));
  if (auto written = write_shares(*shares); !written) return std::unexpected(written.error());
  return answer;
}

Reply share_list(const CallContext&, const Json&) {
  auto client = synk_client();
  if (!client) return std::unexpected(client.error());
  auto server = list_shares(*client);
  if (!server) return std::unexpected(server.error());
  auto local = read_shares();
  if (!local) return std::unexpected(local.error());
  Json out = Json::array();
  // The server decides which shares appear. One without a local record is still listed, with a
  // null path, while a local record the server does not know is left out.
  for (const ShareInfo& s : *server) out.push_back(merge_share_record(s, find_share(*local, s.id)));
  return out;
}

Reply share_fetched(const CallContext&, const Json& args) {
  const std::string id = args.at("id").get<std::string>();
  const std::string link_id = args.at("link").get<std::string>();
  if (!args.at("rev").is_number_unsigned())
    return fail(
        trs("«rev» er ikke et heltal uden fortegn.", "\"rev\" is not an unsigned integer."));
  std::lock_guard lock(shares_lock());
  auto shares = read_shares();
  if (!shares) return std::unexpected(shares.error());
  // `share` and `link` point into *shares, which is why writing *shares below saves the two
  // assignments.
  LocalShare* share = find_share(*shares, id);
  LocalLink* link = share ? find_link(share->links, link_id) : nullptr;
  if (link == nullptr) return fail(gone_here());
  link->shadow = args.at("shadow").get<std::string>();
  link->fetched_rev = args.at("rev").get<std::uint64_t>();
  if (auto written = write_shares(*shares); !written) return std::unexpected(written.error());
  return Json(nullptr);
}

Reply share_end(const CallContext&, const Json& args) {
  const std::string id = args.at("id").get<std::string>();
  const bool remove = args.at("delete").get<bool>();
  auto client = synk_client();
  if (!client) return std::unexpected(client.error());
  if (!remove) {
    // Stopping changes the server only. The local record stays, so the share's path and link
    // addresses are still known here.
    if (auto stopped = stop_share(*client, id); !stopped) return std::unexpected(stopped.error());
    return Json(nullptr);
  }
  // The server comes first: if it refuses, the local record is kept and the command can be
  // repeated.
  if (auto deleted = delete_share(*client, id); !deleted) return std::unexpected(deleted.error());
  std::lock_guard lock(shares_lock());
  auto shares = read_shares();
  if (!shares) return std::unexpected(shares.error());
  // Finding no match is not an error, as a share made on another PC has no record here.
  std::erase_if(*shares, [&](const LocalShare& s) { return s.id == id; });
  if (auto written = write_shares(*shares); !written) return std::unexpected(written.error());
  return Json(nullptr);
}

Reply share_merge(const CallContext&, const Json& args) {
  const std::string id = args.at("id").get<std::string>();
  const std::string link_id = args.at("link").get<std::string>();
  const std::string current = args.at("current").get<std::string>();
  auto shares = read_shares();
  if (!shares) return std::unexpected(shares.error());
  // The share and the link are looked up locally before any request, because the merge needs the
  // snapshot and shadow that only this PC's list holds.
  const LocalShare* share = find_share(*shares, id);
  if (share == nullptr)
    return fail(
        trs("Delingen er lavet på en anden pc. Forslagene kan kun hentes ind dér.",
            "The share was made on another PC. The suggestions can only be fetched there."));
  const LocalLink* link = find_link(share->links, link_id);
  if (link == nullptr)
    return fail(
        trs("Linket findes ikke længere på denne pc.", "The link no longer exists on this PC."));
  auto client = synk_client();
  if (!client) return std::unexpected(client.error());
  auto info = fetch_share(*client, id);
  if (!info) return std::unexpected(info.error());
  const ShareLink* server_link = find_link(info->links, link_id);
  if (server_link == nullptr)
    return fail(
        trs("Linket findes ikke længere på serveren.", "The link no longer exists on the server."));
  const std::string guest = rewrite_guest_tags(server_link->text.value_or(""));
  // The tags are rewritten before the merge, so the changes, the shadow and the guest text in the
  // answer all carry the same form.
  const MergeOutcome outcome = merge_guest_text(*share, link->shadow, guest, current);
  // Nothing is stored here. `rev` and the outcome's shadow are of the kind share_fetched takes, so
  // the link moves on only when that command is called.
  return Json{{"outcome", merge_outcome_json(outcome)},
              {"base", share->base},
              {"guest", guest},
              {"rev", server_link->rev},
              {"path", share->path}};
}

}  // namespace

std::mutex& shares_lock() {
  // Created on first use and shared by all callers. The mutex is not recursive, and read_shares
  // and write_shares do not take it, so a caller can hold it across both.
  static std::mutex lock;
  return lock;
}

std::string shares_text(const std::vector<LocalShare>& shares) {
  Json list = Json::array();
  for (const LocalShare& s : shares) list.push_back(local_share_json(s));
  return to_pretty(list);
}

Result<std::vector<LocalShare>> parse_shares(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return fail(trs("ikke en JSON-liste", "not a JSON array"));
  std::vector<LocalShare> out;
  // One unreadable record fails the whole text. Skipping it would lose that share for good at the
  // next write.
  for (const Json& item : *value) {
    auto s = local_share_from(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<LocalShare>> read_shares() {
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  auto bytes = read_whole_file(*folder / kSharesFile);
  if (!bytes) {
    // Only a missing file means an empty list. If other read errors did too, the next write would
    // replace the existing shares with a nearly empty list. As it is, commands stop before
    // writing.
    if (bytes.error() == ENOENT) return std::vector<LocalShare>{};
    return fail(read_prefix() + errno_text(bytes.error()));
  }
  auto shares = parse_shares(*bytes);
  if (!shares) return fail(read_prefix() + shares.error().message);
  return shares;
}

Status write_shares(const std::vector<LocalShare>& shares) {
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  // Folder and file are made for the owner alone (0700 and 0600), as the list holds document text
  // and the guests' links.
  if (auto made = make_dirs(*folder, 0700); !made) return fail(errno_text(made.error()));
  if (auto written = write_atomic(*folder / kSharesFile, shares_text(shares), {}, 0600); !written)
    return fail(
        trs("Listen over delinger kunne ikke gemmes: ", "The list of shares could not be saved: ") +
        written.error().message());
  return {};
}

std::string share_author() { return author_name(); }

Json merge_share_record(const ShareInfo& server, const LocalShare* local) {
  Json links = Json::array();
  for (const ShareLink& l : server.links) {
    // The address comes from the local record alone, so a link unknown here has a null url. Its
    // fetchedRev is then set to the server's own rev: a known link fetched at 3 with rev 5 shows a
    // difference, an unknown one at rev 5 shows 5 and 5.
    const LocalLink* known = local ? find_link(local->links, l.id) : nullptr;
    links.push_back(Json{{"id", l.id},
                         {"name", l.name},
                         {"url", known ? Json(known->url) : Json(nullptr)},
                         {"rev", l.rev},
                         {"fetchedRev", known ? known->fetched_rev : l.rev},
                         {"updated", null_or(l.updated)},
                         {"lastSeen", null_or(l.last_seen)}});
  }
  return Json{{"id", server.id},
              {"title", server.title},
              {"path", local ? Json(local->path) : Json(nullptr)},
              {"created", server.created},
              {"expires", server.expires},
              {"revoked", server.revoked},
              {"links", links}};
}

std::string rewrite_guest_tags(std::string_view text) {
  constexpr std::string_view kOpen = "<!--";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find(kOpen, i);
    if (open == std::string_view::npos) break;
    std::size_t j = open + kOpen.size();
    while (j < text.size()) {
      char32_t cp = 0;
      const std::size_t len = next_code_point(text, j, cp);
      if (!tag_space(cp)) break;
      j += len;
    }
    // The length test comes first so that the three reads stay inside the text. Case and leading
    // white space do not matter: "<!--  KX:a-->" becomes "<!-- gæst:a-->", with everything after
    // the colon copied as it is.
    const bool tag = j + 3 <= text.size() && lower_ascii(text[j]) == 'k' &&
                     lower_ascii(text[j + 1]) == 'x' && text[j + 2] == ':';
    out.append(text.substr(i, open - i));
    if (tag) {
      out += "<!-- gæst:";
      i = j + 3;
    } else {
      out += kOpen;
      // Only the opening itself is passed over, so a second "<!--" right behind it is still
      // examined.
      i = open + kOpen.size();
    }
  }
  // Copies what follows the last opening, or the whole text when there was none.
  out.append(text.substr(i));
  return out;
}

std::string guest_part(const LocalShare& share, std::string_view guest) {
  if (share.removed.empty()) return std::string(guest);
  // The removed pieces are placed by offsets in the base, while the guest may have edited around
  // them. The difference between the two texts tells where each offset has moved.
  const std::vector<TextChange> edits = diff_changes(share.base, guest);
  std::vector<TextChange> pieces;
  for (const Removed& r : share.removed) {
    const std::uint64_t d = piece_position(edits, r.at);
    // Equal start and end make this a pure insertion. Each position refers to the guest's text
    // without the other pieces, so they are applied together rather than one by one.
    pieces.push_back({d, d, r.text});
  }
  return apply_changes(guest, pieces);
}

Json merge_outcome_json(const MergeOutcome& outcome) {
  switch (outcome.kind) {
    case MergeOutcome::Kind::nothing:
      return Json{{"kind", "nothing"}};
    case MergeOutcome::Kind::changes:
      return Json{{"kind", "changes"},
                  {"changes", text_changes_json(outcome.changes)},
                  {"shadow", outcome.shadow}};
    // Leaves the switch so that the conflict answer is also the final return. It carries the
    // guest's part but no shadow.
    case MergeOutcome::Kind::conflict:
      break;
  }
  return Json{{"kind", "conflict"}, {"part", outcome.part}};
}

MergeOutcome merge_guest_text(const LocalShare& share, std::string_view shadow,
                              std::string_view guest, std::string_view current) {
  const std::string part = guest_part(share, guest);
  const std::string_view snapshot = share.snapshot;
  const std::size_t from = boundary_at_or_after(snapshot, share.from);
  // An end before the start gives an empty stretch instead of a repeated one: with from 10 and to
  // 4, the part is inserted at 10 and nothing is replaced.
  const std::size_t to = std::max(from, boundary_at_or_after(snapshot, share.to));
  std::string whole;
  whole.reserve(snapshot.size() + part.size());
  // Puts the guest's part in place of the shared stretch: snapshot "abcdef" with from 2, to 4 and
  // part "XY" gives "abXYef".
  whole.append(snapshot.substr(0, from)).append(part).append(snapshot.substr(to));
  MergeOutcome outcome;
  // The same text as last taken over means the guest has added nothing since, whatever has
  // happened to `current`.
  if (whole == shadow) return outcome;
  // The shadow is the common origin, `current` the owner's side and `whole` the guest's. Edits
  // made outside the shared stretch since the snapshot are therefore seen as the owner's and are
  // not undone.
  MergeResult merged = merge_three_way(shadow, current, whole);
  if (merged.conflict) {
    outcome.kind = MergeOutcome::Kind::conflict;
    outcome.part = part;
    return outcome;
  }
  outcome.kind = MergeOutcome::Kind::changes;
  outcome.changes = std::move(merged.changes);
  // The new shadow is the guest's version, not the merged result, so the next merge sees only what
  // the guest changes after this one.
  outcome.shadow = std::move(whole);
  return outcome;
}

// The handlers are local to this unit, so they can be reached only through the names bound here.
void register_share_commands() {
  bind_command("share_create", share_create);
  bind_command("share_list", share_list);
  bind_command("share_fetched", share_fetched);
  bind_command("share_end", share_end);
  bind_command("share_merge", share_merge);
}

}  // namespace penvik::synk
