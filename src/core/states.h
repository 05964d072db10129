// The managed states: created once by `run` in this order, each kept until the
// process ends. Their fields belong to the modules that own them; a state's
// fields sit behind that state's own locks.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/lock.h"
#include "document/document.h"
#include "document/export.h"
#include "library/watcher.h"
#include "notes/notes.h"
#include "synk/service.h"
#include "windows/windows.h"

namespace penvik {

struct ClaudeJob;
// The Claude connection's one running process (claude.h).
struct ClaudeState {
  std::mutex mutex;
  std::shared_ptr<ClaudeJob> current;  // the most recently started request's
};

struct AudioJob;
// The open audio jobs and the checked FFmpeg folder (audio/jobs.h). The two
// members are locked independently.
struct AudioState {
  // Every window's jobs by id; at most 8.
  Poisonable<std::map<std::string, std::shared_ptr<AudioJob>, std::less<>>> jobs;
  // The folder that passed the FFmpeg check last; empty until one did.
  Poisonable<std::optional<std::filesystem::path>> tools;
};

// The sync service (synk/service.h). The three locks are taken one at a
// time, never nested; `round` is held for a whole round with its after-work
// and status update, and by connecting and disconnecting.
struct SynkState {
  std::mutex status_mutex;
  synk::SynkStatus status;  // its `log` stays empty
  std::mutex log_mutex;
  std::deque<std::string> log;  // latest line first
  std::mutex control_mutex;
  synk::SynkSender control;  // the running service thread's channel, if any
  std::mutex round;
};

struct ManagedStates {
  AppState* app = nullptr;      // app_state()
  WatchState* watch = nullptr;  // watch_state()
  std::unique_ptr<ExportState> exports;
  std::unique_ptr<ClaudeState> claude;
  std::unique_ptr<AudioState> audio;
  NotesState* notes = nullptr;    // notes_state()
  WindowState* window = nullptr;  // window_state()
  std::unique_ptr<SynkState> synk;
};

// Creates the eight states in their fixed order and registers them for the
// life of the process; `start_ms` becomes the program's start time. Called
// once by `run`.
ManagedStates& create_managed_states(std::int64_t start_ms);
// Null until `run` has created them.
ManagedStates* managed_states();

}  // namespace penvik
