/*
 * Runs the program's set-up and its handling of start arguments against a temporary home folder
 * and a fake desktop, and judges them mainly by the lines they leave in the log and the files in
 * the data folder. The notes, the speller, the history and the tray builder live outside the
 * fixture objects, so tests put them into a known state and reset them afterwards. Work that
 * set-up hands to other threads is awaited by polling the log with a limit on the waiting. Timers
 * do not fire by themselves: the fake desktop collects them in `posted`, and a test fires them
 * with run_posted().
 */
#include "start/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/datafolder.h"
#include "core/log.h"
#include "files/files.h"
#include "history/history.h"
#include "notes/notes.h"
#include "platform/clock.h"
#include "platform/tray.h"
#include "spelling/spelling.h"
#include "startup_env.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::read_log_messages;
using testing::TempHome;

// The parent folders are created because a test may write into the data folder before set-up has
// run. The stream closes on return, so the code under test finds the complete contents.
void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool starts_with(const std::string& line, std::string_view prefix) {
  return line.starts_with(prefix);
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With exactly "1" the notes file is noter-test.json, while these tests write and read
    // noter.json. Leaving the variable unset is what lets first_start() report true.
    home.env().set("KX_TEST", "ja");  // test mode, but not exactly "1"
    home.env().unset("KX_PANIK");
    home.env().unset("KX_SPROG");
    home.env().unset("DBUS_SESSION_BUS_ADDRESS");
    reset_notes_for_testing();
    // The window starts hidden, the state in which the safety timer has something to do.
    desktop.windows["main"] = {false};
    // A folder that does not exist keeps the dictionary from loading, so spelling logs its
    // fallback line instead. The one test that wants the real dictionary overrides this.
    set_dictionary_folder_for_testing(home.home() / "ingen-ordbog");
    // This builder succeeds without a real tray and logs how many menu items it was given, which
    // marks the tray step in the log.
    set_tray_builder_for_testing({[](const std::vector<TrayMenuItem>& items, auto) -> Status {
      write_log("test: bakke med " + std::to_string(items.size()) + " punkter");
      return {};
    }});
  }
  void TearDown() override {
    // Waited for first, because restores still running could use the fixture's home and desktop,
    // which are destroyed after TearDown.
    wait_for_note_restores_for_testing();
    set_tray_builder_for_testing({});
    reset_setup_for_testing();
  }
  TempHome home;
  FakeDesktop desktop;
};

// Every step that logs is made to log, so the log shows the steps' order.
TEST_F(SetupTest, StepsRunInOrder) {
  const fs::path data = home.data();
  // The three damaged files must be in place before set-up, so that opening the index, opening the
  // history and reading the notes each fail and leave a line.
  write_bytes(data / "search.sqlite",
              "dette er ingen database, men tekst nok til at fylde en side");
  write_bytes(data / "historik.sqlite", "heller ikke denne er en database, blot tekst i en fil");
  write_bytes(data / "noter.json", "{ikke json");

  ASSERT_TRUE(run_setup());
  desktop.run_posted();  // the safety timer runs out with "main" still hidden

  // The search index opens on a thread of its own, so its line comes when it
  // comes; the other steps keep their order.
  auto lines = read_log_messages(data);
  const auto is_index_line = [](const std::string& line) { return starts_with(line, "søgeindeks: "); };
  // Waits at most 10,000 ms, counted in sleeps of 10 ms, and reads the log afresh each round.
  for (int waited = 0; waited < 10'000 && std::ranges::none_of(lines, is_index_line); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = read_log_messages(data);
  }
  // A count of 0 means the wait ran out; more than 1 means the step logged twice.
  EXPECT_EQ(std::ranges::count_if(lines, is_index_line), 1) << ::testing::PrintToString(lines);
  std::erase_if(lines, is_index_line);
  // These are prefixes: those ending in a colon and a space are followed by details that the test
  // leaves open. The timer's line is last because run_posted() is called only after set-up has
  // returned.
  const std::vector<std::string_view> expected = {
      "start",
      "stavekontrol: ordbogen findes ikke, systemets stavekontrol bruges",
      "historikken kunne ikke åbnes: ",
      "test: bakke med 7 punkter",
      "genvejstast: ",
      "noter: noter.json kunne ikke læses (indholdet er beskadiget) og er gemt som noter.json.bad",
      "noedtimer viste vinduet",
  };
  // Stops the test on a wrong count, since the loop below indexes both lists with the same i.
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(starts_with(lines[i], expected[i])) << i << ": " << lines[i];
  }
  EXPECT_TRUE(desktop.windows["main"].visible);
  EXPECT_FALSE(first_start()) << "never a first start under test";
}

