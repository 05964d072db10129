// The sync service: one long-lived thread that runs rounds when it starts,
// when files under the Documents folder change, once a minute, when the user
// asks and when the server announces a change; around it the status the
// interface shows, a short status log and the thread's control channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "synk/kerne/forbered.h"

namespace penvik {
struct SynkState;
}

namespace penvik::synk {

struct PassContext;

// The present local time as conflict copies name it: "2025-03-03 14.05".
// The status log and `lastSync` use the same text.
std::string conflict_stamp();

// The status the interface shows. Its `log` is only filled in a snapshot.
struct SynkStatus {
  bool connected = false;
  bool owner = false;
  bool started = false;
  std::optional<std::string> server;
  std::optional<std::string> device;
  std::optional<std::string> root;
  bool running = false;
  std::optional<std::string> last_sync;
  std::optional<PassSummary> last;
  std::optional<std::string> error;
  std::uint64_t held_deletes = 0;
  std::vector<std::string> log;
  // (renamed, newer) of the texts a round found standing twice, kept while
  // both files are there: the writer may look long after that round.
  std::vector<std::pair<std::string, std::string>> twice;
};

// Keys in the order connected, owner, started, server, device, root, running,
// lastSync, last, error, heldDeletes, log, twice.
Json synk_status_json(const SynkStatus& status);

// One byte per message on the service thread's control channel.
enum class SynkControl : std::uint8_t {
  Now = 0,
  Changed = 1,
  AllowDeletes = 2,
  Stop = 3,
  // The server announced a change: a round at once, unless the last round
  // ran for an announcement too; then it waits as after `Changed`.
  Announced = 4,
};

namespace detail {
struct SynkChannel;
}
class SynkReceiver;

// A sending end of a control channel; copies are further senders. `Stop`
// also sets the cancel flag of the round the receiving thread is running.
class SynkSender {
 public:
  SynkSender() = default;
  SynkSender(const SynkSender& other);
  SynkSender(SynkSender&& other) noexcept;
  SynkSender& operator=(SynkSender other) noexcept;
  ~SynkSender();

  // False when there is no channel or its receiver has ended.
  bool send(SynkControl code) const;
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  friend std::pair<SynkSender, SynkReceiver> synk_channel();
  explicit SynkSender(std::shared_ptr<detail::SynkChannel> channel);
  std::shared_ptr<detail::SynkChannel> channel_;
};

// The one receiving end. Dropping it makes every later send fail.
class SynkReceiver {
 public:
  SynkReceiver() = default;
  SynkReceiver(SynkReceiver&& other) noexcept = default;
  SynkReceiver& operator=(SynkReceiver&& other) noexcept;
  ~SynkReceiver();

  // What a wait brings: a code, the time limit, or a channel without senders.
  struct Taken {
    enum class Kind { code, timeout, closed } kind = Kind::timeout;
    SynkControl code = SynkControl::Now;
  };
  // Waits on the program's clock until a code comes or the monotonic clock
  // reads `deadline_ms`.
  Taken wait_until(std::int64_t deadline_ms);
  // A code already waiting, without waiting.
  std::optional<SynkControl> try_take();
  // Set by `Stop`: the round under way ends before its next key or request.
  const std::atomic<bool>* cancel_flag() const;

 private:
  friend std::pair<SynkSender, SynkReceiver> synk_channel();
  explicit SynkReceiver(std::shared_ptr<detail::SynkChannel> channel);
  std::shared_ptr<detail::SynkChannel> channel_;
};

// A new unbounded channel.
std::pair<SynkSender, SynkReceiver> synk_channel();

// A copy of the status with the status log, latest line first.
SynkStatus synk_status_snapshot(SynkState& state);

// Sends "synk-status" to every window; a failed send is ignored.
void emit_synk_status(const SynkStatus& status);

// Adds "<local time>  <message>" at the front of the status log (at most 40).
void synk_log(SynkState& state, std::string_view message);
inline constexpr std::size_t kSynkLogLines = 40;

// True when the code reached a running service thread.
bool send_synk_control(SynkState& state, SynkControl code);

// Starts the service thread, sending `Stop` to the one that runs. The new
// thread's rounds wait for the round lock, so they never overlap a stopped
// thread's last round.
void start_synk_service(SynkState& state);

// The body of the service thread.
void synk_service_loop(SynkState& state, SynkSender sender, SynkReceiver receiver);

// The folder watcher's callback: `Changed` once for a batch that names
// anything but "."- and "~$"-names.
void synk_watch_handler(const SynkSender& sender, const std::vector<std::filesystem::path>& batch);

// The event listener's thread body: `Announced` when the server announces a
// change, reconnecting after 5, 10, 20, … 300 s.
void synk_listen(SynkSender sender);

// Asks the server once whether this device is the owner device; stores meta
// "owner", sets the status and sends "synk-status". A failed question
// changes nothing.
void refresh_owner(SynkState& state);

// The after-work lines of a successful round, in the order they are logged
// (oldest first), always in Danish.
std::vector<std::string> synk_round_lines(const PassSummary& summary);

// Tests only: called before each pass of a round with the pass's number
// (1 to 4) and its context; null removes it.
void set_synk_pass_hook_for_testing(std::function<void(int, const PassContext&)> hook);

}  // namespace penvik::synk
