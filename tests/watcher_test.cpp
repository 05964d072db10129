/*
 * Runs the folder watching code against real files in a temporary directory, changed by this
 * process or by spawned cp, mv and rm, and checks which events come out: file-changed, file-gone
 * or folder-changed. The fixture logs a batch after the state has handled it, so a test can write
 * a marker file, wait for it in the log, and then assert that nothing more was sent. Registry,
 * window state, event sink and hooks are shared by the whole process, which is why setup and
 * teardown reset them. The failure tests replace the watcher through its options, while the
 * command tests and the last test go through the process-wide watch state instead of the fixture's
 * own.
 */
#include "library/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/events.h"
#include "core/language.h"
#include "core/panic.h"
#include "document/document.h"
#include "document_env.h"
#include "files/files.h"
#include "library/search.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "windows/windows.h"

// Handed to posix_spawnp, so spawned programs inherit the environment as SetUp changed it.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using penvik::Json;
using penvik::Stamp;
using penvik::WatchState;

namespace {

// The stream is a temporary, so the file is flushed and closed before the function returns.
// Truncating writes into the existing file and does not replace it as a rename would.
void write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so a caller searching the text simply
// finds nothing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Another program: runs argv (looked up on PATH) and waits for it.
void run(std::vector<std::string> argv) {
  // The pointers borrow from the strings in argv, which is taken by value and therefore lives
  // until the child has been waited for. The list must end in a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, with 0 for success. A failed assertion here
  // leaves only this helper; the calling test carries on to its next line.
  ASSERT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0) << argv[0];
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0];
}

// Waits for a condition with a generous limit; never a timing assertion.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the clock, so one that already holds returns at once, and a
  // zero limit still gets one test. The steady clock keeps the limit independent of changes to the
  // system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Registers a text in the document registry as opening and saving do.
void record(const fs::path& path, const Stamp& stamp, std::string_view label) {
  // The result of lock() is first checked and then dereferenced twice, once for the guard and once
  // for the map. Assigning through the key replaces an earlier entry for the same path, which is
  // how a save updates its stamp.
  auto docs = penvik::app_state().documents.lock();
  ASSERT_TRUE(docs);
  penvik::OpenDocument doc;
  doc.path = path.string();
  doc.entry.stamp = stamp;
  doc.entry.window = std::string(label);
  (**docs)[penvik::document_key(path.native())] = std::move(doc);
}

// Returns a copy of the entry, so the caller can use it after the lock is released. A failed lock
// and an unknown path both give nullopt.
std::optional<penvik::DocumentEntry> registered(const fs::path& path) {
  auto docs = penvik::app_state().documents.lock();
  if (!docs) return std::nullopt;
  auto it = (*docs)->find(penvik::document_key(path.native()));
  if (it == (*docs)->end()) return std::nullopt;
  return it->second.entry;
}

// The paths the library metadata cache was told about.
struct MetadataLog {
  // Guards paths, since the hook can append while the test thread is searching.
  std::mutex mutex;
  std::vector<fs::path> paths;

  bool saw(const fs::path& p) {
    std::lock_guard lock(mutex);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
};

// Batches handed to the state, in order.
struct BatchLog {
  // Guards batches, which the watcher's callback fills while the test thread polls saw() from
  // wait_until.
  std::mutex mutex;
  std::vector<std::vector<fs::path>> batches;

  bool saw(const fs::path& p) {
    std::lock_guard lock(mutex);
    for (const auto& b : batches)
      if (std::find(b.begin(), b.end(), p) != b.end()) return true;
    return false;
  }
};

// Gives a test its own root with tekster for the texts, markers for settle(), and data and home
// for what the program writes itself. The watch state is built on first use, so a test that needs
// a special watcher can fill state_ before anything calls state().
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/penvik-watcher-XXXXXX";
    // Resolved to its canonical form because the tests compare paths exactly, and a symbolic link
    // in the root would give one file two spellings.
    root_ = fs::canonical(::mkdtemp(tmpl));
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    // The cache is cleared after the environment has changed, so settings loaded by an earlier
    // test are not reused under the new root.
    penvik::clear_settings_cache_for_testing();
    // Some tests compare error messages word for word with the Danish text.
    penvik::set_ui_english(false);
    penvik::set_event_sink(&events_);

