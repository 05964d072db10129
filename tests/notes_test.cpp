// Note windows and their placements, with the window operations recorded
// instead of GTK, the file system real (or failing on purpose) and the clock
// moved by hand.
#include "notes/notes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include "core/dispatch.h"
#include "core/language.h"
#include "core_env.h"
#include "fs_fault.h"
#include "main_loop.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/trash.h"
#include "settings/settings.h"
#include "shell/dialogs.h"
#include "shell/shell.h"
#include "startup_env.h"
#include "windows/windows.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::read_log_messages;
using testing::TempHome;

// One window as the fake remembers it. Position and size are in physical pixels, while the width
// and height inside `spec` are logical. `visible` is set by the two show operations, and
// `minimized` changes only when a test sets it.
struct FakeNoteWindow {
  NoteWindowSpec spec;
  int x = 0, y = 0;
  int w = 0, h = 0;  // physical
  bool visible = false;
  bool minimized = false;
};

// Stands in for the windowing layer. The constructor fills a NoteWindowOps with lambdas that
// capture `this` and installs it for the whole process, and each changing operation appends one
// line to `calls`, which tests compare word for word. Because the lambdas hold its address, an
// instance must stay where it was made and outlive whatever still calls the operations, background
// threads included.
class FakeNoteWindows {
 public:
  FakeNoteWindows() {
    NoteWindowOps ops;
    ops.exists = [this](std::string_view label) { return windows.contains(std::string(label)); };
    ops.build = [this](const NoteWindowSpec& spec) -> Status {
      // Recorded before the refusal is decided, so a refused build still counts in builds(). The
      // failed-build test relies on this when it expects two builds for one window.
      calls.push_back("build " + spec.label);
      if (refuse_builds > 0) {
        --refuse_builds;
        return fail("kein Fenster");
      }
      // The first monitor's scale turns the logical size into the physical one, and without
      // monitors the scale is 1. A note of 300x280 on a monitor with scale 2 is remembered as
      // 600x560.
      const double s = monitors.empty() ? 1.0 : monitors.front().scale;
      FakeNoteWindow w;
      w.spec = spec;
      w.w = static_cast<int>(spec.width * s);
      w.h = static_cast<int>(spec.height * s);
      windows[spec.label] = w;
      return {};
    };
    ops.set_title = [this](std::string_view label, std::string_view title) {
      // Only the call is recorded. The title in `spec` stays the one the window was built with, so
      // a test that looks at `spec.title` sees the title of the build and not a later change.
      calls.push_back("title " + std::string(label) + " " + std::string(title));
    };
    ops.outer_position = [this](std::string_view label) -> std::optional<std::pair<int, int>> {
      auto it = windows.find(std::string(label));
      if (it == windows.end() || !positions_readable) return std::nullopt;
      return std::pair{it->second.x, it->second.y};
    };
    ops.inner_size = [this](std::string_view label) -> std::optional<std::pair<int, int>> {
      auto it = windows.find(std::string(label));
      if (it == windows.end()) return std::nullopt;
      return std::pair{it->second.w, it->second.h};
    };
    ops.move = [this](std::string_view label, int x, int y) {
      calls.push_back("move " + std::string(label) + " " + std::to_string(x) + "," +
                      std::to_string(y));
      // The map's operator[] adds a default window for a label it does not know, so after a move
      // `exists` answers true for that label. The two show operations behave the same way. Code
      // that moves or shows a window before building it would therefore make one appear here.
      auto& w = windows[std::string(label)];
      w.x = x;
      w.y = y;
    };
    ops.monitors = [this]() -> std::optional<std::vector<NoteMonitor>> {
      // A list that cannot be read (nullopt) and an empty list are different answers, and both can
      // be set up: the first through `monitors_readable`, the second by clearing `monitors`.
      if (!monitors_readable) return std::nullopt;
      return monitors;
    };
    ops.window_monitor = [this](std::string_view) -> std::optional<NoteMonitor> {
      if (!monitors_readable || monitors.empty()) return std::nullopt;
      return monitors.front();
    };
    ops.primary_monitor = [this]() -> std::optional<NoteMonitor> {
      // Ignores `monitors_readable` on purpose of placement: with the list unreadable the primary
      // monitor still answers, so a note can be cascaded on it. The last part of the off-monitor
      // corner test needs this to get 1920 - 340.
      if (monitors.empty()) return std::nullopt;
      return monitors.front();
    };
    ops.native_handle = [this](std::string_view label) -> std::optional<unsigned long> {
      if (!windows.contains(std::string(label))) return std::nullopt;
      // The number follows the count of windows, so it is not zero, and two windows built one
      // after the other get different handles: 0x4000001 for the first and 0x4000002 for the
      // second.
      return 0x4000000ul + windows.size();
    };
    ops.show = [this](std::string_view label, bool focus) {
      calls.push_back(std::string(focus ? "show+focus " : "show ") + std::string(label));
      windows[std::string(label)].visible = true;
    };
    ops.show_at_bottom = [this](std::string_view label) {
      calls.push_back("show-at-bottom " + std::string(label));
      windows[std::string(label)].visible = true;
    };
    ops.apply_style = [this](std::string_view label) {
      calls.push_back("style " + std::string(label));
    };
    ops.destroy = [this](std::string_view label) {
      calls.push_back("destroy " + std::string(label));
      // The window just vanishes from the map, and no kDestroyed event follows. A test that wants
      // the reaction to that event sends it through notes_window_event itself.
      windows.erase(std::string(label));
    };
    ops.minimized = [this](std::string_view label) -> std::optional<bool> {
      auto it = windows.find(std::string(label));
      if (it == windows.end()) return std::nullopt;
      return it->second.minimized;
    };
    ops.set_on_top = [this](std::string_view label, bool on) {
      calls.push_back("on-top " + std::string(label) + (on ? " 1" : " 0"));
    };
    ops.resize = [this](std::string_view label, std::uint32_t w, std::uint32_t h) {
      // The remembered `w` and `h` are left as they were, so inner_size keeps giving the size from
      // the build after a resize. The roll test therefore sees the same width of 600 in all its
      // resize calls.
      calls.push_back("resize " + std::string(label) + " " + std::to_string(w) + "x" +
                      std::to_string(h));
    };
    // `request_close` has no lambda in this set. Tests that go through it take the installed
    // operations, add their own and install the result again, as NoteTrashTest does.
    set_note_window_ops_for_testing(ops);
  }
  // Replaces the installed lambdas with nullopt, so that none holding the address of this object
  // is left behind when it goes.
  ~FakeNoteWindows() { set_note_window_ops_for_testing(std::nullopt); }

  int builds() const {
    int n = 0;
    // starts_with gives a bool that adds 0 or 1. The blank in the prefix keeps it to whole "build
    // <label>" lines.
    for (const auto& c : calls) n += c.starts_with("build ");
    return n;
  }

  std::map<std::string, FakeNoteWindow> windows;
  // The fields run x, y, width and height of the monitor, then the same four for its work area,
  // then the scale. The default is one 1280x1024 monitor whose work area is the whole of it.
  std::vector<NoteMonitor> monitors{{0, 0, 1280, 1024, 0, 0, 1280, 1024, 1.0}};
  std::vector<std::string> calls;
  // How many of the next builds fail. It counts down by one for each refused build, after which
  // builds succeed again.
  int refuse_builds = 0;
  bool monitors_readable = true;
  bool positions_readable = true;
};

// A file that is missing gives an empty string, the same as an empty file. Tests for which the
// difference matters ask fs::exists as well. It reads past the replaceable file system, so it
// still sees the bytes while a FaultFs refuses to open the file.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is closed and its bytes written out at the end of the
  // statement. An existing file is cut to nothing first, which is how tests rewrite a note.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Shorthand for a placement whose `open` is true. The two flags come in the opposite order to
// Placement's own: here `rolled` is first, there `on_top` is. So at(x, y, w, h, false, true) is a
// note kept on top and not rolled up.
Placement at(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool rolled = false,
             bool on_top = false) {
  return Placement{x, y, w, h, true, on_top, rolled};
}

