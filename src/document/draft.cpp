#include "document/draft.h"

#include <unicode/ustring.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/log.h"
#include "document/backup.h"
#include "document/document.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace penvik {
namespace {

// The page counts positions in UTF-16 code units, so the draft is kept in
// them; a text nobody has typed in yet stays in the UTF-8 it was read as.
struct Draft {
  std::string key;
  std::uint64_t generation = 0;
  std::string seed;  // until the first change
  std::u16string text;
  bool seeded = true;
  bool lost = false;
  // Typing a reloaded page was handed back and has not yet sent as its own
  // change: kept should the program end first.
  std::optional<std::string> taken_back;
  // The page's caret at its last change (UTF-16 units): where a reloaded page
  // puts it back.
  std::optional<std::uint64_t> cursor;
  // The page's number for the change the copy holds; the page counts every
  // change of its editor's text, so a higher number is newer typing.
  std::optional<std::uint64_t> seq;
  // The copy as it stood when the page's save named it ("draft_hold"): the
  // page goes on sending changes while that save is on its way.
  struct Held {
    std::uint64_t generation = 0;
    std::u16string text;
    std::optional<std::uint64_t> seq;
  };
  std::optional<Held> held;
  // The newest change a save of the page put in the file; a save that did
  // not say which leaves the copy's age unknown.
  std::optional<std::uint64_t> saved_seq;
  bool saved_unknown = false;
  // The generation of the window's last read of the file. The page's text
  // is `based` on the file as it is now when it grew from that read or from
  // a save of the page's own: a read for a merge (another program changed
  // the file) is not in the page's text until the page says it merged it.
  std::uint64_t read_gen = 0;
  bool based = true;
  // Typing no save caught, from before the last read, while the page has
  // not yet sent its text again: what an end keeps should the page not.
  struct Earlier {
    std::string text;
    std::optional<std::uint64_t> seq;
  };
  std::optional<Earlier> earlier;
};

struct Drafts {
  std::mutex mutex;
  std::map<std::string, Draft, std::less<>> by_window;
  std::uint64_t next_generation = 1;
};

Drafts& drafts() {
  static auto* d = new Drafts();
  return *d;
}

// Both conversions size their result first: a text of several megabytes is
// then written once, not zeroed at three times its size and cut back.
std::u16string to_utf16(std::string_view text) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::string to_utf8(std::u16string_view text) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                     nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::u16string& typed_text(Draft& d) {
  if (d.seeded) {
    d.text = to_utf16(d.seed);
    d.seed = std::string();
    d.seeded = false;
  }
  return d.text;
}

std::string utf8_of(const Draft& d) { return d.seeded ? d.seed : to_utf8(d.text); }

// Whether the copy holds typing that no save of the page put in the file.
bool typed_unsaved(const Draft& d) {
  if (d.seeded) return false;
  if (d.saved_unknown || !d.saved_seq || !d.seq) return true;
  return *d.saved_seq < *d.seq;
}

// Typing that reached no file goes to the backup folder rather than
// nowhere, as the window's own copy when `label` is given (it replaces the
// one its page made of the same text): answers the copy, or nothing (the
// failure logged).
std::optional<std::filesystem::path> keep_as_copy(const std::string& key, std::string_view text,
                                                  std::string_view label = {}) {
  auto copied = keep_emergency_copy_file(label, std::filesystem::path(key), text);
  if (!copied) {
    write_log("FEJL kopi af det skrevne: " + copied.error().message);
    return std::nullopt;
  }
  prune_backups(copied->parent_path());
  return *copied;
}

// A lost draft that no page takes back, when anything was typed in it.
void keep_as_copy(const Draft& draft) {
  if (draft.seeded) return;
  (void)keep_as_copy(draft.key, to_utf8(draft.text));
}

// A count from the page: a whole number, not below zero.
std::optional<std::uint64_t> count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

struct Change {
  std::size_t from, to;
  std::u16string insert;
};

// [[from, to, insert], ...] in ascending order, none overlapping, inside a
// text of `length` units; nothing when any entry is off.
std::optional<std::vector<Change>> read_changes(const Json& list, std::size_t length) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Change> out;
  out.reserve(list.size());
  std::size_t last = 0;
  for (const Json& item : list) {
    if (!item.is_array() || item.size() != 3 || !item[2].is_string()) return std::nullopt;
    const auto from = count_of(item[0]);
    const auto to = count_of(item[1]);
    if (!from || !to || *from < last || *to < *from || *to > length) return std::nullopt;
    out.push_back({static_cast<std::size_t>(*from), static_cast<std::size_t>(*to),
                   to_utf16(item[2].get_ref<const std::string&>())});
    last = static_cast<std::size_t>(*to);
  }
  return out;
}

