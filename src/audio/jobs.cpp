/*
 * Opens recordings as jobs, runs external tools for them and cleans up afterwards. A job enters
 * the registry through new_audio_job, is looked up by window and id, and leaves when the page
 * closes it or its window goes; its folder is cleared when the last reference drops. A cancel and
 * a running command meet in the job's `cancel` flag and `child` slot: the flag is set first, then
 * the child is killed, and run_tool polls both, so a cancel counts even before the tool is
 * registered. The child is reaped under the slot's lock, which keeps a late kill from reaching a
 * process already gone.
 */
#include "audio/jobs.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/language.h"
#include "core/states.h"
#include "document/document.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "shell/asset_scheme.h"
#include "shell/dialogs.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxJobs = 8;
// 8 x 2^30 = 8,589,934,592 bytes; a recording of exactly this size is still accepted.
constexpr std::uintmax_t kMaxRecordingBytes = 8ull << 30;
constexpr std::size_t kMaxToolOutput = 1 << 20;
// Pause between two looks at a running tool, so a cancel or a passed limit is noticed about this
// much later at worst.
constexpr std::int64_t kPollMs = 25;

// Keeps two ids made in the same millisecond apart.
std::atomic<std::uint64_t> g_job_counter{0};

// Process id, wall clock and counter, such as "4021-5000-3". A clock before the epoch is raised to
// 0, because a minus sign would give "4021--5-3", which is_job_id refuses, and clean_audio_jobs
// would then leave the folder behind.
std::string make_job_id() {
  const std::int64_t ms = std::max<std::int64_t>(wall_ms(), 0);
  return std::to_string(::getpid()) + "-" + std::to_string(ms) + "-" +
         std::to_string(++g_job_counter);
}

// Kills the job's child and everything it started; the runner that owns the
// run notices through `cancel` and reaps it.
void kill_job_child(AudioJob& job) {
  // Three things are checked: the lock is usable, a child is in the slot, and only then is it
  // signalled. The lock is held during the kill, so run_tool cannot reap the child at the same
  // moment.
  if (auto child = job.child.lock(); child && **child) (**child)->kill_group();
}

// Takes back both ways the page can reach audio.wav: the asset scheme and the playback server.
void withdraw_audio(const AudioJob& job) {
  asset_allow_list().withdraw(job.folder / "audio.wav");
  playback_server().forget(job.folder / "audio.wav");
}

bool has_recovery(const fs::path& folder) {
  std::error_code ec;
  // Does not follow links, so a link named recovery.md counts as a transcript to keep, even when
  // its target is gone.
  const fs::file_status status = fs::symlink_status(folder / "recovery.md", ec);
  return !ec && fs::exists(status);
}

// What a job folder keeps once its job is over: recovery.md alone, or nothing.
void clear_job_folder(const fs::path& folder) {
  // Errors are dropped: this also runs from the job's destructor, which has no caller to report
  // to.
  std::error_code ignored;
  if (has_recovery(folder)) {
    fs::remove(folder / "audio.wav", ignored);
  } else {
    fs::remove_all(folder, ignored);
  }
}