// Base of the note tests: a home folder of its own, a fake desktop and fake note windows. The
// state under test is global to the process, so it is reset both before and after each test, and
// that also makes the labels begin at "note-1" again.
class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value must be exactly "1". It makes the placements go to "noter-test.json" and keeps
    // note windows from taking the focus. Tests about focus set another value first.
    home.env().set("KX_TEST", "1");
    home.env().unset("KX_NOTER_DIR");
    home.env().set("KX_SCENARIE", "test");  // no spare unless a test asks for one
    reset_notes_for_testing();
    reset_window_state_for_testing();
  }
  void TearDown() override {
    // The clock goes back before the wait. A delayed save measured on the hand-moved clock would
    // otherwise wait for an advance that no one makes, and outlast the test and its home folder.
    clear_clock_for_testing();
    wait_for_saves();
    reset_notes_for_testing();
    reset_window_state_for_testing();
  }

  // The place of the file under KX_TEST "1" without KX_NOTER_DIR. Tests that set that folder find
  // the placements in it as "noter.json" instead.
  fs::path notes_file() const { return home.data() / "noter-test.json"; }

  // Puts entries in the table as if read from the file.
  void store(const PlacementMap& entries) {
    // The whole table is replaced, not added to, and nothing is written to disk. Since the
    // optional is filled even from an empty map, store({}) means a table that was read and holds
    // nothing, which is not the same as one that has not been read.
    auto held = notes_state().placements.lock();
    PlacementTable table;
    table.entries = entries;
    **held = table;
  }
  // Returns a copy, so the lock is released before the caller looks at it. A nullopt means either
  // that no table has been read or that the note has no entry; the path goes through note_key, as
  // the table's keys do.
  std::optional<Placement> entry(std::string_view path) {
    auto held = notes_state().placements.lock();
    if (!**held) return std::nullopt;
    Placement* p = find_note_entry((**held)->entries, note_key(path));
    return p ? std::optional(*p) : std::nullopt;
  }
  static void wait_for_saves() {
    // Waits at most five real seconds (500 times 10 ms) and then returns without complaint, so the
    // checks that follow must show whether the save happened. With the clock held by hand it must
    // be moved past the due time first.
    for (int i = 0; i < 500 && pending_note_saves_for_testing() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Members are destroyed in reverse order, so the fake operations go before the fake desktop, and
  // the home folder with its environment goes last.
  TempHome home;
  FakeDesktop desktop;
  FakeNoteWindows wins;
};

// ---- Opening ---------------------------------------------------------------------

TEST_F(NotesTest, NewNotesGetNumberedLabelsDefaultSizeAndTheCascade) {
  ASSERT_TRUE(open_note_window("/n/Indkøb.md", true));
  ASSERT_TRUE(open_note_window("/n/Idé.txt", false));

  ASSERT_TRUE(wins.windows.contains("note-1"));
  ASSERT_TRUE(wins.windows.contains("note-2"));
  const NoteWindowSpec& spec = wins.windows["note-1"].spec;
  EXPECT_EQ(spec.title, "Indkøb");
  EXPECT_EQ(spec.width, 300);
  EXPECT_EQ(spec.height, 280);
  EXPECT_FALSE(spec.on_top);
  EXPECT_EQ(wins.windows["note-2"].spec.title, "Idé");
  // 340 from the right edge of a 1280 wide work area, 60 down; then 28 on.
  EXPECT_EQ(std::pair(wins.windows["note-1"].x, wins.windows["note-1"].y), std::pair(940, 60));
  // One step of 28 to the left and down from the first window: 1280 - 340 - 28 = 912 and 60 + 28 =
  // 88.
  EXPECT_EQ(std::pair(wins.windows["note-2"].x, wins.windows["note-2"].y), std::pair(912, 88));

  EXPECT_EQ(note_for_window("note-1"), "/n/Indkøb.md");
  EXPECT_EQ(note_for_window("note-2"), "/n/Idé.txt");
  EXPECT_EQ(note_for_window("main"), std::nullopt);
  EXPECT_EQ(window_for_path("/n/Idé.txt"), "note-2");
  EXPECT_EQ(open_note_count(), 2u);
  // The second argument of open_note_window ends up here: the note opened with true is to get the
  // focus when its page is ready, the one opened with false is not. Both are counted as opening
  // until then.
  EXPECT_EQ((*notes_state().focus_on_ready.lock())->count("note-1"), 1u);
  EXPECT_EQ((*notes_state().focus_on_ready.lock())->count("note-2"), 0u);
  EXPECT_EQ((*notes_state().opening.lock())->size(), 2u);
  EXPECT_EQ((*notes_state().window_handles.lock())->size(), 2u);
  // Built hidden: nothing is shown before the page reports ready.
  EXPECT_FALSE(wins.windows["note-1"].visible);

  // Recorded as open where the window went, and written at once.
  EXPECT_EQ(entry("/n/Indkøb.md"), at(940, 60, 300, 280));
  // Read without waiting for saves or moving a clock, so this passes only if opening a note writes
  // the file itself and does not leave that to the delayed save that moves use.
  const std::string file = read_bytes(notes_file());
  EXPECT_NE(file.find("\"/n/Indkøb.md\": {\n    \"x\": 940,"), std::string::npos) << file;
}

// The stored place is in physical pixels and the window specification in logical ones. At scale 2
// the stored width of 500 becomes 250, while the corner is used unchanged. The height is the 36 of
// a rolled note, not 420 / 2 = 210.
TEST_F(NotesTest, AStoredPlaceGivesSizeAndCornerAndRolledNotesAreAStrip) {
  wins.monitors = {{0, 0, 2560, 1440, 0, 0, 2560, 1400, 2.0}};
  store({{"/n/rullet.md", at(200, 300, 500, 420, true, true)}});
  ASSERT_TRUE(open_note_window("/n/rullet.md", false));

  const FakeNoteWindow& w = wins.windows["note-1"];
  EXPECT_EQ(w.spec.width, 250);
  EXPECT_EQ(w.spec.height, 36);
  EXPECT_TRUE(w.spec.on_top);
  EXPECT_EQ(std::pair(w.x, w.y), std::pair(200, 300));
  // The stored geometry stays as it was; only `open` is set.
  EXPECT_EQ(entry("/n/rullet.md"), at(200, 300, 500, 420, true, true));
}

// The cases sit on both sides of each limit. With a work area of 1920x1040 a corner is kept for x
// from -40 to 1879 and y from -10 to 1039. It may thus lie 40 to the left or 10 above, but at
// least 40 must remain to its right. The y limit is the work area's 1040, not the monitor's 1080.
TEST_F(NotesTest, ACornerOffEveryMonitorIsCascadedInstead) {
  wins.monitors = {{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0}};
  struct Case {
    std::int32_t x, y;
    bool kept;
  };
  const Case cases[] = {
      {-5, 100, true},   {-40, 100, true},   {-41, 100, false},
      {1879, 100, true}, {1880, 100, false}, {100, -10, true},
      {100, -11, false}, {100, 1039, true},  {100, 1040, false},
  };
  for (const Case& c : cases) {
    // Each case needs the first label and the first cascade place again, so the module's tables,
    // the window state and the fake's own windows are all cleared. Otherwise the corner would be
    // compared with that of another window.
    reset_notes_for_testing();
    reset_window_state_for_testing();
    wins.windows.clear();
    store({{"/n/a.md", at(c.x, c.y, 300, 280)}});
    ASSERT_TRUE(open_note_window("/n/a.md", false));
    const FakeNoteWindow& w = wins.windows["note-1"];
    const auto expected = c.kept ? std::pair(c.x, c.y) : std::pair(1920 - 340, 60);
    EXPECT_EQ(std::pair(w.x, w.y), expected) << c.x << "," << c.y;
  }

  // Without a monitor list the stored corner cannot be checked: cascaded.
  reset_notes_for_testing();
  reset_window_state_for_testing();
  wins.windows.clear();
  // The primary monitor still answers in the fake, which is what gives the cascade a width of 1920
  // to count from.
  wins.monitors_readable = false;
  store({{"/n/a.md", at(10, 10, 300, 280)}});
  ASSERT_TRUE(open_note_window("/n/a.md", false));
  EXPECT_EQ(std::pair(wins.windows["note-1"].x, wins.windows["note-1"].y),
            std::pair(1920 - 340, 60));
}

// A box that lies wholly within the work area of one screen is returned unchanged. Other boxes are
// centred in the work area of the screen given last, here the left one: x = (1440 - 400) / 2 = 520
// and y = 32 + (868 - 600) / 2 = 166. A height of 2000 is first cut to 868, which leaves y at 32.
TEST(NoteListPlace, AWindowOutsideTheWorkAreaIsCentredThereAndShrunkToFit) {
  // A 1440x900 screen with a 32-pixel panel on top, and a second one to its right.
  const NoteMonitor left{0, 0, 1440, 900, 0, 32, 1440, 868, 1.0};
  const NoteMonitor right{1440, 0, 1920, 1080, 1440, 0, 1920, 1080, 1.0};
  struct Case {
    WindowBox box;
    WindowBox want;
  };
  const Case cases[] = {
      // Inside the work area of either screen: left where it is.
      {{100, 100, 400, 600}, {100, 100, 400, 600}},
      {{2000, 400, 400, 600}, {2000, 400, 400, 600}},
      // Far below the screen (seen: y = 2,315 on a 900-pixel screen), under
      // the top panel, across two screens: centred in the work area.
      {{100, 2315, 400, 600}, {520, 166, 400, 600}},
      {{100, 0, 400, 600}, {520, 166, 400, 600}},
      {{1300, 100, 400, 600}, {520, 166, 400, 600}},
      // Taller than the work area: as tall as it.
      {{0, 0, 400, 2000}, {520, 32, 400, 868}},
  };
  for (const Case& c : cases) {
    const WindowBox got = keep_in_work_area(c.box, {left, right}, left);
    EXPECT_EQ(std::tuple(got.x, got.y, got.width, got.height),
              std::tuple(c.want.x, c.want.y, c.want.width, c.want.height))
        << c.box.x << "," << c.box.y << " " << c.box.width << "x" << c.box.height;
  }
}

// Eight places are used before the cascade begins again, so window 9 stands where window 1 did.
// The margins and the step grow with the scale: at scale 2 window 2 has x = 100 + 3740 - (680 +
// 56) = 3104 and y = 50 + 120 + 56 = 226. The work area begins at 100,50 so that counting from the
// monitor's corner would show.
TEST_F(NotesTest, TheCascadeStartsOverWithTheNinthWindowAtEveryScale) {
  for (const double scale : {1.0, 2.0}) {
    reset_notes_for_testing();
    reset_window_state_for_testing();
    wins.windows.clear();
    wins.monitors = {{0, 0, 3840, 2160, 100, 50, 3740, 2110, scale}};
    for (int n = 1; n <= 9; ++n) {
      // New paths each round: the first round's notes have their places stored.
      ASSERT_TRUE(
          open_note_window("/n/" + std::to_string(scale) + "/" + std::to_string(n) + ".md", false));
      const FakeNoteWindow& w = wins.windows["note-" + std::to_string(n)];
      const int i = (n - 1) % 8;
      const int step = static_cast<int>(28 * scale);
      EXPECT_EQ(w.x, 100 + 3740 - (static_cast<int>(340 * scale) + step * i)) << n << " " << scale;
      EXPECT_EQ(w.y, 50 + static_cast<int>(60 * scale) + step * i) << n << " " << scale;
    }
  }
}

TEST_F(NotesTest, AnOpenNoteIsFocusedUnderAnotherSpellingAndNothingIsBuilt) {
  home.env().set("KX_TEST", "ja");  // focus is given outside test mode "1"
  const fs::path dir = home.home() / "Noter";
  // The folder `a` has to exist for "a/../b.md" to lead to the same file as "b.md" on disk.
  fs::create_directories(dir / "a");
  write_bytes(dir / "b.md", "indkøb");
  ASSERT_TRUE(open_note_window((dir / "b.md").native(), true));
  // The fake desktop keeps a window table of its own, apart from `wins`. Showing an open note
  // again goes through the desktop, so the window must be entered there for the call to be
  // recorded.
  desktop.windows["note-1"] = {true};

  ASSERT_TRUE(open_note_window((dir / "a" / ".." / "b.md").native(), true));
  EXPECT_EQ(wins.builds(), 1);
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"show+focus note-1"});

  // Paths compare exactly here: another letter case is another file.
  write_bytes(dir / "B.md", "");
  ASSERT_TRUE(open_note_window((dir / "B.md").native(), true));
  EXPECT_EQ(wins.builds(), 2);
}

// A build that fails must undo what was registered for the label. If the note stayed in the
// tables, the next open would take it for an open one and try to focus a window that does not
// exist. The number is used up all the same, which is why the second attempt is "note-2".
TEST_F(NotesTest, AFailedBuildLeavesNothingRegisteredSoTheNextOpenBuilds) {
  wins.refuse_builds = 1;
  auto failed = open_note_window("/n/a.md", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "kein Fenster");
  EXPECT_EQ(open_note_count(), 0u);
  EXPECT_TRUE((*notes_state().opening.lock())->empty());
  EXPECT_TRUE((*notes_state().focus_on_ready.lock())->empty());
  EXPECT_EQ(window_for_path("/n/a.md"), std::nullopt);

  ASSERT_TRUE(open_note_window("/n/a.md", true));
  EXPECT_EQ(wins.builds(), 2);
  EXPECT_TRUE(wins.windows.contains("note-2"));
  EXPECT_EQ(note_for_window("note-2"), "/n/a.md");
}

// The tables alone do not decide whether a note is open; the window behind the label must exist
// too. A stale label is dropped on the next open, and the note gets a new window with the next
// number.
TEST_F(NotesTest, ALabelWhoseWindowIsGoneDoesNotKeepTheNoteClosed) {
  ASSERT_TRUE(open_note_window("/n/a.md", true));
  wins.windows.erase("note-1");  // gone without a destroy event
  ASSERT_TRUE(open_note_window("/n/a.md", true));
  EXPECT_EQ(wins.builds(), 2);
  EXPECT_EQ(note_for_window("note-1"), std::nullopt);
  EXPECT_EQ(window_for_path("/n/a.md"), "note-2");
}