std::optional<std::uint64_t> count_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::nullopt : count_of(*it);
}

bool window_holds(std::string_view label, std::string_view key) {
  auto docs = app_state().documents.lock();
  if (!docs) return false;
  auto it = (*docs)->find(key);
  return it != (*docs)->end() && it->second.entry.window == label;
}

// Applies the page's changes when they are meant for the draft as it stands:
// the same text, the same generation, the same length before and after.
Reply draft_changes(const CallContext& ctx, const Json& args) {
  const std::string key = document_key(path_from_page(args.value("path", std::string())));
  const auto generation = count_arg(args, "gen");
  const auto length = count_arg(args, "length");
  const auto after = count_arg(args, "after");
  auto it = args.find("changes");
  if (!generation || !length || !after || it == args.end()) return Json(false);
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto found = d.by_window.find(ctx.window);
  if (found == d.by_window.end()) return Json(false);
  Draft& draft = found->second;
  if (draft.key != key || draft.generation != *generation) return Json(false);
  std::u16string& text = typed_text(draft);
  if (text.size() != *length) return Json(false);
  draft.taken_back.reset();
  if (auto cursor = count_arg(args, "cursor")) draft.cursor = cursor;
  auto changes = read_changes(*it, text.size());
  if (!changes) return Json(false);
  std::size_t grown = text.size();
  for (const Change& c : *changes) grown = grown - (c.to - c.from) + c.insert.size();
  if (grown != *after) return Json(false);
  for (auto c = changes->rbegin(); c != changes->rend(); ++c) {
    text.replace(c->from, c->to - c->from, c->insert);
  }
  draft.seq = count_arg(args, "seq");
  // The page's newest text, grown from the file as it is now, holds what it
  // typed before.
  if (draft.based) draft.earlier.reset();
  return Json(true);
}

// The page is about to save the copy as it stands (generation and length as
// the page has them): it is kept aside for that save, so that changes sent
// meanwhile do not move it. True when kept.
Reply draft_hold(const CallContext& ctx, const Json& args) {
  const std::string key = document_key(path_from_page(args.value("path", std::string())));
  const auto generation = count_arg(args, "gen");
  const auto length = count_arg(args, "length");
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto found = d.by_window.find(ctx.window);
  if (found == d.by_window.end() || !generation || !length) return Json(false);
  Draft& draft = found->second;
  draft.held.reset();
  if (draft.key != key || draft.generation != *generation) return Json(false);
  const std::u16string& text = typed_text(draft);
  if (text.size() != *length) return Json(false);
  draft.held = Draft::Held{draft.generation, text, draft.seq};
  return Json(true);
}

// The whole text, when the page cannot name changes against the draft; the
// new generation, or null when the window does not hold the text.
Reply draft_set(const CallContext& ctx, const Json& args) {
  const std::string key = document_key(path_from_page(args.value("path", std::string())));
  if (!window_holds(ctx.window, key)) return Json(nullptr);
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  Draft& draft = d.by_window[ctx.window];
  const bool same = draft.key == key;
  Draft next;
  next.key = key;
  next.generation = d.next_generation++;
  next.text = to_utf16(args.value("text", std::string()));
  next.seeded = false;
  next.lost = draft.lost && same;
  next.cursor = count_arg(args, "cursor");
  next.seq = count_arg(args, "seq");
  // The same page's saves still say what the file holds; the text rests on
  // the file as it is now only when the page says it grew from the last read.
  if (same) {
    next.saved_seq = draft.saved_seq;
    next.saved_unknown = draft.saved_unknown;
    next.read_gen = draft.read_gen;
    const auto read = count_arg(args, "read");
    next.based = read && *read == draft.read_gen;
  } else {
    next.based = false;
  }
  draft = std::move(next);
  return Json(draft.generation);
}

}  // namespace

