/*
 * Checks where the data folder is resolved to, how a failure to find or make it is worded, and
 * which modes the files and folders under the data and cache folders end up with. The environment
 * decides the place, so a test first sets up its own home or variables and then makes the call it
 * checks. The interface language is state shared by the whole process, and the test that switches
 * it also switches it back. The last test runs in two stages over one tree: files already there
 * are closed first, then new ones are written beside them.
 */
#include "core/datafolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "core/language.h"
#include "files/files.h"
#include "core_env.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

TEST(DataFolder, XdgDataHomeElseHomeLocalShare) {
  penvik::testing::TempHome home;
  auto dir = penvik::data_folder();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.home() / ".local/share/dk.morvela.penvik");
  // Resolving creates nothing; writers make what they need.
  EXPECT_FALSE(fs::exists(*dir));

  // Set after a first lookup, so the new answer also shows that the place is worked out anew and
  // not remembered.
  home.env().set("XDG_DATA_HOME", (home.home() / "xdg").string());
  EXPECT_EQ(*penvik::data_folder(), home.home() / "xdg/dk.morvela.penvik");

  // A relative XDG_DATA_HOME is not valid and is passed over, as is an empty one.
  for (const char* bad : {"rel/data", ""}) {
    home.env().set("XDG_DATA_HOME", bad);
    EXPECT_EQ(*penvik::data_folder(), home.home() / ".local/share/dk.morvela.penvik") << bad;
  }
}

TEST(DataFolder, EnsureCreatesTheFolder) {
  penvik::testing::TempHome home;
  auto dir = penvik::ensure_data_folder();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(DataFolder, FailureCarriesTheReasonInTheInterfaceLanguage) {
  penvik::testing::ScopedEnv env;
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  auto da = penvik::data_folder();
  ASSERT_FALSE(da);
  EXPECT_TRUE(da.error().message.starts_with("Programmets datamappe blev ikke fundet: "));
  EXPECT_GT(da.error().message.size(),
            std::string("Programmets datamappe blev ikke fundet: ").size());

  penvik::set_ui_english(true);
  auto en = penvik::data_folder();
  // Switched back before the assertions: ASSERT_FALSE returns from the test when it fails and
  // would leave later tests in English.
  penvik::set_ui_english(false);
  ASSERT_FALSE(en);
  EXPECT_TRUE(en.error().message.starts_with("The app's data folder was not found: "));
}

TEST(DataFolder, EnsureReportsAFolderThatCannotBeMade) {
  penvik::testing::TempHome home;
  fs::create_directories(home.home() / ".local");
  // The folder share lies on the way to the data folder, and a plain file of that name makes
  // creating it fail.
  std::ofstream(home.home() / ".local/share") << "a file in the way";
  auto dir = penvik::ensure_data_folder();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("Programmets datamappe blev ikke fundet: "));
}

TEST(DataFolder, ErrorTextIsTheSystemsInTheInterfaceLanguageOrNothing) {
  EXPECT_EQ(penvik::error_text({}), std::nullopt);
  auto ec = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(penvik::error_text(ec), penvik::errno_text(EACCES));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // 07777 keeps the set-ID and sticky bits too, so a stray one fails the comparison.
  return st.st_mode & 07777;
}

void write_file(const fs::path& p, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// The history holds every version of every text, the backups every
// emergency copy: the data and cache folders are the owner's alone, an
// older, open one is closed at start, and what is made in them afterwards
// is closed from the start. A text in a library keeps the usual mode.
TEST(DataFolder, TheDataAndCacheFoldersAreTheOwnersAlone) {
  penvik::testing::TempHome home;
  home.env().set("XDG_CACHE_HOME", (home.home() / "cache").string());
  const fs::path data = home.data();
  const fs::path cache = home.home() / "cache" / "dk.morvela.penvik";
  const fs::path outside = home.home() / "Tekster" / "ude.md";
  write_file(outside, 0644);
  struct Found {
    fs::path path;
    mode_t before;
    mode_t after;
  };
  // Each new mode is the old one without the bits of group and others: 0664 gives 0600, and 0755
  // gives 0700, so a program stays executable for its owner.
  const Found old[] = {
      {data / "settings.json", 0644, 0600},
      {data / "historik.sqlite", 0644, 0600},
      {data / "backup" / "1-Kapitel.md", 0664, 0600},
      {data / "log" / "penvik.log", 0644, 0600},
      {cache / "opdatering" / "penvik", 0755, 0700},
  };
  for (const Found& f : old) write_file(f.path, f.before);
  // write_file left these folders with whatever the umask gave; opening them makes sure the 0700
  // below comes from the call.
  for (const fs::path& dir : {data, data / "backup", data / "log", cache, cache / "opdatering"})
    ::chmod(dir.c_str(), 0755);
  fs::create_symlink(outside, data / "link.md");  // followed by nothing here

  penvik::make_data_folders_private_now();
  for (const Found& f : old) EXPECT_EQ(mode_of(f.path), f.after) << f.path;
  for (const fs::path& dir : {data, data / "backup", data / "log", cache, cache / "opdatering"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(outside), 0644u) << "a link's target outside is left alone";

  // Made afterwards, by each way the program writes there.
  struct Made {
    const char* what;
    fs::path path;
    std::function<void(const fs::path&)> make;
    mode_t mode;
  };
  // ASSERT_TRUE needs a function returning void; when it fails it leaves the lambda, not the test.
  const auto atomic = [](const fs::path& p) { ASSERT_TRUE(penvik::write_atomic(p, "{}")); };
  const Made made[] = {
      {"an atomic write", data / "session.json", atomic, 0600},
      {"an atomic write replacing an open file", data / "settings.json",
       [&](const fs::path& p) {
         ::chmod(p.c_str(), 0644);
         // The file is open again when it is replaced, so 0600 can't be a mode carried over.
         atomic(p);
       },
       0600},
      {"a new file", data / "backup" / "ikke-gemt-1.md",
       [](const fs::path& p) { ASSERT_TRUE(penvik::write_new_atomic(p, "tekst")); }, 0600},
      {"folders", data / "audio-jobs" / "1",
       [](const fs::path& p) { ASSERT_TRUE(penvik::make_dirs(p, 0777)); }, 0700},
      {"a database", data / "synk.sqlite",
       [](const fs::path& p) { penvik::prepare_private_file(p); }, 0600},
      {"the cache", cache / "opdatering" / "manifest.json", atomic, 0600},
  };
  for (const Made& m : made) {
    m.make(m.path);
    EXPECT_EQ(mode_of(m.path), m.mode) << m.what;
  }
  EXPECT_EQ(mode_of(data / "audio-jobs"), 0700u);

  // A text of the writer's own keeps what the umask gives.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const fs::path text = home.home() / "Tekster" / "ny.md";
  atomic(text);
  // umask can only be read by setting it, hence the two calls above. With a mask of 022 this
  // expects 0666 & ~022 = 0644.
  EXPECT_EQ(mode_of(text), 0666u & ~mask);
}

}  // namespace
