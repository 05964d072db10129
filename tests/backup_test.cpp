/*
 * Checks the copies that protect a text: the dated copy of a file, the emergency copy of text that
 * could not be saved, and the clearing out of old copies. Names are tested first, since they
 * decide whether one copy can replace another. The later tests then go through backup_text, which
 * tries several folders in turn and must say so when none of them took the text. The clock, the
 * environment and the file system calls are replaced where a test needs a fixed time, an
 * unreachable folder or a failing disk.
 */
#include "document/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unistd.h>

#include "document_env.h"
#include "fs_fault.h"

namespace penvik {
namespace {

using testing::DocumentBed;
using testing::files_in;
using testing::invoke;
using testing::read_bytes;
using testing::write_bytes;
namespace stdfs = std::filesystem;

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are those that begin a
// character. The three letters æøå are six bytes and count as 3.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(SafeFileName, CutsLongNamesAndKeepsShortExtensions) {
  const std::string hundred = std::string(97, 'a') + ".md";
  // The limit is 80 characters with the extension included. Of the 100 here, .md takes 3, so 77
  // remain for the stem.
  EXPECT_EQ(safe_file_name("/x/" + hundred), std::string(77, 'a') + ".md");

  // An extension longer than ten characters is not kept.
  const std::string long_ext = std::string(90, 'b') + ".abcdefghijk";
  // Eleven characters after the dot are too many, so the name is cut at 80 as if it had no
  // extension and the dot is lost. With ten, the extension takes 11 with its dot and the stem
  // keeps 69.
  EXPECT_EQ(safe_file_name("/x/" + long_ext), long_ext.substr(0, 80));
  const std::string ten_ext = std::string(90, 'b') + ".abcdefghij";
  EXPECT_EQ(safe_file_name("/x/" + ten_ext), std::string(69, 'b') + ".abcdefghij");

  // Characters, not bytes.
  const std::string danish =
      std::string(50, 'a') + std::string("æøå") + std::string(40, 'z') + ".md";
  // The name has 50 + 3 + 40 + 3 = 96 characters but 99 bytes. Counted in characters, the stem
  // keeps 77: the 50, the three Danish letters and 24 of the z's. Counted in bytes it would come
  // out shorter than 80 characters.
  const std::string safe = safe_file_name("/x/" + danish);
  EXPECT_EQ(chars(safe), 80u);
  EXPECT_TRUE(safe.ends_with("z.md"));