std::uint64_t draft_begin(std::string_view label, std::string_view key, std::string body,
                          std::optional<std::string> taken_back) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  Draft& draft = d.by_window[std::string(label)];
  // Read again into the same window (another program changed the file): the
  // page merges it into its text, and until it has sent that text, the
  // typing it had sent is what an end must keep.
  std::optional<Draft::Earlier> earlier;
  if (draft.key == key) {
    if (typed_unsaved(draft) && to_utf8(draft.text) != body) {
      earlier = Draft::Earlier{to_utf8(draft.text), draft.seq};
    } else {
      earlier = std::move(draft.earlier);
    }
  }
  draft = Draft{};
  draft.key = key;
  draft.generation = d.next_generation++;
  draft.read_gen = draft.generation;
  draft.seed = std::move(body);
  draft.taken_back = std::move(taken_back);
  draft.earlier = std::move(earlier);
  return draft.generation;
}

void draft_moved(std::string_view label, std::string_view new_key) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  if (auto it = d.by_window.find(label); it != d.by_window.end()) it->second.key = new_key;
}

void draft_forget(std::string_view label, std::string_view key) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto it = d.by_window.find(label);
  if (it != d.by_window.end() && (key.empty() || it->second.key == key)) d.by_window.erase(it);
}

void draft_page_lost(std::string_view label) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  if (auto it = d.by_window.find(label); it != d.by_window.end()) it->second.lost = true;
}

void draft_page_ready(std::string_view label) {
  std::optional<Draft> unclaimed;
  {
    auto& d = drafts();
    std::lock_guard lock(d.mutex);
    if (auto it = d.by_window.find(label); it != d.by_window.end() && it->second.lost) {
      unclaimed = std::move(it->second);
      d.by_window.erase(it);
    }
  }
  if (unclaimed) keep_as_copy(*unclaimed);
}

std::optional<std::uint64_t> draft_lost_cursor(std::string_view label, std::string_view key) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto it = d.by_window.find(label);
  if (it == d.by_window.end() || !it->second.lost || it->second.key != key) return std::nullopt;
  return it->second.cursor;
}

std::optional<std::string> draft_take_lost(std::string_view label, std::string_view key) {
  std::optional<Draft> other;
  {
    auto& d = drafts();
    std::lock_guard lock(d.mutex);
    auto it = d.by_window.find(label);
    if (it == d.by_window.end() || !it->second.lost) return std::nullopt;
    if (it->second.key == key) {
      std::string out = utf8_of(it->second);
      d.by_window.erase(it);
      return out;
    }
    other = std::move(it->second);
    d.by_window.erase(it);
  }
  keep_as_copy(*other);
  return std::nullopt;
}

std::optional<UnsavedDraft> draft_unsaved(std::string_view label) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto it = d.by_window.find(label);
  if (it == d.by_window.end()) return std::nullopt;
  const Draft& draft = it->second;
  if (draft.seeded || draft.lost || !draft.seq || draft.saved_unknown) return std::nullopt;
  if (draft.saved_seq && *draft.saved_seq >= *draft.seq) return std::nullopt;
  // Saved over a file another program changed, it would take that change away.
  if (!draft.based) return std::nullopt;
  return UnsavedDraft{draft.key, to_utf8(draft.text), draft.cursor.value_or(0), *draft.seq};
}