TEST_F(SetupTest, TheShippedDictionaryIsLoadedOnItsOwnThread) {
  // A Danish interface (an English one checks with the system's checker).
  home.env().set("KX_SPROG", "da");
  // Drops any speller state left by an earlier test, so the load seen below belongs to this run.
  reset_spelling_for_testing();
  set_dictionary_folder_for_testing(std::nullopt);  // resources/ordbog beside the program
  ASSERT_TRUE(run_setup());
  const std::string loaded = "stavekontrol: ordbogen indlæst på ";
  bool seen = false;
  // The line is logged while the loader still holds the speller, so the
  // status is asked for until the loader has let go of it.
  SpellerLoad load = SpellerLoad::NotLoaded;
  // Both conditions must hold to end the wait early: the log line has been seen and the status
  // says Loaded. Either one alone keeps the loop going.
  for (int waited = 0; waited < 60'000 && (!seen || load != SpellerLoad::Loaded); waited += 10) {
    for (const std::string& line : read_log_messages(home.data())) seen = seen || starts_with(line, loaded);
    // The status call may give no value, as while the loader holds the speller. A default status
    // then takes its place and the loop asks again.
    if (seen) load = try_speller_status().value_or(SpellerStatus{}).load;
    if (!seen || load != SpellerLoad::Loaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << ::testing::PrintToString(read_log_messages(home.data()));
  EXPECT_EQ(load, SpellerLoad::Loaded);
  reset_spelling_for_testing();
}

// Set-up returns the tray's error as its own. The absent hotkey line and the empty timer list show
// that it stopped there.
TEST_F(SetupTest, AFailingTrayEndsSetUpWithItsError) {
  set_tray_builder_for_testing(
      {[](const std::vector<TrayMenuItem>&, auto) -> Status { return fail("ingen menu"); }});
  auto done = run_setup();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "ingen menu");
  for (const auto& line : read_log_messages(home.data())) {
    EXPECT_FALSE(line.starts_with("genvejstast")) << "no step after the tray ran";
  }
  EXPECT_TRUE(desktop.posted.empty()) << "no safety timer";
}

// The end of set-up thins the version history on a thread of its own.
TEST_F(SetupTest, ThinsTheVersionHistoryAtTheEnd) {
  set_history_db_for_testing(nullptr);  // another test's history may be registered
  {
    fs::create_directories(home.data());
    // The enclosing block ends db's lifetime before run_setup opens the same file.
    auto db = open_history_file(home.data() / "historik.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    // Three versions from the program in one clock hour, two days ago.
    constexpr std::int64_t kHour = 3'600'000;
    // Dividing and multiplying rounds down to a full hour: 7,500,000 ms becomes 7,200,000. From
    // there, three steps of 11 minutes put the versions at minutes 11, 22 and 33, within one hour
    // at whatever time the test runs.
    set_clock_for_testing((wall_ms() / kHour) * kHour - 2 * 86'400'000LL, 0);
    for (const char* text : {"en", "to", "tre"}) {
      advance_clock_for_testing(11 * 60'000);
      ASSERT_TRUE(save_version(**db, "/hjem/tekst.md", text, {}, "app"));
    }
    // Set-up must see the real time again, or the versions would not look two days old.
    clear_clock_for_testing();
  }
  ASSERT_TRUE(run_setup());
  // Three versions from one hour are thinned to one, so the line reports 2. Here the whole line is
  // compared, not a prefix.
  const std::string thinned = "historik udtyndet: 2 versioner";
  bool seen = false;
  for (int waited = 0; waited < 60'000 && !seen; waited += 10) {
    for (const std::string& line : read_log_messages(home.data())) seen = seen || line == thinned;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << ::testing::PrintToString(read_log_messages(home.data()));
  set_history_db_for_testing(nullptr);
}

TEST_F(SetupTest, FirstStartWithoutSettingsOutsideTests) {
  home.env().unset("KX_TEST");
  ASSERT_TRUE(run_setup());
  EXPECT_TRUE(first_start());
}

// The notes file is reloaded and written back in the program's own form; a
// damaged one is moved aside first, never written over.
TEST_F(SetupTest, NotesFileIsWrittenBackAndADamagedOneKeptAside) {
  // An empty `before` means that no file exists at the start. An empty `aside` means that no .bad
  // file may appear, unlike the last case, where a zero-length one must.
  struct Case {
    std::optional<std::string> before;
    std::string after;
    std::optional<std::string> aside;  // noter.json.bad
    std::size_t notes;
  };
  const std::string one =
      "{\n  \"/n/a.md\": {\n    \"x\": 1,\n    \"y\": 2,\n    \"w\": 3,\n    \"h\": 4,\n"
      "    \"open\": true,\n    \"onTop\": false,\n    \"rolled\": false\n  }\n}";
  // The third case is the array form: 1,2,3,4 become x, y, w and h, and the three booleans become
  // open, onTop and rolled. An object that lacks fields, like {"x":1}, counts as damaged.
  const Case cases[] = {
      {std::nullopt, "{}", std::nullopt, 0},
      {"{}", "{}", std::nullopt, 0},
      {"{\"/n/a.md\":[1,2,3,4,true,false,false]}", one, std::nullopt, 1},
      {"{\"/n/a.md\":{\"x\":1}}", "{}", "{\"/n/a.md\":{\"x\":1}}", 0},
      {"{\"/n/a.md\":", "{}", "{\"/n/a.md\":", 0},
      {"[1,2]", "{}", "[1,2]", 0},
      {"", "{}", "", 0},
  };
  const fs::path file = home.data() / "noter.json";
  for (const Case& c : cases) {
    reset_notes_for_testing();
    std::error_code ec;
    // The error_code overloads keep a missing file from throwing, which is normal in the first
    // round.
    fs::remove(file, ec);
    fs::remove(home.data() / "noter.json.bad", ec);
    if (c.before) write_bytes(file, *c.before);

    // Must come before the reads below, which check what this call wrote and moved aside.
    EXPECT_EQ(load_notes_at_start(), c.notes) << c.before.value_or("(none)");
    EXPECT_EQ(read_bytes(file), c.after) << c.before.value_or("(none)");
    if (c.aside) {
      EXPECT_EQ(read_bytes(home.data() / "noter.json.bad"), *c.aside);
    } else {
      EXPECT_FALSE(fs::exists(home.data() / "noter.json.bad"));
    }
  }
}

// Every damaged notes file is kept, each under a name of its own, and the log
// names the area without quoting the file.
TEST_F(SetupTest, EveryDamagedNotesFileIsKeptAside) {
  const fs::path data = home.data();
  // Three kinds of damage: text cut off, an array at the top level, and a note that is a number.
  // Each holds a path that must not turn up in the log.
  const std::string damaged[] = {"{\"/hemmelig/sti.md\":", "[\"/privat/dagbog.md\"]",
                                 "{\"/n/x.md\": 7}"};
  for (const std::string& text : damaged) {
    reset_notes_for_testing();
    write_bytes(data / "noter.json", text);
    ASSERT_TRUE(run_setup());
    // Restores from this round must be finished before the next one resets the notes.
    wait_for_note_restores_for_testing();
  }
  EXPECT_EQ(read_bytes(data / "noter.json.bad"), damaged[0]);
  EXPECT_EQ(read_bytes(data / "noter.json.2.bad"), damaged[1]);
  EXPECT_EQ(read_bytes(data / "noter.json.3.bad"), damaged[2]);
  int aside_lines = 0;
  for (const auto& line : read_log_messages(data)) {
    EXPECT_EQ(line.find("hemmelig"), std::string::npos) << line;
    EXPECT_EQ(line.find("dagbog"), std::string::npos) << line;
    EXPECT_EQ(line.find("/n/x.md"), std::string::npos) << line;
    if (line.find("kunne ikke læses") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("noter: ")) << line;
      ++aside_lines;
    }
  }
  EXPECT_EQ(aside_lines, 3);
}

TEST_F(SetupTest, NotesFileUnderTestOneIsTheTestFile) {
  home.env().set("KX_TEST", "1");
  auto path = notes_file_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "noter-test.json");
}

TEST(StartArguments, WhatTheyAskFor) {
  struct Case {
    std::vector<std::string> args;
    StartAction action;
  };
  // Arguments match exactly, capitals included, and unknown ones are passed over. The first of
  // --noteliste and --ny-note wins, and both outrank --skjult in either order. So "--Ny-Note
  // --noteliste" gives the note list, because the first is not recognised.
  const Case cases[] = {
      {{"penvik"}, StartAction::kMainWindow},
      {{"penvik", "--skjult"}, StartAction::kHidden},
      {{"--skjult"}, StartAction::kHidden},  // the program path counts too
      {{"penvik", "--SKJULT"}, StartAction::kMainWindow},
      {{"penvik", "--noteliste", "--ny-note"}, StartAction::kNoteList},
      {{"penvik", "--ny-note", "--noteliste"}, StartAction::kNewNote},
      {{"penvik", "--skjult", "--ny-note"}, StartAction::kNewNote},
      {{"penvik", "--ny-note", "--skjult"}, StartAction::kNewNote},
      {{"penvik", "a.md", "--efter-opdatering"}, StartAction::kMainWindow},
      {{"penvik", "--Ny-Note"}, StartAction::kMainWindow},
      {{"penvik", "--NOTELISTE", "--ny-notes", "-ny-note"}, StartAction::kMainWindow},
      {{"penvik", "--Ny-Note", "--noteliste"}, StartAction::kNoteList},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_action(c.args), c.action) << ::testing::PrintToString(c.args);
  }
}

class StartArgumentsApplied : public ::testing::Test {
 protected:
  void SetUp() override { desktop.windows["main"] = {false}; }
  TempHome home;
  FakeDesktop desktop;
};

TEST_F(StartArgumentsApplied, HiddenStartKeepsMainHiddenAndTheTimerShowsNothing) {
  // "--ny-note --skjult" is left to the program itself: its new note waits on
  // a main loop this test does not run, and the waiting task outlived the test.
  for (const auto& args : {std::vector<std::string>{"penvik", "--skjult"}}) {
    reset_desktop_for_testing();
    apply_start_arguments(args);
    desktop.run_posted();
    EXPECT_FALSE(desktop.windows["main"].visible);
    EXPECT_TRUE(take_keep_main_hidden()) << "the page's first ready call must not show it";
  }
  for (const auto& line : read_log_messages(home.data())) {
    EXPECT_NE(line, "noedtimer viste vinduet");
  }
}

TEST_F(StartArgumentsApplied, TheTimerShowsAStillHiddenMainAfterFourSeconds) {
  apply_start_arguments(std::vector<std::string>{"penvik"});
  // Guards the access to posted[0], whose first member is the delay in milliseconds.
  ASSERT_EQ(desktop.posted.size(), 1u);
  EXPECT_EQ(desktop.posted[0].first, 4000);
  desktop.run_posted();
  EXPECT_TRUE(desktop.windows["main"].visible);
  EXPECT_EQ(read_log_messages(home.data()), std::vector<std::string>{"noedtimer viste vinduet"});
}

TEST_F(StartArgumentsApplied, TheTimerLeavesAShownMainAlone) {
  apply_start_arguments(std::vector<std::string>{"penvik"});
  // Changed between posting the timer and firing it, which shows that the timer looks at the
  // window when it fires, not when it is set.
  desktop.windows["main"].visible = true;  // the page showed it
  desktop.run_posted();
  EXPECT_TRUE(read_log_messages(home.data()).empty());
}

}  // namespace
}  // namespace penvik
