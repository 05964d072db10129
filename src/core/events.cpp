/*
 * Forwards each event on the caller's thread to the installed sink, or keeps copies in the
 * recorder's locked list.
 */
#include "core/events.h"

#include <atomic>

namespace penvik {
namespace {
std::atomic<EventSink*> g_sink{nullptr};
}

void set_event_sink(EventSink* sink) { g_sink.store(sink); }

void emit_event(std::string_view name, const Json& payload, std::string_view to) {
  if (EventSink* sink = g_sink.load()) sink->emit(name, payload, to);
}

void EventRecorder::emit(std::string_view name, const Json& payload, std::string_view to) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload, std::string(to)});
}

std::vector<RecordedEvent> EventRecorder::take() {
  std::lock_guard lock(mutex_);
  // Taking and emptying happen under one lock, so no event is lost or handed out twice between
  // calls.
  return std::exchange(events_, {});
}

std::vector<RecordedEvent> EventRecorder::snapshot() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace penvik