    penvik::reset_app_state_for_testing();
    penvik::reset_window_state_for_testing();
    penvik::reset_search_for_testing();
    // The hook captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    penvik::set_forget_library_metadata_hook([this](const fs::path& p) {
      std::lock_guard lock(metadata_.mutex);
      metadata_.paths.push_back(p);
    });

    dir_ = root_ / "tekster";
    fs::create_directories(dir_);
    fs::create_directories(root_ / "markers");
  }

  void TearDown() override {
    // Tests that never call state() or set state_ themselves have nothing to wait for.
    if (state_) {
      // A confirming check still asleep would report into the next test.
      EXPECT_TRUE(wait_until([&] {
        return state_->gone_checks_finished_for_testing() ==
               state_->gone_checks_started_for_testing();
      }));
    }
    // The state goes first, while the hook, the sink and the logs that its callbacks write to
    // still exist.
    state_.reset();
    penvik::set_forget_library_metadata_hook({});
    penvik::reset_app_state_for_testing();
    penvik::reset_window_state_for_testing();
    penvik::set_event_sink(nullptr);
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The state under test with the real inotify watcher, every batch logged.
  WatchState& state(penvik::WatchOptions options = {}) {
    // Options count only in the call that creates the state; later calls return the existing one
    // and ignore them.
    if (!state_) {
      if (!options.make_watcher) {
        // The options are captured by copy because the originals are moved into the state below.
        // The copy is made before make_watcher is assigned, so the lambda does not contain itself.
        options.make_watcher = [this, o = options](penvik::FolderWatcher::BatchHandler handler) {
          return penvik::FolderWatcher::start(
              [this, handler](std::vector<fs::path> batch) {
                // The order matters: the state handles the batch before it is logged, so a path
                // found in batches_ has already been dealt with. Logging first would let settle()
                // return while events were still to be sent.
                handler(batch);
                std::lock_guard lock(batches_.mutex);
                batches_.batches.push_back(std::move(batch));
              },
              o.debounce, o.tick);
        };
      }
      // state_ must be set before the marker window is opened, because open_text calls state()
      // again and would otherwise recurse without end.
      state_ = std::make_unique<WatchState>(std::move(options));
      // A window whose folder only carries the settle markers.
      open_text("merkevindue", root_ / "markers" / "tom.md", "");
    }
    return *state_;
  }

  // Opens a text into a window as the document layer would: read, record
  // its stamp, watch it.
  void open_text(std::string_view label, const fs::path& path, std::string_view content) {
    // The file is written before its stamp is read, so the registered stamp describes the bytes
    // that the window is taken to show.
    write(path, content);
    auto stamp = penvik::read_stamp(path);
    ASSERT_TRUE(stamp);
    record(path, *stamp, label);
    state().watch_document(label, path);
  }

  // The program's own save: the checked atomic write, then the new stamp.
  void own_save(const fs::path& path, std::string_view content) {
    // The registered stamp goes into the checked write as the expected state of the file, and the
    // stamp that comes back replaces it. Repeated saves therefore each start from the result of
    // the one before.
    auto entry = registered(path);
    ASSERT_TRUE(entry);
    auto stamp = penvik::write_text_checked(path, content, {}, entry->stamp, false);
    ASSERT_TRUE(stamp) << stamp.error().describe();
    record(path, *stamp, entry->window);
  }

  // Every change made so far has been delivered and handled: a marker
  // written now comes through no earlier than anything before it.
  void settle() {
    // Each marker gets a new name, because saw() searches all logged batches and would find a
    // reused name at once without waiting for anything.
    const fs::path marker = root_ / "markers" / ("m" + std::to_string(markers_++));
    write(marker, "x");
    ASSERT_TRUE(wait_until([&] { return batches_.saw(marker); })) << "marker never delivered";
  }

  // Counts events where both name and payload match, so a file-changed for another path is left
  // out.
  size_t count(std::string_view name, const Json& payload) {
    size_t n = 0;
    for (const auto& e : events_.snapshot())
      if (e.name == name && e.payload == payload) ++n;
    return n;
  }
  // Counts by name whatever the payload. After a wait for one path, a total of 1 here also proves
  // that no other path was reported.
  size_t count(std::string_view name) {
    size_t n = 0;
    for (const auto& e : events_.snapshot())
      if (e.name == name) ++n;
    return n;
  }
  // Returns at the first match, including one recorded earlier, so tests with several phases empty
  // the recorder before the next change. Surplus events show only in a count taken after settle().
  bool wait_for_event(std::string_view name, const Json& payload) {
    return wait_until([&] { return count(name, payload) > 0; });
  }

  fs::path root_;
  fs::path dir_;
  int markers_ = 0;
  penvik::EventRecorder events_;
  MetadataLog metadata_;
  BatchLog batches_;
  // Declared last, so even without TearDown it would be destroyed before the recorder and logs
  // above it.
  std::unique_ptr<WatchState> state_;
};

