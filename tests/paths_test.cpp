// Exact path comparison, canonical forms, the library test and Documents.
#include "platform/paths.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/language.h"
#include "fs_fault.h"

namespace penvik {
namespace {

using testing_fs::TempDir;
namespace stdfs = std::filesystem;

// The comparison works on the path text alone: none of these files need exist. Repeated slashes, a
// trailing slash and "." make no difference, but ".." does, since resolving it properly would need
// the file system.
TEST(Paths, SamePathComparesComponentsExactly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/home/a/Tekst.md", "/home/a/Tekst.md", true},
      {"/home//a/Tekst.md", "/home/a/Tekst.md", true},
      {"/home/a/", "/home/a", true},
      {"/home/./a", "/home/a", true},
      {"/home/a/Tekst.md", "/home/a/tekst.md", false},  // letter case counts
      {"/home/a/../b", "/home/b", false},               // ".." is not resolved here
      {"home/a", "/home/a", false},                     // relative is not absolute
      {"/home/a\\b", "/home/a/b", false},               // a backslash is a name character
      {"/", "//", true},
      {"/a/ø", "/a/o\xCC\xB8", false},  // no Unicode normalisation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // Run both ways round, as the answer may not depend on the order of the arguments.
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(Paths, CanonicalPathResolvesLinksAndDotsOrGivesNone) {
  TempDir dir;
  // The temporary directory may itself lie behind a link. Starting from its canonical form lets
  // the expected paths below be compared directly.
  const stdfs::path base = *canonical_path(dir.path());
  stdfs::create_directories(base / "Rigtig" / "under");
  std::ofstream(base / "Rigtig" / "Fil.md") << "x";
  stdfs::create_directory_symlink(base / "Rigtig", base / "genvej");

  EXPECT_EQ(canonical_path(base / "genvej" / "Fil.md"), base / "Rigtig" / "Fil.md");
  EXPECT_EQ(canonical_path(base / "Rigtig" / "under" / ".." / "." / "Fil.md"),
            base / "Rigtig" / "Fil.md");
  // A path must exist to have a canonical form, so a missing file gives nullopt and not a tidied
  // path.
  EXPECT_EQ(canonical_path(base / "findes-ikke.md"), std::nullopt);
  EXPECT_EQ(canonical_path(base / "rigtig" / "Fil.md"), std::nullopt);  // case is exact
  EXPECT_EQ(canonical_path(""), std::nullopt);
}

TEST(Paths, ContainingRootTakesTheFirstRootInListOrder) {
  TempDir dir;
  const stdfs::path base = *canonical_path(dir.path());
  const auto skrivning = base / "Skrivning";
  stdfs::create_directories(skrivning / "Arkiv");
  // Shares its first letters with "Skrivning" and would be taken as inside it by a plain string
  // prefix test; whole components must match.
  stdfs::create_directories(base / "SkrivningAB");
  std::ofstream(skrivning / "Arkiv" / "a.md") << "a";
  std::ofstream(base / "SkrivningAB" / "c.md") << "c";
  stdfs::create_directory_symlink(skrivning / "Arkiv", base / "link-til-arkiv");

  // The roots are nested, so both hold a.md. The first in the list wins, not the deepest, and the
  // next check turns the order round to show it.
  const std::vector<stdfs::path> roots = {skrivning, skrivning / "Arkiv"};
  EXPECT_EQ(containing_root(roots, skrivning / "Arkiv" / "a.md"), skrivning);
  EXPECT_EQ(containing_root({skrivning / "Arkiv", skrivning}, skrivning / "Arkiv" / "a.md"),
            skrivning / "Arkiv");
  EXPECT_EQ(containing_root(roots, skrivning), skrivning);  // a root holds itself
  EXPECT_EQ(containing_root(roots, base / "SkrivningAB" / "c.md"), std::nullopt);
  // A path reached through a link is judged by where it really is.
  EXPECT_EQ(containing_root(roots, base / "link-til-arkiv" / "a.md"), skrivning);
  // A root that no longer exists is skipped; a later one still counts.
  EXPECT_EQ(containing_root({base / "væk", base / "SkrivningAB"}, base / "SkrivningAB" / "c.md"),
            base / "SkrivningAB");
  EXPECT_EQ(containing_root(roots, skrivning / "ny.md"), std::nullopt);  // does not exist
  // Roots given through a link or with dots resolve before comparing.
  EXPECT_EQ(containing_root({base / "link-til-arkiv" / "."}, skrivning / "Arkiv" / "a.md"),
            skrivning / "Arkiv");
}

// Gives each test a HOME and an XDG_CONFIG_HOME in a temporary directory and puts the real values
// back afterwards. GLib keeps the special directories in a cache, so a test must reload it after
// changing a file or variable and before calling documents_dir().
class DocumentsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // nullopt records that the variable was not set, so TearDown can unset it instead of leaving
      // it empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    stdfs::create_directories(dir_.path() / "config");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Must follow the restored variables; otherwise later tests in this process would still get
    // the temporary directory.
    g_reload_user_special_dirs_cache();
    set_ui_english(false);
  }
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DocumentsDir, UsesTheUsersDocumentsDirectory) {
  // The stream is closed at the end of the statement, so the file is complete when GLib reads it
  // below. GLib replaces $HOME with the test's own directory.
  std::ofstream(dir_.path() / "config" / "user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumenter\"\n";
  g_reload_user_special_dirs_cache();
  auto docs = documents_dir();
  ASSERT_TRUE(docs);
  EXPECT_EQ(*docs, dir_.path() / "Dokumenter");
}

TEST_F(DocumentsDir, FallsBackToHomeDocumentsThenFails) {
  // No user-dirs.dirs has been written in this test, so the answer comes from HOME plus
  // "Documents".
  g_reload_user_special_dirs_cache();
  auto docs = documents_dir();
  ASSERT_TRUE(docs);
  EXPECT_EQ(*docs, dir_.path() / "Documents");

  ::unsetenv("HOME");
  // With HOME gone too, there is nothing left to build the fallback from.
  g_reload_user_special_dirs_cache();
  auto da = documents_dir();
  ASSERT_FALSE(da);
  EXPECT_EQ(da.error().message, "Dokumenter blev ikke fundet: unknown path");
  // The interface language changes the first part of the message; "unknown path" stays the same in
  // both.
  set_ui_english(true);
  auto en = documents_dir();
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().message, "The Documents folder was not found: unknown path");
}

}  // namespace
}  // namespace penvik