// A leading dot does not start an extension, so ".skjult" and ".." stay whole, and a path that
// ends in a slash has an empty title. A byte that is not UTF-8 is shown as U+FFFD, since the title
// has to be valid text.
TEST_F(NotesTest, TitlesCutTheLastExtensionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/n/Møde 3.md", "Møde 3"},
      {"/n/a.b.txt", "a.b"},
      {"/n/.skjult", ".skjult"},
      {"/n/..", ".."},
      {"/n/uden", "uden"},
      {"/n/", ""},
      {"/n/bad\xff.md", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(note_window_title(path), title) << path;
}

// ---- Ready and gone ------------------------------------------------------------

TEST_F(NotesTest, TheReadyReportLogsShowsAndFocusesOnlyWhatTheUserOpened) {
  home.env().set("KX_TEST", "ja");
  // The two numbers are the wall clock and the steady clock, both in milliseconds. Advancing by
  // 137 after the opens is what the logged duration must come to.
  set_clock_for_testing(1'700'000'000'000, 5'000);
  ASSERT_TRUE(open_note_window("/n/a.md", true));
  ASSERT_TRUE(open_note_window("/n/b.md", false));
  ASSERT_TRUE(open_note_window("/n/c.md", false));
  // Put in by hand, because open_note_window gives no way to ask for the bottom. It is the tray's
  // restore that fills this set.
  if (auto held = notes_state().bottom_on_ready.lock()) (*held)->insert("note-3");
  advance_clock_for_testing(137);
  wins.calls.clear();

  note_window_ready("note-1");
  note_window_ready("note-2");
  note_window_ready("note-3");
  EXPECT_EQ(wins.calls,
            (std::vector<std::string>{"show+focus note-1", "style note-1", "show note-2",
                                      "style note-2", "show-at-bottom note-3", "style note-3"}));
  EXPECT_TRUE((*notes_state().opening.lock())->empty());
  EXPECT_TRUE((*notes_state().focus_on_ready.lock())->empty());
  EXPECT_TRUE((*notes_state().bottom_on_ready.lock())->empty());
  std::vector<std::string> ready;
  for (const auto& line : read_log_messages(home.data())) {
    if (line.starts_with("note klar")) ready.push_back(line);
  }
  // Three notes became ready but one line is logged: the time is reported for the note the user
  // opened, not for those opened with false.
  EXPECT_EQ(ready, std::vector<std::string>{"note klar efter 137 ms"});

  // Under test mode "1" nothing takes the focus.
  home.env().set("KX_TEST", "1");
  ASSERT_TRUE(open_note_window("/n/d.md", true));
  wins.calls.clear();
  note_window_ready("note-4");
  EXPECT_EQ(wins.calls.front(), "show note-4");
}

// A destroy event clears the label from the tables and from the spare, but leaves the placement's
// `open` as it was. That differs from the note_close command, which marks the entry closed or
// removes it.
TEST_F(NotesTest, ADestroyedWindowLeavesTheTablesButNotItsPlacement) {
  ASSERT_TRUE(open_note_window("/n/a.md", true));
  // The same label is entered as the spare by hand, so that one event can show that a lost window
  // does not stay on as a spare for a later note to claim.
  if (auto held = notes_state().spare.lock()) (*held)->label = "note-1";
  WindowEvent gone{"note-1", WindowEventKind::kDestroyed};
  notes_window_event(gone);
  EXPECT_EQ(note_for_window("note-1"), std::nullopt);
  EXPECT_TRUE((*notes_state().window_handles.lock())->empty());
  EXPECT_EQ(spare_note_label(), std::nullopt);
  EXPECT_EQ(open_note_count(), 0u);
  EXPECT_TRUE(entry("/n/a.md")->open) << "a window lost this way opens again next time";
}

// ---- The placement file ------------------------------------------------------------

TEST(NotePlacements, TheReaderIsStrict) {
  const std::string full = R"("x":1,"y":2,"w":3,"h":4,"open":true,"onTop":false)";
  struct Case {
    std::string text;
    bool ok;
  };
  // An entry is either an object with all seven fields or an array of exactly seven in the order
  // x, y, w, h, open, onTop, rolled. Unknown fields are skipped, but a repeated one is refused.
  // The corner is a signed and the size an unsigned 32-bit number, so 2147483648 fails as x while
  // 4294967295 passes as w. Fractions, a 1 for true, a byte order mark and text after the end are
  // refused too.
  const Case cases[] = {
      {"{}", true},
      {"{\"/a.md\":{" + full + ",\"rolled\":false}}", true},
      {"{\"/a.md\":{" + full + "}}", false},  // `rolled` missing
      {"{\"/a.md\":{" + full + ",\"rolled\":false,\"farve\":[1,{}]}}", true},
      {"{\"/a.md\":{" + full + ",\"rolled\":false,\"x\":1}}", false},
      {"{\"/a.md\":[10,20,300,280,true,false,false]}", true},
      {"{\"/a.md\":[10,20,300,280,true,false]}", false},
      {"{\"/a.md\":[10,20,300,280,true,false,false,1]}", false},
      {"{\"/a.md\":[-10,-20,300,280,true,false,false]}", true},
      {"{\"/a.md\":[10,20,-300,280,true,false,false]}", false},
      {"{\"/a.md\":[10,20,300,-1,true,false,false]}", false},
      {"{\"/a.md\":[2147483648,20,300,280,true,false,false]}", false},
      {"{\"/a.md\":[-2147483648,20,4294967295,280,true,false,false]}", true},
      {"{\"/a.md\":[10,20,4294967296,280,true,false,false]}", false},
      {"{\"/a.md\":[10.5,20,300,280,true,false,false]}", false},
      {"{\"/a.md\":[10,20,300,280,1,false,false]}", false},
      {"{\"/a.md\":7}", false},
      {"[]", false},
      {"{} x", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_notes_file(c.text).has_value(), c.ok) << c.text;

  auto read = read_notes_file("{\"/a.md\":[10,-20,300,280,true,false,true]}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("/a.md"), (Placement{10, -20, 300, 280, true, false, true}));
}

// The bytes are compared exactly: two blanks for each level, the fields in fixed order, entries
// sorted by key and no line break at the end. Quotes are escaped while "ø" stays as UTF-8. Reading
// the text back must give the same table, so writer and reader have to be changed together.
TEST(NotePlacements, TheWriterHasOneExactLayout) {
  EXPECT_EQ(write_notes_file({}).value(), "{}");
  const PlacementMap two = {{"/n/a \"b\".md", Placement{-8, 20, 300, 280, true, false, false}},
                            {"/n/ø.md", Placement{1, 2, 3, 4, false, true, true}}};
  const std::string expected =
      "{\n"
      "  \"/n/a \\\"b\\\".md\": {\n"
      "    \"x\": -8,\n"
      "    \"y\": 20,\n"
      "    \"w\": 300,\n"
      "    \"h\": 280,\n"
      "    \"open\": true,\n"
      "    \"onTop\": false,\n"
      "    \"rolled\": false\n"
      "  },\n"
      "  \"/n/ø.md\": {\n"
      "    \"x\": 1,\n"
      "    \"y\": 2,\n"
      "    \"w\": 3,\n"
      "    \"h\": 4,\n"
      "    \"open\": false,\n"
      "    \"onTop\": true,\n"
      "    \"rolled\": true\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_notes_file(two).value(), expected);
  EXPECT_EQ(read_notes_file(expected).value(), two);
}

// Two variables decide together. KX_NOTER_DIR counts only when KX_TEST is exactly "1", and then
// the file is "noter.json" in that folder. KX_TEST "1" alone gives "noter-test.json" in the data
// folder. With "true" or nothing it is the ordinary "noter.json" there.
TEST(NotePlacements, TheFileLiesWhereTheTestSwitchSays) {
  TempHome home;
  const fs::path data = home.data();
  home.env().set("KX_NOTER_DIR", (home.home() / "Noter").native());
  home.env().set("KX_TEST", "1");
  EXPECT_EQ(notes_file_path().value(), home.home() / "Noter" / "noter.json");
  home.env().set("KX_TEST", "true");
  EXPECT_EQ(notes_file_path().value(), data / "noter.json");
  home.env().unset("KX_NOTER_DIR");
  home.env().set("KX_TEST", "1");
  EXPECT_EQ(notes_file_path().value(), data / "noter-test.json");
  home.env().unset("KX_TEST");
  EXPECT_EQ(notes_file_path().value(), data / "noter.json");
}

TEST(NotePlacements, KeysAreThePathsOwnText) {
  EXPECT_EQ(note_key("/home/a/Penvik/Noter/Indkøb.md"), "/home/a/Penvik/Noter/Indkøb.md");
  EXPECT_NE(note_key("/n/A.md"), note_key("/n/a.md"));
}

// ---- Moves and the delayed save ------------------------------------------------------

TEST_F(NotesTest, ABurstOfMovesIsWrittenOnceHalfASecondAfterTheLast) {
  ASSERT_TRUE(open_note_window("/n/a.md", false));
  // Opening must leave no save pending, since the counts below are to cover the three moves alone.
  wait_for_saves();
  set_clock_for_testing(1'700'000'000'000, 10'000);
  testing_fs::FaultFs faults;
  ScopedFileSystemForTesting scoped(faults);
  auto writes = [&] {
    int n = 0;
    // A save ends by renaming a finished file onto the placement file, so counting renames to that
    // name counts the completed writes.
    for (const auto& line : faults.log) n += line == "rename " + notes_file().string();
    return n;
  };

  // The moves fall at 10,000, 10,200 and 10,400, and each starts a save due 500 ms later. Those
  // due at 10,500 and 10,700 find a newer move and write nothing. After the advance of 499 the
  // clock is at 10,899, one short of the last save's 10,900.
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) advance_clock_for_testing(200);
    wins.windows["note-1"].x = 100 * i;
    notes_window_event(WindowEvent{"note-1", WindowEventKind::kMoved});
    EXPECT_EQ(entry("/n/a.md")->x, 100 * i) << "the table follows at once";
  }
  // The first two saves come due and find a later move; the last is 1 ms short.
  advance_clock_for_testing(499);
  // The outdated saves end on threads of their own, so the test gives them up to one real second.
  // Checking at once could still count them as pending.
  for (int i = 0; i < 200 && pending_note_saves_for_testing() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pending_note_saves_for_testing(), 1);
  EXPECT_EQ(writes(), 0);
  advance_clock_for_testing(1);
  wait_for_saves();
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(read_notes_file(read_bytes(notes_file()))->at("/n/a.md").x, 300);
}

// The stored height of a rolled note is the one to unroll to, so a resize takes over the new width
// of 320 but keeps 280 in place of the 36 on screen. Windows that are minimized, have no readable
// position or report a width of 0 leave the entry alone, since their numbers say nothing about
// where the note belongs.
TEST_F(NotesTest, MovesKeepARolledHeightAndSkipMinimizedOrUnreadableWindows) {
  store({{"/n/a.md", at(10, 10, 300, 280, true)}});
  ASSERT_TRUE(open_note_window("/n/a.md", false));
  FakeNoteWindow& w = wins.windows["note-1"];
  w.x = 50;
  w.y = 60;
  w.w = 320;
  w.h = 36;
  notes_window_event(WindowEvent{"note-1", WindowEventKind::kResized});
  EXPECT_EQ(entry("/n/a.md"), at(50, 60, 320, 280, true));

  w.minimized = true;
  // From here on x differs from the stored 50, so recording the window in one of the three skipped
  // cases would show as a 0.
  w.x = 0;
  notes_window_event(WindowEvent{"note-1", WindowEventKind::kMoved});
  EXPECT_EQ(entry("/n/a.md")->x, 50);

  w.minimized = false;
  wins.positions_readable = false;
  notes_window_event(WindowEvent{"note-1", WindowEventKind::kMoved});
  EXPECT_EQ(entry("/n/a.md")->x, 50);

  wins.positions_readable = true;
  w.w = 0;
  notes_window_event(WindowEvent{"note-1", WindowEventKind::kMoved});
  EXPECT_EQ(entry("/n/a.md")->x, 50);

  // A window that is no note is left alone.
  notes_window_event(WindowEvent{"main", WindowEventKind::kMoved});
  wait_for_saves();
}

// A placement file that exists but cannot be opened must not be overwritten by a table that began
// empty, or the places in it would be lost. Notes still open and move during the run, but nothing
// is written, no ".bad" copy is made and the log has one line about it.
TEST_F(NotesTest, AnUnreadableFileKeepsItsBytesForTheWholeRun) {
  const std::string before = "{\"/n/gammel.md\":[1,2,3,4,true,false,false]}";
  write_bytes(notes_file(), before);
  testing_fs::FaultFs faults;
  faults.fail = [&](const std::string& op, const fs::path& p) -> std::optional<int> {
    if (op == "open" && p == notes_file()) return EACCES;
    return std::nullopt;
  };
  ScopedFileSystemForTesting scoped(faults);

  EXPECT_EQ(load_notes_at_start(), 0u);
  ASSERT_TRUE(open_note_window("/n/ny.md", true));
  notes_window_event(WindowEvent{"note-1", WindowEventKind::kMoved});
  wait_for_saves();
  EXPECT_EQ(read_bytes(notes_file()), before);
  EXPECT_FALSE(fs::exists(notes_file().native() + ".bad"));
  int logged = 0;
  for (const auto& line : read_log_messages(home.data())) {
    logged += line.starts_with("noter: noter-test.json kunne ikke læses og blev ladt urørt");
  }
  EXPECT_EQ(logged, 1);
}

TEST_F(NotesTest, AFailedWriteIsLoggedAndTheTableKeepsTheChange) {
  testing_fs::FaultFs faults;
  // The write fails in its last step, the rename onto the real name. Opening the note still
  // succeeds and the entry stays in memory; only the log tells of the failure.
  faults.fail = [&](const std::string& op, const fs::path& p) -> std::optional<int> {
    if (op == "rename" && p == notes_file()) return ENOSPC;
    return std::nullopt;
  };
  ScopedFileSystemForTesting scoped(faults);
  ASSERT_TRUE(open_note_window("/n/a.md", true));
  EXPECT_TRUE(entry("/n/a.md").has_value());
  bool logged = false;
  for (const auto& line : read_log_messages(home.data())) {
    logged = logged || line.starts_with("noter.json blev ikke gemt: Io(");
  }
  EXPECT_TRUE(logged);
}

// ---- Reopening ------------------------------------------------------------------------

TEST_F(NotesTest, RestoreReopensOpenNotesAsTheyWereAndForgetsDeletedOnes) {
  const fs::path dir = home.home() / "Noter";
  const fs::path kept = dir / "Indkøb.md";
  const fs::path top = dir / "Øverst.md";
  const fs::path closed = dir / "Lukket.md";
  const fs::path locked = home.home() / "Låst" / "Note.md";
  // The bytes do not matter here; what counts is that the files exist. The restore looks at the
  // disk to tell notes that are gone from notes it merely cannot reach.
  for (const fs::path& p : {kept, top, closed, locked}) write_bytes(p, "tekst");
  store({{kept.native(), at(100, 100, 300, 280)},
         {top.native(), at(200, 200, 400, 300, true, true)},
         {closed.native(), Placement{10, 10, 300, 280, false, false, false}},
         {(dir / "Slettet.md").native(), at(10, 10, 300, 280)},
         {(dir / "fil.md" / "under.md").native(), at(10, 10, 300, 280)},
         {locked.native(), at(300, 300, 300, 280)}});
  // This entry is marked closed and its file is gone. It shows that entries for missing notes are
  // dropped even when there is no window to reopen.
  fs::remove(closed);
  // With a plain file where the path needs a folder, the system answers ENOTDIR and not ENOENT. A
  // note below it counts as deleted just the same.
  write_bytes(dir / "fil.md", "");
  testing_fs::FaultFs faults;
  faults.fail = [&](const std::string& op, const fs::path& p) -> std::optional<int> {
    // EACCES says nothing about whether the note exists, so its entry must survive. The note is
    // also among the three that are opened.
    if (op == "stat" && p.parent_path() == locked.parent_path()) return EACCES;
    return std::nullopt;
  };
  ScopedFileSystemForTesting scoped(faults);

  restore_note_windows(true);
  // The deleted notes lose their places; a folder that could not be looked
  // into keeps them.
  const PlacementMap after = read_notes_file(read_bytes(notes_file())).value();
  std::vector<std::string> keys;
  for (const auto& [key, p] : after) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{locked.native(), kept.native(), top.native()}));
  EXPECT_EQ(open_note_count(), 3u);
  std::map<std::string, NoteWindowSpec> specs;
  // The specifications are looked up by note path, so the checks do not depend on the order in
  // which the notes were opened and numbered.
  for (const auto& [label, w] : wins.windows) specs[*note_for_window(label)] = w.spec;
  EXPECT_TRUE(specs[top.native()].on_top);
  EXPECT_EQ(specs[top.native()].height, 36);
  EXPECT_FALSE(specs[kept.native()].on_top);
  EXPECT_EQ(specs[kept.native()].height, 280);
  // Reopened without being asked for: no focus, nothing to the bottom at start.
  EXPECT_TRUE((*notes_state().focus_on_ready.lock())->empty());
  EXPECT_TRUE((*notes_state().bottom_on_ready.lock())->empty());
}

// With false the restore comes from the tray and not from the start. A note that is already open
// is shown again without a rebuild, and notes that get a new window are marked to go to the
// bottom. A note kept on top is left out of that, since the two would contradict each other.
TEST_F(NotesTest, TheTraysRestoreSendsReopenedNotesToTheBottomUnlessOnTop) {
  const fs::path dir = home.home() / "Noter";
  const fs::path open_now = dir / "Fremme.md";
  const fs::path plain = dir / "Almindelig.md";
  const fs::path top = dir / "Øverst.md";
  for (const fs::path& p : {open_now, plain, top}) write_bytes(p, "tekst");
  store({{open_now.native(), at(10, 10, 300, 280)},
         {plain.native(), at(100, 100, 300, 280)},
         {top.native(), at(200, 200, 300, 280, false, true)}});
  ASSERT_TRUE(open_note_window(open_now.native(), false));
  desktop.windows["note-1"] = {true};

  restore_note_windows(false);
  EXPECT_EQ(wins.builds(), 3);
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"show note-1"}) << "shown again, not rebuilt";
  std::vector<std::string> bottom;
  for (const auto& label : **notes_state().bottom_on_ready.lock()) {
    bottom.push_back(*note_for_window(label));
  }
  EXPECT_EQ(bottom, std::vector<std::string>{plain.native()});
}