// ---- open texts changed by other programs --------------------------------------

TEST_F(WatcherTest, AnotherProgramRewritingInPlaceGivesOneFileChanged) {
  const auto text = dir_ / "kapitel.md";
  open_text("main", text, "Første udgave.\n");
  // Kept outside the watched folder, so creating the source adds no activity of its own beside the
  // text.
  const auto source = root_ / "andet-program.md";
  write(source, "Rettet af et andet program.\n");

  run({"cp", source.string(), text.string()});  // cp writes into the existing file

  ASSERT_TRUE(wait_for_event("file-changed", Json(text.string())));
  settle();
  // Counted after settle(), because one copy can raise several notifications, such as truncating
  // and writing, and a late second event has to be included.
  EXPECT_EQ(count("file-changed"), 1u);
  EXPECT_EQ(count("file-gone"), 0u);
  EXPECT_EQ(count("folder-changed"), 0u) << "the folder is not shown";
  EXPECT_TRUE(metadata_.saw(text)) << "the library caches hear of it";
}

TEST_F(WatcherTest, AnotherProgramWritingATemporaryFileAndRenamingItGivesOneFileChanged) {
  const auto text = dir_ / "kapitel.md";
  open_text("main", text, "Første udgave.\n");
  // As editors and sync clients save: a sibling, then a rename over the text.
  const auto temp = dir_ / ".kapitel.md.~tmp";
  write(temp, "Gemt af en editor.\n");

  // Within one folder mv is a plain rename, so the path now names a different file and the old one
  // vanishes. That must count as a change of content, not as a text that is gone.
  run({"mv", temp.string(), text.string()});

  ASSERT_TRUE(wait_for_event("file-changed", Json(text.string())));
  settle();
  EXPECT_EQ(count("file-changed"), 1u);
  EXPECT_EQ(count("file-gone"), 0u);
}

TEST_F(WatcherTest, TheProgramsOwnSavesSendNothing) {
  const auto text = dir_ / "kapitel.md";
  open_text("main", text, "Første udgave.\n");
  // Shown as well, so not even the temporary sibling may show through.
  ASSERT_TRUE(state().watch_folder("main", dir_));

  // Each save changes the content, so silence cannot come from identical bytes; it depends on the
  // new stamp being recorded.
  for (int i = 0; i < 3; ++i) own_save(text, "Gemt fra Penvik " + std::to_string(i) + ".\n");
  settle();

  EXPECT_EQ(count("file-changed"), 0u);
  EXPECT_EQ(count("folder-changed"), 0u);
  EXPECT_EQ(count("file-gone"), 0u);
  EXPECT_TRUE(metadata_.saw(text));
  // Held during the loop, since the hook could still append and invalidate the iteration.
  std::lock_guard lock(metadata_.mutex);
  for (const auto& p : metadata_.paths)
    EXPECT_FALSE(p.native().ends_with(".kx.tmp")) << p << " reached the search index";
}