  EXPECT_EQ(safe_file_name("/x/kort.md"), "kort.md");
  // A path with no last part still needs a name to be saved under, so a fixed one is used.
  EXPECT_EQ(safe_file_name("/x/"), "tekst.md");
  EXPECT_EQ(safe_file_name(""), "tekst.md");
  // A leading dot is no extension.
  const std::string dotted = "." + std::string(90, 'c');
  EXPECT_EQ(safe_file_name("/x/" + dotted), dotted.substr(0, 80));
  // Bytes that are not UTF-8 are replaced.
  EXPECT_EQ(safe_file_name("/x/a\xff.md"), "a\xef\xbf\xbd.md");
}

TEST(EmergencyCopyName, TheTextsHashThenTheTimeThenTheName) {
  const std::string a = emergency_copy_name("/home/r/Kap.md", 1'700'000'000'123);
  EXPECT_EQ(a, emergency_copy_name("/home/r/Kap.md", 1'700'000'000'123));
  ASSERT_EQ(a.size(), std::string("ikke-gemt-12345678-1700000000123-Kap.md").size());
  EXPECT_TRUE(a.starts_with("ikke-gemt-"));
  // The last 21 characters are a dash, 13 digits of time, a dash and Kap.md. In front of them
  // stand the 10 characters of the prefix and 8 hex digits.
  EXPECT_EQ(a.substr(a.size() - 21), "-1700000000123-Kap.md");
  for (char c : a.substr(10, 8))
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  // The third argument is a counter placed between time and name. The first 19 characters reach
  // through the dash after the hash, so that is what these comparisons share or tell apart. The
  // hash follows from the path: the function is not given the content.
  EXPECT_EQ(emergency_copy_name("/home/r/Kap.md", 1'700'000'000'123, 2),
            a.substr(0, 19) + "1700000000123-2-Kap.md");
  // Two files that differ in letter case are two texts here.
  EXPECT_NE(a.substr(0, 19), emergency_copy_name("/home/r/kap.md", 0).substr(0, 19));
  EXPECT_NE(a.substr(0, 19), emergency_copy_name("/home/s/Kap.md", 0).substr(0, 19));
}

TEST(EmergencyCopy, NoCopyReplacesAnotherEvenInTheSameMillisecond) {
  DocumentBed bed;
  const stdfs::path path = bed.library() / "kapitel.md";
  // The clock is held at one time, so copies of the same path would get the same name if nothing
  // else told them apart.
  set_clock_for_testing(1'700'000'000'123, 0);
  ASSERT_TRUE(write_emergency_copy(bed.backups(), path, "første\n"));
  ASSERT_TRUE(write_emergency_copy(bed.backups(), path, "anden\n"));
  // A window's own copies follow its text in one file; another window's, or
  // a copy made at the end of the program, are copies of their own.
  ASSERT_TRUE(write_window_copy(bed.backups(), "main", path, "vindue 1\n"));
  ASSERT_TRUE(write_window_copy(bed.backups(), "main", path, "vindue 2\n"));
  ASSERT_TRUE(write_window_copy(bed.backups(), "tekst-1", path, "andet vindue\n"));
  ASSERT_TRUE(write_emergency_copy(bed.backups(), path, "til sidst\n"));
  std::vector<std::string> texts;
  for (const auto& copy : files_in(bed.backups())) {
    EXPECT_TRUE(copy.filename().string().starts_with("ikke-gemt-")) << copy;
    EXPECT_TRUE(copy.filename().string().ends_with("-kapitel.md")) << copy;
    texts.push_back(read_bytes(copy));
  }
  // Six writes leave five files, because the second copy of window main took the place of its
  // first. The texts are sorted since the order of the files says nothing here about the order of
  // writing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"anden\n", "andet vindue\n", "første\n", "til sidst\n",
                                             "vindue 2\n"}));
}

TEST(PruneBackups, DeletesOnlyOldFiles) {
  testing_fs::TempDir dir;
  const auto now = stdfs::file_time_type::clock::now();
  write_bytes(dir / "gammel.md", "x");
  // With 31 and 29 days on either side, the limit lies at about 30. The folder is far older and
  // stays, because pruning is for files.
  stdfs::last_write_time(dir / "gammel.md", now - std::chrono::hours(24 * 31));
  write_bytes(dir / "ny.md", "x");
  stdfs::last_write_time(dir / "ny.md", now - std::chrono::hours(24 * 29));
  stdfs::create_directories(dir / "mappe");
  stdfs::last_write_time(dir / "mappe", now - std::chrono::hours(24 * 400));
  stdfs::create_symlink(dir / "ingen", dir / "link");

  prune_backups(dir.path());
  EXPECT_FALSE(stdfs::exists(dir / "gammel.md"));
  EXPECT_TRUE(stdfs::exists(dir / "ny.md"));
  EXPECT_TRUE(stdfs::is_directory(dir / "mappe"));
  // The link points at nothing. is_symlink looks at the link itself, where exists would follow it
  // and answer false.
  EXPECT_TRUE(stdfs::is_symlink(dir / "link"));
  prune_backups(dir / "findes-ikke");  // never fails
}

