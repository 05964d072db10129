// Stamps, checked writing, the atomic writer and unique names: what survives
// locked files, full disks, outside changes and a writer killed mid-save.
#include "files/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "core/language.h"
#include "fs_fault.h"

namespace penvik {
namespace {

using testing_fs::FaultFs;
using testing_fs::TempDir;
namespace stdfs = std::filesystem;

// A missing file reads as empty here, so tests that care about existence ask for it separately.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This writes in place with a plain stream, outside the file system layer that FaultFs replaces.
// It can therefore play the other program inside a fault hook without being logged or made to fail
// itself. The file is closed on return.
void put(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every temporary file left in a folder.
std::vector<std::string> temps_in(const stdfs::path& dir) {
  // Looks in this one folder, not below it, and goes by the ending alone, so folders with such a
  // name and names without the leading dot are listed as well.
  std::vector<std::string> found;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".kx.tmp")) found.push_back(name);
  }
  return found;
}

// The language is a setting shared by the whole process. It is put back to Danish on both sides of
// each test, so a test that stops early while English is on cannot change the messages the next
// one sees. Each test gets a temporary folder of its own.
class Files : public ::testing::Test {
 protected:
  void SetUp() override { set_ui_english(false); }
  void TearDown() override { set_ui_english(false); }
  TempDir dir;
};

// ---- Stamps ----