// The confirming check runs on a thread of its own; a failure there is an
// internal error of that thread, logged, and the program goes on.
TEST_F(WatcherTest, AGoneCheckThatFailsEndsOnlyItsThread) {
  // Throws for file-gone alone, so the failure happens where a confirming check reports its
  // result.
  struct FailingSink : penvik::EventSink {
    void emit(std::string_view name, const Json&, std::string_view) override {
      if (name == "file-gone") throw std::runtime_error("sink failed");
    }
  } failing;
  penvik::install_panic_hook();
  const auto text = dir_ / "kapitel.md";
  open_text("main", text, "Snart væk.\n");
  penvik::set_event_sink(&failing);
  // Remembered because started and finished may be equal before the deletion has been noticed, for
  // example 0 and 0. Requiring a higher started count makes the wait cover the check caused by rm.
  const auto started = state().gone_checks_started_for_testing();
  run({"rm", text.string()});
  ASSERT_TRUE(wait_until([&] {
    return state().gone_checks_started_for_testing() > started &&
           state().gone_checks_finished_for_testing() == state().gone_checks_started_for_testing();
  }));
  // Swapped back once the counts agree, since the failing sink lives on this test's stack and must
  // not be used after the test returns.
  penvik::set_event_sink(&events_);
  // The check counts itself finished while unwinding, just before its
  // thread's guard writes the log line: wait for the line.
  std::string lines;
  const bool logged = wait_until([&] {
    // Opened anew on each poll. A log that does not exist yet reads as empty and the wait
    // continues.
    std::ifstream log(root_ / "data" / "dk.morvela.penvik" / "log" / "penvik.log");
    std::stringstream read;
    read << log.rdbuf();
    lines = read.str();
    return lines.find("FEJL panic (ukendt:0): sink failed") != std::string::npos;
  });
  EXPECT_TRUE(logged) << lines;
}

TEST_F(WatcherTest, ADeletedTextIsReportedGoneAfterASecond) {
  const auto text = dir_ / "kapitel.md";
  open_text("main", text, "Snart væk.\n");

  // Taken before rm runs, so the measured time is never shorter than the real delay, and a slow
  // machine can only lengthen it.
  const auto deleted_at = std::chrono::steady_clock::now();
  run({"rm", text.string()});

  ASSERT_TRUE(wait_for_event("file-gone", Json(text.string())));
  const auto waited = std::chrono::steady_clock::now() - deleted_at;
  EXPECT_GE(waited, 1000ms) << "gone before the confirming second had passed";
  settle();
  EXPECT_EQ(count("file-gone"), 1u);
  EXPECT_EQ(count("file-changed"), 0u);
}

TEST_F(WatcherTest, ATextMovedAwayIsReportedGone) {
  const auto text = dir_ / "kapitel.md";
  open_text("main", text, "Flyttes.\n");
  // No window needs the target folder, so it is not watched and the state sees only the text
  // leaving.
  fs::create_directories(root_ / "andetsteds");

  run({"mv", text.string(), (root_ / "andetsteds" / "kapitel.md").string()});

  ASSERT_TRUE(wait_for_event("file-gone", Json(text.string())));
}

