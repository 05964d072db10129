#include "shell/input_order.h"

#include <utility>

namespace penvik {

bool InputOrder::waits(InputKind kind) const {
  return (kind == InputKind::kButton && keys_out_) || (kind == InputKind::kKey && buttons_out_);
}

bool InputOrder::may_pass(InputKind kind) const { return held_.empty() && !waits(kind); }

void InputOrder::handed(InputKind kind) {
  if (kind == InputKind::kKey) keys_out_ = true;
  if (kind == InputKind::kButton) buttons_out_ = true;
}

void InputOrder::hold(InputKind kind, Delivery deliver) {
  held_.push_back(Held{kind, std::move(deliver)});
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
  while (!held_.empty() && !waits(held_.front().kind)) {
    handed(held_.front().kind);
    next.deliver.push_back(std::move(held_.front().deliver));
    held_.pop_front();
  }
  if (!held_.empty()) next.ask = begin_check();
  return next;
}

}  // namespace penvik