TEST(BackupFile, CopiesUnderTheTimeAndKeepsEveryCopy) {
  DocumentBed bed;
  const auto p = bed.text("kapitel.md", "første\n");
  set_clock_for_testing(1'700'000'000'123, 0);
  ASSERT_TRUE(backup_file(p, bed.backups()));
  // One millisecond is enough to give the second copy a name of its own, 1700000000124 after
  // 1700000000123.
  advance_clock_for_testing(1);
  write_bytes(p, "anden\n");
  ASSERT_TRUE(backup_file(p, bed.backups()));
  auto copies = files_in(bed.backups());
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].filename(), "1700000000123-kapitel.md");
  EXPECT_EQ(copies[1].filename(), "1700000000124-kapitel.md");
  EXPECT_EQ(read_bytes(copies[0]), "første\n");
  EXPECT_EQ(read_bytes(copies[1]), "anden\n");
}

TEST(BackupFile, FailureKinds) {
  DocumentBed bed;
  auto gone = backup_file(bed.library() / "væk.md", bed.backups());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SaveError::Kind::Gone);

  const auto p = bed.text("holdt.md", "x\n");
  testing_fs::FaultFs fs;
  // Just the opening of this one file fails; nullopt lets the other calls through. The fault is
  // installed after the file has been written, so it meets the backup and not the preparation. A
  // busy file must be reported as locked, and not as gone like the missing one above.
  fs.fail = [&](const std::string& op, const stdfs::path& path) -> std::optional<int> {
    if (op == "open" && path == p) return EBUSY;
    return std::nullopt;
  };
  ScopedFileSystemForTesting scoped(fs);
  auto locked = backup_file(p, bed.backups());
  ASSERT_FALSE(locked);
  EXPECT_EQ(to_error(locked.error()).kind, "locked");
}

TEST(BackupText, AWindowsCopiesFollowItsTextAndNeverReplaceAnEarlierCopy) {
  DocumentBed bed;
  const std::string path = (bed.library() / "utitlet.md").string();
  const auto old_copy = bed.backups() / "0-gammel.md";
  write_bytes(old_copy, "x");
  // At 40 days this copy is past the limit. That it is gone at the end shows that backup_text also
  // prunes the folder it writes to.
  stdfs::last_write_time(old_copy,
                         stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  // A copy from before (an earlier run's emergency copy) stays as it is.
  ASSERT_TRUE(write_emergency_copy(bed.backups(), path, "fra i går\n"));

  auto first = invoke("backup_text", Json{{"path", path}, {"text", "én\n"}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (Json{{"folder", bed.backups().string()}}));
  auto second = invoke("backup_text", Json{{"path", path}, {"text", "to\n"}});
  ASSERT_TRUE(second);

  std::vector<std::string> texts;
  for (const auto& copy : files_in(bed.backups())) texts.push_back(read_bytes(copy));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"fra i går\n", "to\n"}))
      << "the old copy was pruned, the window's second copy replaced its first";
}

