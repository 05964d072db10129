// How the backend talks to the windows: named events with a JSON payload.
// The shell implements the sink; tests and tools/invoke use the recorder.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace penvik {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `to` empty: every window. Otherwise the label of one window.
  virtual void emit(std::string_view name, const Json& payload, std::string_view to) = 0;
};

// Installs the process-wide sink (not owned). Null drops events.
void set_event_sink(EventSink* sink);
void emit_event(std::string_view name, const Json& payload, std::string_view to = {});

struct RecordedEvent {
  std::string name;
  Json payload;
  std::string to;
};

// Keeps every event in order; safe to use from any thread.
class EventRecorder : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload, std::string_view to) override;
  std::vector<RecordedEvent> take();
  std::vector<RecordedEvent> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace penvik
