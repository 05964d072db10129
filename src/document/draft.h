// The latest text of each window's editor, kept here outside the page: a page
// whose process dies comes back with what was typed shortly before, not only
// with what the last autosave wrote. The page sends its changes soon after
// each edit ("draft_changes", "draft_set"); a draft is only ever offered to the
// same window, for the same file, while that file is as the window last read
// or wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace penvik {

// The window now shows the text read from the file under `key` (a
// document_key): its draft starts as `body`. Answers the draft's generation,
// which the page's changes must name. `taken_back`: the typing of a lost page
// handed back with the text; until the page's own change brings it, it is
// what an end of the program keeps.
std::uint64_t draft_begin(std::string_view label, std::string_view key, std::string body,
                          std::optional<std::string> taken_back = std::nullopt);

// The window's text follows its file to a new key.
void draft_moved(std::string_view label, std::string_view new_key);

// The window no longer shows the text under `key` (any text when empty).
void draft_forget(std::string_view label, std::string_view key = {});

// The window's page ended with its process; its draft waits for the page to
// open its text again.
void draft_page_lost(std::string_view label);

// The window's page is ready again: a lost draft it did not take goes to the
// backup folder when anything was typed in it.
void draft_page_ready(std::string_view label);

// After the window's page was lost: where its caret was at its last change
// in the text under `key` (as the page counts), when the page said so.
std::optional<std::uint64_t> draft_lost_cursor(std::string_view label, std::string_view key);

// Once after the window's page was lost: the draft of the text under `key`
// (UTF-8). Nothing when the page was not lost or held another text.
std::optional<std::string> draft_take_lost(std::string_view label, std::string_view key);

// The typing in the window's copy that no save of its page has caught up
// with: the text's key, the text (UTF-8) and the caret. Nothing when nothing
// was typed since the text was read, when the page's last save may hold
// newer typing than the copy (the page numbers its changes, and its saves
// say the change they hold), or when the file was read again for a merge
// that the copy does not hold yet (the page's "draft_set" names the read its
// text grew from as `read`): saved, it would take another program's change
// out of the file.
struct UnsavedDraft {
  std::string key;
  std::string text;
  std::uint64_t cursor = 0;
  std::uint64_t seq = 0;
};
std::optional<UnsavedDraft> draft_unsaved(std::string_view label);

// A save of the window's text under `key` reached the file (called in the
// order the saves were written): it held the page's change `seq`, nothing
// when the page did not say which.
void draft_saved(std::string_view label, std::string_view key, std::optional<std::uint64_t> seq);

// The window's page can save no more while the program ends (it ended, or
// did not answer in time): the newest typing it handed over that its file
// does not hold (its copy, or what it had sent before the file was read
// again for a merge) goes to the backup folder as the window's emergency
// copy of the text, in place of one its page made, and the log names it.
void draft_keep_unsaved(std::string_view label);

// A save that names the window's copy instead of sending the text: the
// generation the page was given, the length in UTF-16 units and the digest
// the page computed (`draft_digest`).
struct DraftName {
  std::uint64_t generation = 0;
  std::uint64_t length = 0;
  std::string digest;
};

// The window's copy of the text under `key` as UTF-8, when it is the one
// `name` names; nothing otherwise (then the page sends the text itself).
// `seq`: the page's change the copy holds (0 for a copy not yet numbered).
std::optional<std::string> draft_text_named(std::string_view label, std::string_view key,
                                            const DraftName& name,
                                            std::optional<std::uint64_t>* seq = nullptr);

// The digest the page computes over a text's UTF-16 units: two 32-bit lanes,
// 16 hex digits.
std::string draft_digest(std::u16string_view text);

// The window's draft as it stands (UTF-8), for tests.
std::optional<std::string> draft_text_for_testing(std::string_view label);

// Binds "draft_changes", "draft_set" and "draft_hold".
void register_draft_commands();

// Tests only: no drafts.
void reset_drafts_for_testing();

}  // namespace penvik