TEST_F(WatcherTest, DeletedAndWrittenAgainWithinTheSecondIsNeverGone) {
  struct Case {
    const char* name;
    bool wait_for_first_batch;  // recreate after the watcher saw the deletion
    const char* content;
  };
  const Case cases[] = {
      {"same burst, other content", false, "Ny tekst.\n"},
      {"after the first batch, other content", true, "Ny tekst.\n"},
      {"after the first batch, same content", true, "Uændret.\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = dir_ / ("tekst" + std::to_string(n) + ".md");
    // Every case has its own file name and window label, so the windows and registry entries of
    // earlier cases do not mix with it.
    const std::string label = "vindue-" + std::to_string(n++);
    open_text(label, text, "Uændret.\n");
    // The counter keeps running across the cases, so the wait below compares with its value at
    // this point and not with zero.
    const auto checks_before = state().gone_checks_finished_for_testing();
    events_.take();

    fs::remove(text);
    if (c.wait_for_first_batch) {
      ASSERT_TRUE(wait_until([&] { return batches_.saw(text); }));
    }
    write(text, c.content);

    if (c.wait_for_first_batch) {
      // The confirming check ran and found the text back.
      ASSERT_TRUE(
          wait_until([&] { return state().gone_checks_finished_for_testing() > checks_before; }));
    }
    settle();
    EXPECT_EQ(count("file-gone"), 0u);
    EXPECT_LE(count("file-changed", Json(text.string())), 1u);
    // Compared with the text the file was opened with: the first two cases write "Ny tekst." and
    // expect exactly one file-changed, while the third restores the same bytes and expects none.
    if (std::string_view(c.content) == "Uændret.\n") {
      EXPECT_EQ(count("file-changed"), 0u) << "same bytes are no change";
    } else {
      EXPECT_EQ(count("file-changed", Json(text.string())), 1u);
    }
    std::lock_guard lock(batches_.mutex);
    batches_.batches.clear();
  }
}

TEST_F(WatcherTest, AReplacedFolderIsFollowedAndItsTextsChecked) {
  const auto book = dir_ / "bog";
  fs::create_directories(book);
  const auto text = book / "kapitel.md";
  open_text("main", text, "Før synkronisering.\n");

  // A sync client replaces the whole folder.
  const auto staged = dir_ / "bog.ny";
  fs::create_directories(staged);
  write(staged / "kapitel.md", "Efter synkronisering.\n");
  // An inotify watch belongs to the directory itself, not to its path. After the removal and the
  // rename the path is the same but the directory is new, so the watch has to be set up again.
  fs::remove_all(book);
  fs::rename(staged, book);
  ASSERT_TRUE(wait_for_event("file-changed", Json(text.string())));

  // The watch follows: a later change in the new folder is seen too.
  events_.take();
  // A watch still attached to the removed directory would never see this write.
  write(text, "Endnu en ændring.\n");
  ASSERT_TRUE(wait_for_event("file-changed", Json(text.string())));

  // The folder moved away with the text in it: the text is gone.
  run({"mv", book.string(), (root_ / "bog-flyttet").string()});
  ASSERT_TRUE(wait_for_event("file-gone", Json(text.string())));
}

// ---- shown folders ---------------------------------------------------------------

TEST_F(WatcherTest, ANewFileInAShownFolderGivesOneFolderChanged) {
  ASSERT_TRUE(state().watch_folder("main", dir_));
  // Creating the subfolder is itself a change in the shown folder, so it is settled and its events
  // discarded before the counting starts.
  fs::create_directories(dir_ / "under");
  settle();
  events_.take();

  write(dir_ / "ny.md", "Ny tekst.\n");
  // folder-changed carries a null payload; the window learns that something changed but not what.
  ASSERT_TRUE(wait_for_event("folder-changed", Json(nullptr)));
  settle();
  EXPECT_EQ(count("folder-changed"), 1u);
  EXPECT_TRUE(metadata_.saw(dir_ / "ny.md"));

  // Not recursive: a file in a subfolder sends nothing.
  events_.take();
  write(dir_ / "under" / "dyb.md", "x");
  settle();
  EXPECT_EQ(count("folder-changed"), 0u);
}

TEST_F(WatcherTest, AChangedOpenTextInAShownFolderIsFileChangedOnly) {
  const auto text = dir_ / "kapitel.md";
  open_text("main", text, "Første.\n");
  ASSERT_TRUE(state().watch_folder("main", dir_));
  settle();
  events_.take();

  write(text, "Rettet udefra.\n");
  ASSERT_TRUE(wait_for_event("file-changed", Json(text.string())));
  settle();
  // The file is both an open text and an entry in a shown folder, and the more specific event is
  // the one sent.
  EXPECT_EQ(count("folder-changed"), 0u);
}

// ---- bookkeeping of watched folders ------------------------------------------------

TEST_F(WatcherTest, EachFolderIsWatchedOnceWhileAnyWindowNeedsIt) {
  auto& s = state();
  const auto markers = root_ / "markers";
  const auto other = root_ / "andre";
  fs::create_directories(other);
  open_text("main", dir_ / "a.md", "a");
  open_text("tekst-1", dir_ / "b.md", "b");
  ASSERT_TRUE(s.watch_folder("main", dir_ / "."));  // another spelling of the same folder
  ASSERT_TRUE(s.watch_folder("tekst-2", other));
  auto sorted = [&] {
    auto w = s.watched_folders();
    std::sort(w.begin(), w.end());
    return w;
  };
  // Four windows need three folders: the marker window needs markers, main and tekst-1 share
  // tekster, and tekst-2 shows andre. Sorting makes the comparison independent of the order in
  // which they were added.
  EXPECT_EQ(sorted(), (std::vector<fs::path>{other, markers, dir_}));

  penvik::remember_window_path("main", (dir_ / "a.md").string());
  // Gives forget_window a launch path to clear. The guard's scope ends with the statement, so the
  // lock is not held when forget_window runs.
  if (auto initial = penvik::window_state().initial_paths.lock()) (**initial)["main"] = "x.md";

  s.forget_window("main");
  EXPECT_EQ(sorted(), (std::vector<fs::path>{other, markers, dir_})) << "tekst-1 still needs it";
  EXPECT_FALSE(registered(dir_ / "a.md")) << "the closed window's text is released";
  EXPECT_TRUE(registered(dir_ / "b.md"));
  EXPECT_FALSE(penvik::window_path("main"));
  if (auto initial = penvik::window_state().initial_paths.lock()) {
    EXPECT_FALSE((*initial)->contains("main"));
  }
  s.forget_window("tekst-1");
  s.forget_window("tekst-2");
  EXPECT_EQ(sorted(), (std::vector<fs::path>{markers}));

  // A window that opens another text moves its watch along.
  open_text("tekst-3", dir_ / "c.md", "c");
  open_text("tekst-3", other / "d.md", "d");
  // tekst-3 was the last window using tekster, so moving to a text in andre drops the one watch
  // and adds the other.
  EXPECT_EQ(sorted(), (std::vector<fs::path>{other, markers}));
}

TEST_F(WatcherTest, CheckOpenFileComparesWithTheRecordedStamp) {
  const auto text = dir_ / "kapitel.md";
  EXPECT_FALSE(state().check_open_file("main")) << "a window without a text";
  open_text("main", text, "Første.\n");
  EXPECT_FALSE(state().check_open_file("main"));

  // Touched only: the time differs, the content hash decides.
  ::utimensat(AT_FDCWD, text.c_str(), nullptr, 0);
  EXPECT_FALSE(state().check_open_file("main"));

  write(text, "Rettet.\n");
  EXPECT_TRUE(state().check_open_file("main"));
  // Asks by path instead of by window and has to give the same answer.
  EXPECT_TRUE(penvik::open_file_changed(text));

  // Content changed but size and time put back: taken as unchanged unread.
  auto stamp = penvik::read_stamp(text);
  ASSERT_TRUE(stamp);
  // Makes the present content the new baseline, since the text differed from its registered stamp
  // until now.
  record(text, *stamp, "main");
  struct stat before {};
  ASSERT_EQ(::stat(text.c_str(), &before), 0);
  // Same length as "Rettet.", 8 bytes with the line break, so once the time is restored neither
  // size nor time tells the two apart.
  write(text, "Rettex.\n");
  // utimensat expects the access time first and the modification time second. They are set after
  // the write, which would otherwise update the modification time again.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, text.c_str(), times, 0), 0);
  EXPECT_FALSE(state().check_open_file("main"));

  fs::remove(text);
  EXPECT_FALSE(state().check_open_file("main")) << "a file that is gone is no change";
  EXPECT_FALSE(penvik::open_file_changed(dir_ / "ikke-aaben.md"));
}

TEST_F(WatcherTest, PathsCompareExactlyComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // A trailing slash, a doubled slash and a "." component make no difference, although
  // std::filesystem's own comparison does distinguish the trailing slash. Letter case counts, also
  // for Æ and æ, and so does a longer file name.
  const Case cases[] = {
      {"/hjem/tekster/a.md", "/hjem/tekster/a.md", true},
      {"/hjem/tekster/", "/hjem/tekster", true},
      {"/hjem//tekster/./a.md", "/hjem/tekster/a.md", true},
      {"/hjem/Tekster/a.md", "/hjem/tekster/a.md", false},
      {"/hjem/tekster/Æble.md", "/hjem/tekster/æble.md", false},
      {"/hjem/tekster/a.md", "/hjem/tekster/a.md.kx.tmp", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(penvik::paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// ---- failures ----------------------------------------------------------------------

// A watcher that refuses chosen folders as the kernel does at its limit.
class LimitedWatcher : public penvik::FolderWatcher {
 public:
  explicit LimitedWatcher(fs::path refused) : refused_(std::move(refused)) {}
  penvik::Status watch(const fs::path& folder) override {
    // Refused before the folder is stored, so watched() lists accepted folders only.
    if (folder == refused_) return penvik::fail(std::string(penvik::kWatchLimitReached));
    folders_.push_back(folder);
    return {};
  }
  void unwatch(const fs::path& folder) override { std::erase(folders_, folder); }
  std::vector<fs::path> watched() const override { return folders_; }

 private:
  fs::path refused_;
  std::vector<fs::path> folders_;
};

TEST_F(WatcherTest, TheWatchLimitIsLoggedAndTheRestGoesOn) {
  const auto full = root_ / "fuld";
  fs::create_directories(full);
  // Borrowed pointer: the state owns the watcher, so this is valid only while state_ lives. It
  // stays null until the factory has run.
  LimitedWatcher* fake = nullptr;
  penvik::WatchOptions options;
  options.make_watcher = [&](penvik::FolderWatcher::BatchHandler)
      -> penvik::Result<std::unique_ptr<penvik::FolderWatcher>> {
    auto w = std::make_unique<LimitedWatcher>(full);
    fake = w.get();
    return std::unique_ptr<penvik::FolderWatcher>(std::move(w));
  };
  // Set directly instead of through state(), which would add the marker window and its folder to
  // the list compared below.
  state_ = std::make_unique<WatchState>(std::move(options));

  // The refused folder comes first, so the successful watch after it shows that the limit did not
  // stop the state.
  state_->watch_document("main", full / "a.md");
  EXPECT_TRUE(state_->watch_folder("tekst-1", dir_)) << "the limit is not the caller's failure";
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->watched(), std::vector<fs::path>{dir_});

  auto folder = penvik::data_folder();
  ASSERT_TRUE(folder);
  const std::string log = read(*folder / "log" / "penvik.log");
  EXPECT_NE(log.find("filovervågning: "), std::string::npos) << log;
  EXPECT_NE(log.find("max_user_watches"), std::string::npos) << log;
  EXPECT_NE(log.find("fuld"), std::string::npos) << log;
}

TEST_F(WatcherTest, AWatcherThatCannotStartFailsOnlyWatchFolder) {
  penvik::WatchOptions options;
  options.make_watcher = [](penvik::FolderWatcher::BatchHandler)
      -> penvik::Result<std::unique_ptr<penvik::FolderWatcher>> {
    return penvik::fail("Too many open files");
  };
  state_ = std::make_unique<WatchState>(std::move(options));
  // The same start failure is met here, but watch_document hands nothing back; only watch_folder
  // returns the error, with the cause appended to the program's own message.
  state_->watch_document("main", dir_ / "a.md");  // no failure to report here
  auto shown = state_->watch_folder("main", dir_);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, "Filovervågningen kunne ikke starte: Too many open files");
}

// ---- commands ------------------------------------------------------------------------

TEST_F(WatcherTest, WatchFolderAcceptsOnlyFoldersInsideTheLibraries) {
  penvik::register_watcher_commands();
  const auto library = root_ / "bibliotek";
  fs::create_directories(library / "noter");
  // Settings are written to this test's data folder, which gives the command one library to check
  // paths against.
  penvik::Settings settings = penvik::load_settings();
  settings.libraries = {library};
  ASSERT_TRUE(penvik::write_settings(settings));

  const auto* watch_folder = penvik::find_bound_command("watch_folder");
  ASSERT_NE(watch_folder, nullptr);
  penvik::CallContext ctx;
  ctx.window = "tekst-watch-folder-test";

  auto refused = (*watch_folder)(ctx, Json{{"path", dir_.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Stien ligger uden for dine biblioteker.");

  auto accepted = (*watch_folder)(ctx, Json{{"path", (library / "noter").string()}});
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, Json(nullptr));
  auto watched = penvik::watch_state().watched_folders();
  // Searched for rather than compared as a whole, because this state is shared by the process and
  // may hold folders from elsewhere.
  EXPECT_NE(std::find(watched.begin(), watched.end(), library / "noter"), watched.end());

  penvik::forget_window(ctx.window);
  watched = penvik::watch_state().watched_folders();
  EXPECT_EQ(std::find(watched.begin(), watched.end(), library / "noter"), watched.end());
}

TEST_F(WatcherTest, CheckOpenFileCommandAnswersForTheCallingWindow) {
  penvik::register_watcher_commands();
  const auto* check = penvik::find_bound_command("check_open_file");
  ASSERT_NE(check, nullptr);
  const auto text = dir_ / "kapitel.md";
  write(text, "Første.\n");
  // Recorded and watched by hand because the command asks the process-wide state, while open_text
  // would register the window with the fixture's own.
  record(text, *penvik::read_stamp(text), "tekst-check-test");
  penvik::watch_document("tekst-check-test", text);
  write(text, "Rettet.\n");

  penvik::CallContext mine;
  mine.window = "tekst-check-test";
  penvik::CallContext other;
  other.window = "tekst-uden-tekst";
  EXPECT_EQ((*check)(mine, Json::object()).value(), Json(true));
  EXPECT_EQ((*check)(other, Json::object()).value(), Json(false));
  penvik::forget_window(mine.window);
  // The file still differs from the old stamp, but a forgotten window has no text to compare, so
  // the answer is false.
  EXPECT_EQ((*check)(mine, Json::object()).value(), Json(false));
}

// ---- with the real document layer ------------------------------------------------------

TEST(WatcherWithDocuments, OpenedTextsAreWatchedAndOnlyOutsideChangesReported) {
  penvik::testing::DocumentBed bed;
  penvik::register_watcher_commands();
  penvik::EventRecorder events;
  penvik::set_event_sink(&events);
  auto count = [&](std::string_view name) {
    size_t n = 0;
    for (const auto& e : events.snapshot())
      if (e.name == name) ++n;
    return n;
  };
  // A shown folder for markers: its "folder-changed" comes after everything before it.
  const auto markers = bed.home() / "markers";
  fs::create_directories(markers);
  ASSERT_TRUE(penvik::watch_state().watch_folder("merkevindue", markers));
  int marker = 0;
  auto settle = [&] {
    // The number is taken before the marker is written, so an earlier folder-changed cannot end
    // the wait.
    const size_t before = count("folder-changed");
    write(markers / ("m" + std::to_string(marker++)), "x");
    ASSERT_TRUE(wait_until([&] { return count("folder-changed") > before; }));
  };

  const auto text = bed.text("kapitel.md", "Første.\n");
  ASSERT_TRUE(penvik::testing::invoke("open_document", penvik::testing::open_args(text)));
  for (int i = 0; i < 3; ++i) {
    auto saved = penvik::testing::invoke(
        "save_document", penvik::testing::save_args(text, "Gemt " + std::to_string(i) + ".\n"));
    ASSERT_TRUE(saved) << saved.error().message;
  }
  settle();
  EXPECT_EQ(count("file-changed"), 0u) << "the program's own saves";
  EXPECT_EQ(penvik::testing::invoke("check_open_file", Json::object()).value(), Json(false));

  const auto source = bed.home() / "andet.md";
  write(source, "Fra et andet program.\n");
  run({"cp", source.string(), text.string()});
  ASSERT_TRUE(wait_until([&] { return count("file-changed") > 0; }));
  settle();
  EXPECT_EQ(count("file-changed"), 1u);
  for (const auto& e : events.snapshot()) {
    if (e.name == "file-changed") {
      EXPECT_EQ(e.payload, Json(text.string()));
    }
  }
  // Reporting the change did not update the registered stamp, so the window still counts as out of
  // date until it loads or saves the text.
  EXPECT_EQ(penvik::testing::invoke("check_open_file", Json::object()).value(), Json(true));

  // Both windows are released from the process-wide state, and the sink is detached before the
  // local recorder goes out of scope.
  penvik::forget_window("main");
  penvik::forget_window("merkevindue");
  penvik::set_event_sink(nullptr);
}

}  // namespace
