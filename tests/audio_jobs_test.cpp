// Audio jobs through the dispatcher as a page calls them: real files in a
// throw-away HOME, the open dialog scripted, real child processes for the
// tool runner.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "audio/jobs.h"
#include "core/states.h"
#include "document_env.h"
#include "shell/asset_scheme.h"
#include "shell/dialogs_fake.h"
#include "shell/shell.h"
#include "start/lib.h"

namespace penvik::testing {
namespace {

// Drives the audio job commands end to end and checks the replies, the job registry and the
// folders on disk together. A bed sets up the HOME and the scripted dialog, a command opens a job,
// and the checks then follow that job through cancel, close, window loss or a tool run. A job is
// shared: the registry holds one reference and a test or a running tool may hold another, so its
// folder goes when the last one is dropped. Tests that look at the folder therefore release their
// own reference first. The messages here are compared in full, so they must match the Danish texts
// of the commands.
const std::string kFailure = "Lydfilen kunne ikke behandles.";
const std::string kNotHere = "Lydfilen er ikke åben i dette vindue.";
const std::string kNotBeside = "Optagelsen blev ikke fundet ved siden af transskriptionen.";
const std::string kStopped = "Lydbehandlingen blev afbrudt eller tog for lang tid.";
const std::string kUnreadable =
    "Lydfilen kan ikke læses. Den kan være beskadiget, krypteret eller bruge et lydformat, der "
    "ikke er understøttet.";

std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const stdfs::path& p, std::uintmax_t size) {
  stdfs::create_directories(p.parent_path());
  // O_TRUNC empties an earlier file of the same name, so the length set below is the whole size
  // and no old bytes remain.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing an empty file this way leaves a hole, which is how a file of eight gibibytes costs
  // next to nothing.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A process that still runs (a zombie has ended).
bool alive(pid_t pid) {
  // The state letter comes two characters after the parenthesis that closes the program name. In
  // "123 (sleep) S 1" that parenthesis is at index 10 and the letter S at index 12.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // Search from the end, because the program name may itself contain spaces and parentheses.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls every 10 milliseconds until the predicate holds, and answers false once the limit has
// passed. The predicate is tried before the clock is read, so a condition that already holds
// succeeds whatever the limit. It blocks its thread and turns no main loop, so it suits files and
// processes rather than replies delivered there.
template <typename Pred>
bool wait_for(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A HOME with a library, the document and audio commands bound, an empty
// job registry and the open dialog scripted.
class AudioBed : public DocumentBed {
 public:
  AudioBed() : scoped_(dialogs) {
    // The beds of one test process share the command table, so a function-local static makes the
    // registration happen once, with the first bed.
    static const bool registered = [] {
      register_audio_job_commands();
      return true;
    }();
    (void)registered;
    // Jobs left in the registry by an earlier test would count towards the limit of open jobs, so
    // each bed starts from an empty one and clears it again at the end.
    reset_audio_state_for_testing();
  }
  // The body runs before the members and the base class are destroyed, so the jobs are dropped
  // while the HOME with their folders still exists.
  ~AudioBed() { reset_audio_state_for_testing(); }

  stdfs::path jobs() const { return data() / "audio-jobs"; }
  std::vector<stdfs::path> job_folders() const { return files_in(jobs()); }

  // A recording in the library, opened through the dialog by `window`.
  std::string open_job(const std::string& name = "optagelse.wav",
                       const std::string& window = "main") {
    const stdfs::path p = library() / name;
    // An existing file is kept, which lets a test put a recording of a special size or kind in
    // place first and open it by name.
    if (!stdfs::exists(p)) write_bytes(p, "RIFF lyd");
    dialogs.script_pick(p);
    Reply r = invoke("pick_audio", Json::object(), window);
    EXPECT_TRUE(r && r->is_string()) << message_of(r);
    // A refused pick has already been recorded as a failure above. The empty string is no job id,
    // so what the caller does with it fails as well instead of throwing.
    return r && r->is_string() ? r->get<std::string>() : std::string();
  }

  // Looks the job up as its window would and returns a counted reference. While the caller keeps
  // it, closing the job does not remove the folder, so a test that expects the folder gone must
  // reset it first.
  std::shared_ptr<AudioJob> job(const std::string& id, const std::string& window = "main") {
    auto found = find_window_job(window, id);
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : nullptr;
  }

  ScriptedDialogs dialogs;

 private:
  // Declared after the dialogs it installs, so it is built after them and destroyed before them.
  ScopedDialogsForTesting scoped_;
};

Json id_args(const std::string& id) { return Json{{"id", id}}; }

TEST(AudioJobNames, JobIdsAreThreeGroupsOfDigits) {
  // The groups may have any length, and one of thirty digits still passes, so the check cannot
  // rest on converting a group to an integer. A plain date has the same shape and counts as a job
  // id.
  for (const char* good :
       {"2025-01-02", "1-2-3", "12-34-56", "000-1-99999", "123456789012345678901234567890-1-1"})
    EXPECT_TRUE(is_job_id(good)) << good;
  // Too few or too many groups, empty groups, signs at either end and spaces are refused. The
  // digit in the third group of "1-2-٣" is a digit in Unicode but not in ASCII.
  for (const char* bad : {"1-2", "12-34", "1--3", "12--56", "-1-2-3", "1-2-3-", "1-2-3-4",
                          "12-34-56-7", "a-1-2", "1-2-3a", "1-2-٣", "1 -2-3", ""}) {
    EXPECT_FALSE(is_job_id(bad)) << bad;
  }
}

TEST(AudioJobNames, AudioExtensionsIgnoreAsciiCaseOnly) {
  // The order is compared too, since the same list is handed to the open dialog as its filter.
  ASSERT_EQ(audio_extensions(),
            (std::vector<std::string>{"wav", "mp3",  "m4a",  "m4b", "aac", "flac", "ogg",
                                      "oga", "opus", "webm", "wma", "aif", "aiff", "caf",
                                      "amr", "3gp",  "3gpp", "3ga", "mp4", "dss",  "ds2"}));
  for (const std::string& ext : audio_extensions()) EXPECT_TRUE(is_audio_file(ext)) << ext;
  for (const char* good : {"WAV", "Mp3", "FLAC", "3GPP", "dS2"}) EXPECT_TRUE(is_audio_file(good));
  // The near misses include a leading dot, a trailing space, a dotless i and a zero width space
  // inside the word. Case folding by locale or trimming would let some of them through.
  for (const char* bad :
       {"", ".wav", "wav ", "md", "txt", "mp", "mp33", "aıff", "wa\xE2\x80\x8Bv", "m4v", "mkv"}) {
    EXPECT_FALSE(is_audio_file(bad)) << bad;
  }
}

TEST(AudioJobs, PickAudioAsksForOneOfTheAudioKindsAndOpensAJob) {
  AudioBed bed;
  const std::string id = bed.open_job();
  EXPECT_TRUE(is_job_id(id)) << id;
  const auto asked = bed.dialogs.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Vælg en lydfil");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "Lydfiler");
  EXPECT_EQ(asked[0].filters[0].extensions, audio_extensions());
  // No start folder is passed on, so the dialog is left to choose where it opens.
  EXPECT_FALSE(asked[0].folder.has_value());
  EXPECT_EQ(bed.job_folders(), std::vector<stdfs::path>{bed.jobs() / id});
  // The folder is made when the job opens, but nothing is copied into it yet.
  EXPECT_TRUE(stdfs::is_empty(bed.jobs() / id));

  auto job = bed.job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->window, "main");
  EXPECT_EQ(job->recording, bed.library() / "optagelse.wav");
  EXPECT_EQ(job->folder, bed.jobs() / id);
  EXPECT_FALSE(job->busy.load());
  EXPECT_FALSE(job->cancel.load());

  // Two jobs made at once still differ.
  EXPECT_NE(bed.open_job(), id);

  // Cancelled: null, and no job.
  bed.dialogs.script_pick(std::nullopt);
  Reply cancelled = invoke("pick_audio", Json::object());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  // Two folders, from the two successful picks. The cancelled one added none.
  EXPECT_EQ(bed.job_folders().size(), 2u);
}

TEST(AudioJobs, OnlyNonEmptyFilesUpToEightGibibytesOpen) {
  AudioBed bed;
  // 8 shifted left by 30 is 8,589,934,592 bytes. The limit itself is allowed and one byte more is
  // refused.
  constexpr std::uintmax_t k8GiB = 8ull << 30;
  sparse_file(bed.library() / "exactly.wav", k8GiB);
  sparse_file(bed.library() / "over.wav", k8GiB + 1);
  sparse_file(bed.library() / "empty.wav", 0);
  stdfs::create_directories(bed.library() / "folder.wav");
  // Followed to what it names: the recording's own size counts.
  stdfs::create_symlink(bed.library() / "over.wav", bed.library() / "link.wav");

  EXPECT_TRUE(is_job_id(bed.open_job("exactly.wav")));
  // The link is refused for the size of over.wav, which it points to, and not for being a link.
  for (const char* refused : {"over.wav", "empty.wav", "folder.wav", "link.wav", "missing.wav"}) {
    bed.dialogs.script_pick(bed.library() / refused);
    EXPECT_EQ(message_of(invoke("pick_audio", Json::object())), kFailure) << refused;
  }
  EXPECT_EQ(bed.job_folders().size(), 1u) << "a refused recording leaves no folder";
}

// The limit of eight counts the jobs of all windows together. Four rounds open one job each in two
// windows, and a third window that has none of its own is still refused.
TEST(AudioJobs, ANinthJobInAnyWindowIsRefusedAndLeavesNoFolder) {
  AudioBed bed;
  for (int i = 0; i < 4; ++i) {
    bed.open_job("a.wav", "main");
    bed.open_job("b.mp3", "tekst-1");
  }
  ASSERT_EQ(bed.job_folders().size(), 8u);
  bed.dialogs.script_pick(bed.library() / "a.wav");
  EXPECT_EQ(message_of(invoke("pick_audio", Json::object(), "tekst-2")), kFailure);
  EXPECT_EQ(bed.job_folders().size(), 8u);
  // The registry is checked besides the folders, so a refused job may not linger in memory without
  // a folder either.
  EXPECT_EQ(audio_state().jobs.lock().value()->size(), 8u);
}

TEST(AudioJobs, AnotherWindowsJobIsNotFoundAndNotTouched) {
  AudioBed bed;
  const std::string id = bed.open_job("a.wav", "tekst-1");
  // A job of another window and an id that does not exist get the same answer, so a page cannot
  // tell from the reply whether the id is in use elsewhere.
  for (const char* command : {"audio_cancel", "close_audio"}) {
    EXPECT_EQ(message_of(invoke(command, id_args(id), "main")), kNotHere) << command;
    EXPECT_EQ(message_of(invoke(command, id_args("1-2-3"), "tekst-1")), kNotHere) << command;
  }
  auto job = bed.job(id, "tekst-1");
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->cancel.load());
  EXPECT_TRUE(stdfs::exists(bed.jobs() / id));

  // The language is looked up when the message is made, so the same refusals now come out in
  // English.
  set_ui_english(true);
  EXPECT_EQ(message_of(invoke("close_audio", id_args(id), "main")),
            "The audio file is not open in this window.");
  bed.dialogs.script_pick(bed.library() / "missing.wav");
  EXPECT_EQ(message_of(invoke("pick_audio", Json::object())),
            "The audio file could not be processed.");
  // The setting outlives this test, so Danish is put back for the ones after it. The checks in
  // between are EXPECTs, and a failing one still reaches this line.
  set_ui_english(false);
}

TEST(AudioJobs, CancelMarksTheJobAndCloseEndsIt) {
  AudioBed bed;
  const std::string id = bed.open_job();
  auto job = bed.job(id);
  ASSERT_TRUE(job);
  ASSERT_TRUE(invoke("audio_cancel", id_args(id)));
  // The cancel is a flag on the job that a run watches. With no run going, setting it is the whole
  // effect.
  EXPECT_TRUE(job->cancel.load());
  EXPECT_TRUE(bed.job(id)) << "a cancel keeps the job open";

  // The page may still play audio.wav until the job is closed.
  write_bytes(job->folder / "audio.wav", "RIFF");
  asset_allow_list().allow(job->folder / "audio.wav", false);
  ASSERT_TRUE(asset_allow_list().admit((job->folder / "audio.wav").string()));

  Reply closed = invoke("close_audio", id_args(id));
  ASSERT_TRUE(closed) << message_of(closed);
  EXPECT_TRUE(closed->is_null());
  // Closing withdraws the page's access at once, although the file is still there because this
  // test holds the job.
  EXPECT_FALSE(asset_allow_list().admit((job->folder / "audio.wav").string()));
  EXPECT_TRUE(stdfs::exists(job->folder)) << "a command still holds the job";
  EXPECT_EQ(message_of(invoke("close_audio", id_args(id))), kNotHere);
  EXPECT_EQ(message_of(invoke("audio_cancel", id_args(id))), kNotHere);
  // This was the last reference, as the close already took the job out of the registry. Dropping
  // it deletes the folder.
  job.reset();
  EXPECT_TRUE(bed.job_folders().empty()) << "released with the last reference";
}

// What decides is whether recovery.md lies in the folder. With it, the job's other files go and
// the folder stays; without it, the whole folder goes. No test reference is taken here, so each
// close releases its job immediately.
TEST(AudioJobs, AClosedJobKeepsOnlyAnUnsavedTranscript) {
  AudioBed bed;
  const std::string unsaved = bed.open_job();
  const std::string done = bed.open_job();
  write_bytes(bed.jobs() / unsaved / "audio.wav", "RIFF");
  write_bytes(bed.jobs() / unsaved / "recovery.md", "<!-- kx:lyd optagelse.wav -->\nHej.\n");
  write_bytes(bed.jobs() / done / "audio.wav", "RIFF");

  ASSERT_TRUE(invoke("close_audio", id_args(unsaved)));
  ASSERT_TRUE(invoke("close_audio", id_args(done)));
  EXPECT_EQ(files_in(bed.jobs() / unsaved),
            std::vector<stdfs::path>{bed.jobs() / unsaved / "recovery.md"});
  EXPECT_FALSE(stdfs::exists(bed.jobs() / done));
}

// The loss of a window works as a close of each of its jobs: they are cancelled, taken out of the
// registry and released, while another window's job on the same recording stays usable.
TEST(AudioJobs, ADestroyedWindowReleasesItsJobsOnly) {
  AudioBed bed;
  const std::string mine = bed.open_job("a.wav", "tekst-1");
  const std::string kept = bed.open_job("a.wav", "tekst-2");
  auto held = bed.job(mine, "tekst-1");
  ASSERT_TRUE(held);

  WindowEvent gone{"tekst-1", WindowEventKind::kDestroyed};
  handle_window_event(gone);

  // The flag is set even though the job is no longer registered, so a run that still holds the job
  // would see it and stop.
  EXPECT_TRUE(held->cancel.load());
  EXPECT_EQ(message_of(invoke("audio_cancel", id_args(mine), "tekst-1")), kNotHere);
  // The held reference would otherwise keep the folder, and the listing below would show two.
  held.reset();
  EXPECT_EQ(bed.job_folders(), std::vector<stdfs::path>{bed.jobs() / kept});
  EXPECT_TRUE(invoke("audio_cancel", id_args(kept), "tekst-2"));
}

TEST(AudioJobs, ATranscriptOpensOnlyAnAudioFileBesideIt) {
  AudioBed bed;
  const stdfs::path doc = bed.text("Interview.md", "<!-- kx:lyd Interview.WAV -->\n");
  const stdfs::path closed_doc = bed.text("Lukket.md", "tekst\n");
  // The transcript is opened in one window while the audio is asked for from another, so it is
  // enough that the document is open in some window.
  ASSERT_TRUE(invoke("open_document", open_args(doc), "tekst-1"));
  write_bytes(bed.library() / "Interview.WAV", "RIFF lyd");
  write_bytes(bed.library() / "notes.md", "noter");
  // The file with the colon really exists, so its refusal below comes from the name and not from a
  // missing file.
  write_bytes(bed.library() / "c:x.wav", "RIFF lyd");
  write_bytes(bed.home() / "andet" / "ude.wav", "RIFF lyd");
  // Two links beside the transcript: one leads out of its folder and is refused, the other leads
  // to a file in the same folder and is accepted.
  stdfs::create_symlink(bed.home() / "andet" / "ude.wav", bed.library() / "link.wav");
  stdfs::create_symlink(bed.library() / "Interview.WAV", bed.library() / "samme.wav");

  struct Case {
    stdfs::path doc;
    std::string name;
    std::string expected;  // "<ok>" for a new job
  };
  // Differs from the open document in one letter's case, so the path must match exactly and not
  // merely look alike.
  const stdfs::path other_case = bed.library() / "interview.md";
  // A name that is not a plain file name fails in general, and a plain audio name with no file
  // behind it gets the more precise message. The path with "." in it is accepted, so the document
  // path is normalized before it is compared.
  const std::vector<Case> cases = {
      {doc, "..", kFailure},
      {doc, ".", kFailure},
      {doc, "a/b.wav", kFailure},
      {doc, "c:x.wav", kFailure},
      {doc, "a\\b.wav", kFailure},
      {doc, "", kFailure},
      {doc, "mangler.wav", kNotBeside},
      {doc, "notes.md", kFailure},
      {doc, "link.wav", kFailure},
      {closed_doc, "Interview.WAV", kFailure},
      {other_case, "Interview.WAV", kFailure},
      {bed.library() / "." / "Interview.md", "Interview.WAV", "<ok>"},
      {doc, "samme.wav", "<ok>"},
      {doc, "Interview.WAV", "<ok>"},
  };
  for (const Case& c : cases) {
    const Json args{{"doc", c.doc.string()}, {"name", c.name}};
    Reply r = invoke("transcript_audio", args, "main");
    EXPECT_EQ(message_of(r), c.expected) << c.doc << " " << c.name;
    if (r) {
      auto job = bed.job(r->get<std::string>());
      ASSERT_TRUE(job);
      // The link is resolved before the job is made, so the job records the file itself also when
      // it was opened as samme.wav.
      EXPECT_EQ(job->recording, bed.library() / "Interview.WAV");
    }
  }
  // One folder for each of the three accepted cases. The refused ones left nothing behind.
  EXPECT_EQ(bed.job_folders().size(), 3u);
}

// Needs a fresh process, since earlier tests in this one may already have opened jobs and moved
// the count on. Both commands go to a single run of the tool, because the transcript must be open
// when its audio is asked for.
TEST(AudioJobs, TheFirstJobOfAProcessCountsFromOne) {
  TempHome home;
  const stdfs::path library = home.home() / "Documents" / "Penvik";
  write_bytes(library / "Interview.md", "tekst\n");
  write_bytes(library / "Interview.mp3", "ID3 lyd");
  write_bytes(home.data() / "settings.json",
              Json{{"libraries", Json::array({library.string()})}}.dump());
  // The tool is expected in the same folder as the test program, found through the running
  // executable and not through the working directory.
  const stdfs::path invoke_tool = stdfs::read_symlink("/proc/self/exe").parent_path() / "invoke";
  const std::string doc = Json((library / "Interview.md").string()).dump();
  // The single quotes keep each JSON argument whole. GLib splits the line by shell quoting rules
  // but starts no shell.
  const std::string cmd = invoke_tool.string() + " open_document '{\"path\":" + doc +
                          "}' transcript_audio '{\"doc\":" + doc + ",\"name\":\"Interview.mp3\"}'";
  gchar* out = nullptr;
  gint status = -1;
  ASSERT_TRUE(g_spawn_command_line_sync(cmd.c_str(), &out, nullptr, &status, nullptr));
  std::istringstream lines(out ? out : "");
  g_free(out);
  std::string id;
  // Lines that are not JSON or that answer the other call are passed over. If the call failed
  // there is no "ok" value, and the empty id fails the check below.
  for (std::string line; std::getline(lines, line);) {
    auto parsed = parse_json(line);
    if (parsed && parsed->value("call", "") == "transcript_audio")
      id = parsed->value("ok", Json("")).get<std::string>();
  }
  ASSERT_TRUE(is_job_id(id)) << id;
  EXPECT_TRUE(id.ends_with("-1")) << id;
  EXPECT_FALSE(id.starts_with(std::to_string(::getpid()) + "-")) << "the tool's own process";
}

// Start-up goes by names and kinds: a folder named like a job id loses its contents except
// recovery.md, and goes entirely when there is none. The folder "tmp" and a plain file with a
// job's name are left as they are.
TEST(AudioJobs, StartUpClearsInterruptedJobs) {
  TempHome home;
  const stdfs::path jobs = home.data() / "audio-jobs";
  write_bytes(jobs / "1-2-3" / "audio.wav", "wav");
  write_bytes(jobs / "4-5-6" / "audio.wav", "wav");
  write_bytes(jobs / "4-5-6" / "recovery.md", "tekst");
  write_bytes(jobs / "tmp" / "audio.wav", "wav");
  write_bytes(jobs / "7-8-9", "a file with a job's name");

  clean_audio_jobs(jobs);

  EXPECT_FALSE(stdfs::exists(jobs / "1-2-3"));
  EXPECT_EQ(files_in(jobs / "4-5-6"), std::vector<stdfs::path>{jobs / "4-5-6" / "recovery.md"});
  EXPECT_TRUE(stdfs::exists(jobs / "tmp" / "audio.wav"));
  EXPECT_EQ(read_bytes(jobs / "7-8-9"), "a file with a job's name");
}

TEST(AudioJobs, StartUpLeavesOtherNamesAndLinksAlone) {
  TempHome home;
  const stdfs::path jobs = home.data() / "audio-jobs";
  // This name looks like a date but has the shape of a job id, so it is cleaned as a job.
  write_bytes(jobs / "2025-01-02" / "audio.wav", "wav");
  write_bytes(jobs / "2025-01-02" / "recovery.md", "tekst");
  write_bytes(jobs / "1-2" / "audio.wav", "wav");
  write_bytes(jobs / "1--3" / "audio.wav", "wav");
  write_bytes(home.home() / "elsewhere" / "keep.txt", "keep");
  stdfs::create_directory_symlink(home.home() / "elsewhere", jobs / "7-8-9");

  clean_audio_jobs(jobs);
  // On a first start there may be no jobs folder at all, and that must pass without an exception.
  clean_audio_jobs(home.home() / "missing");

  EXPECT_TRUE(stdfs::exists(jobs / "2025-01-02" / "recovery.md"));
  EXPECT_FALSE(stdfs::exists(jobs / "2025-01-02" / "audio.wav"));
  EXPECT_TRUE(stdfs::exists(jobs / "1-2" / "audio.wav"));
  EXPECT_TRUE(stdfs::exists(jobs / "1--3" / "audio.wav"));
  EXPECT_TRUE(stdfs::exists(home.home() / "elsewhere" / "keep.txt")) << "a link is not followed";
}

// ---- The tool runner -----------------------------------------------------------

class ToolBed : public AudioBed {
 public:
  ToolBed() {
    id = open_job();
    // The base name is spelled out because the member job hides the method of the same name.
    job = AudioBed::job(id);
  }
  ~ToolBed() { job.reset(); }
  // An executable shell script in the HOME.
  stdfs::path script(const std::string& name, const std::string& body) {
    const stdfs::path p = home() / "bin" / name;
    write_bytes(p, "#!/bin/sh\n" + body + "\n");
    // The kernel starts a script only if it has an execute permission, which is also what the case
    // of the plain file below depends on.
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p;
  }
  // Calls the runner directly, without the dispatcher, and checks after every outcome that the job
  // no longer names a child. A process id left there could later be signalled after the system had
  // given it to another process.
  Result<std::string> run(const stdfs::path& program, std::chrono::seconds limit,
                          std::vector<std::string> args = {}) {
    auto out = run_tool(*job, program, args, limit);
    EXPECT_FALSE(job->child.lock().value()->has_value()) << "the child is taken out";
    return out;
  }
  std::string id;
  std::shared_ptr<AudioJob> job;
};

std::string message_of(const Result<std::string>& r) { return r ? "<ok>" : r.error().message; }

TEST(ToolRunner, AnswersOutputExitCodesAndMissingPrograms) {
  ToolBed bed;
  // Each argument is printed with a bar after it, so "-v", "en to" and an empty one give "-v|en
  // to||". The read succeeds only if a line arrives on standard input.
  auto echoed =
      bed.run(bed.script("echo", R"(printf '%s|' "$@"; if read x; then printf 'stdin!'; fi)"),
              std::chrono::seconds(30), {"-v", "en to", ""});
  ASSERT_TRUE(echoed) << message_of(echoed);
  EXPECT_EQ(*echoed, "-v|en to||") << "arguments in order, standard input empty";

  // Text on standard error neither fails the run nor mixes with the answer.
  auto quiet = bed.run(bed.script("quiet", "echo fejl >&2; exit 0"), std::chrono::seconds(30));
  ASSERT_TRUE(quiet) << message_of(quiet);
  EXPECT_EQ(*quiet, "");

  // An exit code other than zero discards the partial output and is taken to mean that the
  // recording could not be read. A program that cannot be started at all gives the general failure
  // instead.
  EXPECT_EQ(
      message_of(bed.run(bed.script("fails", "echo halvt; exit 1"), std::chrono::seconds(30))),
      kUnreadable);
  EXPECT_EQ(message_of(bed.run(bed.home() / "bin" / "missing", std::chrono::seconds(30))),
            kFailure);
  const stdfs::path not_executable = bed.home() / "bin" / "plain";
  write_bytes(not_executable, "#!/bin/sh\n");
  EXPECT_EQ(message_of(bed.run(not_executable, std::chrono::seconds(30))), kFailure);
}

TEST(ToolRunner, KeepsOneMebibyteOfOutput) {
  ToolBed bed;
  // The script writes 2 MiB, twice what is kept. The surplus must neither fail the run nor hold up
  // the writer until the time limit.
  auto out = bed.run(bed.script("much", "yes | head -c 2097152; exit 0"), std::chrono::seconds(60));
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(out->size(), 1u << 20);
  EXPECT_EQ(out->substr(0, 4), "y\ny\n");
}

TEST(ToolRunner, TheTimeLimitStopsTheProgramJustAfterIt) {
  ToolBed bed;
  const auto start = std::chrono::steady_clock::now();
  // With exec the sleep replaces the shell, so the process that is stopped is the sleeper itself.
  auto out = bed.run(bed.script("slow", "exec sleep 31"), std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(message_of(out), kStopped);
  EXPECT_GE(took, std::chrono::seconds(1)) << "exactly the limit is still within it";
  EXPECT_LT(took, std::chrono::seconds(25)) << "stopped long before the program would end";
}

TEST(ToolRunner, ACancelSetBeforeTheStartStopsTheProgram) {
  ToolBed bed;
  // The runner must look at the flag as it finds it and not clear it first, or a cancel just
  // before the start would be lost.
  bed.job->cancel.store(true);
  auto out = bed.run(bed.script("slow", "exec sleep 31"), std::chrono::seconds(30));
  EXPECT_EQ(message_of(out), kStopped);
}

TEST(ToolRunner, ACancelEndsTheProgramAndWhatItStarted) {
  ToolBed bed;
  const stdfs::path pids = bed.home() / "pids";
  // The pid is written to a temporary name and then renamed, so a file called pids is complete
  // from the moment it is seen. The final wait keeps the shell running until it is killed.
  const stdfs::path program =
      bed.script("forks", "sleep 300 & echo $! > '" + pids.string() + ".tmp'; mv '" +
                              pids.string() + ".tmp' '" + pids.string() + "'; wait");
  // The runner blocks until the program ends, so it gets a thread of its own and the cancel can
  // come from this one.
  auto running = std::async(std::launch::async, [&] {
    return run_tool(*bed.job, program, {}, std::chrono::seconds(60));
  });
  ASSERT_TRUE(wait_for([&] { return stdfs::exists(pids); }));
  pid_t sleeper = std::stoi(read_bytes(pids));
  ASSERT_TRUE(alive(sleeper));

  // The page's cancel, on the thread that receives calls.
  Reply cancelled = invoke("audio_cancel", id_args(bed.id));
  ASSERT_TRUE(cancelled) << message_of(cancelled);
  EXPECT_EQ(message_of(running.get()), kStopped);
  EXPECT_FALSE(bed.job->child.lock().value()->has_value());
  // The sleeper is a grandchild, so killing only the shell would leave it running. Its end is
  // polled for, since a signal takes effect a little later.
  EXPECT_TRUE(wait_for([&] { return !alive(sleeper); })) << "the whole group is killed";
}

TEST(ToolRunner, WhatAFinishedProgramLeftBehindIsEnded) {
  ToolBed bed;
  const stdfs::path pids = bed.home() / "pids";
  // The background sleeper keeps standard output open: the answer must not
  // wait for it.
  const auto start = std::chrono::steady_clock::now();
  // The limit of 600 seconds and the sleep of 300 are both far above the 120 allowed here, so
  // passing shows that the runner waits for neither the limit nor the end of the output pipe.
  auto out = bed.run(
      bed.script("leaves", "sleep 300 & echo $! > '" + pids.string() + "'; echo klar; exit 0"),
      std::chrono::seconds(600));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(*out, "klar\n");
  const pid_t sleeper = std::stoi(read_bytes(pids));
  EXPECT_TRUE(wait_for([&] { return !alive(sleeper); }));
}

TEST(ToolRunner, ClosingTheJobStopsItsRunAndReleasesItAfterwards) {
  ToolBed bed;
  const stdfs::path program =
      bed.script("slow", "echo gang > '" + (bed.home() / "ran").string() + "'; exec sleep 31");
  // The lambda captures its own copy of the shared pointer, so the job outlives the reset of the
  // bed's reference below.
  auto running = std::async(std::launch::async, [job = bed.job, program] {
    return run_tool(*job, program, {}, std::chrono::seconds(60));
  });
  // Copied now, because the bed's pointer is empty after the reset.
  const stdfs::path folder = bed.job->folder;
  bed.job.reset();  // only the run holds the job now, besides the registry
  // Wait until the script has really started, so that the close meets a running program and not
  // one still to come.
  ASSERT_TRUE(wait_for([&] { return stdfs::exists(bed.home() / "ran"); }));
  ASSERT_TRUE(invoke("close_audio", id_args(bed.id)));
  EXPECT_EQ(message_of(running.get()), kStopped);
  EXPECT_FALSE(stdfs::exists(folder)) << "released when the run let go";
}

}  // namespace
}  // namespace penvik::testing
