/*
 * Runs sync rounds on a detached thread that sleeps on a control channel until a code comes, a
 * time limit passes or the senders are gone. start_synk_service makes the channel, keeps one
 * sender in the state and gives the receiver to synk_service_loop, which hands further senders to
 * the folder watcher and the event listener. A round makes up to four passes and turns their joint
 * summary into log lines, events and the shared status. Status, log and stored sender each have
 * their own mutex, and the round mutex, held for a whole round, keeps two service threads from
 * syncing at once.
 */
#include "synk/service.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

#include "core/events.h"
#include "core/language.h"
#include "core/panic.h"
#include "core/states.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/folderwatch.h"
#include "platform/paths.h"
#include "synk/db.h"
#include "synk/kerne/runde.h"
#include "synk/kerne/sti.h"
#include "synk/klient.h"

namespace penvik::synk {

namespace stdfs = std::filesystem;

std::string conflict_stamp() {
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 become "2025-03". A time that cannot
  // be converted gives the all-zero text, so callers get a stamp of the same shape either way.
  const std::time_t secs = static_cast<std::time_t>(wall_ms() / 1000);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return "0000-00-00 00.00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return buf;
}

// The control channel.

namespace detail {
// The mutex guards the queue, the sender count and receiver_alive. `cancel` is atomic instead,
// because a running round reads it through a plain pointer without the lock. It is not set back to
// false here: a new service gets a new channel.
struct SynkChannel {
  std::mutex mutex;
  std::deque<SynkControl> queue;
  int senders = 0;
  bool receiver_alive = true;
  std::atomic<bool> cancel{false};
};
}  // namespace detail

SynkSender::SynkSender(std::shared_ptr<detail::SynkChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

SynkSender::SynkSender(const SynkSender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

// The count stays as it is: the moved-from sender is left without a channel, so its destructor
// returns early and the one share passes on.
SynkSender::SynkSender(SynkSender&& other) noexcept : channel_(std::move(other.channel_)) {}

// The parameter is already a counted copy or a moved sender. After the swap it holds the old
// channel, and its destructor takes this sender off that channel's count.
SynkSender& SynkSender::operator=(SynkSender other) noexcept {
  std::swap(channel_, other.channel_);
  return *this;
}

SynkSender::~SynkSender() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mutex);
    // Only the step to zero wakes the receiver. The wake comes after the lock is released, since
    // the waiter's check takes the same mutex.
    last = --channel_->senders == 0;
  }
  // The receiver sees a channel without senders.
  if (last) wake_clock_waiters();
}

bool SynkSender::send(SynkControl code) const {
  if (!channel_) return false;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return false;
    channel_->queue.push_back(code);
    // The flag is set at once, while the code itself queues behind earlier ones. A round under way
    // can thus end before the loop gets to read `Stop`.
    if (code == SynkControl::Stop) channel_->cancel = true;
  }
  wake_clock_waiters();
  return true;
}

SynkReceiver::SynkReceiver(std::shared_ptr<detail::SynkChannel> channel)
    : channel_(std::move(channel)) {}

SynkReceiver& SynkReceiver::operator=(SynkReceiver&& other) noexcept {
  // `old` takes over the present channel and closes it when it goes out of scope. A plain pointer
  // move would leave that channel's senders believing that their receiver still lives.
  SynkReceiver old(std::move(*this));
  channel_ = std::move(other.channel_);
  return *this;
}

SynkReceiver::~SynkReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  // Codes still queued are dropped with the receiver. The channel object itself lives on until the
  // last sender lets go of it.
  channel_->receiver_alive = false;
  channel_->queue.clear();
}

// The kind starts as `timeout` and changes only when the check finds something, so a wait that
// runs out needs no code of its own.
SynkReceiver::Taken SynkReceiver::wait_until(std::int64_t deadline_ms) {
  Taken taken;
  if (!channel_) return {Taken::Kind::closed, SynkControl::Now};
  wait_until_monotonic(deadline_ms, [&] {
    std::lock_guard lock(channel_->mutex);
    // The queue is looked at before the sender count, so a code from a sender that has since gone
    // is still delivered before `closed` is.
    if (!channel_->queue.empty()) {
      taken = {Taken::Kind::code, channel_->queue.front()};
      channel_->queue.pop_front();
      return true;
    }
    if (channel_->senders == 0) {
      taken = {Taken::Kind::closed, SynkControl::Now};
      return true;
    }
    return false;
  });
  return taken;
}