void draft_saved(std::string_view label, std::string_view key, std::optional<std::uint64_t> seq) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto it = d.by_window.find(label);
  if (it == d.by_window.end() || it->second.key != key) return;
  // Saves are written one after the other: the file holds the last one,
  // the page's own text, on which its later typing rests.
  Draft& draft = it->second;
  draft.saved_seq = seq;
  draft.saved_unknown = !seq;
  if (seq) {
    draft.based = true;
    if (draft.earlier && (!draft.earlier->seq || *draft.earlier->seq <= *seq))
      draft.earlier.reset();
  }
}

void draft_keep_unsaved(std::string_view label) {
  std::optional<Draft> draft;
  {
    auto& d = drafts();
    std::lock_guard lock(d.mutex);
    if (auto it = d.by_window.find(label); it != d.by_window.end()) {
      draft = std::move(it->second);
      d.by_window.erase(it);
    }
  }
  if (!draft) return;
  // The newest typing the window handed over: its copy, else what it typed
  // before the file was read again, else what a reloaded page was handed back.
  std::optional<std::string> text;
  const bool copy_newer =
      !draft->seeded && draft->seq &&
      (!draft->earlier || !draft->earlier->seq || *draft->earlier->seq < *draft->seq);
  if (copy_newer || (!draft->seeded && !draft->earlier)) {
    text = to_utf8(draft->text);
  } else if (draft->earlier) {
    text = std::move(draft->earlier->text);
  } else if (draft->taken_back) {
    text = std::move(draft->taken_back);
  }
  if (!text) return;
  // Saved already: no copy beside the file.
  if (auto on_disk = read_whole_file(std::filesystem::path(draft->key));
      on_disk && *on_disk == *text) {
    return;
  }
  if (auto copy = keep_as_copy(draft->key, *text, label)) {
    write_log("nedlukning: vinduet " + std::string(label) +
              " kunne ikke gemme; det skrevne er i nødkopien " + copy->native());
  }
}

std::string draft_digest(std::u16string_view text) {
  std::uint32_t a = 0x811c9dc5U;
  std::uint32_t b = 0x27d4eb2fU;
  for (const char16_t unit : text) {
    const auto c = static_cast<std::uint32_t>(unit);
    a = (a ^ c) * 0x01000193U;
    b = (b ^ c) * 0x5bd1e995U;
    b ^= b >> 15;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%08x%08x", a, b);
  return std::string(out, 16);
}

std::optional<std::string> draft_text_named(std::string_view label, std::string_view key,
                                            const DraftName& name,
                                            std::optional<std::uint64_t>* seq) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto it = d.by_window.find(label);
  if (it == d.by_window.end()) return std::nullopt;
  Draft& draft = it->second;
  if (draft.key != key) return std::nullopt;
  // What was kept aside for this save, else the copy as it stands now.
  std::optional<Draft::Held> held = std::exchange(draft.held, std::nullopt);
  const auto fits = [&](std::uint64_t generation, const std::u16string& text) {
    return generation == name.generation && text.size() == name.length &&
           draft_digest(text) == name.digest;
  };
  if (held && fits(held->generation, held->text)) {
    // A copy the page never numbered is older than its next change.
    if (seq != nullptr) *seq = held->seq.value_or(0);
    return to_utf8(held->text);
  }
  const std::u16string& text = typed_text(draft);
  if (fits(draft.generation, text)) {
    if (seq != nullptr) *seq = draft.seq.value_or(0);
    return to_utf8(text);
  }
  return std::nullopt;
}

std::optional<std::string> draft_text_for_testing(std::string_view label) {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  auto it = d.by_window.find(label);
  if (it == d.by_window.end()) return std::nullopt;
  return utf8_of(it->second);
}

void register_draft_commands() {
  bind_command("draft_changes", draft_changes);
  bind_command("draft_set", draft_set);
  bind_command("draft_hold", draft_hold);
}

void reset_drafts_for_testing() {
  auto& d = drafts();
  std::lock_guard lock(d.mutex);
  d.by_window.clear();
}

}  // namespace penvik
