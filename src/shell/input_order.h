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
//
// The display itself may hand a click over late: a window manager that
// grabs the button to raise or focus the window passes the click on only
// once it has dealt with it, while keys typed after the click come at once.
// The window learns of every press on the display as it is made (a raw
// event); one made over the window is expected, and keys made after it wait
// until it comes, in front of them by its time, or until its release shows
// that it went elsewhere.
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

  // True when an event of `kind` made at the display's `time` (0: not
  // known) may go to the page now; the caller hands it on and calls
  // handed(). Otherwise it calls hold().
  bool may_pass(InputKind kind, std::uint32_t time = 0);
  void handed(InputKind kind);
  // Keeps an event; `deliver` hands it on later, in turn (a click before
  // the held events made after it).
  void hold(InputKind kind, Delivery deliver, std::uint32_t time = 0);

  // A button was pressed over the window at `time` and has not come yet.
  void expect_click(std::uint32_t time);
  // A button was let go at `time`: a press expected before it that has not
  // come went elsewhere.
  void released(std::uint32_t time);
  bool expecting() const { return expected_.has_value(); }

  // A check of the page is due: events are held, the first may go once
  // nothing is on its way, and no check is running.
  bool check_due() const { return !held_.empty() && !checking_ && !awaits_click(held_.front()); }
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
    std::uint32_t time = 0;
  };
  bool waits(InputKind kind) const;
  bool awaits_click(const Held& event) const;
  void arrived(InputKind kind, std::uint32_t time);

  bool keys_out_ = false;     // keys handed on, not known to be dealt with
  bool buttons_out_ = false;  // the same for buttons
  std::deque<Held> held_;
  bool checking_ = false;
  std::uint64_t check_ = 0;
  std::optional<double> last_seen_;
  std::optional<std::uint32_t> expected_;  // a press made over the window, not come yet
};

}  // namespace penvik
