// Audio jobs: one recording opened for transcription in one window. Each job
// owns a folder under the data folder (audio-jobs/<id>) for the converted
// recording (audio.wav) and the unsaved transcript (recovery.md). Jobs are
// shared: the registry holds one reference, every command working on a job
// another; the last one to go releases the job.
//
// Lock order: the registry (`AudioState::jobs`), then a job's `child`, then
// the playback server's routes, then the asset scheme's allow-list; never the
// reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"
#include "core/lock.h"
#include "core/result.h"
#include "platform/process.h"

namespace penvik {

struct AudioState;

// A recording converted and checked (filled by the preparation); also the
// answer of "audio_prepare".
struct PreparedAudio {
  std::string id;
  std::string name;          // the recording's file name, without its folder
  double duration = 0;       // seconds of sound in audio.wav
  std::string playbackPath;  // audio.wav, as the page gets paths
  std::string playbackAddress;  // where the page's player reads audio.wav ("" when it cannot)
  std::string stamp;         // SHA-256 of the recording, lowercase hex
};
Json prepared_audio_json(const PreparedAudio& prepared);

struct AudioJob {
  AudioJob(std::string window_label, std::filesystem::path recording_path,
           std::filesystem::path job_folder);
  // The last reference went: release_audio_job.
  ~AudioJob();
  AudioJob(const AudioJob&) = delete;
  AudioJob& operator=(const AudioJob&) = delete;

  const std::string window;               // label of the window that opened it
  const std::filesystem::path recording;  // canonical
  const std::filesystem::path folder;     // data folder/audio-jobs/<id>

  Poisonable<std::optional<Child>> child;  // the tool running for this job
  Poisonable<std::optional<PreparedAudio>> prepared;
  Poisonable<std::optional<std::string>> recovery;  // what recovery.md mirrors
  std::atomic<unsigned> completed{0};               // blocks transcribed
  Poisonable<std::string> transcript;
  Poisonable<std::optional<std::string>> language;
  std::atomic<bool> cancel{false};
  std::atomic<bool> busy{false};
  Poisonable<std::optional<Provider>> provider;
};

// ---- The messages the audio commands share ----------------------------------

// Every failure the user cannot act on; its cause is dropped.
Error audio_failure();
// A job id that the calling window did not open.
Error job_not_in_window();
// The recording a transcript names is not beside it.
Error find_recording_error();
// Saving beside the recording found no recording.
Error recording_missing_error();

// ---- Jobs ---------------------------------------------------------------------

// Clears the job's `busy`, which a command claimed, however that command ends.
struct BusyRelease {
  AudioJob& job;
  ~BusyRelease() { job.busy.store(false); }
};

// The text argument `key` of a call; empty when it is missing.
std::string string_argument(const Json& args, const char* key);

// The state created at start-up (a private one while none was created).
AudioState& audio_state();

// Opens a job for the recording in the window: the new job's id, or
// audio_failure() for a folder, a link, an empty file, a file above 8 GiB, a
// full registry (8 jobs in all windows) or any failure of the file system.
Result<std::string> new_audio_job(std::string_view window, const std::filesystem::path& recording);

// A new reference to the job `id` when the window opened it; otherwise
// job_not_in_window() (audio_failure() when the registry's lock is broken).
Result<std::shared_ptr<AudioJob>> find_window_job(std::string_view window, std::string_view id);

// find_window_job, then claims the job's `busy` for the caller (audio_failure()
// while another command works on the job) and clears its `cancel`.
Result<std::shared_ptr<AudioJob>> claim_window_job(std::string_view window, std::string_view id);

// Run by the last reference going, never called otherwise: kills and reaps
// the job's child, then removes the job's folder, or only audio.wav while an
// unsaved transcript (recovery.md) is in it.
void release_audio_job(AudioJob& job);

// A destroyed window's jobs: each is cancelled, its child killed, its audio
// withdrawn from the asset scheme and its entry removed.
void release_window_jobs(std::string_view window);

// Three non-empty groups of ASCII digits joined by "-".
bool is_job_id(std::string_view name);
// One of the 21 audio extensions (without the dot), ignoring ASCII case.
bool is_audio_file(std::string_view extension);
// The 21 extensions in the order the open dialog lists them.
const std::vector<std::string>& audio_extensions();

// Removes what interrupted jobs left in `jobs` (the folder audio-jobs): a job
// folder with recovery.md keeps it and loses audio.wav; others go whole.
// Only plain folders named like a job are touched.
void clean_audio_jobs(const std::filesystem::path& jobs);

// ---- Tool runner ------------------------------------------------------------

// Runs `program` with `args` for the job: standard input and standard error
// on /dev/null, standard output read by a thread of its own up to 1 MiB. The
// child is registered in the job while it runs, so a cancel reaches it (and
// everything it started, through its process group). Answers the output
// bytes; the cancellation message when the job was cancelled or the limit
// passed; the unreadable-file message for an exit code other than 0;
// audio_failure() for anything else. Blocks: run it on the blocking pool.
Result<std::string> run_tool(AudioJob& job, const std::filesystem::path& program,
                             const std::vector<std::string>& args, std::chrono::seconds limit);
// The same for a run that belongs to no job, with its own slot and flag.
Result<std::string> run_tool(Poisonable<std::optional<Child>>& child,
                             const std::atomic<bool>& cancel, const std::filesystem::path& program,
                             const std::vector<std::string>& args, std::chrono::seconds limit);

Error tool_stopped_error();
Error tool_unreadable_error();

// Binds "pick_audio", "transcript_audio", "audio_cancel" and "close_audio".
void register_audio_job_commands();

// Tests only: an empty registry (its jobs released) and no tools folder.
void reset_audio_state_for_testing();

}  // namespace penvik
