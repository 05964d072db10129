#include "shell/input_order.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace penvik {

bool InputOrder::waits(InputKind kind) const {
  return (kind == InputKind::kButton && keys_out_) || (kind == InputKind::kKey && buttons_out_);
}

namespace {

// Whether display time `a` comes after `b` (the display's clock wraps).
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

// A key made after a press that has not come waits for it.
bool InputOrder::awaits_click(const Held& event) const {
  return expected_ && event.kind == InputKind::kKey && event.time != 0 && after(event.time, *expected_);
}

// A button that comes at or after the expected press is that press, or shows it came.
void InputOrder::arrived(InputKind kind, std::uint32_t time) {
  if (kind == InputKind::kButton && expected_ && time != 0 && !after(*expected_, time)) expected_.reset();
}

void InputOrder::expect_click(std::uint32_t time) {
  if (time != 0) expected_ = time;
}

void InputOrder::released(std::uint32_t time) {
  if (expected_ && !after(*expected_, time)) expected_.reset();
}

bool InputOrder::may_pass(InputKind kind, std::uint32_t time) {
  arrived(kind, time);
  return held_.empty() && !waits(kind) && !awaits_click(Held{kind, nullptr, time});
}

void InputOrder::handed(InputKind kind) {
  if (kind == InputKind::kKey) keys_out_ = true;
  if (kind == InputKind::kButton) buttons_out_ = true;
}

void InputOrder::hold(InputKind kind, Delivery deliver, std::uint32_t time) {
  arrived(kind, time);
  auto at = held_.end();
  // A click the display handed over late goes before what was made after it.
  if (kind == InputKind::kButton && time != 0) {
    at = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.time != 0 && after(h.time, time); });
  }
  held_.insert(at, Held{kind, std::move(deliver), time});
}

std::uint64_t InputOrder::begin_check() {
  // Numbered across all windows: an answer meant for a window that has gone
  // never counts for a new one with its name.
  static std::uint64_t checks = 0;
  checking_ = true;
  last_seen_.reset();
  check_ = ++checks;
  return check_;
}

InputOrder::Next InputOrder::answered(std::uint64_t check, std::optional<double> seen) {
  Next next;
  if (!checking_ || check != check_) return next;
  if (seen) {
    // The page answers after everything sent to it before the question; by
    // then WebKit has sent the next waiting event, if any, ahead of the
    // next question. A count that moved means one was still on its way.
    const bool first = !last_seen_;
    const bool moved = last_seen_ && *last_seen_ != *seen;
    last_seen_ = seen;
    if (first || moved) {
      next.ask = check_;
      return next;
    }
  }
  checking_ = false;
  keys_out_ = false;
  buttons_out_ = false;
  // Everything up to the next event that must wait for these goes on now;
  // that one starts a check of its own once these are handed on.
  while (!held_.empty() && !waits(held_.front().kind) && !awaits_click(held_.front())) {
    handed(held_.front().kind);
    next.deliver.push_back(std::move(held_.front().deliver));
    held_.pop_front();
  }
  // Keys that wait for a click ask again once it comes (or went elsewhere).
  if (check_due()) next.ask = begin_check();
  return next;
}

}  // namespace penvik