// ---- The spare --------------------------------------------------------------------------

class SpareTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    // The base class sets a scenario to keep spares away, and these tests need them. The clock is
    // held by hand so that the delays of 3 and 4 seconds pass when a test says so.
    home.env().unset("KX_SCENARIE");
    set_clock_for_testing(1'700'000'000'000, 100'000);
  }
  // Waits (really) until the condition holds, the clock held still.
  template <typename F>
  bool eventually(F done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  std::optional<std::string> spare() { return spare_note_label(); }
  // The callback stores into a local variable by reference, so this suits note_spare, which
  // answers before dispatch_command returns. For commands that answer later, call_from keeps the
  // answer in shared memory.
  Reply spare_call(std::string_view window) {
    CallContext ctx;
    ctx.window = std::string(window);
    std::optional<Reply> answer;
    dispatch_command("note_spare", Json::object(), ctx, [&](Reply r) { answer = std::move(r); });
    return answer.value_or(fail("no answer"));
  }
};

TEST_F(SpareTest, AUserOpenedNoteBringsASpareThreeSecondsAfterItIsReady) {
  register_all_commands();
  ASSERT_TRUE(open_note_window("/n/a.md", true));
  // A real pause, so that a thread that wrongly built a spare already would have had time to do
  // so. Without it the check for none would pass too early to mean something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spare(), std::nullopt) << "none before a note is ready";
  note_window_ready("note-1");
  advance_clock_for_testing(2'999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spare(), std::nullopt);
  advance_clock_for_testing(1);
  ASSERT_TRUE(eventually([&] { return wins.windows.contains("note-2"); }));
  EXPECT_EQ(spare(), "note-2");
  EXPECT_EQ(wins.windows["note-2"].spec.width, 300);
  EXPECT_EQ(open_note_count(), 1u) << "a spare is no open note";

  // The page of a window asks whether it is the spare. Only the question from the spare's own
  // window is answered with true, and that question also marks the spare as ready to be claimed.
  EXPECT_EQ(spare_call("note-1").value(), Json(false));
  EXPECT_FALSE((*notes_state().spare.lock())->ready);
  EXPECT_EQ(spare_call("note-2").value(), Json(true));
  EXPECT_TRUE((*notes_state().spare.lock())->ready);

  // A note with a place of its own never takes it.
  store({{"/n/b.md", at(500, 500, 300, 280)}});
  ASSERT_TRUE(open_note_window("/n/b.md", false));
  EXPECT_EQ(spare(), "note-2");
  EXPECT_TRUE(wins.windows.contains("note-3"));

  // A new note does: claimed, titled, placed and told.
  desktop.events.take();
  ASSERT_TRUE(open_note_window("/n/c.md", true));
  EXPECT_EQ(spare(), std::nullopt);
  // The three builds are "note-1", "note-2" and "note-3". The claimed note adds none, because it
  // moves into the window that was already there.
  EXPECT_EQ(wins.builds(), 3);
  EXPECT_EQ(note_for_window("note-2"), "/n/c.md");
  const auto events = desktop.events.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "note-claim");
  EXPECT_EQ(events[0].to, "note-2");
  EXPECT_TRUE(entry("/n/c.md").has_value());

  // Its page reports ready in time: the watchdog leaves it be.
  note_window_ready("note-3");
  note_window_ready("note-2");
  // Four seconds cover both the watchdog on the claimed window and the three-second wait before
  // the next spare.
  advance_clock_for_testing(4'000);
  // ...and its being ready brings the next spare.
  ASSERT_TRUE(eventually([&] { return wins.windows.contains("note-4"); }));
  EXPECT_TRUE(wins.windows.contains("note-2"));
  EXPECT_EQ(spare(), "note-4");
}

// A claim hands the note to a page that was loaded earlier, and that page may not respond. After
// four seconds without a ready report the window is destroyed and the note is built anew under the
// next label, with the same corner and the same wish for focus.
TEST_F(SpareTest, AClaimedSpareThatNeverAnswersIsReplacedAtItsPlace) {
  prewarm_spare_note(0);
  ASSERT_TRUE(eventually([&] { return wins.windows.contains("note-1"); }));
  // Set by hand in place of the page's own note_spare question, since an unready spare is not to
  // be claimed.
  if (auto held = notes_state().spare.lock()) (*held)->ready = true;
  // Moved away from where the claim will put it, so that the place read afterwards is the one the
  // claim chose.
  wins.windows["note-1"].x = 0;
  ASSERT_TRUE(open_note_window("/n/a.md", true));
  const auto place = std::pair(wins.windows["note-1"].x, wins.windows["note-1"].y);

  advance_clock_for_testing(4'000);
  ASSERT_TRUE(eventually([&] { return wins.windows.contains("note-2"); }));
  EXPECT_FALSE(wins.windows.contains("note-1"));
  EXPECT_EQ(note_for_window("note-2"), "/n/a.md");
  EXPECT_EQ(std::pair(wins.windows["note-2"].x, wins.windows["note-2"].y), place);
  EXPECT_EQ((*notes_state().focus_on_ready.lock())->count("note-2"), 1u);
  bool logged = false;
  for (const auto& line : read_log_messages(home.data())) {
    logged = logged || line == "forvarmet ark svarede ikke, nyt ark i stedet";
  }
  EXPECT_TRUE(logged);
}

TEST_F(SpareTest, ThePreparationWaitsWhileAWindowIsOpeningAndNeverUnderAScenario) {
  ASSERT_TRUE(open_note_window("/n/a.md", false));  // opening, not ready
  prewarm_spare_note(0);
  // Five seconds pass in steps of one, with a real pause for the preparing thread at each. Being
  // due is not enough: the spare is held back while "note-1" is still opening, and it comes one
  // second after that note is ready.
  for (int s = 0; s < 5; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    advance_clock_for_testing(1'000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spare(), std::nullopt);
  note_window_ready("note-1");
  advance_clock_for_testing(1'000);
  // Built, not only recorded: the thread must be done before the fake goes.
  ASSERT_TRUE(eventually([&] { return wins.windows.contains("note-2"); }));
  EXPECT_EQ(spare(), "note-2");

  reset_notes_for_testing();
  // A scenario of another name than the base class uses, to show that having one set is what stops
  // the spare.
  home.env().set("KX_SCENARIE", "demo");
  prewarm_spare_note(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spare(), std::nullopt);
}

// ---- New notes ----------------------------------------------------------------------

Reply call(std::string_view name) {
  auto answer = std::make_shared<std::optional<Reply>>();
  if (!dispatch_command(name, Json::object(), CallContext{},
                        [answer](Reply r) { *answer = std::move(r); })) {
    return fail("unknown command");
  }
  if (!testing::run_until([&] { return answer->has_value(); })) return fail("no answer");
  return std::move(**answer);
}

class NewNotesTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    // New notes are named after the local minute, so the zone is fixed. The C library takes up a
    // changed TZ through tzset, which therefore follows the change. The interface language is
    // global as well and is set back on both sides of a test.
    home.env().set("TZ", "UTC");
    ::tzset();
    register_all_commands();
    set_ui_english(false);
  }
  void TearDown() override {
    set_ui_english(false);
    NotesTest::TearDown();
    ::tzset();
  }
  // Works on a snapshot and leaves the events in place, so the list grows through a test. A test
  // that wants the effect of one command compares the number before and after it.
  std::vector<std::string> changed_events() {
    std::vector<std::string> out;
    for (const auto& e : desktop.events.snapshot()) {
      if (e.name == "notes-changed") out.push_back(e.to + " " + e.payload.dump());
    }
    return out;
  }
};

TEST_F(NewNotesTest, TwoNotesInOneMinuteAreNumberedEmptyAndAnnounced) {
  const fs::path folder = home.home() / "KX-noter";
  home.env().set("KX_NOTER_DIR", folder.native());
  set_clock_for_testing(1'773'479'100'000, 1'000);  // 2026-03-14 09:05:00 UTC
  EXPECT_EQ(call("note_new").value(), Json(nullptr));
  // 59 seconds on it is 09:05:59, still the same minute and so the same name. The second note
  // therefore gets " 2" and does not take over the first one's file.
  advance_clock_for_testing(59'000);
  EXPECT_EQ(call("note_new").value(), Json(nullptr));

  const fs::path first = folder / "2026-03-14 09.05.md";
  const fs::path second = folder / "2026-03-14 09.05 2.md";
  ASSERT_TRUE(fs::exists(first));
  ASSERT_TRUE(fs::exists(second));
  EXPECT_EQ(fs::file_size(first), 0u);
  EXPECT_EQ(fs::file_size(second), 0u);
  EXPECT_EQ(note_for_window("note-1"), first.native());
  EXPECT_EQ(note_for_window("note-2"), second.native());
  EXPECT_EQ((*notes_state().focus_on_ready.lock())->size(), 2u);
  // Each new note is announced to two windows, so two notes give four events.
  EXPECT_EQ(changed_events(), (std::vector<std::string>{"noteliste null", "noteoversigt null",
                                                        "noteliste null", "noteoversigt null"}));
  // The placements lie beside the notes under this switch.
  EXPECT_TRUE(fs::exists(folder / "noter.json"));
}

// Without the test switch the notes lie in a product folder below the documents, and asking for
// the folder also creates it. The product folder is added to the libraries at the first call and
// must not be added again at the second. The name of the inner folder follows the interface
// language.
TEST_F(NewNotesTest, TheNotesFolderFollowsTheTestSwitchAndTheLanguage) {
  home.env().set("KX_NOTER_DIR", (home.home() / "KX-noter").native());
  home.env().set("KX_TEST", "true");  // not exactly "1": the switch is ignored
  auto docs = documents_dir();
  ASSERT_TRUE(docs);
  const fs::path product = *docs / "Penvik";

  EXPECT_EQ(notes_folder().value(), product / "Noter");
  EXPECT_TRUE(fs::is_directory(product / "Noter"));
  EXPECT_FALSE(fs::exists(home.home() / "KX-noter"));
  // Outside every library: the product folder becomes one, once.
  EXPECT_EQ(notes_folder().value(), product / "Noter");
  const auto libraries = load_settings().libraries;
  EXPECT_EQ(std::count(libraries.begin(), libraries.end(), product), 1) << libraries.size();

  set_ui_english(true);
  ASSERT_TRUE(create_note());
  // The English folder holds the note just made, while the Danish one was created by the earlier
  // calls and has stayed empty. A change of language moves nothing; it decides where the next note
  // goes.
  EXPECT_FALSE(fs::is_empty(product / "Notes"));
  EXPECT_TRUE(fs::is_empty(product / "Noter"));
}

TEST_F(NewNotesTest, AnUncreatableNotesFolderFailsTheNoteWithItsReason) {
  // A plain file stands where a folder is needed, so nothing can be created below it. notes_folder
  // still gives the path under the switch, and the failure shows first when a note is to be made.
  // Then no window is opened and no list is told.
  write_bytes(home.home() / "fil", "ikke en mappe");
  home.env().set("KX_NOTER_DIR", (home.home() / "fil" / "Noter").native());
  EXPECT_EQ(notes_folder().value(), home.home() / "fil" / "Noter");
  auto answer = call("note_new");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("Noten kunne ikke laves: "))
      << answer.error().message;
  EXPECT_EQ(open_note_count(), 0u);
  EXPECT_TRUE(changed_events().empty());

  // Asked for on the command line: the log has it, under the start's own word.
  spawn_note_start_argument(true);
  std::vector<std::string> lines;
  // The start argument is handled on another thread, which has no caller to answer, so the log is
  // polled for up to five real seconds. The line must carry the same message as the command's
  // error above.
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    for (const auto& line : read_log_messages(home.data())) {
      if (line.starts_with("springliste: ")) lines.push_back(line);
    }
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "springliste: " + answer.error().message);
}

// Like call, but with the window the command comes from and its arguments. Several note commands
// act on the calling window, so the label passed here decides which note is meant.
Reply call_from(std::string_view name, std::string window, Json args = Json::object()) {
  auto answer = std::make_shared<std::optional<Reply>>();
  CallContext ctx;
  ctx.window = std::move(window);
  if (!dispatch_command(name, args, ctx, [answer](Reply r) { *answer = std::move(r); })) {
    return fail("unknown command");
  }
  if (!testing::run_until([&] { return answer->has_value(); })) return fail("no answer");
  return std::move(**answer);
}

TEST_F(NewNotesTest, TheListMarksOpenNotesAndItsWindowClosesOnlyItself) {
  const fs::path folder = home.home() / "KX-noter";
  home.env().set("KX_NOTER_DIR", folder.native());
  ASSERT_EQ(call("note_new").value(), Json(nullptr));
  write_bytes(folder / "lukket.md", "# Lukket");
  auto listed = call("notes_list");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u) << listed->dump();
  for (const Json& e : *listed) {
    // The new note must be marked open and "lukket.md" must not. Comparing `open` with whether the
    // path differs covers both entries in one line.
    EXPECT_EQ(e["open"], e["path"] != (folder / "lukket.md").native()) << e.dump();
  }

  desktop.windows["noteliste"] = {};
  // The close command checks who calls: from a note window it changes nothing, and only from
  // "noteliste" itself does that window go.
  EXPECT_EQ(call_from("note_list_close", "note-1").value(), Json(nullptr));
  EXPECT_TRUE(desktop.windows.contains("noteliste"));
  EXPECT_EQ(call_from("note_list_open", "main").value(), Json(nullptr));
  EXPECT_EQ(desktop.calls.back(), "show+focus noteliste");
  EXPECT_EQ(call_from("note_list_close", "noteliste").value(), Json(nullptr));
  EXPECT_FALSE(desktop.windows.contains("noteliste"));
}

// A colour tag that never ends: the list reads each note's tag in one pass.
// Read again from every byte after the tag, a million bytes would keep
// "notes_list" busy for half an hour; here it answers at once.
TEST_F(NewNotesTest, ARunOnColourTagDoesNotHoldUpTheList) {
  const fs::path folder = home.home() / "KX-noter";
  home.env().set("KX_NOTER_DIR", folder.native());
  const std::string tag = "<!-- kx:farve vaerdi=";
  struct Case {
    std::string name, bytes;
    std::optional<std::string> color;
  };
  // The first two tags never reach a valid end and give no colour, even though the second begins
  // with a known name. The third shows that a note of just under a million bytes is still read to
  // its end, and the fourth that a hyphen right after the name ends it.
  const std::vector<Case> cases = {
      {"bogstaver.md", tag + std::string(999'000, 'a'), std::nullopt},
      {"andet.md", tag + "groen" + std::string(999'000, 'Q'), std::nullopt},
      {"til-sidst.md", std::string(999'000, 'a') + "\n" + tag + "groen -->\n", "groen"},
      {"bindestreg.md", tag + "blaa-->" + std::string(999'000, 'a'), "blaa"},
  };
  for (const auto& c : cases) write_bytes(folder / c.name, c.bytes);
  auto listed = call("notes_list");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), cases.size());
  for (const Json& e : *listed) {
    const std::string name = fs::path(e["path"].get<std::string>()).filename().native();
    for (const auto& c : cases) {
      if (c.name == name) {
        EXPECT_EQ(e["color"], c.color ? Json(*c.color) : Json(nullptr)) << name;
      }
    }
  }
}

class NoteCommandsTest : public NewNotesTest {
 protected:
  void SetUp() override {
    NewNotesTest::SetUp();
    // The notes folder lies inside the temporary home, and under this switch the placement file
    // "noter.json" lies in the same folder.
    folder = home.home() / "KX-noter";
    home.env().set("KX_NOTER_DIR", folder.native());
  }
  // Opens a note with these bytes in note-<n> and drops its placement.
  fs::path open(std::string_view name, std::string_view bytes) {
    const fs::path p = folder / name;
    write_bytes(p, bytes);
    EXPECT_TRUE(open_note_window(p.native(), false));
    store({});
    return p;
  }
  // Counts by prefix, so the text should run far enough to be clear: "on-top note-1 1" names the
  // label and the new state.
  int count(std::string_view prefix) {
    int n = 0;
    for (const auto& c : wins.calls) n += c.starts_with(prefix);
    return n;
  }
  fs::path folder;
};

// The answer is a pair with `rolled` first, the same order as the at() helper and the opposite of
// Placement. A note without an entry and a window that is no note both answer false twice.
TEST_F(NoteCommandsTest, StateAnswersRolledThenOnTop) {
  const fs::path p = open("a.md", "a");
  EXPECT_EQ(call_from("note_state", "note-1").value(), Json::array({false, false}));
  store({{note_key(p.native()), at(1, 2, 300, 280, true, false)}});
  EXPECT_EQ(call_from("note_state", "note-1").value(), Json::array({true, false}));
  EXPECT_EQ(call_from("note_state", "main").value(), Json::array({false, false}));
}

// The page says whether the note is empty, but the file decides whether it is removed. With
// `empty` true the placement goes in both cases, yet a file that still holds a colour tag is kept
// and only one of zero bytes is deleted. With `empty` false the file and the entry stay, and the
// entry is marked closed.
TEST_F(NoteCommandsTest, CloseDropsThePlacementAndOnlyAnEmptyFile) {
  const fs::path kept = open("a.md", "<!-- kx:farve vaerdi=blaa -->\n");
  store({{note_key(kept.native()), at(1, 2, 300, 280)}});
  EXPECT_EQ(call_from("note_close", "note-1", {{"empty", true}}).value(), Json(nullptr));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(entry(kept.native()), std::nullopt);
  EXPECT_FALSE(wins.windows.contains("note-1"));
  EXPECT_EQ(note_for_window("note-1"), std::nullopt);

  const fs::path gone = open("b.md", "");
  EXPECT_EQ(call_from("note_close", "note-2", {{"empty", true}}).value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(gone));

  const fs::path closed = open("c.md", "");
  store({{note_key(closed.native()), at(1, 2, 300, 280)}});
  EXPECT_EQ(call_from("note_close", "note-3", {{"empty", false}}).value(), Json(nullptr));
  EXPECT_TRUE(fs::exists(closed));
  ASSERT_TRUE(entry(closed.native()));
  EXPECT_FALSE(entry(closed.native())->open);

  // Not a note window: it still goes, and the lists hear of it.
  const auto before = changed_events().size();
  EXPECT_EQ(call_from("note_close", "tekst-1", {{"empty", false}}).value(), Json(nullptr));
  EXPECT_EQ(wins.calls.back(), "destroy tekst-1");
  // Two more events, one for each of the two windows that are told of changed notes.
  EXPECT_EQ(changed_events().size(), before + 2);
  EXPECT_FALSE(call_from("note_close", "note-1", Json::object()));
}

// The default height is logical and is scaled, 280 * 2 = 560, and so is the strip, 36 * 2 = 72. A
// stored height is already physical and is used as it is: 410 stays 410. The width of 600 comes
// from the window and not from the stored 300.
TEST_F(NoteCommandsTest, RollUsesTheStoredHeightOrTheDefaultAtTheWindowsScale) {
  wins.monitors.front().scale = 2;
  const fs::path p = open("a.md", "a");
  EXPECT_EQ(call_from("note_roll", "note-1", {{"rolled", false}}).value(), Json(nullptr));
  EXPECT_EQ(wins.calls.back(), "resize note-1 600x560");
  store({{note_key(p.native()), at(1, 2, 300, 410)}});
  EXPECT_EQ(call_from("note_roll", "note-1", {{"rolled", true}}).value(), Json(nullptr));
  EXPECT_EQ(wins.calls.back(), "resize note-1 600x72");
  EXPECT_TRUE(entry(p.native())->rolled);
  EXPECT_EQ(call_from("note_roll", "note-1", {{"rolled", false}}).value(), Json(nullptr));
  EXPECT_EQ(wins.calls.back(), "resize note-1 600x410");

  const int resizes = count("resize ");
  EXPECT_EQ(call_from("note_roll", "tekst-1", {{"rolled", true}}).value(), Json(nullptr));
  EXPECT_EQ(count("resize "), resizes);
}

// The window follows the command even where no placement exists, and no entry is made for it. An
// entry made here would have no known corner or size to hold.
TEST_F(NoteCommandsTest, OnTopChangesTheWindowAlwaysAndTheEntryOnlyWhenThere) {
  const fs::path p = open("a.md", "a");
  EXPECT_EQ(call_from("note_on_top", "note-1", {{"on", true}}).value(), Json(nullptr));
  EXPECT_EQ(count("on-top note-1 1"), 1);
  EXPECT_EQ(entry(p.native()), std::nullopt);
  store({{note_key(p.native()), at(1, 2, 300, 280)}});
  EXPECT_EQ(call_from("note_on_top", "note-1", {{"on", true}}).value(), Json(nullptr));
  EXPECT_TRUE(entry(p.native())->on_top);
  EXPECT_EQ(call_from("note_on_top", "tekst-1", {{"on", false}}).value(), Json(nullptr));
  EXPECT_EQ(count("on-top tekst-1 0"), 1);
}

TEST_F(NoteCommandsTest, AFailedTrashMoveKeepsWindowAndPlacement) {
  const fs::path p = open("a.md", "a");
  store({{note_key(p.native()), at(1, 2, 300, 280)}});
  // With the file already gone the move to the Trash has to fail. The window, its registration and
  // the placement must all remain, so the move is tried before they are given up; otherwise a
  // failure would leave the user without the note's window.
  fs::remove(p);
  auto answer = call_from("note_delete", "note-1");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("Kunne ikke lægge i papirkurven: "))
      << answer.error().message;
  EXPECT_TRUE(wins.windows.contains("note-1"));
  EXPECT_TRUE(entry(p.native()));
  EXPECT_EQ(note_for_window("note-1"), p.native());
}

// Only the last part of the path counts; the folder before it is replaced by the notes folder. The
// extension may be in capitals, but a name that is nothing but ".md" is refused, as are other
// extensions. A valid name without a file gives a different message from a name that is no note.
TEST_F(NoteCommandsTest, OpenLooksTheNoteUpByNameInTheNotesFolder) {
  write_bytes(folder / "Indkøb.MD", "mælk");
  EXPECT_EQ(call_from("note_open", "noteliste", {{"path", "/andet/sted/Indkøb.MD"}}).value(),
            Json(nullptr));
  EXPECT_EQ(note_for_window("note-1"), (folder / "Indkøb.MD").native());
  for (const char* bad : {"/x/.md", "/x/a.mdx", "/x/a.txt", "/"}) {
    auto answer = call_from("note_open", "noteliste", {{"path", bad}});
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error().message, "Det er ikke en note.") << bad;
  }
  auto gone = call_from("note_open", "noteliste", {{"path", "/x/væk.md"}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("Noten findes ikke længere.")) << gone.error().message;
  EXPECT_EQ(call_from("note_as_text", "main").error().message, "Noten er ikke længere åben.");
}

TEST_F(NoteCommandsTest, AsTextOpensANewTextWindowBesideAShownTextElseHandsTheNoteToMain) {
  auto open_paths = [&] {
    std::vector<std::string> out;
    for (const auto& e : desktop.events.snapshot()) {
      if (e.name == "open-path") out.push_back(e.to + " " + e.payload.get<std::string>());
    }
    return out;
  };
  const auto changed_before = changed_events().size();

  // "main" shows a text: the note gets a text window of its own.
  desktop.windows["main"] = {true};
  remember_window_path("main", "/t/roman.md");
  const fs::path a = open("a.md", "a");
  store({{note_key(a.native()), at(1, 2, 300, 280)}});
  EXPECT_EQ(call_from("note_as_text", "note-1").value(), Json(nullptr));
  ASSERT_FALSE(desktop.calls.empty());
  EXPECT_TRUE(desktop.calls.back().starts_with("create tekst-")) << desktop.calls.back();
  EXPECT_TRUE(desktop.calls.back().ends_with(" " + a.native())) << desktop.calls.back();
  EXPECT_TRUE(open_paths().empty());
  EXPECT_FALSE(wins.windows.contains("note-1"));
  EXPECT_EQ(note_for_window("note-1"), std::nullopt);
  // The place stays for the next opening as a note; only `open` goes.
  ASSERT_TRUE(entry(a.native()));
  EXPECT_EQ(*entry(a.native()), (Placement{1, 2, 300, 280, false, false, false}));

  // The text window cannot be made: the note stays as it was.
  desktop.refuse_windows = true;
  const fs::path b = open("b.md", "b");
  store({{note_key(b.native()), at(1, 2, 300, 280)}});
  auto refused = call_from("note_as_text", "note-2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Vinduet kunne ikke åbnes: "))
      << refused.error().message;
  EXPECT_TRUE(wins.windows.contains("note-2"));
  EXPECT_EQ(note_for_window("note-2"), b.native());
  EXPECT_TRUE(entry(b.native())->open);
  desktop.refuse_windows = false;

  // "main" empty, or hidden with its text: the note goes there and "main" shows.
  reset_window_state_for_testing();
  EXPECT_EQ(call_from("note_as_text", "note-2").value(), Json(nullptr));
  remember_window_path("main", "/t/roman.md");
  set_main_webview_visible(false);
  const fs::path c = open("c.md", "c");
  EXPECT_EQ(call_from("note_as_text", "note-3").value(), Json(nullptr));
  EXPECT_EQ(open_paths(), (std::vector<std::string>{"main " + b.native(), "main " + c.native()}));
  EXPECT_TRUE(desktop.windows["main"].visible);
  EXPECT_EQ(desktop.calls.back(), "show main");
  EXPECT_FALSE(wins.windows.contains("note-2"));
  EXPECT_FALSE(wins.windows.contains("note-3"));
  EXPECT_EQ(open_note_count(), 0u);
  // Turning notes into texts sends no notes-changed events, unlike note_new and note_close.
  EXPECT_EQ(changed_events().size(), changed_before);
}

// Dialogs without a screen. The pickers answer as if nothing was chosen. confirm keeps the
// request, so that a test can check its texts and owner, and answers with `accept`, which refuses
// unless a test sets it.
class ScriptedConfirm : public Dialogs {
 public:
  Result<std::optional<fs::path>> pick_file(const OpenFileRequest&) override { return std::nullopt; }
  Result<std::optional<fs::path>> pick_folder(const OpenFileRequest&) override { return std::nullopt; }
  Result<std::optional<fs::path>> pick_save_path(const SaveFileRequest&) override {
    return std::nullopt;
  }
  bool confirm(const ConfirmRequest& request) override {
    asked.push_back(request);
    return accept;
  }
  bool accept = false;
  std::vector<ConfirmRequest> asked;
};

// The command only asks and passes on the answer. Even after a yes the file and the window are
// untouched, because deleting is a command of its own.
TEST_F(NoteCommandsTest, TheDeleteQuestionBelongsToTheNoteAndOnlyTheAcceptingButtonSaysYes) {
  ScriptedConfirm dialog;
  ScopedDialogsForTesting scoped(dialog);
  const fs::path p = open("a.md", "a");
  dialog.accept = true;
  EXPECT_EQ(call_from("confirm_note_delete", "note-1").value(), Json(true));
  dialog.accept = false;  // the refusing button, or the window's close button
  EXPECT_EQ(call_from("confirm_note_delete", "note-1").value(), Json(false));
  ASSERT_EQ(dialog.asked.size(), 2u);
  EXPECT_EQ(dialog.asked[0].owner, "note-1");
  EXPECT_EQ(dialog.asked[0].title, "Slet note");
  EXPECT_EQ(dialog.asked[0].text, "Vil du lægge noten i papirkurven?");
  EXPECT_EQ(dialog.asked[0].accept, "Læg i papirkurven");
  EXPECT_EQ(dialog.asked[0].refuse, "Behold noten");
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(wins.windows.contains("note-1"));
}

TEST_F(NoteCommandsTest, APathThatIsMissingOrNoStringIsRefusedBeforeAnythingHappens) {
  ScriptedConfirm dialog;
  ScopedDialogsForTesting scoped(dialog);
  // Set to accept, so that a command that went on to ask would also go on to act. The empty list
  // of questions at the end shows that the arguments are checked first.
  dialog.accept = true;
  for (const char* command : {"note_open", "note_trash"}) {
    for (const Json& args : {Json::object(), Json{{"path", 5}}, Json{{"path", nullptr}}}) {
      auto answer = call_from(command, "noteliste", args);
      ASSERT_FALSE(answer) << command << " " << args.dump();
      EXPECT_TRUE(answer.error().message.starts_with("invalid args `path` for command `" +
                                                     std::string(command) + "`"))
          << answer.error().message;
    }
  }
  EXPECT_TRUE(dialog.asked.empty());
}

// Adds what the Trash tests need: a Trash of their own, a scripted answer to the question, and
// windows that react when they are asked to close.
class NoteTrashTest : public NoteCommandsTest {
 protected:
  void SetUp() override {
    NoteCommandsTest::SetUp();
    // The home Trash lies under XDG_DATA_HOME, so this keeps deleted test notes inside the
    // temporary home and away from those of other tests and of the user.
    home.env().set("XDG_DATA_HOME", (home.home() / "xdg").native());
    wins_close_destroys(true);
  }
  // Takes a copy of the installed operations, adds request_close and installs the copy. With true
  // the window disappears as soon as it is asked; with false the request is recorded and the
  // window stays, like one that refuses to close.
  void wins_close_destroys(bool on) {
    NoteWindowOps ops = note_window_ops();
    ops.request_close = [this, on](std::string_view label) {
      wins.calls.push_back("close " + std::string(label));
      if (on) wins.windows.erase(std::string(label));
    };
    set_note_window_ops_for_testing(ops);
  }
  // Must be declared before `scoped`, which is built from it. Members are destroyed in reverse, so
  // the replacement ends before the dialog it points to goes.
  ScriptedConfirm dialog;
  ScopedDialogsForTesting scoped{dialog};
};

TEST_F(NoteTrashTest, TheFileGoesOnlyAfterItsWindowAndComesBackByName) {
  dialog.accept = false;
  const fs::path p = open("a.md", "sidste ord");
  EXPECT_EQ(call_from("note_trash", "noteliste", {{"path", p.native()}}).value(), Json(false));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(wins.windows.contains("note-1"));

  dialog.accept = true;
  set_clock_for_testing(1'773'479'100'000, 1'000);
  // Another folder's path names the notes folder's file of that name.
  EXPECT_EQ(call_from("note_trash", "noteliste", {{"path", "/andet/a.md"}}).value(), Json(true));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(wins.windows.contains("note-1"));
  EXPECT_EQ(note_for_window("note-1"), std::nullopt);
  write_bytes(folder / "B.Md", "b");
  EXPECT_EQ(call_from("note_trash", "noteliste", {{"path", (folder / "B.Md").native()}}).value(),
            Json(true));
  // Two deletions that must not appear in the list: a note from a folder below the notes folder
  // and a file with another extension. The answer therefore has two entries, "a" and "B", out of
  // four in the Trash.
  write_bytes(folder / "under" / "c.md", "c");
  ASSERT_TRUE(move_to_trash(folder / "under" / "c.md"));
  write_bytes(folder / "d.txt", "d");
  ASSERT_TRUE(move_to_trash(folder / "d.txt"));

  auto listed = call_from("notes_trashed", "noteliste");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u) << listed->dump();
  std::set<std::string> names;
  Json id;
  for (const Json& t : *listed) {
    names.insert(t["name"].get<std::string>());
    EXPECT_TRUE(t["deleted"].is_number_integer()) << t.dump();
    if (t["name"] == "a") id = t["id"];
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "B"}));

  write_bytes(p, "en ny a");
  // Restoring must not overwrite the new "a.md", so it is refused until that file is out of the
  // way. Once a note is restored its id leads to nothing, and the last call gets the message for
  // that.
  auto refused = call_from("note_restore", "noteliste", {{"id", id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Der findes allerede en note med samme navn. Omdøb den først.");
  fs::remove(p);
  EXPECT_EQ(call_from("note_restore", "noteliste", {{"id", id}}).value(), Json(nullptr));
  EXPECT_EQ(read_bytes(p), "sidste ord");
  EXPECT_EQ(call_from("note_restore", "noteliste", {{"id", id}}).error().message,
            "Noten ligger ikke længere i papirkurven.");
}

TEST_F(NoteTrashTest, AWindowOpenedUnderAnotherSpellingOfTheFolderClosesBeforeTheMove) {
  dialog.accept = true;
  const fs::path p = folder / "a.md";
  write_bytes(p, "sidste ord");
  // The window knows the note through the link and the command names it directly. The two paths
  // must be recognised as one file, or the note would be moved to the Trash under an open window.
  fs::create_directory_symlink(folder, home.home() / "genvej");
  ASSERT_TRUE(open_note_window((home.home() / "genvej" / "." / "a.md").native(), false));
  ASSERT_TRUE(wins.windows.contains("note-1"));
  // The window still has the note when it is asked to close.
  NoteWindowOps ops = note_window_ops();
  bool file_there_at_close = false;
  ops.request_close = [&](std::string_view label) {
    wins.calls.push_back("close " + std::string(label));
    // Notes the order of the steps: the page may still save its last text while it closes, so the
    // file has to be in its old place at that moment.
    file_there_at_close = fs::exists(p);
    wins.windows.erase(std::string(label));
  };
  set_note_window_ops_for_testing(ops);

  EXPECT_EQ(call_from("note_trash", "noteliste", {{"path", p.native()}}).value(), Json(true));
  EXPECT_EQ(count("close note-1"), 1);
  EXPECT_TRUE(file_there_at_close);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(note_for_window("note-1"), std::nullopt);
}

TEST_F(NoteTrashTest, LatestDeletionFirstAndOneSecondsNotesInTheTrashsOwnOrder) {
  dialog.accept = true;
  const std::int64_t t0 = 1'773'479'100;
  auto trash_at = [&](std::string_view name, std::int64_t secs) {
    write_bytes(folder / name, "x");
    // The extra 250 ms show that the time of deletion is kept in whole seconds: the checks below
    // expect exactly t0 and t0 + 6.
    set_clock_for_testing(secs * 1000 + 250, 1'000);
    ASSERT_EQ(call_from("note_trash", "noteliste", {{"path", (folder / name).native()}}).value(),
              Json(true))
        << name;
  };
  // Deleted in this order; the Trash lists them by their names there.
  trash_at("zz.md", t0);
  trash_at("Indkøb.MD", t0 + 5);
  trash_at("b.md", t0 + 5);
  trash_at("a.md", t0 + 5);
  trash_at("c.md", t0 + 6);

  // For notes deleted in the same second the time cannot decide, so the expected order is taken
  // from trash_list itself. The test requires that sorting by time leaves those three in the order
  // they came.
  std::vector<std::string> same_second;
  auto all = trash_list();
  ASSERT_TRUE(all);
  for (const TrashItem& item : *all) {
    if (item.deleted == t0 + 5) same_second.push_back(fs::path(item.id).stem().native());
  }
  ASSERT_EQ(same_second.size(), 3u);

  auto listed = call_from("notes_trashed", "noteliste");
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const Json& t : *listed) names.push_back(t["name"].get<std::string>());
  std::vector<std::string> expected = {"c"};
  expected.insert(expected.end(), same_second.begin(), same_second.end());
  expected.push_back("zz");
  EXPECT_EQ(names, expected);
  EXPECT_EQ((*listed)[0]["deleted"], t0 + 6);
  EXPECT_EQ(listed->back()["deleted"], t0);
  // The capital extension goes with the name, as any case of it does.
  EXPECT_NE(std::find(names.begin(), names.end(), "Indkøb"), names.end());
}

TEST_F(NoteTrashTest, AWindowThatStaysOpenKeepsItsNote) {
  wins_close_destroys(false);
  dialog.accept = true;
  set_clock_for_testing(1'773'479'100'000, 1'000);
  const fs::path p = open("a.md", "a");
  std::atomic<bool> done{false};
  // The command waits for the window on the hand-moved clock while call_from holds this thread, so
  // a second thread has to move it. It goes one second forward for about 5 ms of real time, which
  // lets the waiting run out quickly.
  std::thread mover([&] {
    while (!done) {
      advance_clock_for_testing(1'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto answer = call_from("note_trash", "noteliste", {{"path", p.native()}});
  done = true;
  // Joined before the first ASSERT, since that may leave the test early, and destroying a thread
  // that is still joinable ends the whole program.
  mover.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Kunne ikke lægge i papirkurven: Noten er stadig åben.");
  EXPECT_TRUE(fs::exists(p));
  for (const char* bad : {"/x/.md", "/x/a.mdx"}) {
    EXPECT_EQ(call_from("note_trash", "noteliste", {{"path", bad}}).error().message,
              "Det er ikke en note.");
  }
}

// Two Latin-1 names that look alike once their stray bytes are shown as
// U+FFFD: each listed path leads back to its own file, and so does each id.
TEST_F(NoteTrashTest, NamesThatAreNotUtf8LeadBackToTheirOwnFiles) {
  dialog.accept = true;
  set_clock_for_testing(1'773'479'100'000, 1'000);
  // The bytes F8 and E6 are not valid UTF-8 here, so both names look the same as text. The pages
  // are therefore given path texts that can be turned back into the exact bytes, and the notes are
  // told apart by their contents.
  const fs::path so = folder / "S\xf8.md";
  const fs::path sae = folder / "S\xe6.md";
  write_bytes(so, "sø");
  write_bytes(sae, "sæ");
  auto listed = call_from("notes_list", "noteliste");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  std::map<std::string, std::string> path_of;  // text → listed path
  for (const Json& e : *listed) path_of[e["text"].get<std::string>()] = e["path"].get<std::string>();
  ASSERT_EQ(path_of.size(), 2u);
  EXPECT_NE(path_of["sø"], path_of["sæ"]);

  EXPECT_EQ(call_from("note_open", "noteliste", {{"path", path_of["sæ"]}}).value(), Json(nullptr));
  EXPECT_EQ(note_for_window("note-1"), sae.native());
  for (const char* text : {"sø", "sæ"}) {
    EXPECT_EQ(call_from("note_trash", "noteliste", {{"path", path_of[text]}}).value(), Json(true))
        << text;
  }
  EXPECT_FALSE(fs::exists(so));
  EXPECT_FALSE(fs::exists(sae));

  auto trashed = call_from("notes_trashed", "noteliste");
  ASSERT_TRUE(trashed) << trashed.error().message;
  ASSERT_EQ(trashed->size(), 2u);
  EXPECT_NE((*trashed)[0]["id"], (*trashed)[1]["id"]);
  // The names shown are equal, so only the ids can tell the two deleted notes apart.
  for (const Json& t : *trashed) EXPECT_EQ(t["name"], "S\xEF\xBF\xBD") << t.dump();
  // Whichever comes first in the list, it is that file that comes back.
  ASSERT_EQ(call_from("note_restore", "noteliste", {{"id", (*trashed)[0]["id"]}}).value(),
            Json(nullptr));
  // Exactly one of the two files is back. Which one is read from the id: path_from_page gives the
  // real bytes again, and their ending tells the file to expect.
  EXPECT_NE(fs::exists(so), fs::exists(sae));
  const std::string back = (*trashed)[0]["id"].get<std::string>();
  EXPECT_TRUE(fs::exists(path_from_page(back).ends_with("S\xf8.md") ? so : sae)) << back;
}

// The name uses local time, summer time included: 09:05 UTC is 10.05 in March at one hour ahead,
// and 11:00 UTC is 13.00 in July at two. The minute is cut, not rounded, so its last millisecond,
// 159,999, still gives 10.05.
TEST(NoteNames, TheStemIsTheLocalMinute) {
  testing::ScopedEnv env;
  env.set("TZ", "Europe/Copenhagen");
  ::tzset();
  EXPECT_EQ(note_stem(1'773'479'100'000), "2026-03-14 10.05");
  EXPECT_EQ(note_stem(1'773'479'159'999), "2026-03-14 10.05");
  EXPECT_EQ(note_stem(1'782'990'000'000), "2026-07-02 13.00");
  env.set("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(note_stem(0), "1970-01-01 00.00");
}

}  // namespace
}  // namespace penvik

// ---- The notes list ------------------------------------------------------------------

namespace penvik {
namespace {

// Sets access and modification time to a whole second, so that order and change checks do not
// depend on when the files were written. A failed ASSERT ends this helper, not the test that
// called it.
void set_mtime(const fs::path& p, std::int64_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(NotesList, TitlesColoursNamesAndOrderComeFromTheFolder) {
  TempHome home;
  const fs::path dir = home.home() / "Noter";
  struct Case {
    std::string name, bytes;
    std::int64_t mtime;
  };
  // The times rise with the expected place in the list, newest first. In "a.md" the first line has
  // nothing after the "#", so the title comes from the next one. "Groen" with a capital is no
  // colour, the first of two tags wins, and a note with nothing but a tag has an empty title and
  // text. The three names that do not fit ".md" with something before it are left out.
  const std::vector<Case> files = {
      {"a.md", "# \nIndkøb\n<!-- kx:farve vaerdi=groen -->\n", 1000},
      {"b.md", "  # Overskrift\ntekst", 2000},
      {"NOTE.MD", "x <!-- kx:farve vaerdi=Groen -->", 3000},
      {"c.md", "y <!-- kx:farve vaerdi=lilla -->", 4000},
      {"d.md", "<!-- kx:farve vaerdi=blaa --> <!-- kx:farve vaerdi=rosa -->", 5000},
      {"e.md", "<!-- kx:farve vaerdi=papir -->\n", 6000},
      {"f.markdown", "nej", 7000},
      {"g.txt", "nej", 7000},
      {".md", "nej", 7000},
      {"h.md", "\xff" "ab", 500},
  };
  for (const auto& f : files) {
    write_bytes(dir / f.name, f.bytes);
    set_mtime(dir / f.name, f.mtime);
  }
  // A folder and a pipe with fitting names must be passed over. Opening a pipe for reading waits
  // until someone writes to it, so trying to read this one would hold up the listing.
  fs::create_directories(dir / "under.md");
  write_bytes(dir / "under.md" / "i.md", "nej");
  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);

  const std::set<std::string, std::less<>> open = {(dir / "b.md").native()};
  auto listed = list_notes_job(dir, open);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(fs::path(e.path).filename().native());
  EXPECT_EQ(names, (std::vector<std::string>{"e.md", "d.md", "c.md", "NOTE.MD", "b.md", "a.md",
                                             "h.md"}));
  auto find = [&](std::string_view n) {
    for (const auto& e : *listed) {
      if (fs::path(e.path).filename() == n) return e;
    }
    return NoteEntry{};
  };
  EXPECT_EQ(find("a.md").title, "Indkøb");
  EXPECT_EQ(find("a.md").color, "groen");
  // The time is in milliseconds: 1000 seconds become 1,000,000.
  EXPECT_EQ(find("a.md").modified, 1'000'000u);
  EXPECT_FALSE(find("a.md").open);
  EXPECT_EQ(find("b.md").title, "# Overskrift");
  EXPECT_EQ(find("b.md").text, "# Overskrift\ntekst");
  EXPECT_TRUE(find("b.md").open);
  EXPECT_EQ(find("b.md").color, std::nullopt);
  EXPECT_EQ(find("NOTE.MD").color, std::nullopt);
  EXPECT_EQ(find("c.md").color, "lilla");
  EXPECT_EQ(find("d.md").color, "blaa");
  EXPECT_EQ(find("e.md").title, "");
  EXPECT_EQ(find("e.md").text, "");
  EXPECT_EQ(find("e.md").color, "papir");
  EXPECT_EQ(find("h.md").text, "\xEF\xBF\xBD" "ab");

  const std::string json = note_entry_json_for_testing(find("e.md")).dump();
  EXPECT_TRUE(json.starts_with("{\"path\":")) << json;
  EXPECT_NE(json.find("\"modified\":6000000,\"open\":false,\"color\":\"papir\"}"),
            std::string::npos)
      << json;
}

TEST(NotesList, EqualTimesKeepTheListingOrderAndBigNotesAreReadInPart) {
  TempHome home;
  const fs::path dir = home.home() / "Noter";
  for (int i = 0; i < 30; ++i) {
    write_bytes(dir / ("n" + std::to_string(i) + ".md"), "n");
    set_mtime(dir / ("n" + std::to_string(i) + ".md"), 100);
  }
  // A colour is read when the blank after it is the last byte read; one byte
  // later it is not.
  const std::string tag = "<!-- kx:farve vaerdi=graa ";
  std::string big(1'200'000, 'a');
  // Of a note this large only the first 262,144 bytes are searched for a colour. The tag has 26
  // characters and begins at 262,119 here, so its closing blank is at offset 262,144, the first
  // byte that is not read. In the other file it begins one earlier and the blank is still
  // included.
  big.replace(262'144 - tag.size() + 1, tag.size(), tag);
  write_bytes(dir / "stor.md", big);
  set_mtime(dir / "stor.md", 50);
  std::string inside(1'200'000, 'a');
  inside.replace(262'144 - tag.size(), tag.size(), tag);
  write_bytes(dir / "stor2.md", inside);
  set_mtime(dir / "stor2.md", 40);

  std::vector<std::string> order;
  // The order in which the folder lists its files is up to the file system, so it is read here,
  // after the last file was made, and used as the expected order for the thirty notes with equal
  // times.
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) {
    if (!it->path().filename().native().starts_with("stor")) {
      order.push_back(it->path().filename().native());
    }
  }
  auto listed = list_notes_job(dir, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 32u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(fs::path((*listed)[i].path).filename(), order[i]);
  }
  // The thirty notes have time 100 and the large ones 50 and 40, so those come last, at 30 and 31.
  // The text is cut to 20,000 bytes and the title to 120.
  const NoteEntry& stor = (*listed)[30];
  ASSERT_EQ(fs::path(stor.path).filename(), "stor.md");
  EXPECT_EQ(stor.text.size(), 20'000u);
  EXPECT_EQ(stor.title.size(), 120u);
  EXPECT_EQ(stor.color, std::nullopt);
  EXPECT_EQ(listed->back().color, "graa");

  EXPECT_FALSE(list_notes_job(home.home() / "ingen", {}));
}

// The list keeps entries between listings; a listing must still equal one
// read afresh after notes change, appear, go and open.
TEST(NotesList, AListingAgainSeesEveryChange) {
  TempHome home;
  const fs::path dir = home.home() / "Noter";
  for (int i = 0; i < 6; ++i) {
    write_bytes(dir / ("n" + std::to_string(i) + ".md"), "Note " + std::to_string(i) + "\ntekst");
    set_mtime(dir / ("n" + std::to_string(i) + ".md"), 100 + i);
  }
  // Turns a whole listing into one string, so that the comparison covers the order and all fields
  // a page would get.
  auto as_json = [](const std::vector<NoteEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(note_entry_json_for_testing(e));
    return out.dump();
  };
  // With a settle time of 0 an entry may be reused from the next listing on, which puts the reuse
  // to its hardest test. The first listing fills the store that the second draws from.
  set_note_list_settle_for_testing(0);
  ASSERT_TRUE(list_notes_job(dir, {}));

  write_bytes(dir / "n0.md", "Note 0\nmere tekst <!-- kx:farve vaerdi=blaa -->");
  // The time goes back to the old 100, so this change shows in the file's size alone. The next
  // note is the reverse: the size is the same and the time differs.
  set_mtime(dir / "n0.md", 100);
  write_bytes(dir / "n1.md", "Note X\ntekst");  // same size
  set_mtime(dir / "n1.md", 300);
  fs::remove(dir / "n2.md");
  write_bytes(dir / "ny.md", "Ny\n");
  set_mtime(dir / "ny.md", 200);
  fs::rename(dir / "n3.md", dir / "n3b.md");
  // The file of this note is unchanged and only its being open is new, so that mark must not come
  // from a kept entry.
  const std::set<std::string, std::less<>> open = {(dir / "n4.md").native()};

  auto cached = list_notes_job(dir, open);
  // The largest settle time means no kept entry is old enough to be used, so this listing reads
  // the notes again and serves as the measure for the one before. The value is global and is set
  // back right after.
  set_note_list_settle_for_testing(std::numeric_limits<std::int64_t>::max());
  auto fresh = list_notes_job(dir, open);
  set_note_list_settle_for_testing(2'000'000'000);
  ASSERT_TRUE(cached);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(as_json(*cached), as_json(*fresh));
  EXPECT_EQ(cached->front().title, "Note X");
  // Six notes were there, one was removed, one was added and one was renamed, so there are six
  // again.
  EXPECT_EQ(cached->size(), 6u);

  // With the settle time of a run: a note rewritten to the same size in the
  // same clock tick as the listing is still read again.
  ASSERT_TRUE(list_notes_job(dir, {}));
  write_bytes(dir / "n5.md", "Note 5\nTEKST");
  auto again = list_notes_job(dir, {});
  ASSERT_TRUE(again);
  bool seen = false;
  for (const auto& e : *again) seen = seen || e.text == "Note 5\nTEKST";
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace penvik