// The places an emergency copy may go, tried in order: the data folder's
// backup folder, then the runtime folder's, then the temporary folder's. A
// place that cannot be reached (its path runs through a file) is passed over.
TEST(BackupText, TheCopyGoesToTheFirstPlaceThatTakesIt) {
  struct Case {
    const char* name;
    bool data, runtime;  // whether these places can be reached
    const char* want;    // "data", "runtime" or "temp"
  };
  const Case cases[] = {
      {"every place reachable", true, true, "data"},
      {"the data folder not", false, true, "runtime"},
      {"neither the data nor the runtime folder", false, false, "temp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentBed bed;
    // A regular file used as a folder in a path makes the folder impossible to create, whoever
    // runs the test. Removing permissions would not stop a test run as root.
    const stdfs::path blocker = bed.home() / "en-fil";
    write_bytes(blocker, "x");
    const stdfs::path runtime = bed.home() / "run";
    const stdfs::path temp = bed.home() / "tmp";
    stdfs::create_directories(runtime);
    stdfs::create_directories(temp);
    if (!c.data) bed.env().set("XDG_DATA_HOME", (blocker / "data").string());
    bed.env().set("XDG_RUNTIME_DIR", (c.runtime ? runtime : blocker).string());
    bed.env().set("TMPDIR", temp.string());

    auto r = invoke("backup_text", Json{{"path", "/tekster/kap.md"}, {"text", "det skrevne\n"}});
    ASSERT_TRUE(r) << r.error().message;
    // The name in the temporary folder ends in the user's number, because that folder is shared
    // between users and each needs a folder of their own. The runtime folder belongs to one user,
    // so the plain name will do there.
    const stdfs::path want = std::string(c.want) == "data"      ? bed.backups()
                             : std::string(c.want) == "runtime" ? runtime / "penvik-backup"
                                                                : temp / ("penvik-backup-" + std::to_string(::getuid()));
    EXPECT_EQ((*r)["folder"], want.string());
    const auto copies = files_in(want);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(copies[0]), "det skrevne\n");
    // Unsaved text may be private, so the folder must be open to its owner alone (mode 0700), in
    // each of the three places.
    EXPECT_EQ(stdfs::status(want).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  }
}

// A folder of that name in the shared temporary folder that others may
// reach into is not the program's own: no copy goes there, and the answer
// says plainly that there is none.
TEST(BackupText, ASharedFolderOfThatNameIsPassedOver) {
  DocumentBed bed;
  const stdfs::path blocker = bed.home() / "en-fil";
  write_bytes(blocker, "x");
  const stdfs::path temp = bed.home() / "tmp";
  const stdfs::path theirs = temp / ("penvik-backup-" + std::to_string(::getuid()));
  stdfs::create_directories(theirs);
  // The mode is set in a step of its own because the umask takes bits away from a folder as it is
  // created. The two other places are blocked below, so this folder is the last one left to
  // refuse.
  stdfs::permissions(theirs, stdfs::perms::owner_all | stdfs::perms::group_all |
                                 stdfs::perms::others_all);
  bed.env().set("XDG_DATA_HOME", (blocker / "data").string());
  bed.env().set("XDG_RUNTIME_DIR", blocker.string());
  bed.env().set("TMPDIR", temp.string());
  auto r = invoke("backup_text", Json{{"path", "/a/b.md"}, {"text", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "io");
  EXPECT_EQ(r.error().message,
            "Teksten er ikke gemt, og der kunne ikke lægges en nødkopi nogen steder. Den findes "
            "kun i vinduet: lad det stå åbent.");
  EXPECT_TRUE(files_in(theirs).empty());
}

TEST(BackupText, FailedWriteKeepsTheOlderCopy) {
  DocumentBed bed;
  const std::string path = "/tekster/kladde.md";
  // The older copy is written while the disk still works, so there is something to lose when the
  // next write to the same name fails.
  ASSERT_TRUE(backup_text(path, "gemt før\n"));
  testing_fs::FaultFs fs;
  // Just writing fails. The three folders can be made and reached, so the answer is about missing
  // room and tells the user to free some, unlike the message when no place could be used.
  fs.fail = [](const std::string& op, const stdfs::path&) -> std::optional<int> {
    if (op == "write") return ENOSPC;
    return std::nullopt;
  };
  const stdfs::path runtime = bed.home() / "run";
  stdfs::create_directories(runtime);
  bed.env().set("XDG_RUNTIME_DIR", runtime.string());
  bed.env().set("TMPDIR", (bed.home() / "tmp").string());
  stdfs::create_directories(bed.home() / "tmp");
  Result<stdfs::path> r;
  {
    // The fault ends with this block, before the folder is read back below.
    ScopedFileSystemForTesting scoped(fs);
    r = backup_text(path, "ny tekst\n");
  }
  // Every place is full: the message says so, and never that the text is safe.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "io");
  EXPECT_EQ(r.error().message,
            "Teksten er ikke gemt, og der er ikke plads til en nødkopi nogen steder. Den findes "
            "kun i vinduet: lad det stå åbent, og gør plads på drevet.");
  const auto copies = files_in(bed.backups());
  // One file with the old text means that the failed write neither emptied the copy it was to
  // replace nor left a half-written file beside it.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_bytes(copies[0]), "gemt før\n");
}

}  // namespace
}  // namespace penvik