// An empty queue and a channel without senders both give none here; only wait_until tells them
// apart.
std::optional<SynkControl> SynkReceiver::try_take() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  const SynkControl code = channel_->queue.front();
  channel_->queue.pop_front();
  return code;
}

// The pointer leads into the channel, so it may be used only while a sender or receiver keeps that
// channel alive. In synk_service_loop the receiver does.
const std::atomic<bool>* SynkReceiver::cancel_flag() const {
  return channel_ ? &channel_->cancel : nullptr;
}

std::pair<SynkSender, SynkReceiver> synk_channel() {
  auto channel = std::make_shared<detail::SynkChannel>();
  // The sender counts itself on construction, so the receiver does not start out with a count of
  // zero, which it would take for a closed channel.
  return {SynkSender(channel), SynkReceiver(channel)};
}

// Status and log.

namespace {

Json text_or_null(const std::optional<std::string>& text) {
  // A text that is present but empty stays an empty string; only a missing one becomes null.
  return text ? Json(*text) : Json(nullptr);
}

std::mutex g_hook_mutex;
std::function<void(int, const PassContext&)> g_pass_hook;

void run_pass_hook(int pass, const PassContext& ctx) {
  // The hook is copied under the lock and called outside it, so it may take its time or replace
  // itself without a deadlock.
  std::function<void(int, const PassContext&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_pass_hook;
  }
  if (hook) hook(pass, ctx);
}

}  // namespace

void set_synk_pass_hook_for_testing(std::function<void(int, const PassContext&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_pass_hook = std::move(hook);
}

Json synk_status_json(const SynkStatus& s) {
  Json out = Json::object();
  out["connected"] = s.connected;
  out["owner"] = s.owner;
  out["started"] = s.started;
  out["server"] = text_or_null(s.server);
  out["device"] = text_or_null(s.device);
  out["root"] = text_or_null(s.root);
  out["running"] = s.running;
  out["lastSync"] = text_or_null(s.last_sync);
  out["last"] = s.last ? pass_summary_json(*s.last) : Json(nullptr);
  out["error"] = text_or_null(s.error);
  out["heldDeletes"] = s.held_deletes;
  Json log = Json::array();
  for (const std::string& line : s.log) log.push_back(line);
  out["log"] = std::move(log);
  Json twice = Json::array();
  // Each pair goes out as a two-element array, renamed first. The "synk-to-steder" event sends the
  // same pairs as objects with named keys.
  for (const auto& [renamed, newer] : s.twice) twice.push_back(Json::array({renamed, newer}));
  out["twice"] = std::move(twice);
  return out;
}

// The two locks are taken one after the other, not together, so the log may be a moment newer than
// the rest. Callers must not hold either one, as a std::mutex cannot be locked twice by one
// thread.
SynkStatus synk_status_snapshot(SynkState& state) {
  SynkStatus copy;
  {
    std::lock_guard lock(state.status_mutex);
    copy = state.status;
  }
  std::lock_guard lock(state.log_mutex);
  copy.log.assign(state.log.begin(), state.log.end());
  return copy;
}

void emit_synk_status(const SynkStatus& status) {
  emit_event("synk-status", synk_status_json(status));
}

void synk_log(SynkState& state, std::string_view message) {
  std::string line = conflict_stamp() + "  ";
  line += message;
  std::lock_guard lock(state.log_mutex);
  // Newest goes first. A round's lines are added oldest first, so its last line ends up on top,
  // and the 41st line pushes out the oldest.
  state.log.push_front(std::move(line));
  while (state.log.size() > kSynkLogLines) state.log.pop_back();
}

bool send_synk_control(SynkState& state, SynkControl code) {
  // Held across the send so that start_synk_service cannot swap the sender meanwhile. The
  // channel's own mutex is taken inside this one; keep that order.
  std::lock_guard lock(state.control_mutex);
  return state.control.send(code);
}

namespace {

// "Noter/a.md" gives "Noter" and "a.md" gives an empty text, so two files directly in the root
// count as lying in the same folder.
std::string folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash));
}

}  // namespace

