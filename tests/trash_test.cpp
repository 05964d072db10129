// The desktop Trash: moving, listing with origin and time, restoring, and
// the trash of another drive.
#include "platform/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/language.h"
#include "fs_fault.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace penvik {
namespace {

using testing_fs::FaultFs;
using testing_fs::TempDir;
namespace stdfs = std::filesystem;

// Binary mode keeps the bytes as they are, including line ends. A file that cannot be opened gives
// an empty string, so a missing file shows up as a failed comparison.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points HOME and XDG_DATA_HOME into a temporary folder, so the tests never touch the trash of the
// user who runs them, and stops the clock so that deletion times can be compared exactly.
class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Origins and ids are compared as whole paths below. Links in the temporary folder's own path
    // are resolved first, so that both sides are spelled the same way.
    base = *canonical_path(dir.path());
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied because the setenv calls below may invalidate the pointer from getenv.
      // An unset variable is kept as nullopt, apart from one set to an empty text, so that
      // TearDown can unset it again.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    stdfs::create_directories(base / "home");
    stdfs::create_directories(base / "docs");
    // 2026-03-01 12:00:00 UTC
    set_clock_for_testing(1'772'366'400'000, 0);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    clear_clock_for_testing();
    set_ui_english(false);
  }
  stdfs::path home_trash() const { return base / "data" / "Trash"; }
  // A failed listing is recorded as a test failure and then returned as empty, so the caller's
  // size check stops the test instead of an access to a missing value.
  std::vector<TrashItem> list() {
    auto items = trash_list();
    EXPECT_TRUE(items) << (items ? "" : items.error());
    return items ? *items : std::vector<TrashItem>{};
  }

  TempDir dir;
  stdfs::path base;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Trash, MovesAFileWithARecordOfOriginAndTime) {
  const auto file = base / "docs" / "Min tekst æ%.md";
  std::ofstream(file) << "indhold";
  ASSERT_TRUE(move_to_trash(file));
  EXPECT_FALSE(stdfs::exists(file));

  // The name inside files/ is kept as it was; percent-encoding is used in the record's Path line
  // and nowhere else.
  const auto trashed = home_trash() / "files" / "Min tekst æ%.md";
  EXPECT_EQ(slurp(trashed), "indhold");
  const std::string info = slurp(home_trash() / "info" / "Min tekst æ%.md.trashinfo");
  // The record holds local time without a zone, so the expected text is built with localtime_r and
  // holds in whatever zone the test runs. The clock was set in milliseconds; this is the same
  // moment in seconds.
  time_t secs = 1'772'366'400;
  struct tm local {};
  ::localtime_r(&secs, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // In the path the space becomes %20, æ becomes %C3%A6 and the percent sign itself %25, while the
  // slashes stay.
  EXPECT_EQ(info, "[Trash Info]\nPath=" + (base / "docs").string() +
                      "/Min%20tekst%20%C3%A6%25.md\nDeletionDate=" + date + "\n");
  // The trash folder is created with mode 0700, so other users cannot read what was deleted.
  EXPECT_EQ(stdfs::status(home_trash()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, trashed.string());
  EXPECT_EQ(items[0].name, "Min tekst æ%.md");
  EXPECT_EQ(items[0].origin_folder, base / "docs");
  EXPECT_EQ(items[0].deleted, 1'772'366'400);
}

// The second file finds its name taken in the trash and gets a number before the extension:
// Noter.2.md. The shown name and the origin come from the record, so both items still appear as
// Noter.md.
TEST_F(Trash, SameNamesFromTwoFoldersKeepTheirExtensionAndOrigin) {
  stdfs::create_directories(base / "docs" / "andet");
  std::ofstream(base / "docs" / "Noter.md") << "en";
  std::ofstream(base / "docs" / "andet" / "Noter.md") << "to";
  ASSERT_TRUE(move_to_trash(base / "docs" / "Noter.md"));
  ASSERT_TRUE(move_to_trash(base / "docs" / "andet" / "Noter.md"));
  auto items = list();
  ASSERT_EQ(items.size(), 2u);
  // Either item may come first in the listing, so the numbered name is looked for in both.
  EXPECT_TRUE(items[0].id.ends_with("/files/Noter.2.md") ||
              items[1].id.ends_with("/files/Noter.2.md"));
  for (const auto& item : items) {
    EXPECT_TRUE(item.id.ends_with(".md"));
    EXPECT_EQ(item.name, "Noter.md");
    auto restored = trash_restore(item.id);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, item.origin_folder / "Noter.md");
  }
  // The contents show that each file went back to its own folder and the two were not swapped.
  EXPECT_EQ(slurp(base / "docs" / "Noter.md"), "en");
  EXPECT_EQ(slurp(base / "docs" / "andet" / "Noter.md"), "to");
  EXPECT_TRUE(list().empty());
  // A restore takes the record away as well; one left behind would describe an item that is no
  // longer there.
  EXPECT_TRUE(stdfs::is_empty(home_trash() / "info"));
}

TEST_F(Trash, RestoreRefusesATakenNameAndUnknownIds) {
  const auto file = base / "docs" / "a.md";
  std::ofstream(file) << "gammel";
  ASSERT_TRUE(move_to_trash(file));
  // A new file has taken the old name, and a restore must neither overwrite it nor lose the
  // trashed one.
  std::ofstream(file) << "ny";
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  auto taken = trash_restore(items[0].id);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Der findes allerede noget med det navn");
  EXPECT_EQ(slurp(file), "ny");
  EXPECT_EQ(list().size(), 1u);

  // An id that is not in the listing never moves anything.
  std::ofstream(base / "docs" / "fremmed.md") << "x";
  EXPECT_FALSE(trash_restore((base / "docs" / "fremmed.md").string()));
  // An id has to match a listed item exactly; one extra character is enough for a refusal.
  EXPECT_FALSE(trash_restore(items[0].id + "x"));
  EXPECT_TRUE(stdfs::exists(base / "docs" / "fremmed.md"));

  // The folder it came from is made again when it is gone.
  stdfs::remove_all(base / "docs");
  // Removing docs also removed the newer a.md that blocked the first attempt, so the same id can
  // now be restored.
  auto back = trash_restore(items[0].id);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(slurp(file), "gammel");
}

TEST_F(Trash, FoldersGoWithTheirContentAndLinksGoThemselves) {
  stdfs::create_directories(base / "docs" / "Kapitler" / "del");
  std::ofstream(base / "docs" / "Kapitler" / "del" / "1.md") << "1";
  // A path ending in a slash has an empty filename() in std::filesystem, so the name for the trash
  // must come from the part before it.
  ASSERT_TRUE(move_to_trash(base / "docs" / "Kapitler/"));
  EXPECT_FALSE(stdfs::exists(base / "docs" / "Kapitler"));
  EXPECT_EQ(slurp(home_trash() / "files" / "Kapitler" / "del" / "1.md"), "1");

  std::ofstream(base / "docs" / "mål.md") << "mål";
  stdfs::create_symlink(base / "docs" / "mål.md", base / "docs" / "link.md");
  ASSERT_TRUE(move_to_trash(base / "docs" / "link.md"));
  // is_symlink looks at the entry itself without following it. The link is what moved, and the
  // file it points to stays in docs with its text.
  EXPECT_TRUE(stdfs::is_symlink(home_trash() / "files" / "link.md"));
  EXPECT_EQ(slurp(base / "docs" / "mål.md"), "mål");

  auto missing = move_to_trash(base / "docs" / "findes-ikke.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Filen eller mappen findes ikke");
}

// One of the four records is a complete item. It has Windows line ends and an encoded space, and
// both must be gone from the name and folder that are listed.
TEST_F(Trash, ListingReadsOtherProgramsRecordsAndSkipsBrokenOnes) {
  stdfs::create_directories(home_trash() / "files");
  stdfs::create_directories(home_trash() / "info");
  std::ofstream(home_trash() / "files" / "fra andre.md") << "x";
  std::ofstream(home_trash() / "info" / "fra andre.md.trashinfo")
      << "[Trash Info]\r\nPath=/srv/tekster/fra%20andre.md\r\nDeletionDate=2004-08-31T22:32:08\r\n";
  // A record whose item is missing (a crash between the two steps), a record
  // without a path, and a relative path in the home trash are not items.
  std::ofstream(home_trash() / "info" / "forsvundet.md.trashinfo")
      << "[Trash Info]\nPath=/x/forsvundet.md\nDeletionDate=2004-08-31T22:32:08\n";
  std::ofstream(home_trash() / "files" / "uden.md") << "x";
  std::ofstream(home_trash() / "info" / "uden.md.trashinfo") << "[Trash Info]\n";
  std::ofstream(home_trash() / "files" / "rel.md") << "x";
  std::ofstream(home_trash() / "info" / "rel.md.trashinfo") << "[Trash Info]\nPath=rel.md\n";

  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "fra andre.md");
  EXPECT_EQ(items[0].origin_folder, "/srv/tekster");
  // The date in the record is local time, so the expected value goes through mktime. The year
  // counts from 1900 and the month from 0, so 104 and 7 mean August 2004, and -1 lets the library
  // decide about summer time.
  struct tm local {};
  local.tm_year = 104;
  local.tm_mon = 7;
  local.tm_mday = 31;
  local.tm_hour = 22;
  local.tm_min = 32;
  local.tm_sec = 8;
  local.tm_isdst = -1;
  EXPECT_EQ(items[0].deleted, static_cast<std::int64_t>(::mktime(&local)));
}

// Makes everything under `usb` look like another drive mounted there.
class OtherDrive : public FaultFs {
 public:
  OtherDrive(stdfs::path usb, stdfs::path mounts)
      : usb_(std::move(usb)), mounts_(std::move(mounts)) {}
  SysResult<struct stat> stat(const stdfs::path& p) override { return fake(FaultFs::stat(p), p); }
  SysResult<struct stat> lstat(const stdfs::path& p) override { return fake(FaultFs::lstat(p), p); }
  // The mount table is swapped when it is opened, so the code under test reads the test's own list
  // of drives. Other paths are opened unchanged.
  SysResult<int> open(const stdfs::path& p, int flags, mode_t mode) override {
    return FaultFs::open(p == "/proc/self/mounts" ? mounts_ : p, flags, mode);
  }

 private:
  SysResult<struct stat> fake(SysResult<struct stat> st, const stdfs::path& p) {
    const std::string s = p.string(), u = usb_.string();
    // A file counts as being on another drive when its device number differs, so adding a fixed
    // amount is enough. The slash in the comparison keeps a neighbour such as "usb2" out, and a
    // failed stat is passed on untouched.
    if (st && (s == u || s.starts_with(u + "/"))) st->st_dev = st->st_dev + 77;
    return st;
  }
  stdfs::path usb_, mounts_;
};

TEST_F(Trash, FilesOnAnotherDriveUseThatDrivesOwnTrash) {
  const auto usb = base / "media" / "usb stick";
  stdfs::create_directories(usb / "tekster");
  std::ofstream(usb / "tekster" / "b.md") << "b";
  // The mount table writes a space as \040, so the drive's root is found only if that is decoded.
  // The unnamed stream closes at the end of the statement, so the table is on disk before anything
  // reads it.
  std::ofstream(base / "mounts") << "/dev/sdz1 " << (base / "media").string()
                                 << "/usb\\040stick vfat rw 0 0\n"
                                 << "proc /proc proc rw 0 0\n";
  OtherDrive fs(usb, base / "mounts");
  // Declared after fs and therefore destroyed before it, so the installed file system never
  // outlives its object.
  ScopedFileSystemForTesting use(fs);

  ASSERT_TRUE(move_to_trash(usb / "tekster" / "b.md"));
  const auto drive_trash = usb / (".Trash-" + std::to_string(::geteuid()));
  EXPECT_EQ(slurp(drive_trash / "files" / "b.md"), "b");
  // On a drive's own trash the path is relative to the root of the drive, so it still holds when
  // the drive is mounted elsewhere. The line breaks on both sides make sure that this is the whole
  // path.
  EXPECT_TRUE(slurp(drive_trash / "info" / "b.md.trashinfo").find("\nPath=tekster/b.md\n") !=
              std::string::npos);
  EXPECT_FALSE(stdfs::exists(home_trash() / "files" / "b.md"));

  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  // The listing puts the drive's root back in front of the relative path.
  EXPECT_EQ(items[0].origin_folder, usb / "tekster");
  ASSERT_TRUE(trash_restore(items[0].id));
  EXPECT_EQ(slurp(usb / "tekster" / "b.md"), "b");
}

TEST_F(Trash, ASharedStickyTrashOnTheDriveIsUsedFirst) {
  const auto usb = base / "usb";
  stdfs::create_directories(usb / ".Trash");
  // Set separately because the umask limits the mode that create_directories gives. A shared
  // .Trash needs the sticky bit, which stops users from removing each other's folders; inside it,
  // the user's own folder is named by the user id.
  stdfs::permissions(usb / ".Trash", stdfs::perms::all | stdfs::perms::sticky_bit);
  std::ofstream(usb / "c.md") << "c";
  std::ofstream(base / "mounts") << "/dev/sdz1 " << usb.string() << " ext4 rw 0 0\n";
  OtherDrive fs(usb, base / "mounts");
  ScopedFileSystemForTesting use(fs);
  ASSERT_TRUE(move_to_trash(usb / "c.md"));
  EXPECT_TRUE(stdfs::exists(usb / ".Trash" / std::to_string(::geteuid()) / "files" / "c.md"));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(Trash, ADriveWithoutAWritableTrashRefusesAndKeepsTheFile) {
  const auto usb = base / "usb";
  stdfs::create_directories(usb);
  std::ofstream(usb / "d.md") << "d";
  std::ofstream(base / "mounts") << "";
  OtherDrive fs(usb, base / "mounts");
  fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    // Creating anything directly in the drive's root fails as on a read-only drive, so no trash
    // folder can be made there. The move must then be refused rather than fall back to deleting
    // the file.
    if (op == "mkdir" && p.parent_path() == usb) return EROFS;
    return std::nullopt;
  };
  ScopedFileSystemForTesting use(fs);
  auto r = move_to_trash(usb / "d.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "drevet har ingen papirkurv, Penvik må skrive i");
  set_ui_english(true);
  // The message is chosen when the error arises, so a language change applies to the next attempt.
  EXPECT_EQ(move_to_trash(usb / "d.md").error(),
            "the drive has no trash folder Penvik may write to");
  EXPECT_EQ(slurp(usb / "d.md"), "d");
}

TEST_F(Trash, AFailedMoveLeavesNoRecordAndAStoppedWorkerIsReported) {
  const auto file = base / "docs" / "e.md";
  std::ofstream(file) << "e";
  {
    FaultFs fs;
    // The failure hits the move of the file itself. The file must stay where it was and its record
    // must not be left in info/, or the trash would hold a record without an item.
    fs.fail = [](const std::string& op, const stdfs::path&) -> std::optional<int> {
      return op == "rename_noreplace" ? std::optional<int>(EBUSY) : std::nullopt;
    };
    ScopedFileSystemForTesting use(fs);
    auto r = move_to_trash(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Filen er i brug");
  }
  EXPECT_EQ(slurp(file), "e");
  // is_empty throws when the folder does not exist, so this also shows that info/ had already been
  // created when the move failed.
  EXPECT_TRUE(stdfs::is_empty(home_trash() / "info"));

  FaultFs broken;
  broken.fail = [](const std::string& op, const stdfs::path&) -> std::optional<int> {
    // An exception inside a file system call has to come back from move_to_trash as an ordinary
    // error instead of escaping to the caller.
    if (op == "lstat") throw std::runtime_error("worker dies");
    return std::nullopt;
  };
  ScopedFileSystemForTesting use(broken);
  auto r = move_to_trash(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "papirkurven stoppede uventet");
}

}  // namespace
}  // namespace penvik
