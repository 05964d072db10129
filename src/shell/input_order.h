// Keys and clicks reach a page in the order they were made.
//
// WebKit sends a page its keys one at a time, each once the page has dealt
// with the last, and its clicks the same way but in a line of their own: a
// click made while typed keys are still waiting is handled before them, and
// the rest of the typing lands where the click went. So a window holds a
// click back while keys it handed on may still be on their way, and a key
// while a click may be, together with everything that comes after it; it
// asks the page how many input events it has dispatched, twice in a row,
// and once the count stands still, nothing is on its way and the held events
// go on in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace penvik {

enum class InputKind {
  kKey,     // a key pressed or let go
  kButton,  // a pointer button pressed or let go, a touch begun or ended
  kOther,   // the pointer moved, scrolled, entered or left: goes where it is
};

// One window's events from the display on their way to its page.
class InputOrder {
 public:
  using Delivery = std::move_only_function<void()>;

  // True when an event of `kind` may go to the page now; the caller hands it
  // on and calls handed(). Otherwise it calls hold().
  bool may_pass(InputKind kind) const;
  void handed(InputKind kind);
  // Keeps an event; `deliver` hands it on later, in turn.
  void hold(InputKind kind, Delivery deliver);

  // A check of the page is due: events are held and none is running.
  bool check_due() const { return !held_.empty() && !checking_; }
  // Starts a check; its answers name the number returned.
  std::uint64_t begin_check();

  struct Next {
    std::vector<Delivery> deliver;  // to run now, in order, before asking again
    std::uint64_t ask = 0;          // then ask the page for this check (0: no question)
  };
  // The page's count of the input events it has dispatched, or nothing when
  // it could not answer (it is gone or loading again): the events then go on.
  Next answered(std::uint64_t check, std::optional<double> seen);

  std::size_t held() const { return held_.size(); }

 private:
  struct Held {
    InputKind kind;
    Delivery deliver;
  };
  bool waits(InputKind kind) const;

  bool keys_out_ = false;     // keys handed on, not known to be dealt with
  bool buttons_out_ = false;  // the same for buttons
  std::deque<Held> held_;
  bool checking_ = false;
  std::uint64_t check_ = 0;
  std::optional<double> last_seen_;
};

}  // namespace penvik