// Two uploads and one conflict give "2 sendt, 1 konflikt", followed by a line for the copy. Zero
// counts are left out and deletions on both sides are added together, so a round in which nothing
// happened gives no lines.
std::vector<std::string> synk_round_lines(const PassSummary& s) {
  std::vector<std::string> lines;
  const std::pair<std::size_t, const char*> counts[] = {
      {s.uploaded.size(), "sendt"},
      {s.downloaded.size(), "hentet"},
      {s.merged.size(), "flettet"},
      {s.conflicts.size(), "konflikt"},
      {s.deleted_local.size() + s.deleted_remote.size(), "slettet"},
      {s.resurrected.size(), "gendannet"},
  };
  std::string count_line;
  for (const auto& [n, word] : counts) {
    if (n == 0) continue;
    if (!count_line.empty()) count_line += ", ";
    count_line += std::to_string(n) + " " + word;
  }
  if (!count_line.empty()) lines.push_back(std::move(count_line));
  for (const std::string& copy : s.conflicts)
    lines.push_back("To udgaver: din ligger nu i »" + copy + "«");
  // Compares with the second of each pair, the newer text, since that is the path which came back.
  auto stands_twice = [&](const std::string& path) {
    return std::any_of(s.twice.begin(), s.twice.end(),
                       [&](const auto& pair) { return pair.second == path; });
  };
  for (const std::string& path : s.resurrected) {
    // Said below, with where the text went meanwhile.
    if (stands_twice(path)) continue;
    // Sent from here: deleted elsewhere; fetched: deleted here.
    if (std::find(s.uploaded.begin(), s.uploaded.end(), path) != s.uploaded.end())
      lines.push_back("»" + path + "« var slettet et andet sted, men rettet her. Den er beholdt.");
    else
      lines.push_back("»" + path +
                      "« var slettet her, men rettet et andet sted. Den er hentet tilbage.");
  }
  // Equal folders mean that only the file name changed: "a/x.md" to "a/y.md" is "omdøbt", while
  // "a/x.md" to "b/x.md" is "flyttet".
  for (const auto& [renamed, newer] : s.twice)
    lines.push_back("»" + newer + "« blev " +
                    (folder_of(renamed) == folder_of(newer) ? "omdøbt" : "flyttet") + " til »" +
                    renamed +
                    "« på én enhed og rettet på en anden, så teksten står nu to steder. »" +
                    newer + "« er den nyeste udgave.");
  for (const std::string& error : s.errors) lines.push_back(error);
  if (s.held_deletes > 0)
    lines.push_back("Bremsen holdt " + std::to_string(s.held_deletes) +
                    " sletninger tilbage. Godkend dem i Indstillinger › Synk.");
  return lines;
}

// The service thread.

namespace {

constexpr std::int64_t kPeriodMs = 60'000;
// Measured from the end of the last round, not its start, so a long round is still followed by a
// pause before file changes start another.
constexpr std::int64_t kChangeGapMs = 15'000;
constexpr auto kDebounce = std::chrono::milliseconds(500);
constexpr int kMostPasses = 4;

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// Up to four passes; the further ones add their uploads, copies and errors.
// Every conflict copy made also goes to `copies`, whatever the outcome.
Result<PassSummary> run_passes(const stdfs::path& root, bool allow_deletes,
                               const std::atomic<bool>* cancel, std::vector<std::string>& copies) {
  // A missing database, address or token ends the round here, before any pass. The handle must
  // outlive `ctx`, which only points to it.
  auto db = open_synk_db();
  if (!db) return std::unexpected(db.error());
  auto config = synk_config(*db);
  if (!config) return std::unexpected(config.error());
  auto device = meta_get(*db, "device");
  if (!device) return std::unexpected(device.error());
  PassContext ctx;
  ctx.root = root;
  ctx.device_name = device->value_or("Pc");
  ctx.db = &*db;
  ctx.client = synk_agent(config->server, config->token);
  // Puts the channel's cancel flag into the settings that each request of this round starts from.
  ctx.client.agent.cancel = cancel;
  ctx.clock = conflict_stamp;
  ctx.allow_deletes = allow_deletes;
  ctx.copies = &copies;

  run_pass_hook(1, ctx);
  auto summary = synk_pass(ctx);
  if (!summary) return summary;
  // Goes on only while the latest pass asks for another. After the fourth the loop ends even if
  // `again` is still true; the rest waits for a later round.
  for (int pass = 2; pass <= kMostPasses && summary->again; ++pass) {
    run_pass_hook(pass, ctx);
    auto more = synk_pass(ctx);
    // A failure here drops the summary of the earlier passes as well. Their conflict copies
    // survive only in `copies`, which run_round announces.
    if (!more) return std::unexpected(more.error());
    auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    };
    append(summary->uploaded, more->uploaded);
    // A copy made now holds the writer's version just as one of the first
    // pass does: it is counted, logged and announced too.
    append(summary->conflicts, more->conflicts);
    append(summary->errors, more->errors);
    // Fields that are not joined here, such as downloaded, skipped and held_deletes, keep the
    // values of the first pass.
    summary->twice.insert(summary->twice.end(), more->twice.begin(), more->twice.end());
    summary->again = more->again;
  }
  return summary;
}

