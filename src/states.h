// The managed states: created once by `run` in this order, each kept until the
// process ends. Their fields belong to the modules that own them and are added
// there; a state's fields sit behind that state's own mutex.
#pragma once

#include <cstdint>
#include <mutex>

namespace penvik {

struct AppState {
  std::int64_t start_ms = 0;  // monotonic reading taken first thing in `run`
  std::mutex mutex;
};
struct WatchState {
  std::mutex mutex;
};
struct ExportState {
  std::mutex mutex;
};
struct ClaudeState {
  std::mutex mutex;
};
struct AudioState {
  std::mutex mutex;
};
struct NotesState {
  std::mutex mutex;
};
struct WindowState {
  std::mutex mutex;
};
struct SynkState {
  std::mutex mutex;
};

// Members are constructed in declaration order, which is the order of creation.
struct ManagedStates {
  AppState app;
  WatchState watch;
  ExportState exports;
  ClaudeState claude;
  AudioState audio;
  NotesState notes;
  WindowState window;
  SynkState synk;
};

// Registers the states for the life of the process (called once by `run`).
void manage_states(ManagedStates* states);
// Null until `run` has created them; commands use this to reach a state.
ManagedStates* managed_states();

}  // namespace penvik