TEST_F(Files, StampHashesWithBlake3AndClampsTimes) {
  Stamp empty = stamp_of("", {0, 0});
  EXPECT_EQ(empty.hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(empty.size, 0u);
  Stamp s = stamp_of("abc", {1'700'000'000, 123});
  EXPECT_EQ(s.size, 3u);
  // Seconds and nanoseconds are joined into one number: 1,700,000,000 × 1,000,000,000 + 123.
  EXPECT_EQ(s.mtime_ns, 1'700'000'000'000'000'123ull);
  EXPECT_EQ(stamp_of("abc", {-5, 999}).mtime_ns, 0u);  // before 1970
  // That many seconds do not fit 64 bits as nanoseconds. The time stops at the largest value
  // instead of wrapping round to a small one.
  EXPECT_EQ(stamp_of("abc", {std::numeric_limits<time_t>::max(), 0}).mtime_ns,
            std::numeric_limits<std::uint64_t>::max());
}

// The synchronisation stores no time for a file dated before 1970, where a
// stamp's 0 would make every such file look alike to its hash cache.
TEST_F(Files, SyncTimeOfRealFilesIsNothingBefore1970) {
  struct Case {
    time_t sec;
    long nsec;
    std::optional<std::int64_t> want;
  };
  // The border lies between -1 and 0 seconds: 1970-01-01 exactly is a real time with the value 0,
  // while one second earlier has no value at all. The second case shows that positive nanoseconds
  // do not rescue a negative second.
  const Case cases[] = {
      {-1, 0, std::nullopt},                   // 1969-12-31 23:59:59
      {-86'400 * 200, 500, std::nullopt},      // mid-1969
      {0, 0, 0},                               // 1970-01-01 00:00:00 exactly
      {0, 1, 1},
      {1'700'000'000, 123, 1'700'000'000'000'000'123},
  };
  const stdfs::path file = dir.path() / "dated.md";
  put(file, "x");
  for (const Case& c : cases) {
    const struct timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The time is set on a real file and read back, so the conversion gets what the system
    // reports. The case with a single nanosecond needs a file system that stores times that
    // finely.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(mtime_ns_since_1970(st.st_mtim), c.want) << c.sec;
  }
  // Past what the database's signed value holds: nothing rather than a wrap.
  EXPECT_EQ(mtime_ns_since_1970({std::numeric_limits<time_t>::max(), 0}), std::nullopt);
  // 9,223,372,036 seconds and 854,775,807 nanoseconds are exactly the largest signed 64-bit value.
  // It must still be accepted, so the overflow check may not stop at whole seconds.
  EXPECT_EQ(mtime_ns_since_1970({9'223'372'036, 854'775'807}), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Files, ReadingReportsMissingFilesAsGoneAndDamageAsIo) {
  auto missing = read_text_file(dir / "nope.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SaveError::Kind::Gone);
  EXPECT_EQ(read_stamp(dir / "nope.md").error().kind, SaveError::Kind::Gone);

  // The first three bytes are a UTF-8 byte order mark, and the lone E9 after it is not valid
  // UTF-8. The mark settles the encoding, so the file is reported as damaged rather than read as
  // Windows-1252.
  put(dir / "bad.md", "\xEF\xBB\xBF\xE9");
  auto bad = read_text_file(dir / "bad.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SaveError::Kind::Io);
  EXPECT_TRUE(bad.error().invalid_data);
  // The damage is found in the content and not by a system call, so there is no error number to
  // pass on.
  EXPECT_EQ(bad.error().os_error, 0);
  // Shown through the table it lands in the last row, its final stop dropped.
  EXPECT_EQ(bad.error().message(),
            "Filen kunne ikke gemmes: Filen har en beskadiget tekstkodning. Originalen er ikke "
            "ændret. Din tekst er ikke væk.");

  put(dir / "ok.md", "a\r\nb\r\n");
  auto ok = read_text_file(dir / "ok.md");
  ASSERT_TRUE(ok);
  // The text comes back with plain newlines, and the file's own style is remembered beside it. The
  // stamp describes the bytes on disk: 6 here, against 4 in the text.
  EXPECT_EQ(ok->text, "a\nb\n");
  EXPECT_EQ(ok->line_ending, LineEnding::CrLf);
  EXPECT_EQ(ok->stamp, *read_stamp(dir / "ok.md"));
  EXPECT_EQ(ok->stamp.size, 6u);
}

// ---- errno -> SaveError -> message and kind ----

TEST_F(Files, ErrnoMapsToTheMessagesAndKindsOfTheTable) {
  const std::string locked_da =
      "Filen er åben i et andet program. Penvik gemmer, så snart den bliver lukket dér. Din "
      "tekst er ikke væk.";
  const std::string name_da =
      "Filnavnet er for langt, eller det har tegn, systemet ikke tillader. Giv teksten et kortere "
      "navn, og prøv igen. Din tekst er ikke væk.";
  const std::string readonly_da =
      "Filen er skrivebeskyttet, eller du har ikke lov til at gemme her. Din tekst er "
      "ikke væk.";
  const std::string full_da = "Der er ikke plads på drevet. Din tekst er ikke væk.";
  const std::string gone_da = "Filen findes ikke længere det sted, den blev åbnet fra.";
  // `message` refers to the strings above, which must stay alive as long as the table does.
  struct Case {
    int err;
    const std::string& message;
    const char* kind;
  };
  const Case cases[] = {
      {EBUSY, locked_da, "locked"}, {ETXTBSY, locked_da, "locked"}, {ENAMETOOLONG, name_da, "io"},
      {EILSEQ, name_da, "io"},      {EACCES, readonly_da, "io"},    {EPERM, readonly_da, "io"},
      {EROFS, readonly_da, "io"},   {ENOSPC, full_da, "io"},        {EDQUOT, full_da, "io"},
      {ENOENT, gone_da, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(errno_text(c.err));
    SaveError e = SaveError::from_errno(c.err);
    // The message and the kind are separate answers. A read-only file and a full drive have texts
    // of their own but share the kind "io"; only EBUSY and ETXTBSY give "locked".
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(to_error(e).kind, c.kind);
    EXPECT_EQ(to_error(e).message, c.message);
  }
  // An error without a row of its own puts the system's explanation into a general sentence.
  // describe() keeps the number as well, which the user's message leaves out.
  SaveError other = SaveError::from_errno(EIO);
  EXPECT_EQ(other.message(),
            "Filen kunne ikke gemmes: Fejl ved læsning eller skrivning. Din tekst er ikke væk.");
  EXPECT_EQ(other.describe(), "Io(5: Fejl ved læsning eller skrivning)");
  EXPECT_EQ(SaveError::from_errno(ENOTDIR).message(),
            "Filen kunne ikke gemmes: Ikke en mappe. Din tekst er ikke væk.");
  // The "(os error 17)" and the final stop are taken off before the text goes into the sentence,
  // which brings a stop of its own.
  EXPECT_EQ(SaveError::io_text("ingen ledige navne (os error 17).").message(),
            "Filen kunne ikke gemmes: ingen ledige navne. Din tekst er ikke væk.");

  set_ui_english(true);
  EXPECT_EQ(SaveError::from_errno(EBUSY).message(),
            "The file is open in another program. Penvik saves as soon as it is closed there. "
            "Your text is not lost.");
  EXPECT_EQ(SaveError::from_errno(ENAMETOOLONG).message(),
            "The file name is too long or has characters the system does not allow. Give the text a "
            "shorter name and try again. Your text is not lost.");
  EXPECT_EQ(SaveError::from_errno(EACCES).message(),
            "The file is read-only, or you are not allowed to save here. Your text is "
            "not lost.");
  EXPECT_EQ(SaveError::from_errno(ENOSPC).message(), "The drive is full. Your text is not lost.");
  EXPECT_EQ(SaveError::from_errno(EIO).message(),
            "The file could not be saved: Input/output error. Your text is not lost.");
  EXPECT_EQ(SaveError::from_errno(ENOTDIR).message(),
            "The file could not be saved: Not a folder. Your text is not lost.");
  EXPECT_EQ(SaveError::from_errno(ENOENT).message(),
            "The file is no longer where it was opened from.");
  EXPECT_EQ(SaveError::of(SaveError::Kind::Unencodable).message(),
            "The text has characters the file's old encoding cannot store. Save as UTF-8 "
            "instead.");
  EXPECT_EQ(SaveError::of(SaveError::Kind::MixedLineEndings).message(),
            "The file has mixed line endings. It will be saved once you agree to make them the "
            "same.");
  EXPECT_EQ(SaveError::changed_on_disk({}).message(), "The file was changed outside Penvik.");
  // Back to Danish for the remaining texts, which were checked in English just above.
  set_ui_english(false);
  EXPECT_EQ(SaveError::of(SaveError::Kind::Unencodable).message(),
            "Teksten har tegn, filens gamle kodning ikke kan gemme. Gem som UTF-8 i stedet.");
  EXPECT_EQ(SaveError::of(SaveError::Kind::MixedLineEndings).message(),
            "Filen har blandede linjeskift. Den gemmes først, når du har sagt ja til at ensrette "
            "dem.");
  EXPECT_EQ(SaveError::changed_on_disk({}).message(), "Filen er rettet udefra.");
  EXPECT_EQ(to_error(SaveError::of(SaveError::Kind::Unencodable)).kind, "unencodable");
  EXPECT_EQ(to_error(SaveError::of(SaveError::Kind::MixedLineEndings)).kind, "mixed-eol");
  EXPECT_EQ(to_error(SaveError::changed_on_disk({})).kind, "changed-on-disk");
}

// ---- Checked writing ----

TEST_F(Files, CheckedWriteKeepsTheFilesFormAndStamp) {
  const auto path = dir / "gammel.txt";
  // The literal is split after \xF8 because a hex escape takes as many hex digits as follow, and
  // "d" is one. F8 is "ø" in Windows-1252 and is not valid UTF-8, which lets the reader recognise
  // the old encoding.
  put(path,
      "Sm\xF8rrebr\xF8"
      "d\r\nlinje\r\n");
  auto loaded = read_text_file(path);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->encoding, TextEncoding::Windows1252);
  RecordedForm form{loaded->mixed, loaded->line_ending, loaded->encoding};

  // The caller hands over UTF-8 with plain newlines, and the recorded form turns it back into the
  // file's own: "€" becomes the single byte 80 and the newline becomes CR LF.
  auto stamp = write_text_checked(path, loaded->text + "ny €\n", form, loaded->stamp, false);
  ASSERT_TRUE(stamp) << stamp.error().describe();
  EXPECT_EQ(slurp(path),
            "Sm\xF8rrebr\xF8"
            "d\r\nlinje\r\nny \x80\r\n");
  // The returned stamp matches what is now on disk, so it can be the expected stamp of the next
  // save, as in the call below.
  EXPECT_EQ(*stamp, *read_stamp(path));

  // A character the old encoding lacks: refused, file untouched.
  auto arrow = write_text_checked(path, "→", form, *stamp, false);
  // Windows-1252 has no arrow. The save stops instead of storing a replacement character, which
  // would lose the user's text without a word.
  ASSERT_FALSE(arrow);
  EXPECT_EQ(arrow.error().kind, SaveError::Kind::Unencodable);
  EXPECT_EQ(*read_stamp(path), *stamp);
}

TEST_F(Files, CheckedWriteComparesContentNotTime) {
  const auto path = dir / "a.md";
  put(path, "første\n");
  auto loaded = read_text_file(path);
  ASSERT_TRUE(loaded);
  RecordedForm form{};

  // Changed and changed back: the same bytes with a new time is no outside change.
  put(path, "noget andet\n");
  put(path, "første\n");
  // UTIME_OMIT leaves the access time alone; the modification time moves to 12,345 seconds after
  // 1970. Only the time now differs from the loaded stamp, and the save must go through.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(write_text_checked(path, "anden\n", form, loaded->stamp, false));

  // Really changed: refused with the present stamp, other program's content kept.
  put(path, "udefra\n");
  auto refused = write_text_checked(path, "min\n", form, loaded->stamp, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SaveError::Kind::ChangedOnDisk);
  // The refusal carries the stamp of what is on disk now, so the caller knows which version stands
  // in the way.
  EXPECT_EQ(refused.error().current, *read_stamp(path));
  EXPECT_EQ(slurp(path), "udefra\n");

  // No expected stamp: the user chose to overwrite.
  ASSERT_TRUE(write_text_checked(path, "min\n", form, std::nullopt, false));
  EXPECT_EQ(slurp(path), "min\n");
}

TEST_F(Files, CheckedWriteToADeletedFileIsGoneAndWritesNothing) {
  const auto path = dir / "væk.md";
  put(path, "x\n");
  auto loaded = read_text_file(path);
  ASSERT_TRUE(loaded);
  stdfs::remove(path);
  // The expected stamp says that the file was there when it was loaded. Its absence is therefore
  // reported, and the save does not bring back a file that was deleted on purpose.
  auto r = write_text_checked(path, "y\n", {}, loaded->stamp, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SaveError::Kind::Gone);
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(temps_in(dir.path()).empty());

  // Without an expected stamp a missing file is simply created.
  ASSERT_TRUE(write_text_checked(dir / "ny.md", "hej\n", {}, std::nullopt, false));
  EXPECT_EQ(slurp(dir / "ny.md"), "hej\n");
}

TEST_F(Files, MixedNewlinesNeedConsentAndThenBecomeOneStyle) {
  const auto path = dir / "blandet.md";
  put(path, "a\r\nb\r\nc\nd\r\n");
  auto loaded = read_text_file(path);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->mixed);
  // Three lines end in CR LF and one in a bare newline. The recorded style is CR LF, and the last
  // argument of write_text_checked is the consent to use it throughout.
  RecordedForm form{loaded->mixed, loaded->line_ending, loaded->encoding};

  auto refused = write_text_checked(path, loaded->text, form, loaded->stamp, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SaveError::Kind::MixedLineEndings);
  // Without consent the file keeps its mixture byte for byte; a refusal may not tidy up anything.
  EXPECT_EQ(slurp(path), "a\r\nb\r\nc\nd\r\n");

  ASSERT_TRUE(write_text_checked(path, loaded->text, form, loaded->stamp, true));
  EXPECT_EQ(slurp(path), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_FALSE(read_text_file(path)->mixed);
}

TEST_F(Files, CheckedWriteGoesThroughASymbolicLinkAndKeepsIt) {
  stdfs::create_directory(dir / "rigtig");
  const auto real = dir / "rigtig" / "tekst.md";
  const auto link = dir / "genvej.md";
  put(real, "gammel\n");
  stdfs::create_symlink(real, link);
  auto loaded = read_text_file(link);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(write_text_checked(link, "ny\n", {}, loaded->stamp, false));
  // Renaming a temporary file onto the link's own name would replace the link with a plain file
  // and leave the real text old. The write has to find the real file first and work in that file's
  // folder.
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(slurp(real), "ny\n");
  EXPECT_TRUE(temps_in(dir.path()).empty());
  EXPECT_TRUE(temps_in(dir / "rigtig").empty());

  stdfs::remove(real);
  auto dangling = write_text_checked(link, "x\n", {}, std::nullopt, false);
  ASSERT_FALSE(dangling);
  // Without an expected stamp a missing plain file is created, but a link that leads nowhere is an
  // error: nothing is made at its target, and the link stays.
  EXPECT_EQ(dangling.error().kind, SaveError::Kind::Gone);
  EXPECT_TRUE(stdfs::is_symlink(link));
}

TEST_F(Files, AChangeJustBeforeTheReplacementIsCaughtByTheGuard) {
  const auto path = dir / "kapløb.md";
  put(path, "original\n");
  auto loaded = read_text_file(path);
  ASSERT_TRUE(loaded);
  // The save looks at the file twice: once to compare it with the expected stamp, and again in the
  // guard right before the rename. The hook changes the file just ahead of the second look, so the
  // first has already approved the old content.
  FaultFs fs;
  int reads = 0;
  // Another program writes after the first check, before the replacement.
  fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    // The guard's look is inside the held folder, never through a link.
    if (op == "openat" && p == path && ++reads == 1) put(path, "udefra\n");
    return std::nullopt;
  };
  ScopedFileSystemForTesting use(fs);
  auto r = write_text_checked(path, "min\n", {}, loaded->stamp, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SaveError::Kind::ChangedOnDisk);
  EXPECT_EQ(slurp(path), "udefra\n");
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

// What the name leads to is swapped just as the write takes hold of the
// folder of the file it checked: the new text goes into that folder, or
// nowhere, and never into the file the name leads to now.
TEST_F(Files, TheCheckedWriteUsesTheFileItCheckedWhateverTheNameLeadsToMeanwhile) {
  struct Case {
    const char* what;
    bool swap_folder;  // else the link is turned
    std::optional<SaveError::Kind> error;
    const char* inside_after;
  };
  const Case cases[] = {
      {"the link turned out", false, std::nullopt, "ny\n"},
      {"the folder swapped for a link out", true, SaveError::Kind::Outside, "inde\n"},
  };
  for (const Case& c : cases) {
    // Each case moves folders or links about, so each needs a fresh tree.
    TempDir root;
    stdfs::create_directories(root / "inde");
    stdfs::create_directories(root / "ude");
    stdfs::create_directories(root / "lib");
    put(root / "inde" / "tekst.md", "inde\n");
    put(root / "ude" / "tekst.md", "ude\n");
    const stdfs::path link = root / "lib" / "link.md";
    stdfs::create_symlink(root / "inde" / "tekst.md", link);
    // The rule is given real paths. The temporary folder may itself be reached through a link, so
    // the allowed folders are made canonical before they are compared.
    const stdfs::path inside = stdfs::canonical(root / "inde");
    const stdfs::path library = stdfs::canonical(root / "lib");
    const RealPathCheck rule = [&](const stdfs::path& real) {
      return real.parent_path() == inside || real.parent_path() == library;
    };
    auto loaded = read_text_file(link, rule);
    ASSERT_TRUE(loaded) << c.what;
    FaultFs fs;
    bool swapped = false;
    // The swap happens once, as the folder of the checked file is about to be opened. The file has
    // been looked up by then, but the folder is not yet held, so this is the last moment when the
    // name can lead astray.
    fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
      if (op != "opendir" || p != inside || swapped) return std::nullopt;
      swapped = true;
      // With the folder swapped, the old path now opens "ude", which the rule does not allow, so
      // the save ends as Outside. With the link turned, "inde" is still in its place and receives
      // the text.
      if (c.swap_folder) {
        stdfs::rename(root / "inde", root / "inde.gammel");
        stdfs::create_directory_symlink(root / "ude", root / "inde");
      } else {
        stdfs::remove(link);
        stdfs::create_symlink(root / "ude" / "tekst.md", link);
      }
      return std::nullopt;
    };
    SaveResult<Stamp> r;
    {
      ScopedFileSystemForTesting use(fs);
      r = write_text_checked(link, "ny\n", {}, loaded->stamp, false, rule);
    }
    EXPECT_TRUE(swapped) << c.what;
    EXPECT_EQ(slurp(root / "ude" / "tekst.md"), "ude\n") << c.what;
    EXPECT_TRUE(temps_in(root / "ude").empty()) << c.what;
    // After the folder swap the original file lives under the folder's new name, and it must be
    // untouched there.
    const stdfs::path kept = root / (c.swap_folder ? "inde.gammel" : "inde") / "tekst.md";
    EXPECT_EQ(slurp(kept), c.inside_after) << c.what;
    EXPECT_TRUE(stdfs::is_symlink(link)) << c.what;
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, *c.error) << c.what << ": " << r.error().describe();
      EXPECT_EQ(to_error(r.error()).kind, "outside");
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().describe();
    }
  }
}

// A name that leads where the rule does not reach: nothing is read or written.
TEST_F(Files, ACheckedReadOrWriteRefusesAFileOutside) {
  put(dir / "ude.md", "hemmelig\n");
  stdfs::create_directories(dir / "lib");
  const stdfs::path link = dir / "lib" / "link.md";
  stdfs::create_symlink(dir / "ude.md", link);
  const stdfs::path library = stdfs::canonical(dir / "lib");
  // Files directly in "lib" pass. The link lies there too, but the rule is asked about the file it
  // leads to, which is one folder up.
  const RealPathCheck rule = [&](const stdfs::path& real) { return real.parent_path() == library; };
  auto read = read_text_file(link, rule);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SaveError::Kind::Outside);
  for (const std::optional<Stamp>& expected :
       {std::optional<Stamp>(), std::optional(*read_stamp(link))}) {
    // Both ways in are tried, without a stamp and with one that matches the outside file. A
    // correct stamp must not get round the rule. The callback passed last must not run on a
    // refused write either.
    bool kept_old = false;
    auto written = write_text_checked(link, "ny\n", {}, expected, false, rule,
                                      [&](std::string_view) -> SaveStatus {
                                        kept_old = true;
                                        return {};
                                      });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SaveError::Kind::Outside);
    EXPECT_FALSE(kept_old);
    EXPECT_EQ(slurp(dir / "ude.md"), "hemmelig\n");
  }
  // A new file in a folder the rule does not reach is not made either.
  auto made = write_new_atomic(dir / "ny.md", "x", 0666, rule);
  // No link is involved here: the new file's own folder is simply not the one the rule allows.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SaveError::Kind::Outside);
  EXPECT_FALSE(stdfs::exists(dir / "ny.md"));
}

// ---- Atomic writer ----

TEST_F(Files, AtomicWriteFlushesFileThenRenamesThenFlushesFolder) {
  const auto path = dir / "orden.json";
  put(path, "{}");
  FaultFs fs;
  ScopedFileSystemForTesting use(fs);
  int guard_calls = 0;
  ASSERT_TRUE(write_atomic(path, "{\"a\":1}", [&]() -> SaveStatus {
    ++guard_calls;
    return {};
  }));
  // The guard runs once for each attempt to rename, and here the first attempt succeeds.
  EXPECT_EQ(guard_calls, 1);
  EXPECT_EQ(slurp(path), "{\"a\":1}");
  // The order that makes a crash leave the old or the new file, never a mix.
  std::vector<std::string> order;
  for (const auto& line : fs.log) {
    for (const char* op : {"create ", "write ", "fsync ", "close ", "rename ", "opendir "}) {
      // The trailing space in each name keeps longer operations out: "rename " does not match
      // "rename_noreplace". Other calls in the log are left aside, since only the order of these
      // matters.
      if (line.rfind(op, 0) == 0) order.push_back(line.substr(0, line.find(' ')));
    }
  }
  // The folder is held first: every step is taken inside it.
  const std::vector<std::string> expected = {"opendir", "create", "write", "fsync",
                                             "close",   "rename", "fsync", "close"};
  // The first fsync and close are the temporary file's. Its bytes must be on disk before the
  // rename, or a crash could leave the name on an incomplete file. The second fsync is the
  // folder's and makes the rename itself last.
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

TEST_F(Files, AtomicWriteOfANewFileSkipsTheGuardAndKeepsPermissionsOfAnOldOne) {
  bool called = false;
  ASSERT_TRUE(write_atomic(dir / "ny.md", "x", [&]() -> SaveStatus {
    called = true;
    return {};
  }));
  // There is no earlier content the guard could protect, so it is not asked.
  EXPECT_FALSE(called);
  EXPECT_EQ(slurp(dir / "ny.md"), "x");

  const auto secret = dir / "hemmelig.json";
  put(secret, "old");
  // The replacement is a new file, so the old permissions have to be copied to it. Otherwise a
  // private file readable by its owner alone could become readable to others after a save.
  stdfs::permissions(secret, stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(secret, "new"));
  EXPECT_EQ(stdfs::status(secret).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  const auto shared = dir / "delt.md";
  put(shared, "old");
  // The opposite case: this mode, 0744, has an execute bit that a newly made text file would not
  // normally get, so it shows that the mode is really carried over.
  stdfs::permissions(
      shared, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
  ASSERT_TRUE(write_file_atomic(shared, "new"));
  EXPECT_EQ(stdfs::status(shared).permissions() & stdfs::perms::all,
            stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
}

TEST_F(Files, AReadOnlyTargetIsRefusedNotReplaced) {
  const auto path = dir / "skrivebeskyttet.md";
  put(path, "gammel");
  // A rename asks for write permission on the folder, not on the file it replaces. Without a check
  // of its own the writer would replace a read-only file with no error at all.
  stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::group_read);
  FaultFs fs;
  if (::geteuid() == 0) {
    // Root may write anything; make the check answer as it would for a user.
    fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
      return op == "access" && p == path ? std::optional<int>(EACCES) : std::nullopt;
    };
  }
  ScopedFileSystemForTesting use(fs);
  auto r = write_atomic(path, "ny");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_permission_denied());
  EXPECT_EQ(r.error().message(),
            "Filen er skrivebeskyttet, eller du har ikke lov til at gemme her. Din "
            "tekst er ikke væk.");
  EXPECT_EQ(slurp(path), "gammel");
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

TEST_F(Files, ALockedTargetIsRetriedOnTheScheduleThenReported) {
  const auto path = dir / "låst.md";
  put(path, "gammel");
  FaultFs fs;
  int renames = 0;
  int locked_for = 2;
  fs.fail = [&](const std::string& op, const stdfs::path&) -> std::optional<int> {
    // `locked_for` sets how many renames in a row fail before one is let through.
    if (op == "rename" && ++renames <= locked_for) return EBUSY;
    return std::nullopt;
  };
  ScopedFileSystemForTesting use(fs);
  ASSERT_TRUE(write_atomic(path, "ny"));
  EXPECT_EQ(slurp(path), "ny");
  // The pause grows by 60 after each failed attempt. Two failures give 60 and 120, and the third
  // rename succeeds.
  EXPECT_EQ(fs.sleeps, (std::vector<int>{60, 120}));

  fs.sleeps.clear();
  renames = 0;
  locked_for = 100;
  auto r = write_atomic(path, "nyere");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_locked());
  EXPECT_EQ(r.error().os_error, EBUSY);
  EXPECT_EQ(renames, 5);
  // Five attempts and five pauses: the writer also waits after the last failure before it reports
  // the file as locked. The pauses add up to 900, which the fake file system records as a list.
  EXPECT_EQ(fs.sleeps, (std::vector<int>{60, 120, 180, 240, 300}));
  EXPECT_EQ(slurp(path), "ny");
  EXPECT_TRUE(temps_in(dir.path()).empty());
  EXPECT_EQ(to_error(r.error()).kind, "locked");
}

TEST_F(Files, AGuardThatRefusesOnALaterAttemptEndsTheWrite) {
  const auto path = dir / "vagt.md";
  put(path, "gammel");
  FaultFs fs;
  fs.fail = [&](const std::string& op, const stdfs::path&) -> std::optional<int> {
    // Only the first rename is refused as busy, which sends the writer into a second attempt.
    if (op == "rename" && fs.count("rename") == 1) return ETXTBSY;
    return std::nullopt;
  };
  ScopedFileSystemForTesting use(fs);
  int calls = 0;
  auto r = write_atomic(path, "ny", [&]() -> SaveStatus {
    // The file changes between the two attempts. The guard must be asked again before each rename,
    // since its first approval says nothing about the file after a pause. Its refusal ends the
    // retries and removes the temporary file.
    if (++calls == 2) {
      put(path, "udefra");
      return std::unexpected(SaveError::changed_on_disk(stamp_of("udefra", {0, 0})));
    }
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SaveError::Kind::ChangedOnDisk);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(slurp(path), "udefra");
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

TEST_F(Files, InjectedFailuresLeaveTheOldFileWholeAndNoTemporary) {
  struct Case {
    const char* op;
    int err;
    // Two columns are needed because they can differ: a busy file is Io inside the program, with
    // EBUSY as its number, but goes out as "locked".
    SaveError::Kind kind;
    const char* doc_kind;
  };
  const Case cases[] = {
      {"write", ENOSPC, SaveError::Kind::Io, "io"},   // disk full mid-write
      {"fsync", EIO, SaveError::Kind::Io, "io"},      // flush fails
      {"close", EDQUOT, SaveError::Kind::Io, "io"},   // quota hit at close (NFS)
      {"create", EACCES, SaveError::Kind::Io, "io"},  // folder read-only
      {"create", ENAMETOOLONG, SaveError::Kind::Io, "io"},
      {"create", ENOENT, SaveError::Kind::Gone, "gone"},  // folder gone
      {"rename", EBUSY, SaveError::Kind::Io, "locked"},
      {"rename", EXDEV, SaveError::Kind::Io, "io"},
      {"rename", ENOENT, SaveError::Kind::Gone, "gone"},  // folder moved away meanwhile
  };
  const auto path = dir / "værdifuld.md";
  const std::string old(200'000, 'o');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + errno_text(c.err));
    put(path, old);
    FaultFs fs;
    // 300,000 bytes in pieces of 4,096 take 74 writes. The tenth one fails, so the temporary file
    // holds 36,864 bytes at that point and must still be cleaned away.
    fs.write_chunk = 4096;
    int writes = 0;
    fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
      // Calls on the temporary file (and the replacing rename) fail.
      if (op != c.op || (op != "rename" && p == path)) return std::nullopt;
      // The count goes up only for writes that have passed the filter above, so the failure comes
      // at the same place each time.
      if (op == "write" && ++writes < 10) return std::nullopt;  // fail part-way through
      return c.err;
    };
    ScopedFileSystemForTesting use(fs);
    auto r = write_atomic(path, std::string(300'000, 'n'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == SaveError::Kind::Io) {
      EXPECT_EQ(r.error().os_error, c.err);
    }
    EXPECT_EQ(to_error(r.error()).kind, c.doc_kind);
    EXPECT_EQ(slurp(path), old);
    EXPECT_TRUE(temps_in(dir.path()).empty());
  }
}

TEST_F(Files, AFolderFlushFailureAfterTheRenameIsReported) {
  const auto path = dir / "mappe.md";
  put(path, "gammel");
  FaultFs fs;
  fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    // Matches the folder's own flush; the flush of the temporary file goes through.
    if (op == "fsync" && p == dir.path()) return EIO;
    return std::nullopt;
  };
  ScopedFileSystemForTesting use(fs);
  auto r = write_atomic(path, "ny");
  // The rename is already done, so unlike the failures above this one does not promise the old
  // text. It reports that the replacement may not survive a power cut, and the test makes no claim
  // about the content.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, EIO);
}

TEST_F(Files, TemporaryNamesAreShortUniqueSiblings) {
  const std::string pid = std::to_string(::getpid());
  auto tmp = temp_sibling_path(dir / std::string(70, 'x').append(".md"));
  EXPECT_EQ(tmp.parent_path(), dir.path());
  const std::string name = tmp.filename().string();
  // The name is a dot, at most 60 characters of the target's name, the process id, a part that
  // differs from call to call, and the ending. The id is what later lets a clean-up see whether
  // the writer is still alive.
  EXPECT_TRUE(name.starts_with("." + std::string(60, 'x') + "." + pid + "-")) << name;
  EXPECT_TRUE(name.ends_with(".kx.tmp"));
  EXPECT_NE(temp_sibling_path(dir / "a.md"), temp_sibling_path(dir / "a.md"));

  // Cut by characters, never inside one: 70 × "ø" keeps 60 of them.
  std::string oe;
  for (int i = 0; i < 70; ++i) oe += "ø";
  std::string cut = temp_sibling_path(dir / oe).filename().string();
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "ø";
  EXPECT_TRUE(cut.starts_with("." + sixty + ".")) << cut;

  // Four-byte characters: fewer are kept so the name stays under 255 bytes.
  std::string emoji;
  // The name itself is legal at 252 bytes. Sixty of these characters would take 240, and with the
  // dots, the process id and the ending the temporary name could pass 255.
  for (int i = 0; i < 63; ++i) emoji += "😀";
  std::string wide = temp_sibling_path(dir / emoji).filename().string();
  EXPECT_LT(wide.size(), 255u);
  EXPECT_TRUE(wide.starts_with(".😀😀"));
  // The search starts after the leading dot and finds the one behind the kept part. What lies
  // between must be a multiple of four bytes, or an emoji was cut in two.
  EXPECT_EQ((wide.find('.', 1) - 1) % 4, 0u);  // whole characters only

  // A bare file name has no folder, and its temporary must not get one either: both stay relative
  // to the current folder.
  EXPECT_EQ(temp_sibling_path("løs.md").parent_path(), stdfs::path());
}

TEST_F(Files, WriteNewNeverReplaces) {
  const auto path = dir / "findes.md";
  put(path, "første");
  // Where write_atomic would replace the file, this one fails with EEXIST and leaves no temporary
  // behind.
  auto r = write_new_atomic(path, "anden");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SaveError::Kind::Io);
  EXPECT_EQ(r.error().os_error, EEXIST);
  EXPECT_EQ(slurp(path), "første");
  EXPECT_TRUE(temps_in(dir.path()).empty());
  ASSERT_TRUE(write_new_atomic(dir / "ny.md", "x"));
  EXPECT_EQ(slurp(dir / "ny.md"), "x");
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

TEST_F(Files, UniqueFilesTakeTheFirstFreeNumber) {
  auto first = create_unique_file(dir.path(), "Noter", "a");
  ASSERT_TRUE(first);
  // The first name carries no number, and counting goes on from 2. With "Noter 2.md" put there by
  // hand, the next free one is 3.
  EXPECT_EQ(*first, dir / "Noter.md");
  put(dir / "Noter 2.md", "b");
  auto third = create_unique_file(dir.path(), "Noter", "c");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, dir / "Noter 3.md");
  EXPECT_EQ(slurp(*third), "c");
  // A dangling link holds its name too.
  stdfs::create_symlink(dir / "intet", dir / "Noter 4.md");
  // A check that follows links would call "Noter 4.md" free, since its target does not exist.
  EXPECT_EQ(*create_unique_file(dir.path(), "Noter", "d"), dir / "Noter 5.md");

  // Another writer takes the free name between the check and the move.
  FaultFs fs;
  fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    // The hook makes the other writer's file and answers as the real call would when the name is
    // taken. The search must go on to 7 and leave number 6 as the other writer made it.
    if (op == "rename_noreplace" && p.filename() == "Noter 6.md") {
      put(p, "den andens");
      return EEXIST;
    }
    return std::nullopt;
  };
  {
    ScopedFileSystemForTesting use(fs);
    EXPECT_EQ(*create_unique_file(dir.path(), "Noter", "e"), dir / "Noter 7.md");
  }
  EXPECT_EQ(slurp(dir / "Noter 6.md"), "den andens");
  EXPECT_TRUE(temps_in(dir.path()).empty());

  // Any other failure is the result.
  FaultFs full;
  // A full disk is no taken name. If it were treated as one, the search would run through all the
  // numbers without any chance of success.
  full.fail = [](const std::string& op, const stdfs::path&) -> std::optional<int> {
    return op == "write" ? std::optional<int>(ENOSPC) : std::nullopt;
  };
  {
    ScopedFileSystemForTesting use(full);
    auto r = create_unique_file(dir.path(), "Andet", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_storage_full());
  }

  // Every name taken.
  for (int n = 1; n <= 9999; ++n) {
    // Number 1 is the plain name, so this fills "Fuld.md" and then "Fuld 2.md" up to "Fuld
    // 9999.md", the last name that is tried.
    put(dir / (n == 1 ? std::string("Fuld.md") : "Fuld " + std::to_string(n) + ".md"), "");
  }
  auto none = create_unique_file(dir.path(), "Fuld", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "ingen ledige navne");
  EXPECT_EQ(none.error().os_error, 0);
}

// ---- A writer killed mid-save ----

// Kills the process at the n-th file-system call it makes.
class KillAtCall : public FaultFs {
 public:
  // SIGKILL cannot be caught, so no destructor and no clean-up runs, as in a real crash. The
  // pieces of 64 KiB spread a large write over many calls, and the process can then die between
  // any two of them.
  explicit KillAtCall(int n) {
    write_chunk = 64 * 1024;
    fail = [this, n](const std::string&, const stdfs::path&) -> std::optional<int> {
      if (++calls_ == n) ::raise(SIGKILL);
      return std::nullopt;
    };
  }

 private:
  int calls_ = 0;
};

// The two texts of a test differ in letter and in length. A cut or mixed file therefore equals
// neither of them, and comparing whole strings is enough to find it.
std::string pattern(char c, std::size_t n) {
  std::string s(n, c);
  for (std::size_t i = 0; i < n; i += 4096) s[i] = '\n';
  return s;
}

TEST_F(Files, AWriterKilledAtAnyCallLeavesOldOrNewNeverAMix) {
  const auto path = dir / "stor.md";
  const std::string old_bytes = pattern('o', 1 << 20);
  const std::string new_bytes = pattern('n', (1 << 20) + 12345);

  // How many calls one write makes.
  put(path, old_bytes);
  int total = 0;
  {
    FaultFs counter;
    // This must be the same piece size as in KillAtCall, or the number of calls counted here would
    // not match those the child makes.
    counter.write_chunk = 64 * 1024;
    ScopedFileSystemForTesting use(counter);
    ASSERT_TRUE(write_atomic(path, new_bytes));
    total = static_cast<int>(counter.log.size());
  }
  // The new text needs 17 writes of 64 KiB. The limit makes sure that the kills really fall in the
  // middle of the writing and not just around it.
  ASSERT_GT(total, 20);

  int saw_old = 0, saw_new = 0;
  // One round more than there are calls: in the last one the child is not killed and finishes its
  // save.
  for (int n = 1; n <= total + 1; ++n) {
    put(path, old_bytes);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the rest of the tests nor the
    // destructors, which would delete the folder the parent still uses.
    if (child == 0) {
      KillAtCall killer(n);
      ScopedFileSystemForTesting use(killer);
      bool ok = write_atomic(path, new_bytes).has_value();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (n <= total) {
      // If the child had ended by itself, its save made fewer calls than counted, and the round
      // would have tested nothing.
      EXPECT_TRUE(WIFSIGNALED(status)) << n;
    }
    const std::string now = slurp(path);
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "mixed file after kill at call " << n;
    (now == old_bytes ? saw_old : saw_new)++;
    // A leftover would give the next child's write something extra to remove, and the numbering of
    // its calls would no longer fit the count.
    for (const auto& t : temps_in(dir.path())) stdfs::remove(dir / t);
  }
  // Kills before the rename leave the old file and later ones the new. Seeing both shows that the
  // rounds covered each side of it.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

TEST_F(Files, AWriterKilledAtRandomMomentsLeavesAWholeFile) {
  const auto path = dir / "stor.md";
  const std::string a = pattern('a', 3 << 20);
  const std::string b = pattern('b', (2 << 20) + 777);
  put(path, a);
  // The fixed seed repeats the same delays, but where a kill lands still depends on how the system
  // schedules the child.
  std::mt19937 rng(4242);
  for (int round = 0; round < 25; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      (void)::write(ready[1], "r", 1);
      // The file starts as `a` and the first save writes `b`, so each save changes the content.
      // The loop never ends; the child leaves it by being killed.
      for (int i = 0;; ++i) (void)write_atomic(path, i % 2 ? a : b);
    }
    ::close(ready[1]);
    char c = 0;
    // The byte arrives when the child is about to start saving, so the delay is not spent on the
    // fork. The ASSERT on it waits until after the kill, since returning earlier would leave a
    // child that saves for ever.
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    // The kill lands somewhere inside one of the child's endless saves.
    if (started) ::usleep(static_cast<useconds_t>(rng() % 40'000));
    ::kill(child, SIGKILL);
    ASSERT_TRUE(started);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = slurp(path);
    ASSERT_TRUE(now == a || now == b) << "mixed file in round " << round;
  }
  // Leftover temporaries never stop the next save.
  ASSERT_TRUE(write_atomic(path, "slut"));
  EXPECT_EQ(slurp(path), "slut");
}

// Hundreds of kills of a 1 MB writer: each leaves the old or the new file,
// and whatever temporaries the killed writers left, the next finished write
// of that file removes.
TEST_F(Files, KilledWritersLeaveNoTemporaryAfterTheNextWrite) {
  const auto path = dir / "roman.md";
  const std::string a = pattern('a', 1 << 20);
  const std::string b = pattern('b', (1 << 20) + 4321);
  put(path, a);
  std::mt19937 rng(1919);
  int left_behind = 0;
  for (int round = 0; round < 300; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      (void)::write(ready[1], "r", 1);
      for (int i = 0;; ++i) (void)write_atomic(path, i % 2 ? a : b);
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    // The delay is under 8 ms, shorter than in the test above, to suit the smaller texts.
    if (started) ::usleep(static_cast<useconds_t>(rng() % 8'000));
    ::kill(child, SIGKILL);
    ASSERT_TRUE(started);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = slurp(path);
    ASSERT_TRUE(now == a || now == b) << "mixed file in round " << round;
    // Counts the rounds that ended with a temporary in the folder. Were it 0 at the end, the kills
    // would have missed the writes and the clean-up would be untested.
    if (!temps_in(dir.path()).empty()) ++left_behind;
    // Every few rounds the leftovers pile up before the next write.
    if (round % 7 == 6) {
      // This save is allowed to finish, and it must remove what several killed processes left, not
      // just the latest one's file.
      ASSERT_TRUE(write_atomic(path, round % 2 ? a : b)) << round;
      ASSERT_EQ(temps_in(dir.path()), std::vector<std::string>{}) << "round " << round;
    }
  }
  // The kills did land inside writes.
  EXPECT_GT(left_behind, 0);
  ASSERT_TRUE(write_atomic(path, "slut"));
  EXPECT_EQ(slurp(path), "slut");
  EXPECT_EQ(temps_in(dir.path()), std::vector<std::string>{});
}

// Stale means no live writer: a temporary of a living process, of another
// target, or that is not a plain file stays.
TEST_F(Files, OnlyTemporariesWithoutALiveWriterAreRemoved) {
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  // Waiting for the child frees its id, so the names built from it belong to no running process.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead);
  // The parent of the test is a process that is certainly not this one and is still running.
  const std::string alive = std::to_string(::getppid());
  const std::string mine = std::to_string(::getpid());
  put(dir / "a.md", "old");
  put(dir / ("a.md." + d + "-1.kx.tmp"), "not ours: no leading dot");
  put(dir / (".a.md." + d + "-123.kx.tmp"), "dead writer");
  put(dir / (".a.md." + mine + "-77.kx.tmp"), "an earlier process with our id");
  put(dir / (".a.md." + alive + "-5.kx.tmp"), "live writer");
  put(dir / (".b.md." + d + "-9.kx.tmp"), "other target");
  stdfs::create_directory(dir / (".a.md." + d + "-8.kx.tmp"));

  ASSERT_TRUE(write_atomic(dir / "a.md", "new"));
  std::vector<std::string> left = temps_in(dir.path());
  std::sort(left.begin(), left.end());
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Saving a.md takes the dead writer's file and the one with this process's own id. The living
  // writer's stays, as do the folder, the other target's file and the name without a leading dot.
  EXPECT_EQ(left, sorted({".a.md." + alive + "-5.kx.tmp", ".a.md." + d + "-8.kx.tmp",
                          ".b.md." + d + "-9.kx.tmp", "a.md." + d + "-1.kx.tmp"}));

  // The start-up sweep takes every target's.
  remove_stale_temps_in(dir.path());
  left = temps_in(dir.path());
  std::sort(left.begin(), left.end());
  // Compared with the list above, only the temporary of b.md is gone; the sweep keeps to the same
  // rules for the rest.
  EXPECT_EQ(left, sorted({".a.md." + alive + "-5.kx.tmp", ".a.md." + d + "-8.kx.tmp",
                          "a.md." + d + "-1.kx.tmp"}));

  // A name of 70 characters is cut in its temporary's name; still found.
  const std::string long_name = std::string(67, 'x') + ".md";
  put(dir / long_name, "old");
  // The temporary carries the first 60 of the 70 characters, so the clean-up has to cut the
  // target's name in the same way before comparing. A search for the whole name would leave this
  // file lying.
  put(dir / ("." + long_name.substr(0, 60) + "." + d + "-4.kx.tmp"), "dead");
  ASSERT_TRUE(write_atomic(dir / long_name, "new"));
  for (const auto& t : temps_in(dir.path())) EXPECT_EQ(t.find("xxxxxxxxxx"), std::string::npos);
}

}  // namespace
}  // namespace penvik