Json strings_json(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// The copies of a round that did not end well: their log lines and event.
void announce_copies(SynkState& state, const std::vector<std::string>& copies) {
  // A summary holding only the conflicts gets its wording from synk_round_lines, so the copies
  // read the same as after a good round.
  PassSummary made;
  made.conflicts = copies;
  for (const std::string& line : synk_round_lines(made)) synk_log(state, line);
  emit_event("synk-konflikt", strings_json(copies));
}

// One round with its after-work and status update, under the round lock.
// False when the thread was stopped before the round could start.
bool run_round(SynkState& state, const stdfs::path& root, bool allow_deletes,
               const std::atomic<bool>* cancel) {
  std::lock_guard round(state.round);
  // Asked after the lock is held, because the wait for another thread's round may be long and
  // `Stop` can arrive during it.
  if (is_set(cancel)) return false;
  {
    std::lock_guard lock(state.status_mutex);
    state.status.running = true;
  }
  // Must stay outside the block above, since the snapshot locks status_mutex itself.
  emit_synk_status(synk_status_snapshot(state));

  std::vector<std::string> copies;
  Result<PassSummary> outcome = run_passes(root, allow_deletes, cancel, copies);
  // The conflict copies hold the writer's versions: they are announced even
  // when the round fails or is stopped after making them.
  if (!outcome && !copies.empty()) announce_copies(state, copies);

  // Only a failed round counts as stopped; one that finished before it saw the flag is reported as
  // usual. No error is stored, and the caller finds the stop by reading the flag itself.
  if (!outcome && is_set(cancel)) {
    // Stopped: the thread ends; nothing else of this round is reported.
    {
      std::lock_guard lock(state.status_mutex);
      state.status.running = false;
    }
    emit_synk_status(synk_status_snapshot(state));
    return true;
  }
  if (outcome) {
    for (const std::string& line : synk_round_lines(*outcome)) synk_log(state, line);
    // A file left out is named once, when it first is, not every minute.
    std::vector<std::pair<std::string, std::string>> named_before;
    {
      // Read before the status update below, which replaces `last`. Name and reason are compared
      // together, so a file left out for a new reason is named again.
      std::lock_guard lock(state.status_mutex);
      if (state.status.last) named_before = state.status.last->skipped;
    }
    for (const auto& [name, reason] : outcome->skipped)
      if (std::find(named_before.begin(), named_before.end(), std::pair{name, reason}) ==
          named_before.end())
        synk_log(state, trs("Kommer ikke med: ", "Not synced: ") + name + ". " + reason);
    if (!outcome->conflicts.empty()) emit_event("synk-konflikt", strings_json(outcome->conflicts));
    // Each window says which text now stands twice, and which is the newer.
    if (!outcome->twice.empty()) {
      Json twice = Json::array();
      for (const auto& [renamed, newer] : outcome->twice)
        twice.push_back(Json{{"renamed", renamed}, {"newer", newer}});
      emit_event("synk-to-steder", std::move(twice));
    }
  } else {
    synk_log(state, outcome.error().message);
  }
  // A text that stood twice no longer does once either file is gone or renamed.
  std::vector<std::pair<std::string, std::string>> twice;
  {
    std::lock_guard lock(state.status_mutex);
    // Worked on as a copy, so that the disk is not touched while the status lock is held. The
    // round lock keeps another round from changing the list meanwhile.
    twice = state.status.twice;
  }
  std::erase_if(twice, [&](const auto& pair) {
    std::error_code ec;
    // With an error code, exists() gives false on failure, so a pair whose files cannot be looked
    // up is dropped too.
    return !stdfs::exists(synk_path_in_root(root, pair.first), ec) ||
           !stdfs::exists(synk_path_in_root(root, pair.second), ec);
  });
  {
    std::lock_guard lock(state.status_mutex);
    SynkStatus& s = state.status;
    s.running = false;
    s.twice = std::move(twice);
    if (outcome) {
      s.error.reset();
      s.held_deletes = outcome->held_deletes;
      s.last_sync = conflict_stamp();
      // Comes before `last` takes over the summary by move. A pair already on the list is not
      // added again, so finding it in a later round does not double it.
      for (const auto& pair : outcome->twice)
        if (std::find(s.twice.begin(), s.twice.end(), pair) == s.twice.end()) s.twice.push_back(pair);
      s.last = std::move(*outcome);
    } else {
      // `last`, `last_sync` and `held_deletes` keep the values of the latest good round; only the
      // error is new.
      s.error = outcome.error().message;
    }
  }
  emit_synk_status(synk_status_snapshot(state));
  return true;
}

bool is_folder(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder is not a folder here and the
  // tree beyond it stays unwatched.
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::directory;
}

// Watches `folder` and every folder below it; links are not followed.
void watch_tree(FolderWatcher& watcher, const stdfs::path& folder) {
  if (!watcher.watch(folder)) return;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied,
                                         ec);
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (!is_folder(it->path())) continue;
    if (auto added = watcher.watch(it->path()); !added) {
      // At the limit further folders would fail as well, so the walk ends. After another failure
      // only that folder's subtree is skipped and its siblings are still tried.
      if (added.error().message == kWatchLimitReached) return;
      it.disable_recursion_pending();
    }
  }
}