// A link to a folder answers false, so the clean-up does not reach through it; so does a path
// whose status cannot be read.
bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Changes A to Z alone, whatever the locale; bytes of other letters pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string string_argument(const Json& args, const char* key) {
  // A value of another type reads as empty, the same as a missing one.
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json prepared_audio_json(const PreparedAudio& prepared) {
  Json out = Json::object();
  out["id"] = prepared.id;
  out["name"] = prepared.name;
  out["duration"] = prepared.duration;
  out["playbackPath"] = prepared.playbackPath;
  out["playbackAddress"] = prepared.playbackAddress;
  out["stamp"] = prepared.stamp;
  return out;
}

AudioJob::AudioJob(std::string window_label, fs::path recording_path, fs::path job_folder)
    : window(std::move(window_label)),
      recording(std::move(recording_path)),
      folder(std::move(job_folder)) {}

AudioJob::~AudioJob() { release_audio_job(*this); }

Error audio_failure() {
  return Error(trs("Lydfilen kunne ikke behandles.", "The audio file could not be processed."));
}

Error job_not_in_window() {
  return Error(
      trs("Lydfilen er ikke åben i dette vindue.", "The audio file is not open in this window."));
}

Error find_recording_error() {
  return Error(trs("Optagelsen blev ikke fundet ved siden af transskriptionen.",
                   "The recording was not found beside the transcript."));
}

Error recording_missing_error() {
  return Error(trs("Optagelsen blev ikke fundet. Gem transskriptionen et andet sted.",
                   "The recording was not found. Save the transcript elsewhere."));
}

Error tool_stopped_error() {
  return Error(trs("Lydbehandlingen blev afbrudt eller tog for lang tid.",
                   "Audio processing was cancelled or took too long."));
}

Error tool_unreadable_error() {
  return Error(
      trs("Lydfilen kan ikke læses. Den kan være beskadiget, krypteret eller bruge et "
          "lydformat, der ikke er understøttet.",
          "The audio file cannot be read. It may be damaged, encrypted, or use an "
          "unsupported audio format."));
}

AudioState& audio_state() {
  // The fallback is made once and never freed, so it has no destructor to run at exit. Jobs opened
  // in it are not found once the managed state exists.
  if (ManagedStates* states = managed_states(); states && states->audio) return *states->audio;
  static AudioState* fallback = new AudioState();
  return *fallback;
}

// The recording is checked before anything is created, so a refused one leaves no folder behind.
Result<std::string> new_audio_job(std::string_view window, const fs::path& recording) {
  auto canonical = canonical_path(recording);
  if (!canonical) return std::unexpected(audio_failure());
  std::error_code ec;
  // Canonical: no link is left to follow. Anything but a regular file (a
  // folder, a device, a pipe) has no size to read and is refused with it.
  const fs::file_status status = fs::symlink_status(*canonical, ec);
  if (ec || status.type() != fs::file_type::regular) return std::unexpected(audio_failure());
  const std::uintmax_t size = fs::file_size(*canonical, ec);
  if (ec || size == 0 || size > kMaxRecordingBytes) return std::unexpected(audio_failure());

  const std::string id = make_job_id();
  auto data = data_folder();
  if (!data) return std::unexpected(audio_failure());
  const fs::path folder = *data / "audio-jobs" / id;
  // The folder holds speech and transcripts, so its mode gives access to the owner alone.
  if (!make_dirs(folder, 0700)) return std::unexpected(audio_failure());

  // From here on, a job that is not registered removes its folder as it goes.
  auto job = std::make_shared<AudioJob>(std::string(window), *canonical, folder);
  // Counting and inserting happen under one lock, so two windows cannot both take the last place.
  // The lock is declared after `job`: on a refusal it is released first, and the folder is removed
  // outside it.
  auto jobs = audio_state().jobs.lock();
  if (!jobs || (*jobs)->size() >= kMaxJobs) return std::unexpected(audio_failure());
  (*jobs)->emplace(id, std::move(job));
  return id;
}

Result<std::shared_ptr<AudioJob>> find_window_job(std::string_view window, std::string_view id) {
  auto jobs = audio_state().jobs.lock();
  if (!jobs) return std::unexpected(audio_failure());
  auto it = (*jobs)->find(id);
  // Another window's id gets the same answer as an unknown one.
  if (it == (*jobs)->end() || it->second->window != window)
    return std::unexpected(job_not_in_window());
  // The reference is copied under the lock, so the job outlives a close that removes its entry
  // meanwhile.
  return it->second;
}

Result<std::shared_ptr<AudioJob>> claim_window_job(std::string_view window, std::string_view id) {
  auto job = find_window_job(window, id);
  if (!job) return job;
  bool idle = false;
  // The exchange lets a single caller win. The flag `cancel` is cleared only after the claim
  // succeeds; otherwise a refused second command would wipe out a cancel meant for the one at
  // work. The winner must clear `busy` again, which BusyRelease does.
  if (!(*job)->busy.compare_exchange_strong(idle, true)) return std::unexpected(audio_failure());
  (*job)->cancel.store(false);
  return job;
}

void release_audio_job(AudioJob& job) {
  // The child is killed and reaped before the folder is cleared, so it cannot go on writing there.
  if (auto child = job.child.lock(); child && **child) {
    (**child)->kill_group();
    (**child)->wait();
    (*child)->reset();
  }
  clear_job_folder(job.folder);
}

void release_window_jobs(std::string_view window) {
  auto jobs = audio_state().jobs.lock();
  if (!jobs) return;
  for (auto it = (*jobs)->begin(); it != (*jobs)->end();) {
    AudioJob& job = *it->second;
    if (job.window != window) {
      ++it;
      continue;
    }
    // Set before the kill: run_tool reads the flag to tell a cancelled tool from one that failed.
    // A command still holding a reference keeps the job alive past the erase below.
    job.cancel.store(true);
    kill_job_child(job);
    withdraw_audio(job);
    // The last reference releases the job here, under the registry's lock.
    it = (*jobs)->erase(it);
  }
}

// Counts the dashes and requires a digit before each and after the last: "12-34-56" passes,
// "12-34" has too few groups, "12--3" and "1-2-" have an empty one.
bool is_job_id(std::string_view name) {
  int groups = 0;
  std::size_t run = 0;
  for (char c : name) {
    if (c == '-') {
      if (run == 0) return false;
      ++groups;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0 && groups == 2;
}

// Entries must be lower case without a dot, since is_audio_file lowers its argument and not the
// list.
const std::vector<std::string>& audio_extensions() {
  static const std::vector<std::string>* list = new std::vector<std::string>{
      "wav", "mp3",  "m4a", "m4b", "aac", "flac", "ogg", "oga", "opus", "webm", "wma",
      "aif", "aiff", "caf", "amr", "3gp", "3gpp", "3ga", "mp4", "dss",  "ds2"};
  return *list;
}

bool is_audio_file(std::string_view extension) {
  const std::string lower = ascii_lower(extension);
  const auto& list = audio_extensions();
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// Does not consult the registry, so it must run while no job is open: a live job's folder would be
// cleared as well.
void clean_audio_jobs(const fs::path& jobs) {
  std::error_code ec;
  fs::directory_iterator it(jobs, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    if (!is_job_id(folder.filename().string()) || !is_plain_directory(folder)) continue;
    clear_job_folder(folder);
  }
}

// ---- Tool runner ------------------------------------------------------------

namespace {

// What the reader thread leaves for the runner; shared, because a runner
// that gives up at once leaves the thread to end by itself.
struct ToolOutput {
  // Written by the reader thread without a lock; the runner may look at it only after joining that
  // thread.
  std::string bytes;
  bool failed = false;
};

void read_tool_output(OwnedFd pipe, const std::shared_ptr<ToolOutput>& out) {
  // An exception that left the thread's function would end the program, and growing `bytes` can
  // throw.
  try {
    std::array<char, 65536> buffer;
    while (out->bytes.size() < kMaxToolOutput) {
      // Keeps the total at the cap: with 1,000,000 bytes held, 48,576 are asked for instead of
      // 65,536.
      const std::size_t want = std::min(buffer.size(), kMaxToolOutput - out->bytes.size());
      const ssize_t n = ::read(pipe.get(), buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out->failed = true;
        break;
      }
      // End of output: no process holds the writing end of the pipe any more.
      if (n == 0) break;
      out->bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    out->failed = true;
  }
  // Beyond the cap nothing is read: the child finds its output closed.
}

// The poll loop sets kSuccess for a child that ended by itself or by a signal; the exit status
// then confirms or changes it.
enum class Outcome { kSuccess, kStopped, kUnreadable };

}  // namespace

Result<std::string> run_tool(AudioJob& job, const fs::path& program,
                             const std::vector<std::string>& args, std::chrono::seconds limit) {
  return run_tool(job.child, job.cancel, program, args, limit);
}

Result<std::string> run_tool(Poisonable<std::optional<Child>>& child_slot,
                             const std::atomic<bool>& cancel, const fs::path& program,
                             const std::vector<std::string>& args, std::chrono::seconds limit) {
  // The output is drained by a thread while this one polls, because a child that filled the pipe
  // would otherwise stall until the limit. The slot is locked for short moments only during the
  // polling, so kill_job_child can get in between.
  ChildSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.pipe_stdout = true;
  auto started = Child::start(spec);
  if (!started) return std::unexpected(audio_failure());
  OwnedFd output = started->take_stdout();
  if (!output) return std::unexpected(audio_failure());

  auto result = std::make_shared<ToolOutput>();
  std::thread reader;
  try {
    reader = std::thread([pipe = std::move(output), result]() mutable {
      read_tool_output(std::move(pipe), result);
    });
  } catch (const std::system_error&) {
    return std::unexpected(audio_failure());  // the child is killed and reaped as it goes
  }

  {
    // From here a cancel can reach the child. With a broken lock nobody could, so the child is
    // killed and reaped at once; its end closes the pipe, which lets the join return.
    auto slot = child_slot.lock();
    if (!slot) {
      started->kill_group();
      started->wait();
      reader.join();
      return std::unexpected(audio_failure());
    }
    **slot = std::move(*started);
  }

  // Monotonic, so setting the system clock neither stretches nor cuts the limit.
  const std::int64_t start = monotonic_ms();
  const std::int64_t limit_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // Both early breaks, cancel and limit, leave this value standing.
  Outcome outcome = Outcome::kStopped;
  for (;;) {
    // Checked before the first wait: a cancel that came before the child was registered found an
    // empty slot and left just this flag.
    if (cancel.load()) break;
    if (monotonic_ms() - start > limit_ms) break;
    bool ended = false;
    {
      auto slot = child_slot.lock();
      Result<bool> asked = slot && **slot ? (**slot)->ended() : Result<bool>(false);
      if (!slot || !**slot || !asked) {
        // The child is out of reach here, so a join might wait without end. The thread's own
        // reference keeps its output alive.
        reader.detach();
        return std::unexpected(audio_failure());
      }
      ended = *asked;
    }
    if (ended) {
      outcome = Outcome::kSuccess;  // decided by the exit code below
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }

  int status = 0;
  {
    auto slot = child_slot.lock();
    if (!slot) {
      reader.detach();
      return std::unexpected(audio_failure());
    }
    // Emptying the slot and reaping happen under one lock, so a later cancel finds no child
    // instead of signalling a process id that may belong to another program.
    std::optional<Child> child = std::exchange(**slot, std::nullopt);
    if (!child) {
      reader.detach();
      return std::unexpected(audio_failure());
    }
    // The leader is not reaped yet, so its group is still its own: whatever
    // it left running goes too, and the reader sees the end of its output.
    child->kill_group();
    status = child->wait();
  }
  // Makes `bytes` and `failed` complete and readable from this thread.
  reader.join();

  // A child ended by a signal has no exit code, which also differs from 0. Exit code 1 is
  // unreadable even after a cancel, and exit code 0 stays a success even if a cancel came late.
  if (outcome == Outcome::kSuccess && exit_code(status) != 0) {
    // A child killed by a cancel that came between two polls was cancelled,
    // not unreadable.
    outcome = cancel.load() && !exit_code(status) ? Outcome::kStopped : Outcome::kUnreadable;
  }
  // Comes before the outcome: partly read output is not passed on, even with exit code 0.
  if (result->failed) return std::unexpected(audio_failure());
  switch (outcome) {
    case Outcome::kSuccess:
      return std::move(result->bytes);
    case Outcome::kStopped:
      return std::unexpected(tool_stopped_error());
    case Outcome::kUnreadable:
      break;
  }
  return std::unexpected(tool_unreadable_error());
}

// ---- Commands -----------------------------------------------------------------

namespace {

Reply pick_audio(const CallContext& ctx, const Json&) {
  OpenFileRequest request;
  request.owner = ctx.window;
  request.title = trs("Vælg en lydfil", "Choose an audio file");
  request.filters.push_back({trs("Lydfiler", "Audio files"), audio_extensions()});
  auto picked = dialogs().pick_file(request);
  // Null stands for no choice, whether the dialog was closed or failed; the page gets an error
  // only when a chosen file cannot become a job.
  if (!picked || !*picked) return Json(nullptr);
  auto id = new_audio_job(ctx.window, **picked);
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

Reply transcript_audio(const CallContext& ctx, const Json& args) {
  const fs::path doc = path_from_page(string_argument(args, "doc"));
  const std::string name = path_from_page(string_argument(args, "name"));
  const auto open = open_document_list();
  // The document must be open already, so the page can name a recording only beside a transcript
  // the user has open.
  if (doc.empty() || std::none_of(open.begin(), open.end(), [&](const std::string& p) {
        return same_path(fs::path(p), doc);
      })) {
    return std::unexpected(audio_failure());
  }
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return std::unexpected(audio_failure());
  }
  if (!doc.has_parent_path()) return std::unexpected(audio_failure());
  auto folder = canonical_path(doc.parent_path());
  if (!folder) return std::unexpected(audio_failure());
  auto recording = canonical_path(*folder / name);
  if (!recording) return std::unexpected(find_recording_error());
  // A link beside the transcript may not lead to another folder.
  std::string extension = recording->extension().string();
  // ".mp3" becomes "mp3", the form the list uses. It is taken from the resolved path: a link
  // talk.mp3 to notes.txt is refused, whatever its own name says.
  if (!extension.empty()) extension.erase(0, 1);
  if (!same_path(recording->parent_path(), *folder) || !is_audio_file(extension))
    return std::unexpected(audio_failure());
  auto id = new_audio_job(ctx.window, *recording);
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

// Stops the job's running tool; shared by "audio_cancel" and "close_audio".
Result<std::shared_ptr<AudioJob>> cancel_window_job(const CallContext& ctx, const Json& args) {
  // Without a running tool this just sets the flag, which the next claim_window_job clears.
  auto job = find_window_job(ctx.window, string_argument(args, "id"));
  if (!job) return job;
  (*job)->cancel.store(true);
  kill_job_child(**job);
  return job;
}

// Answers once the kill is sent; the command that owns the run reaps the tool and reports the stop
// itself.
Reply audio_cancel(const CallContext& ctx, const Json& args) {
  auto job = cancel_window_job(ctx, args);
  if (!job) return std::unexpected(job.error());
  return Json(nullptr);
}

Reply close_audio(const CallContext& ctx, const Json& args) {
  auto job = cancel_window_job(ctx, args);
  if (!job) return std::unexpected(job.error());
  // Withdrawn before the job is dropped, so the page is not offered a file that is about to be
  // removed.
  withdraw_audio(**job);
  const std::string id = string_argument(args, "id");
  auto jobs = audio_state().jobs.lock();
  if (!jobs) return std::unexpected(audio_failure());
  // Compares the job as well as the id, so the entry erased is the very job that was cancelled.
  if (auto it = (*jobs)->find(id); it != (*jobs)->end() && it->second == *job) (*jobs)->erase(it);
  // Released under the registry's lock when ours is the last reference.
  job->reset();
  return Json(nullptr);
}

}  // namespace

void register_audio_job_commands() {
  bind_command("pick_audio", pick_audio);
  bind_command("transcript_audio", transcript_audio);
  bind_command("audio_cancel", audio_cancel);
  bind_command("close_audio", close_audio);
}

void reset_audio_state_for_testing() {
  AudioState& state = audio_state();
  {
    // The jobs are swapped out under the lock and destroyed after it is released, when `old` goes.
    std::map<std::string, std::shared_ptr<AudioJob>, std::less<>> old;
    if (auto jobs = state.jobs.lock()) std::swap(old, **jobs);
  }
  if (auto tools = state.tools.lock()) (*tools)->reset();
}

}  // namespace penvik