// The recursive watch of the sync root; null when the root cannot be watched.
std::unique_ptr<FolderWatcher> watch_root(const stdfs::path& root, const SynkSender& sender) {
  // The callback is made before the watcher exists, so it reaches it through this holder. Until
  // the pointer is stored, batches still send `Changed` but add no folders. It is atomic because
  // the callback may run on another thread.
  auto holder = std::make_shared<std::atomic<FolderWatcher*>>(nullptr);
  auto watcher = FolderWatcher::start(
      [holder, sender](std::vector<stdfs::path> batch) {
        // Folders that appear are watched from now on, with what lies in them.
        if (FolderWatcher* w = holder->load())
          for (const stdfs::path& path : batch)
            if (is_folder(path)) watch_tree(*w, path);
        synk_watch_handler(sender, batch);
      },
      kDebounce);
  if (!watcher) return nullptr;
  // watch_tree tells no one about a failure, so the root is tried here first to learn whether
  // watching works at all.
  if (!(*watcher)->watch(root)) return nullptr;
  holder->store(watcher->get());
  watch_tree(**watcher, root);
  return std::move(*watcher);
}

}  // namespace

void synk_watch_handler(const SynkSender& sender, const std::vector<stdfs::path>& batch) {
  for (const stdfs::path& path : batch) {
    // Only the last part of the path is judged: "Noter/.tmp" is passed over, "Noter/a.md" sends.
    // One hit is enough, as a round looks at more than the file named.
    const std::string name = path.filename().string();
    if (name.empty() || !is_utf8(name)) continue;
    if (name.starts_with(".") || name.starts_with("~$")) continue;
    sender.send(SynkControl::Changed);
    return;
  }
}

void synk_service_loop(SynkState& state, SynkSender sender, SynkReceiver receiver) {
  auto root = documents_dir();
  // Without a Documents folder the thread ends, the receiver goes with it, and later sends return
  // false.
  if (!root) return;
  // May be null. Rounds then start from the clock, the user and the server only.
  std::unique_ptr<FolderWatcher> watcher = watch_root(*root, sender);
  spawn_guarded_thread("synk-lyt", [sender] { synk_listen(sender); }).detach();

  const std::atomic<bool>* cancel = receiver.cancel_flag();
  bool allow_deletes = false;
  bool run = true;  // the first round at once
  std::int64_t last_end = monotonic_ms();
  bool deferred = false;  // a round is due at `due`
  std::int64_t due = 0;
  bool announced = false;       // the coming round runs for the server's announcement
  bool last_announced = false;  // the last round did
  for (;;) {
    while (!run) {
      // Worked out anew after each code. With the last round ended at 100,000 ms, a `Changed` at
      // 104,000 sets `due` to 115,000, which wins over the minute that would last until 164,000.
      std::int64_t limit = monotonic_ms() + kPeriodMs;
      if (deferred) limit = std::min(limit, due);
      const SynkReceiver::Taken taken = receiver.wait_until(limit);
      if (taken.kind == SynkReceiver::Taken::Kind::closed) return;
      if (taken.kind == SynkReceiver::Taken::Kind::timeout) {
        // The full minute and a deferred round both end as a timeout, and both mean a round now.
        run = true;
        break;
      }
      switch (taken.code) {
        case SynkControl::Stop:
          return;
        case SynkControl::AllowDeletes:
          allow_deletes = true;
          run = true;
          break;
        case SynkControl::Now:
          run = true;
          break;
        case SynkControl::Changed:
          if (monotonic_ms() - last_end >= kChangeGapMs) {
            run = true;
          } else if (!deferred) {
            deferred = true;
            due = last_end + kChangeGapMs;
          }
          break;
        case SynkControl::Announced:
          // Announcements that came during a round give one more round at
          // once; a stream that keeps announcing does not start rounds back
          // to back.
          announced = true;
          // If the last round also ran for an announcement and ended 3 s ago, this one waits 12 s
          // more. If it ran for a file change, the round starts at once.
          if (!last_announced || monotonic_ms() - last_end >= kChangeGapMs) {
            run = true;
          } else if (!deferred) {
            deferred = true;
            due = last_end + kChangeGapMs;
          }
          break;
      }
    }
    // Codes that came meanwhile belong to this round.
    while (auto code = receiver.try_take()) {
      if (*code == SynkControl::Stop) return;
      // The code is off the queue now, so the permission must be noted here or it would be lost.
      if (*code == SynkControl::AllowDeletes) allow_deletes = true;
      if (*code == SynkControl::Announced) announced = true;
    }
    if (!run_round(state, *root, allow_deletes, cancel)) return;
    // run_round also returns true for a round that was stopped midway, so the flag is read here.
    if (is_set(cancel)) return;
    last_end = monotonic_ms();
    deferred = false;
    // The permission covers one round. An `AllowDeletes` sent while that round ran is still in the
    // queue and counts for the next.
    allow_deletes = false;
    last_announced = announced;
    announced = false;
    run = false;
  }
}

void start_synk_service(SynkState& state) {
  auto [sender, receiver] = synk_channel();
  {
    std::lock_guard lock(state.control_mutex);
    if (state.control) state.control.send(SynkControl::Stop);
    state.control = sender;
  }
  // The receiver can only be moved, which would make a lambda holding it uncopyable; a shared
  // pointer to it can be copied. The thread is detached and refers to `state`, which must
  // therefore outlive it.
  auto owned = std::make_shared<SynkReceiver>(std::move(receiver));
  spawn_guarded_thread("synk", [&state, sender, owned] {
    synk_service_loop(state, sender, std::move(*owned));
  }).detach();
}

void synk_listen(SynkSender sender) {
  std::int64_t wait_s = 5;
  for (;;) {
    SynkClient client;
    {
      auto db = open_synk_db();
      if (!db) return;
      auto server = meta_get(*db, "server");
      // Without a stored address or a readable token the listener ends for good; the next service
      // thread starts a new one.
      if (!server || !*server) return;
      auto token = read_credential(kCredentialSynk);
      if (!token) return;
      client = synk_agent(**server, *token);
    }  // closed before the request
    std::optional<std::uint64_t> last;
    bool service_gone = false;
    auto end = listen_events(client, [&](std::uint64_t seq) {
      if (!last) {
        // Numbers 40, 40, 42 on one connection give a single `Announced`, for 42: the first is
        // only remembered and a repeat is ignored.
        last = seq;  // only the starting point of this connection
      } else if (seq > *last) {
        last = seq;
        if (!sender.send(SynkControl::Announced)) {
          service_gone = true;
          return false;
        }
      }
      return true;
    });
    if (service_gone) return;
    // A change made before the next connection would be hidden in that connection's first number,
    // so a stream the server closed counts as an announcement. The send also shows whether the
    // service still lives.
    if (end && *end == StreamEnd::ended && !sender.send(SynkControl::Announced)) return;
    sleep_until_monotonic(monotonic_ms() + wait_s * 1000);
    // The waits run 5, 10, 20, 40, 80, 160 and then 300 s: from 160 on the value is cut to 150
    // before doubling.
    wait_s = 2 * std::min<std::int64_t>(wait_s, 150);
  }
}

void refresh_owner(SynkState& state) {
  SynkClient client;
  {
    auto db = open_synk_db();
    if (!db) return;
    auto config = synk_config(*db);
    if (!config) return;
    client = synk_agent(config->server, config->token);
  }  // closed before the request
  auto owner = is_owner_device(client);
  if (!owner) return;
  // Opened afresh, since the first handle was closed before the request. If storing fails, the
  // status is still updated with the server's answer.
  if (auto db = open_synk_db()) (void)meta_put(*db, "owner", *owner ? "1" : "0");
  {
    std::lock_guard lock(state.status_mutex);
    state.status.owner = *owner;
  }
  emit_synk_status(synk_status_snapshot(state));
}

}  // namespace penvik::synk
