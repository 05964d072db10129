/*
 * Drives the document commands through the dispatcher against a throw-away HOME and checks four
 * things after each call: the reply's kind and message, the bytes on disk, the copies in the
 * backup folder and the versions in the history. A test builds its DocumentBed first, since that
 * resets the registries the whole process shares. It then opens a text before saving it, because a
 * save from a window that does not hold the text is refused. Write failures come from a FaultFs
 * put in place for one block. Hooks point at a test's own locals and are taken out by hand at its
 * end.
 */
#include "document/document.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "document/backup.h"
#include "document/document_trailer.h"
#include "document_env.h"
#include "fs_fault.h"
#include "library/library.h"
#include "platform/account.h"
#include "platform/paths.h"
#include "shell/dialogs_fake.h"
#include "windows/jumplist.h"
#include "windows/session.h"

namespace penvik {
namespace {

using testing::DocumentBed;
using testing::files_in;
using testing::invoke;
using testing::open_args;
using testing::read_bytes;
using testing::save_args;
using testing::write_bytes;
namespace stdfs = std::filesystem;

// The bytes are read unconverted, so the encoding and newlines under test reach the library
// intact. A fixture that cannot be opened reads as an empty string and shows up in the comparisons
// that follow, not here.
std::string fixture(const std::string& name) {
  return read_bytes(stdfs::path(PENVIK_TEST_DATA) / "document" / name);
}

// A success gives "<ok>" instead of reaching for an error the reply does not hold. A refusal that
// failed to come then prints as an ordinary mismatch against the expected kind.
Json kind_of(const Reply& r) {
  if (r) return "<ok>";
  return r.error().kind;
}

// Used as the streamed explanation of an ASSERT as well as in comparisons, so it has to work for
// both outcomes of a reply.
std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

// Versions stored for a path: their sources, oldest first.
std::vector<std::string> version_sources(const stdfs::path& p) {
  // An unopened or unlockable history gives an empty list, which is also the answer for a path
  // without versions. Tests that expect versions fail on it; a test expecting none could not tell
  // the two apart.
  std::vector<std::string> out;
  HistoryDb* db = history_db();
  if (!db) return out;
  auto lock = lock_history(*db);
  if (!lock) return out;
  sqlite3_stmt* st = nullptr;
  // The path is matched as exact text, so pass the spelling the text was opened under. Versions
  // stored at the same clock value, which happens when a test freezes the clock, fall back to the
  // order of their ids.
  sqlite3_prepare_v2(lock->conn(),
                     "SELECT v.source FROM version v JOIN file f ON f.id = v.file_id"
                     " WHERE f.path = ?1 ORDER BY v.ts, v.id",
                     -1, &st, nullptr);
  const std::string key = p.string();
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The column's text belongs to the statement and lasts only until the next step, so it is
    // copied into the list before the loop goes on.
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

// The authors stored with the newest version of a path, as JSON text.
std::string newest_version_authors(const stdfs::path& p) {
  HistoryDb* db = history_db();
  auto lock = lock_history(*db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lock->conn(),
                     "SELECT v.authors FROM version v JOIN file f ON f.id = v.file_id"
                     " WHERE f.path = ?1 ORDER BY v.ts DESC, v.id DESC LIMIT 1",
                     -1, &st, nullptr);
  const std::string key = p.string();
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  std::string out = "<none>";
  if (sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Spans are half-open: {0, 17} covers the 17 characters of "Ruth skrev dette." and ends just past
// the full stop. Without an id the author's identifier is null, which is not the same as an empty
// one.
Authorship human(std::string name, std::vector<Span> spans,
                 std::optional<std::string> id = std::nullopt) {
  return {Author{AuthorKind::Human, std::move(name), std::move(id)}, std::move(spans)};
}

// ---- Encoding and newlines -------------------------------------------------

TEST(DocumentSave, KeepsWindows1252AndCrlfBytes) {
  // The page works in UTF-8 with plain line feeds whatever the file uses, and the save has to turn
  // its text back into what was found on opening. The added third line checks that new newlines
  // also become CRLF, not just those that were there.
  DocumentBed bed;
  const auto p = bed.text("kladde.md", fixture("kladde-cp1252-crlf.md"));
  auto opened = invoke("open_document", open_args(p));
  ASSERT_TRUE(opened) << message_of(opened);
  EXPECT_EQ((*opened)["text"], "Kære Søren\nGrüße – 5 €\n");
  EXPECT_EQ((*opened)["mixedEol"], false);
  EXPECT_EQ((*opened)["name"], "kladde.md");
  EXPECT_EQ((*opened)["hasBlock"], false);

  auto saved = invoke("save_document", save_args(p, "Kære Søren\nGrüße – 6 €\nØl\n"));
  ASSERT_TRUE(saved) << message_of(saved);
  EXPECT_EQ(*saved, nullptr);
  // The literal is broken after \xdf because the next letter, e, is a hex digit and would be
  // swallowed by the escape. In Windows-1252 the dash is the single byte 96 and the euro sign is
  // 80, so a save in UTF-8 would differ at both.
  EXPECT_EQ(read_bytes(p),
            "K\xe6re S\xf8ren\r\nGr\xfc\xdf"
            "e \x96 6 \x80\r\n\xd8l\r\n");
}

// The mark is not part of the text the page receives, yet it has to be back at the front of the
// file after the save, along with the byte order and the CRLF newlines.
TEST(DocumentSave, KeepsUtf16ByteOrderMark) {
  DocumentBed bed;
  const auto p = bed.text("brev.md", fixture("brev-utf16le-bom.md"));
  auto opened = invoke("open_document", open_args(p));
  ASSERT_TRUE(opened) << message_of(opened);
  EXPECT_EQ((*opened)["text"], "Brev til Åse\nHilsen 😀\n");
  ASSERT_TRUE(invoke("save_document", save_args(p, "Brev til Åse\nHilsen 😀 og tak\n")));
  const std::string bytes = read_bytes(p);
  std::u16string expected = u"\uFEFFBrev til Åse\r\nHilsen 😀 og tak\r\n";
  std::string le;
  // Splits each unit by hand, low byte first, so the expected bytes do not depend on the machine's
  // own order. The mark FEFF becomes FF FE, and the emoji, a surrogate pair D83D DE00, becomes the
  // four bytes 3D D8 00 DE.
  for (char16_t c : expected) {
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
  }
  EXPECT_EQ(bytes, le);
}

// Windows-1252 has no omega, so the first save is refused and the file keeps its old bytes. The
// forced save changes the encoding but not the newlines: the line still ends in CRLF.
TEST(DocumentSave, UnencodableUntilForcedToUtf8ThenStaysUtf8) {
  DocumentBed bed;
  const auto p = bed.text("gammel.md", fixture("kladde-cp1252-crlf.md"));
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  const std::string before = read_bytes(p);
  auto refused = invoke("save_document", save_args(p, "Ω\n"));
  EXPECT_EQ(kind_of(refused), "unencodable");
  EXPECT_EQ(read_bytes(p), before);
  ASSERT_TRUE(invoke("save_document", save_args(p, "Ω\n", {{"forceUtf8", true}})));
  EXPECT_EQ(read_bytes(p), "\xce\xa9\r\n");
  // No flag this time. The text again holds an omega, so it can only go through if the switch to
  // UTF-8 outlasted the call that asked for it; the æ, which Windows-1252 does have, comes out as
  // the two bytes C3 A6.
  ASSERT_TRUE(invoke("save_document", save_args(p, "Ωæ\n")));
  EXPECT_EQ(read_bytes(p), "\xce\xa9\xc3\xa6\r\n");
}

// The page never sees the mixture, because its text has plain line feeds throughout. The mixedEol
// member of the answer is its only sign, and the save repeats the question as a refusal until the
// consent comes with the request.
TEST(DocumentSave, MixedNewlinesOnlyWithConsent) {
  DocumentBed bed;
  const auto p = bed.text("blandet.md", "a\r\nb\nc\r\n");
  auto opened = invoke("open_document", open_args(p));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["mixedEol"], true);
  auto refused = invoke("save_document", save_args(p, "a\nb\nc\nd\n"));
  EXPECT_EQ(kind_of(refused), "mixed-eol");
  EXPECT_EQ(message_of(refused),
            "Filen har blandede linjeskift. Den gemmes først, når du har sagt ja til at ensrette "
            "dem.");
  EXPECT_EQ(read_bytes(p), "a\r\nb\nc\r\n");
  // The file had two CRLF and one lone line feed; with consent, all four newlines of the new text
  // become CRLF, including the one after b that was a lone line feed and the one after the new
  // line d.
  ASSERT_TRUE(invoke("save_document", save_args(p, "a\nb\nc\nd\n", {{"allowEolNormalize", true}})));
  EXPECT_EQ(read_bytes(p), "a\r\nb\r\nc\r\nd\r\n");
  // No longer mixed: a plain save goes through.
  EXPECT_TRUE(invoke("save_document", save_args(p, "a\n")));
}

// ---- Backup copies, outside changes, moved files ------------------------------

TEST(DocumentSave, FirstSaveOfARunLeavesABackupCopy) {
  DocumentBed bed;
  const auto p = bed.text("kapitel.md", "første udgave\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("save_document", save_args(p, "anden udgave\n")));
  // The copy holds what was on disk before the save, not the text being saved, and its name ends
  // in a dash and the file's own name.
  auto copies = files_in(bed.backups());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].filename().string().ends_with("-kapitel.md")) << copies[0];
  EXPECT_EQ(read_bytes(copies[0]), "første udgave\n");

  ASSERT_TRUE(invoke("save_document", save_args(p, "tredje udgave\n")));
  EXPECT_EQ(files_in(bed.backups()).size(), 1u) << "only the first save of a run copies";

  // Overwriting an outside change copies again, whatever this run did before.
  write_bytes(p, "rettet udefra\n");
  // Without overwriteExternal this save would be refused as changed-on-disk. With it, the outside
  // text is about to be lost, so it is copied even though this run already made its copy.
  ASSERT_TRUE(
      invoke("save_document", save_args(p, "fjerde udgave\n", {{"overwriteExternal", true}})));
  copies = files_in(bed.backups());
  ASSERT_EQ(copies.size(), 2u);
  // Gathered as a set because the test asks whether the outside text was kept, not which of the
  // two file names holds it.
  std::set<std::string> contents;
  for (const auto& c : copies) contents.insert(read_bytes(c));
  EXPECT_TRUE(contents.contains("rettet udefra\n"));
  EXPECT_EQ(read_bytes(p), "fjerde udgave\n");
}

// The two texts differ in length as well as content, 4 bytes against 6, so more than the timestamp
// tells them apart when both writes fall close together.
TEST(DocumentSave, OutsideRewriteAnswersChangedOnDiskAndWritesNothing) {
  DocumentBed bed;
  const auto p = bed.text("note.md", "mit\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  write_bytes(p, "deres\n");
  auto r = invoke("save_document", save_args(p, "mit, rettet\n"));
  EXPECT_EQ(kind_of(r), "changed-on-disk");
  EXPECT_EQ(message_of(r), "Filen er rettet udefra.");
  // Checks the whole JSON the page gets for a failure, so that a renamed, added or reordered
  // member is caught and not just a wrong kind.
  EXPECT_EQ(to_compact(failure_json(r.error())),
            R"({"kind":"changed-on-disk","message":"Filen er rettet udefra."})");
  EXPECT_EQ(read_bytes(p), "deres\n");
  // The refusal comes from comparing the file, not from a write that failed, and the text is still
  // in the editor. An ikke-gemt- copy belongs to failed writes.
  for (const auto& f : files_in(bed.backups())) {
    EXPECT_FALSE(f.filename().string().starts_with("ikke-gemt-")) << "no emergency copy";
  }
  // The entry still holds the old stamp: the next plain save is refused too.
  EXPECT_EQ(kind_of(invoke("save_document", save_args(p, "igen\n"))), "changed-on-disk");
}

// A move is answered as an error of kind "moved" whose message is the new path itself, not a
// sentence. The page is expected to send its save again with that path, so the first save writes
// nothing.
TEST(DocumentSave, FollowsAFileRenamedInItsFolder) {
  DocumentBed bed;
  std::vector<std::pair<std::string, std::string>> watched;
  // The callback keeps a reference to watched, a local of this test, and therefore has to be
  // removed before the test returns.
  set_watch_document_hook([&](std::string_view l, std::string_view p) {
    watched.emplace_back(std::string(l), std::string(p));
  });
  const auto p = bed.text("gammelt navn.md", "indhold\n");
  ASSERT_TRUE(invoke("open_document", open_args(p), "tekst-2"));
  const auto renamed = bed.library() / "nyt navn.md";
  stdfs::rename(p, renamed);

  auto r = invoke("save_document", save_args(p, "indhold og mere\n"), "tekst-2");
  EXPECT_EQ(kind_of(r), "moved");
  EXPECT_EQ(message_of(r), renamed.string());
  EXPECT_EQ(read_bytes(renamed), "indhold\n") << "nothing is written on a move";
  // By the time the refusal is answered, the window's path, the file watch and the document list
  // have all gone over to the new name. If one of them stayed behind, the repeated save below
  // would be refused or outside changes would go unnoticed.
  EXPECT_EQ(window_path("tekst-2"), renamed.string());
  ASSERT_FALSE(watched.empty());
  EXPECT_EQ(watched.back(), std::make_pair(std::string("tekst-2"), renamed.string()));
  auto list = open_document_list();
  EXPECT_EQ(list, std::vector<std::string>{renamed.string()});

  // Goes through without a new open_document: the window's hold on the text followed the rename.
  ASSERT_TRUE(invoke("save_document", save_args(renamed, "indhold og mere\n"), "tekst-2"));
  EXPECT_EQ(read_bytes(renamed), "indhold og mere\n");
  set_watch_document_hook(nullptr);
}

// Here the name is unchanged but the folder is not, so looking through the old folder alone would
// not find it. The target lies two levels down in a different branch of the library.
TEST(DocumentSave, FollowsAFileMovedElsewhereInItsLibrary) {
  DocumentBed bed;
  const auto p = bed.text("a/tekst.md", "flyttet tekst\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  const auto moved = bed.library() / "b" / "c" / "tekst.md";
  stdfs::create_directories(moved.parent_path());
  stdfs::rename(p, moved);
  auto r = invoke("save_document", save_args(p, "x\n"));
  EXPECT_EQ(kind_of(r), "moved");
  EXPECT_EQ(message_of(r), moved.string());
}

// Copies that synchronisation tools and packages keep in hidden folders and
// node_modules are not the moved text: the search walks the library as the
// library view does, so the one real twin is found.
TEST(DocumentSave, MovedFileSearchSkipsWhatTheLibraryWalkSkips) {
  DocumentBed bed;
  const auto p = bed.text("a/tekst.md", "flyttet tekst\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  const auto moved = bed.library() / "b" / "tekst.md";
  stdfs::create_directories(moved.parent_path());
  // Hard links: the same content and last-write time as the original.
  for (const char* copy : {".stversions/tekst~1.md", "node_modules/pakke/tekst.md"}) {
    stdfs::create_directories((bed.library() / copy).parent_path());
    // Linked before the rename, while p still leads to the file. Were the two folders searched,
    // there would be three equal candidates instead of one, and the answer would be "gone" as it
    // is for two twins.
    stdfs::create_hard_link(p, bed.library() / copy);
  }
  stdfs::rename(p, moved);
  auto r = invoke("save_document", save_args(p, "x\n"));
  EXPECT_EQ(kind_of(r), "moved");
  EXPECT_EQ(message_of(r), moved.string());
}

// A text that another program renamed to a name that is not UTF-8: the page
// gets a form of the path that survives its JSON and names the same file
// when it comes back, so saving and opening go on.
TEST(DocumentSave, ANameThatIsNotUtf8KeepsItsBytesThroughThePage) {
  // What the page receives: the answer as the bridge writes it as JSON.
  auto through_page = [](const std::string& s) {
    // Written out and parsed again, since the damage would happen in the JSON step: bytes that are
    // not UTF-8 cannot pass through it as they are.
    return Json::parse(to_compact(Json(s))).get<std::string>();
  };
  DocumentBed bed;
  const auto p = bed.text("brev.md", "x\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  // Neither byte can stand here in UTF-8: E6 opens a sequence of three bytes but is followed by a
  // v, and FF does not occur in it at all.
  const stdfs::path renamed = bed.library() / std::string("br\xE6v \xFF.md");
  stdfs::rename(p, renamed);
  auto r = invoke("save_document", save_args(p, "y\n"));
  ASSERT_EQ(kind_of(r), "moved");
  const std::string page = through_page(message_of(r));
  // U+FFFD is what a lossy conversion puts in place of a bad byte. Finding one would mean that two
  // different names could reach the page as the same text, with no way back to the file.
  EXPECT_EQ(page.find("\xEF\xBF\xBD"), std::string::npos) << page;  // no U+FFFD

  Json again = save_args(p, "y\n");
  // The path is set by hand because save_args would spell p, the old name. The request now carries
  // exactly what the page was told.
  again["req"]["path"] = page;
  ASSERT_TRUE(invoke("save_document", again));
  EXPECT_EQ(read_bytes(renamed), "y\n");

  // Releasing has to decode the page's form as well; if it compared the raw text, the entry would
  // stay in the list and the window would go on holding the file.
  ASSERT_TRUE(invoke("release_document", Json{{"path", page}}));
  EXPECT_TRUE(open_document_list().empty());
  auto opened = invoke("open_document", Json{{"path", page}});
  ASSERT_TRUE(opened) << message_of(opened);
  EXPECT_EQ(through_page((*opened)["path"]), page);
  EXPECT_EQ((*opened)["text"], "y\n");

  // A name whose own characters lie in the range the form uses stays itself.
  const auto own = bed.text("\uEF80\uEFFF.md", "z\n");
  // This name is valid UTF-8 but uses characters that the page form reserves for itself. They have
  // to be rewritten too, hence the inequality; left alone, the way back would take them for
  // encoded bytes and name another file.
  const std::string own_page = path_to_page(own.native());
  EXPECT_NE(own_page, own.native());
  EXPECT_EQ(path_from_page(own_page), own.native());
  auto o2 = invoke("open_document", Json{{"path", own_page}}, "tekst-1");
  ASSERT_TRUE(o2) << message_of(o2);
  EXPECT_EQ((*o2)["text"], "z\n");
  // Ordinary names are left as they are.
  EXPECT_EQ(path_to_page("/a/Søren ✓.md"), "/a/Søren ✓.md");
  EXPECT_EQ(path_from_page("/a/Søren ✓.md"), "/a/Søren ✓.md");
}

// Finding the moved file needs a single match. With two equal copies there is no telling which one
// the user means, so the answer is the same as if none had been found.
TEST(DocumentSave, TwoTwinsOrNoneAnswerGone) {
  DocumentBed bed;
  const auto p = bed.text("tvilling.md", "samme\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  const auto a = bed.library() / "kopi a.md";
  const auto b = bed.library() / "kopi b.md";
  stdfs::copy_file(p, a);
  stdfs::copy_file(p, b);
  // Same size, time and content as the original.
  const auto t = stdfs::last_write_time(p);
  // copy_file gives the copies a fresh time. Without setting it back they would not count as
  // twins, and the test would pass for the wrong reason, with no candidate instead of two.
  stdfs::last_write_time(a, t);
  stdfs::last_write_time(b, t);
  stdfs::remove(p);

  auto r = invoke("save_document", save_args(p, "nyt\n"));
  EXPECT_EQ(kind_of(r), "gone");
  EXPECT_EQ(message_of(r), "Filen findes ikke længere det sted, den blev åbnet fra.");
  EXPECT_FALSE(stdfs::exists(p));

  // Told to overwrite, the save writes the file anew where it was.
  ASSERT_TRUE(invoke("save_document", save_args(p, "nyt\n", {{"overwriteExternal", true}})));
  EXPECT_EQ(read_bytes(p), "nyt\n");
}

// The final rename onto the text's own path is made to fail, which leaves the old file whole. The
// typing must then be kept elsewhere, and the message must name the folder.
TEST(DocumentSave, LockedFileLeavesAnEmergencyCopy) {
  DocumentBed bed;
  const auto p = bed.text("låst.md", "på disken\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));

  testing_fs::FaultFs fs;
  // Returning an error number makes the operation fail with it; nullopt lets it through. The path
  // is compared as well, so that the emergency copy, which is written through the same file
  // system, can still be put in place.
  fs.fail = [&](const std::string& op, const stdfs::path& path) -> std::optional<int> {
    if (op == "rename" && path == p) return EBUSY;
    return std::nullopt;
  };
  Reply r;
  {
    // The faulty file system is in force for this block alone, so that nothing after it meets the
    // fault.
    ScopedFileSystemForTesting scoped(fs);
    r = invoke("save_document", save_args(p, "i editoren\n"));
  }
  EXPECT_EQ(kind_of(r), "locked");
  EXPECT_EQ(message_of(r),
            "Filen er åben i et andet program. Penvik gemmer, så snart den bliver lukket dér. Din "
            "tekst er ikke væk. Nødkopi er lagt i mappen " +
                bed.backups().string() + ".");
  EXPECT_EQ(read_bytes(p), "på disken\n");

  std::vector<stdfs::path> copies;
  // The folder can also hold the ordinary backup copy from the first save, so the emergency copy
  // is picked out by the start of its name.
  for (const auto& f : files_in(bed.backups())) {
    if (f.filename().string().starts_with("ikke-gemt-")) copies.push_back(f);
  }
  ASSERT_EQ(copies.size(), 1u);
  const auto& copy = copies[0];
  EXPECT_EQ(read_bytes(copy), "i editoren\n");
  EXPECT_TRUE(copy.filename().string().starts_with("ikke-gemt-"));
  EXPECT_TRUE(copy.filename().string().ends_with("-låst.md"));
}

// A save that failed left the typing in an emergency copy; when the text is
// opened again, the answer names the newest copy that holds more than the
// file, and the copy may be opened beside it. Nothing is taken in.
TEST(DocumentOpen, NamesAnEmergencyCopyNewerThanTheFile) {
  DocumentBed bed;
  const stdfs::path run = bed.home() / "run";
  stdfs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  // A private runtime folder inside the throw-away HOME, since copies are looked for there too and
  // the real one of the machine must not take part.
  bed.env().set("XDG_RUNTIME_DIR", run.string());
  const auto p = bed.text("Roman.md", "på disken\n");
  const auto other = bed.text("Andet.md", "andet\n");

  // The real road: a save that fails leaves its copy.
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  testing_fs::FaultFs faults;
  // The same fault as for a locked file: the text's own rename fails while the copy in the backup
  // folder succeeds.
  faults.fail = [&](const std::string& op, const stdfs::path& path) -> std::optional<int> {
    if (op == "rename" && path == p) return EBUSY;
    return std::nullopt;
  };
  {
    ScopedFileSystemForTesting scoped(faults);
    ASSERT_FALSE(invoke("save_document", save_args(p, "på disken\nog det sidste\n")));
  }
  // Closed so that the openings in the cases below are fresh ones, as after a restart.
  ASSERT_TRUE(invoke("release_document", open_args(p)));
  stdfs::path saved_copy;
  for (const auto& f : files_in(bed.backups())) {
    if (f.filename().string().starts_with("ikke-gemt-")) saved_copy = f;
  }
  ASSERT_FALSE(saved_copy.empty());

  // Dates: the file at second 1000 of the run, copies around it.
  const auto date = [](const stdfs::path& f, long seconds) {
    // The two entries are the access and the modification time. With AT_SYMLINK_NOFOLLOW a link
    // gets the date itself; otherwise the case with a link would redate the text it points to.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << f;
  };
  const auto copy_of = [&](const stdfs::path& folder, const stdfs::path& text, std::int64_t ms,
                           std::string_view body) {
    // The number only goes into the name. The tests set the age through the file's own date, which
    // can be seen in the first two cases: they differ in nothing but the date of the text.
    const stdfs::path c = folder / emergency_copy_name(text, ms);
    write_bytes(c, body);
    return c;
  };
  struct Case {
    std::string what;
    std::function<void()> arrange;
    // A function and not a path, because some of the copies do not exist until arrange has run.
    std::function<stdfs::path()> named;  // empty: none
  };
  stdfs::path in_run;
  stdfs::path newest;
  // The cases run in order on the same folders, and what one leaves behind is there for the next.
  // The text goes to second 1000, then 3000, then back to 1000, and the failed save's copy is
  // deleted in the third case. Put a new case where the dates and copies before it still suit.
  const std::vector<Case> cases = {
      {"the failed save's copy", [&] { date(p, 1000), date(saved_copy, 2000); },
       [&] { return saved_copy; }},
      {"the file saved after it", [&] { date(p, 3000); }, {}},
      {"a copy of the file's own text",
       [&] {
         // The text has to go back to second 1000 first. At 3000 the new copy from second 2000
         // would be passed over for its age, and its equal content would never be put to the test.
         date(p, 1000);
         date(copy_of(bed.backups(), p, 5, "på disken\n"), 2000);
         stdfs::remove(saved_copy);
       },
       {}},
      {"a copy of another text",
       [&] { date(copy_of(bed.backups(), other, 6, "andet mere\n"), 2000); },
       {}},
      {"a link in a copy's name",
       [&] {
         const stdfs::path link = bed.backups() / emergency_copy_name(p, 7);
         stdfs::create_symlink(other, link);
         date(link, 2000);
       },
       {}},
      {"a copy in the runtime folder",
       [&] {
         stdfs::create_directories(run / "penvik-backup");
         ::chmod((run / "penvik-backup").c_str(), 0700);
         in_run = copy_of(run / "penvik-backup", p, 8, "fra nedlukningen\n");
         date(in_run, 2100);
       },
       [&] { return in_run; }},
      {"the newest of two",
       [&] {
         // At this point the copy in the runtime folder, dated 2100, is still there. The one from
         // 2500 in the other folder must win, so both folders have to be weighed together instead
         // of the first hit being taken.
         newest = copy_of(bed.backups(), p, 9, "det allersidste\n");
         date(newest, 2500);
       },
       [&] { return newest; }},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto opened = invoke("open_document", open_args(p));
    ASSERT_TRUE(opened) << c.what;
    EXPECT_EQ((*opened)["text"], "på disken\n") << c.what << ": the file's text, nothing taken in";
    if (!c.named) {
      EXPECT_FALSE(opened->contains("newerCopy")) << c.what << ": " << opened->dump();
    } else {
      // Called after arrange, which is what fills in in_run and newest; earlier it would give an
      // empty path.
      const stdfs::path copy = c.named();
      ASSERT_TRUE(opened->contains("newerCopy")) << c.what;
      const Json& named = (*opened)["newerCopy"];
      EXPECT_EQ(named["path"], copy.string()) << c.what;
      EXPECT_EQ(named["name"], copy.filename().string()) << c.what;
      EXPECT_EQ(named["folder"], copy.parent_path().string()) << c.what;
      EXPECT_TRUE(check_openable(copy.string())) << c.what << ": the copy may be opened beside it";
    }
    ASSERT_TRUE(invoke("release_document", open_args(p))) << c.what;
  }
  EXPECT_EQ(read_bytes(p), "på disken\n");
}

// Uses ETXTBSY where the Danish test uses EBUSY: both error numbers count as a file held by
// another program and give the kind "locked".
TEST(DocumentSave, LockedInEnglish) {
  DocumentBed bed;
  set_ui_english(true);
  const auto p = bed.text("locked.md", "x\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  testing_fs::FaultFs fs;
  fs.fail = [&](const std::string& op, const stdfs::path& path) -> std::optional<int> {
    if (op == "rename" && path == p) return ETXTBSY;
    return std::nullopt;
  };
  Reply r;
  {
    ScopedFileSystemForTesting scoped(fs);
    r = invoke("save_document", save_args(p, "y\n"));
  }
  set_ui_english(false);
  EXPECT_EQ(kind_of(r), "locked");
  EXPECT_TRUE(message_of(r).ends_with(" An emergency copy was saved in " + bed.backups().string() +
                                      "."))
      << message_of(r);
}

// The drive fills up: the text's file and the data folder take nothing more.
// The message names the place that took the copy, or says plainly that none
// did; it never says that the text is safe when it is not.
TEST(DocumentSave, AFullDriveSaysWhereTheTextIs) {
  // The bed is built inside the loop, so both rounds start from an empty HOME and neither finds
  // the other's copies.
  for (const bool runtime_has_room : {true, false}) {
    SCOPED_TRACE(runtime_has_room ? "the runtime folder has room" : "no place has room");
    DocumentBed bed;
    const auto p = bed.text("kapitel.md", "før\n");
    const stdfs::path runtime = bed.home() / "run";
    stdfs::create_directories(runtime);
    stdfs::create_directories(bed.home() / "tmp");
    bed.env().set("XDG_RUNTIME_DIR", runtime.string());
    // The folder for temporary files is moved into the bed too, so that a last attempt at a copy
    // cannot land in the machine's own.
    bed.env().set("TMPDIR", (bed.home() / "tmp").string());
    ASSERT_TRUE(invoke("open_document", open_args(p)));
    testing_fs::FaultFs fs;
    fs.fail = [&](const std::string& op, const stdfs::path& path) -> std::optional<int> {
      // Only writes fail. Opening files and creating folders still work, as they can on a full
      // drive, so the save gets some way before it meets the lack of room.
      if (op != "write") return std::nullopt;
      // Everything below the runtime folder is spared in the first round, which makes it the one
      // place where a copy can succeed. In the second round no path is spared.
      if (runtime_has_room && path.string().starts_with(runtime.string())) return std::nullopt;
      return ENOSPC;
    };
    Reply r;
    {
      ScopedFileSystemForTesting scoped(fs);
      r = invoke("save_document", save_args(p, "efter\n"));
    }
    // A full drive is "io" and not "locked": no other program has to let go of the file, so
    // waiting for one would not help.
    EXPECT_EQ(kind_of(r), "io");
    EXPECT_EQ(read_bytes(p), "før\n");
    const stdfs::path kept = runtime / "penvik-backup";
    if (runtime_has_room) {
      EXPECT_EQ(message_of(r), "Der er ikke plads på drevet. Din tekst er ikke væk. Nødkopi er lagt i mappen " +
                                   kept.string() + ".");
      const auto copies = files_in(kept);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_bytes(copies[0]), "efter\n");
    } else {
      EXPECT_EQ(message_of(r),
                "Der er ikke plads på drevet. Teksten er ikke gemt, og der er ikke plads til en "
                "nødkopi nogen steder. Den findes kun i vinduet: lad det stå åbent, og gør plads "
                "på drevet.");
    }
  }
}

// The backup copy is made before the file is replaced, so failing to read the original ends the
// save. Going on would overwrite the sole copy of the old text.
TEST(DocumentSave, FailedBackupCopyStopsTheSave) {
  DocumentBed bed;
  const auto p = bed.text("kilde.md", "original\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  testing_fs::FaultFs fs;
  // Another program holds the file while the backup copy reads it.
  fs.fail = [&](const std::string& op, const stdfs::path& path) -> std::optional<int> {
    if (op == "open" && path == p) return EBUSY;
    return std::nullopt;
  };
  Reply r;
  {
    ScopedFileSystemForTesting scoped(fs);
    r = invoke("save_document", save_args(p, "ny\n"));
  }
  EXPECT_EQ(kind_of(r), "locked");
  EXPECT_EQ(read_bytes(p), "original\n");
  // Not recorded as backed up: the next save copies first.
  ASSERT_TRUE(invoke("save_document", save_args(p, "ny\n")));
  // The refused save may have left an ikke-gemt- copy in the same folder. It is left out of the
  // count, since the question is whether the second save made the ordinary backup.
  std::size_t backups = 0;
  for (const auto& f : files_in(bed.backups())) {
    backups += f.filename().string().starts_with("ikke-gemt-") ? 0 : 1;
  }
  EXPECT_EQ(backups, 1u);
}

// ---- Ownership ---------------------------------------------------------------

TEST(DocumentRegistry, SaveOnlyFromTheWindowThatHoldsTheText) {
  DocumentBed bed;
  const auto p = bed.text("ejer.md", "x\n");
  // Being inside the library is not enough: a save needs an entry in the document list, and
  // nothing has been opened yet. A text held by another window gives the same kind but its own
  // message.
  auto never = invoke("save_document", save_args(p, "y\n"));
  EXPECT_EQ(kind_of(never), "not-open");
  EXPECT_EQ(message_of(never), "Filen er ikke åben.");

  ASSERT_TRUE(invoke("open_document", open_args(p), "tekst-1"));
  auto other = invoke("save_document", save_args(p, "y\n"), "main");
  EXPECT_EQ(kind_of(other), "not-open");
  EXPECT_EQ(message_of(other), "Filen er ikke åben i dette vindue.");

  auto twice = invoke("open_document", open_args(p), "main");
  EXPECT_EQ(kind_of(twice), "already-open");
  EXPECT_EQ(message_of(twice), "Teksten er allerede åben i et andet vindue.");

  // Releasing from a window that does not hold it changes nothing.
  auto released = invoke("release_document", open_args(p), "main");
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, nullptr);
  EXPECT_EQ(open_document_list().size(), 1u);

  // Spelled with a doubled separator it is the same entry.
  const std::string doubled = bed.library().string() + "//./ejer.md";
  EXPECT_TRUE(invoke("save_document", save_args(doubled, "y\n"), "tekst-1"));

  ASSERT_TRUE(invoke("release_document", open_args(p), "tekst-1"));
  EXPECT_TRUE(open_document_list().empty());
  // Another window can take the text once its holder has let go.
  EXPECT_TRUE(invoke("open_document", open_args(p), "main"));
}

// A second opening from the holding window is a reload, not an "already-open" refusal, and it
// reads the file again instead of answering with what it read before.
TEST(DocumentRegistry, TheSameWindowMayOpenItsTextAgain) {
  DocumentBed bed;
  const auto p = bed.text("igen.md", "en\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  write_bytes(p, "to\n");
  auto again = invoke("open_document", open_args(p));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["text"], "to\n");
  // The entry took the new stamp: saving is not an outside change now.
  EXPECT_TRUE(invoke("save_document", save_args(p, "tre\n")));
}

TEST(DocumentRegistry, LetterCaseMakesTwoTexts) {
  DocumentBed bed;
  const auto a = bed.text("Kap.md", "A\n");
  const auto b = bed.text("kap.md", "b\n");
  ASSERT_TRUE(invoke("open_document", open_args(a), "main"));
  ASSERT_TRUE(invoke("open_document", open_args(b), "tekst-1"));
  EXPECT_EQ(open_document_list().size(), 2u);
}

// "..", a link to the file and a link to its folder all name the text that
// another window holds.
TEST(DocumentRegistry, AnotherSpellingOfAnOpenTextIsAlreadyOpen) {
  DocumentBed bed;
  const auto p = bed.text("sub/a.md", "A\n");
  // sub2 has to exist, because the system walks through it before the ".." takes it back out.
  stdfs::create_directories(bed.library() / "sub2");
  stdfs::create_symlink(p, bed.library() / "link.md");
  stdfs::create_directory_symlink(bed.library() / "sub", bed.library() / "genvej");
  ASSERT_TRUE(invoke("open_document", open_args(p), "main"));
  // The keys of these three spellings differ from that of p, so a comparison of the texts alone
  // would let all of them in. They have to be recognised by the file they lead to.
  const std::string others[] = {
      bed.library().string() + "/sub2/../sub/a.md",
      (bed.library() / "link.md").string(),
      (bed.library() / "genvej" / "a.md").string(),
  };
  for (const auto& other : others) {
    auto r = invoke("open_document", Json{{"path", other}}, "tekst-1");
    EXPECT_EQ(kind_of(r), "already-open") << other;
  }
  EXPECT_EQ(open_document_list().size(), 1u);
  // Held the other way round as well.
  ASSERT_TRUE(invoke("release_document", open_args(p), "main"));
  // Now the entry is made through the link and asked for by the real path, so the check must
  // resolve both sides and not just the newcomer.
  ASSERT_TRUE(invoke("open_document", Json{{"path", others[1]}}, "tekst-1"));
  EXPECT_EQ(kind_of(invoke("open_document", open_args(p), "main")), "already-open");
  // A different file is still a different text.
  const auto q = bed.text("sub/b.md", "B\n");
  EXPECT_TRUE(invoke("open_document", open_args(q), "main"));
}

// A save finishes by removing what writers of this file that were killed
// mid-write left behind; a live writer's temporary stays.
TEST(DocumentSave, RemovesTheTemporariesOfKilledWriters) {
  DocumentBed bed;
  const auto p = bed.text("kap.md", "x\n");
  // Gives a process number that surely was in use and is no longer. The child leaves by _exit so
  // that it neither flushes the test's buffers nor runs its cleanup, and waiting for it removes it
  // from the process table.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const auto stale = bed.library() / (".kap.md." + std::to_string(dead) + "-100.kx.tmp");
  // The name of a temporary carries the number of the process that writes it. The parent's number
  // stands for a writer that is alive and is not this process.
  const auto live = bed.library() / (".kap.md." + std::to_string(::getppid()) + "-200.kx.tmp");
  write_bytes(stale, std::string(1 << 20, 'x'));
  write_bytes(live, "y");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  // The cleaning belongs to the save; both temporaries are still there after the opening, as far
  // as this test relies on it.
  ASSERT_TRUE(invoke("save_document", save_args(p, "y\n")));
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(stdfs::exists(live));
  EXPECT_EQ(read_bytes(p), "y\n");
}

TEST(DocumentRegistry, PoisonedListAnswersTheInternalError) {
  DocumentBed bed;
  const auto p = bed.text("gift.md", "x\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  // The lock is a temporary that ends with this statement. Held any longer, it would block the
  // commands below, which need the same list.
  app_state().documents.lock()->poison();
  for (const char* name : {"open_document", "save_document"}) {
    Json args = std::string(name) == "open_document" ? open_args(p) : save_args(p, "y\n");
    auto r = invoke(name, args);
    EXPECT_EQ(kind_of(r), "io") << name;
    EXPECT_EQ(message_of(r), "Intern fejl: dokumentlisten er låst.") << name;
  }
  // Unlike opening and saving, releasing answers success on a poisoned list, and reading the list
  // gives an empty one.
  auto released = invoke("release_document", open_args(p));
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, nullptr);
  EXPECT_TRUE(open_document_list().empty());
  EXPECT_EQ(read_bytes(p), "x\n");
}

// The two sets lean opposite ways when poisoned. The record of backups counts every text as
// already copied, so saving goes on; the record of allowed paths counts nothing as allowed, so a
// file outside the libraries stays closed.
TEST(DocumentRegistry, PoisonedSetsFailSafe) {
  DocumentBed bed;
  const auto p = bed.text("sæt.md", "x\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  app_state().backed_up.lock()->poison();
  // Counted as backed up already: no copy, except before overwriting.
  ASSERT_TRUE(invoke("save_document", save_args(p, "y\n")));
  EXPECT_TRUE(files_in(bed.backups()).empty());
  // Overwriting an outside change does not ask the record at all, and so still makes its copy.
  ASSERT_TRUE(invoke("save_document", save_args(p, "z\n", {{"overwriteExternal", true}})));
  EXPECT_EQ(files_in(bed.backups()).size(), 1u);

  app_state().allowed.lock()->poison();
  const auto outside = bed.home() / "andet" / "fri.md";
  write_bytes(outside, "x\n");
  // This call has no effect on the poisoned set. With a sound one the opening below would succeed.
  allow_path(outside.string());
  EXPECT_EQ(kind_of(invoke("open_document", open_args(outside), "tekst-1")), "io");
}

// Doubled slashes, "." steps and a trailing slash make no difference to a key. The comparison is
// made on the text alone, and the files named here need not exist.
TEST(DocumentRegistry, KeysCompareAsPathsDo) {
  const std::pair<std::string, std::string> same[] = {
      {"/a/b.md", "/a//b.md"}, {"/a/b.md", "/a/./b.md"}, {"/a/b/", "/a/b"}, {"/", "//"}};
  for (const auto& [x, y] : same) EXPECT_EQ(document_key(x), document_key(y)) << x << " " << y;
  // ".." is not folded away, because a folder in front of it may be a link, and then the parent is
  // somewhere else. Such spellings are matched by the file they lead to when a text is opened.
  const std::pair<std::string, std::string> differ[] = {
      {"/a/B.md", "/a/b.md"}, {"a/b.md", "/a/b.md"}, {"/a/../b.md", "/b.md"}};
  for (const auto& [x, y] : differ) EXPECT_NE(document_key(x), document_key(y)) << x << " " << y;
}

// Used for window titles. Only a lower-case ending at the very end goes, and .txt stays, so
// STOR.MD keeps its ending although it can be opened as a text.
TEST(DocumentRegistry, StripMarkdownExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"Kapitel 3.md", "Kapitel 3"}, {"noter.markdown", "noter"},
      {"liste.txt", "liste.txt"},    {".md", ""},
      {"STOR.MD", "STOR.MD"},        {"a.md.txt", "a.md.txt"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_markdown_extension(in), out) << in;
}

// ---- Opening -------------------------------------------------------------------

TEST(DocumentOpen, OnlyTextFilesInsideTheLibrariesOrAllowed) {
  DocumentBed bed;
  EXPECT_TRUE(invoke("open_document", open_args(bed.text("STOR.MD", "x\n"))));
  // The last name consists of nothing but the ending. A leading dot makes it a hidden name without
  // an extension, so it is refused like the one with no ending.
  for (const char* name : {"brev.docx", "uden-endelse", ".md"}) {
    auto r = invoke("open_document", open_args(bed.text(name, "x\n")), "tekst-9");
    EXPECT_EQ(kind_of(r), "io") << name;
    EXPECT_EQ(message_of(r), "Kun tekstfiler (.md, .markdown, .txt) kan åbnes her.") << name;
  }
  const auto outside = bed.home() / "andet" / "fri.md";
  write_bytes(outside, "udenfor\n");
  auto refused = invoke("open_document", open_args(outside), "tekst-3");
  EXPECT_EQ(kind_of(refused), "io");
  EXPECT_EQ(message_of(refused),
            "Filen ligger uden for dine biblioteker. Åbn den med Ctrl+Shift+O.");
  // Allowing applies to this one path, and the same call from the same window then succeeds.
  allow_path(outside.string());
  EXPECT_TRUE(invoke("open_document", open_args(outside), "tekst-3"));
}

// The file lies outside the library and is never passed to allow_path, yet it opens in the bed's
// surroundings. Setting KX_TEST to "yes" closes it, so the value counts and not merely that the
// variable is set.
TEST(DocumentOpen, TestsPrivateFolderOnlyUnderTest) {
  DocumentBed bed;
  const auto p = bed.home() / "repo" / "tests" / "private" / "fixtur.md";
  write_bytes(p, "x\n");
  EXPECT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("release_document", open_args(p)));
  bed.env().set("KX_TEST", "yes");
  EXPECT_EQ(kind_of(invoke("open_document", open_args(p))), "io");
}

TEST(DocumentSession, RecentTextsAndCursorsOutsideTestMode) {
  DocumentBed bed;
  // Taken away so that recent texts and cursors are recorded as in an ordinary run.
  bed.env().unset("KX_TEST");
  const auto a = bed.text("a.md", "aaa\n");
  const auto b = bed.text("b.md", "bbb\n");
  ASSERT_TRUE(invoke("open_document", open_args(a)));
  auto opened = invoke("open_document", open_args(b), "tekst-1");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["cursor"], nullptr);
  // Newest first. The save of a further down moves it to the front again without listing it twice.
  EXPECT_EQ(recent_texts(), (std::vector<std::string>{b.string(), a.string()}));

  // The cursor is stored by the save, not by the release, and comes back with the next opening. A
  // text never saved with one answers null, as b did above.
  ASSERT_TRUE(invoke("save_document", save_args(a, "aaaa\n", {{"cursor", 3}})));
  EXPECT_EQ(recent_texts(), (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ(session_last_text(), a.string());
  ASSERT_TRUE(invoke("release_document", open_args(a)));
  auto again = invoke("open_document", open_args(a));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["cursor"], 3);

  // A note window leaves the recent texts alone.
  const auto n = bed.text("note.md", "n\n");
  ASSERT_TRUE(invoke("open_document", open_args(n), "note-1"));
  // Sent with a cursor on purpose: neither the list here nor the stored cursors below may show any
  // trace of the note.
  ASSERT_TRUE(invoke("save_document", save_args(n, "nn\n", {{"cursor", 1}}), "note-1"));
  EXPECT_EQ(recent_texts(), (std::vector<std::string>{a.string(), b.string()}));

  // What the next run reads back.
  auto stored = parse_session(read_bytes(bed.data() / "session.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last, a.string());
  EXPECT_EQ(stored->recent, (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ(stored->cursors, (std::vector<std::pair<std::string, std::uint64_t>>{{a.string(), 3}}));
  wait_for_jump_list_for_testing();
}

// The picked file lies outside the library and is not allowed beforehand, so its opening shows
// that choosing it in the dialog is what allows it.
TEST(DocumentOpen, PickedFileIsAllowedAndOpened) {
  DocumentBed bed;
  ScriptedDialogs dialogs;
  ScopedDialogsForTesting scoped(dialogs);
  const auto outside = bed.home() / "andet" / "valgt.md";
  write_bytes(outside, "valgt\n");
  // Answers are handed out in the order they are scripted: the first dialog is cancelled, the
  // second picks the file. Cancelling is a success with null, not an error the page would have to
  // show.
  dialogs.script_pick(std::nullopt);
  dialogs.script_pick(outside);

  auto cancelled = invoke("pick_document", Json::object());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, nullptr);

  auto picked = invoke("pick_document", Json::object());
  ASSERT_TRUE(picked) << message_of(picked);
  EXPECT_EQ((*picked)["path"], outside.string());
  EXPECT_EQ((*picked)["text"], "valgt\n");
  auto asked = dialogs.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Åbn en tekst");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "Tekst");
  EXPECT_EQ(asked[0].filters[0].extensions, (std::vector<std::string>{"md", "markdown", "txt"}));
}

TEST(DocumentOpen, ReadFailuresHaveTheirOwnMessages) {
  DocumentBed bed;
  // The folder is given a text's ending so that it gets past the check of names and reaches the
  // message about folders.
  stdfs::create_directories(bed.library() / "mappe.md");
  auto folder = invoke("open_document", open_args(bed.library() / "mappe.md"));
  EXPECT_EQ(kind_of(folder), "io");
  EXPECT_EQ(message_of(folder), "Det er en mappe, ikke en tekst. Åbn den i biblioteket.");

  // A missing file inside a library is outside every library (it has no
  // canonical form); allowed, it reads as gone.
  const auto missing = bed.library() / "væk.md";
  allow_path(missing.string());
  auto gone = invoke("open_document", open_args(missing));
  EXPECT_EQ(kind_of(gone), "io");
  EXPECT_EQ(message_of(gone), "Filen findes ikke længere det sted, den blev åbnet fra.");

  // A UTF-16 mark followed by a single byte, which is half a unit and cannot be decoded. The
  // literal is split because the a would otherwise be read as part of the hex escape.
  const auto damaged = bed.text("skadet.md", std::string("\xff\xfe"
                                                         "a",
                                                         3));
  auto bad = invoke("open_document", open_args(damaged));
  EXPECT_EQ(kind_of(bad), "io");
  EXPECT_FALSE(message_of(bad).empty());

  const auto p = bed.text("låst.md", "x\n");
  testing_fs::FaultFs fs;
  fs.fail = [&](const std::string& op, const stdfs::path& path) -> std::optional<int> {
    if (op == "open" && path == p) return EBUSY;
    if (op == "open" && path.filename() == "nej.md") return EACCES;
    if (op == "open" && path.filename() == "io.md") return EIO;
    return std::nullopt;
  };
  const auto denied = bed.text("nej.md", "x\n");
  const auto broken = bed.text("io.md", "x\n");
  // Stays in force to the end of the test. The files above are written with ordinary streams,
  // which do not go through it.
  ScopedFileSystemForTesting scoped(fs);
  EXPECT_EQ(message_of(invoke("open_document", open_args(p))),
            "Filen er låst af et andet program. Luk den dér, og prøv igen.");
  EXPECT_TRUE(message_of(invoke("open_document", open_args(denied)))
                  .starts_with("Du har ikke lov til at læse filen."));
  EXPECT_EQ(message_of(invoke("open_document", open_args(broken))),
            "Filen kunne ikke åbnes: Fejl ved læsning eller skrivning.");
  // None of the failed openings may leave an entry behind, or the window would seem to hold a text
  // it never got.
  EXPECT_TRUE(open_document_list().empty());
}

// A FIFO, socket or device named like a text is refused at once: nothing
// waits for a writer or reads without end while the document list is held.
TEST(DocumentOpen, PipesSocketsAndDevicesAreNotReadable) {
  DocumentBed bed;
  const auto held = bed.text("holdt.md", "x\n");
  // Another window holds a text throughout, so that a list kept locked by a waiting open would
  // show in its save at the end.
  ASSERT_TRUE(invoke("open_document", open_args(held), "tekst-1"));

  const auto fifo = bed.library() / "rør.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = bed.library() / "sokkel.md";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, to leave room for the closing zero. The copy below does not bring one; it comes
  // from addr having been cleared.
  ASSERT_LT(sock.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto zero = bed.library() / "nul.md";
  // The link sits in the library but leads out of it, so it has to be allowed. Otherwise it would
  // be refused for its place and never reach the check for ordinary files.
  stdfs::create_symlink("/dev/zero", zero);
  allow_path(zero.string());

  for (const auto& p : {fifo, sock, zero}) {
    auto r = invoke("open_document", open_args(p));
    EXPECT_EQ(kind_of(r), "io") << p;
    EXPECT_EQ(message_of(r), "Filen kunne ikke åbnes: det er ikke en almindelig fil.") << p;
    // Free a reader that waits on the pipe, so a failure does not hang here.
    if (int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
  }
  ::close(s);
  // The other window's saves were never held up.
  EXPECT_TRUE(invoke("save_document", save_args(held, "y\n"), "tekst-1"));
  EXPECT_EQ(open_document_list().size(), 1u);
}

// A stored version whose authors nest without end reads as damaged: the
// text opens as if the version had no authors.
TEST(DocumentOpen, DeeplyNestedStoredAuthorsAreDamagedNotACrash) {
  DocumentBed bed;
  const auto p = bed.text("dyb.md", "en\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("release_document", open_args(p)));
  {
    // The lock is confined to this block, because the opening below needs the history itself.
    auto lock = lock_history(*history_db());
    // Well-formed JSON, only 100,000 arrays deep. A parser that calls itself for each level could
    // run out of stack on it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    sqlite3_stmt* st = nullptr;
    // Without a WHERE it changes all versions, which in this bed is the single one stored by the
    // first opening.
    ASSERT_EQ(sqlite3_prepare_v2(lock->conn(), "UPDATE version SET authors = ?1", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, deep.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // The file is changed so that it no longer equals the stored version and the opening has to
  // compare the two.
  write_bytes(p, "en\nto\n");
  auto again = invoke("open_document", open_args(p));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["text"], "en\nto\n");
  EXPECT_EQ((*again)["authors"], Json::array());
}

// A release between the openings makes the second a real one. It finds the newest version equal to
// the file and stores nothing, so looking at a text does not fill the history.
TEST(DocumentOpen, FirstOpeningStoresAVersionAndAnUnchangedOneDoesNot) {
  DocumentBed bed;
  const auto p = bed.text("historik.md", "tekst\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  EXPECT_EQ(version_sources(p), std::vector<std::string>{"first"});
  ASSERT_TRUE(invoke("release_document", open_args(p)));
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  EXPECT_EQ(version_sources(p), std::vector<std::string>{"first"});
}

// The comparison is with the stored version, as the text was closed when the edit came. Without a
// trailer the new stretches are reported under external, but no author is made up for them.
TEST(DocumentOpen, OutsideEditWithoutTrailerIsReportedButNotAttributed) {
  DocumentBed bed;
  const auto p = bed.text("udefra.md", "Et afsnit.\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("release_document", open_args(p)));
  write_bytes(p, "Et nyt afsnit.\n  \nTo.\n");
  auto r = invoke("open_document", open_args(p));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["hasBlock"], false);
  EXPECT_EQ((*r)["authors"], Json::array());
  // "nyt " at 3 and "To." after the blank line; the white-space-only
  // insertion is not listed.
  const Json external = (*r)["external"];
  ASSERT_FALSE(external.empty());
  EXPECT_EQ(external[0]["start"], 3);
  EXPECT_EQ(version_sources(p), (std::vector<std::string>{"first", "external"}));
  // Holds for spans beyond the first as well: an empty one would mark nothing in the editor.
  for (const auto& span : external) EXPECT_LT(span["start"].get<int>(), span["end"].get<int>());
}

// The trailer carries a digest of its text, and authorship survives even when that digest no
// longer fits: the stored text is compared with the file, and the known spans are moved along.
TEST(DocumentOpen, UnverifiedTrailerCarriesAuthorshipAndGivesAdditionsToClaude) {
  DocumentBed bed;
  const std::string body = "Ruth skrev dette.";
  const std::string text = join_trailer(body, {human("Ruth", {{0, 17}}, "r1")}, nullptr, penvik::LineEnding::Lf);
  const auto p = bed.text("forfatter.md", text);
  auto first = invoke("open_document", open_args(p));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["hasBlock"], true);
  EXPECT_EQ((*first)["text"], body);
  EXPECT_EQ((*first)["authors"].size(), 1u);
  ASSERT_TRUE(invoke("release_document", open_args(p)));

  // Another program puts words in front; the trailer's digest no longer matches.
  const std::string changed = "Indsat. " + text;
  // The insertion is 8 characters long, so the span 0 to 17 becomes 8 to 25 and the new stretch is
  // 0 to 8. That stretch goes to the author of kind "ai" and is listed under external too.
  write_bytes(p, changed);
  auto r = invoke("open_document", open_args(p));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["hasBlock"], true);
  EXPECT_EQ((*r)["text"], "Indsat. " + body);
  const Json authors = (*r)["authors"];
  ASSERT_EQ(authors.size(), 2u) << authors.dump();
  EXPECT_EQ(authors[0]["author"]["name"], "Ruth");
  EXPECT_EQ(authors[0]["spans"], Json::parse(R"([{"start":8,"end":25}])"));
  EXPECT_EQ(authors[1]["author"]["kind"], "ai");
  EXPECT_EQ(authors[1]["author"]["name"], "Claude");
  EXPECT_EQ(authors[1]["spans"], Json::parse(R"([{"start":0,"end":8}])"));
  EXPECT_EQ((*r)["external"], Json::parse(R"([{"start":0,"end":8}])"));
  // With one human author, that author is "me", identifier included.
  EXPECT_EQ((*r)["me"]["name"], "Ruth");
  EXPECT_EQ((*r)["me"]["identifier"], "r1");
}

// join_trailer makes a digest that fits the new text. The file then speaks for itself: its authors
// are taken as they are and nothing is external, although the text shares little with the stored
// version.
TEST(DocumentOpen, VerifiedTrailerWinsOverTheStoredVersion) {
  DocumentBed bed;
  const auto p = bed.text("vinder.md", "gammel tekst\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("release_document", open_args(p)));
  const std::string body = "helt ny tekst\n";
  write_bytes(p, join_trailer(body, {human("A", {{0, 4}}), human("B", {{5, 8}})}, nullptr, penvik::LineEnding::Lf));
  auto r = invoke("open_document", open_args(p));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["external"], Json::array());
  EXPECT_EQ((*r)["authors"].size(), 2u);
  // Two human authors: "me" is a fresh author named after the settings.
  EXPECT_EQ((*r)["me"], Json::parse(R"({"kind":"human","name":"Ruth","identifier":null})"));
  // The changed text is still stored as an outside version; a fitting trailer settles who wrote
  // it, not whether it gets into the history.
  EXPECT_EQ(version_sources(p), (std::vector<std::string>{"first", "external"}));
}

// The text has two human authors on purpose. With one, that author would be taken as the writer
// and the settings would not be asked.
TEST(DocumentOpen, WithoutAnAuthorNameTheWriterIsNamedAfterTheAccount) {
  DocumentBed bed;
  const auto p = bed.text("konto.md", join_trailer("to forfattere\n", {human("A", {{0, 2}}), human("B", {{3, 5}})},
                                                  nullptr, penvik::LineEnding::Lf));
  // [the settings' name, the name the writer types under]
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, penvik::account_name()}, {"  Ida  ", "Ida"}, {"  ", penvik::account_name()},
      {"", penvik::account_name()}};
  ASSERT_FALSE(penvik::account_name().empty());
  for (const auto& [setting, name] : rows) {
    // Loaded afresh and changed in one member, so that the library in the settings stays and the
    // text can still be opened.
    Settings s = load_settings();
    s.authorName = setting;
    ASSERT_TRUE(write_settings(s));
    auto r = invoke("open_document", open_args(p));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["me"]["name"], name) << setting.value_or("(none)");
    ASSERT_TRUE(invoke("release_document", open_args(p)));
  }
}

TEST(DocumentOpen, AnswerHasEveryMemberInOrder) {
  DocumentBed bed;
  const auto p = bed.text("felter.md", "x\n");
  // Set past the end of a text of two characters: the answer gives the stored number as it is,
  // without fitting it to the text.
  set_session_cursor_for_testing(p.string(), 7);
  auto r = invoke("open_document", open_args(p));
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  // Iteration follows the order in which the members were added, so this pins the order as well as
  // the names. A newerCopy member appears only when there is such a copy.
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "name", "text", "authors", "me", "staleBlocks",
                                      "mixedEol", "repaired", "cursor", "hasBlock", "external",
                                      "draftGen"}));
  EXPECT_EQ((*r)["cursor"], 7);
  EXPECT_EQ((*r)["repaired"], 0);
}

TEST(DocumentOpen, AllowsTheTextsFolderButNeverTheHomeFolderAsAWhole) {
  DocumentBed bed;
  std::vector<std::string> allowed;
  // Both hooks in this test write to its local lists, so they are removed at the end.
  set_asset_allow_hook([&](const stdfs::path& f) { allowed.push_back(f.string()); });
  std::vector<std::pair<std::string, std::string>> titles;
  set_window_title_hook([&](std::string_view l, std::string_view t) {
    titles.emplace_back(std::string(l), std::string(t));
  });

  const auto in_home = bed.home() / "løs.md";
  write_bytes(in_home, "x\n");
  allow_path(in_home.string());
  ASSERT_TRUE(invoke("open_document", open_args(in_home)));
  ASSERT_EQ(allowed.size(), 1u);
  // Allowing the folder of this text would open the whole home folder to the page. Only the
  // "medier" folder beside the text is allowed, and it need not exist yet.
  EXPECT_EQ(allowed[0], (bed.home() / "medier").string());
  EXPECT_EQ(titles.back(), std::make_pair(std::string("main"), std::string("løs")));

  // The folder above the home folder: only its "medier" either.
  const auto above = bed.home().parent_path() / (bed.home().filename().string() + "-over.md");
  write_bytes(above, "x\n");
  allow_path(above.string());
  ASSERT_TRUE(invoke("open_document", open_args(above), "tekst-2"));
  stdfs::remove(above);
  EXPECT_EQ(allowed.back(), (bed.home().parent_path() / "medier").string());

  const auto p = bed.text("kapitel.markdown", "x\n");
  ASSERT_TRUE(invoke("open_document", open_args(p), "tekst-1"));
  // A text in an ordinary folder does allow that folder whole; the narrow rule is for the home
  // folder and those above it.
  EXPECT_EQ(allowed.back(), bed.library().string());
  EXPECT_EQ(titles.back(), std::make_pair(std::string("tekst-1"), std::string("kapitel")));
  EXPECT_EQ(window_path("tekst-1"), p.string());
  set_asset_allow_hook(nullptr);
  set_window_title_hook(nullptr);
}

// Decided on the disk's own paths: the home folder, a folder above it and
// the root are never allowed whole, however they are spelled; a text in one
// of them allows only itself and its own "medier".
TEST(DocumentOpen, HomeFolderAndTheFoldersAboveItAreNeverAllowedWhole) {
  DocumentBed bed;
  // The bed registers the document commands alone, and add_library is not one of them.
  register_library_folder_commands();
  std::vector<std::string> allowed;
  set_asset_allow_hook([&](const stdfs::path& f) { allowed.push_back(f.string()); });
  // Resolved first, because the answers of path_allowed are compared as paths on the disk, and the
  // folder for temporary files may itself be reached through a link.
  const stdfs::path home = stdfs::canonical(bed.home());
  const stdfs::path above = home.parent_path();

  const auto in_home = home / "løs.md";
  write_bytes(in_home, "x\n");
  stdfs::create_directories(home / "medier" / "fotos");
  allow_path(in_home.string());
  ASSERT_TRUE(invoke("open_document", open_args(in_home)));
  // The answer is the allowed entry that covers the path, not the path asked for: the text covers
  // itself, while a folder inside "medier" is covered by "medier".
  EXPECT_EQ(path_allowed(in_home), in_home);
  EXPECT_EQ(path_allowed(home / "medier" / "fotos"), home / "medier");
  EXPECT_FALSE(path_allowed(home));
  EXPECT_FALSE(path_allowed(home / "Documents"));
  const auto sibling = home / "anden.md";
  write_bytes(sibling, "x\n");
  // A text beside an allowed one is not allowed along with it.
  EXPECT_EQ(kind_of(invoke("open_document", open_args(sibling), "tekst-1")), "io");

  // A text in the folder above: the home folder and other users' folders stay closed.
  const auto over = above / (home.filename().string() + "-over.md");
  write_bytes(over, "x\n");
  // Stands in for another user's home folder, next to this one and below the same parent.
  const auto other_user = above / (home.filename().string() + "-anden") / "brev.md";
  write_bytes(other_user, "x\n");
  allow_path(over.string());
  ASSERT_TRUE(invoke("open_document", open_args(over), "tekst-2"));
  EXPECT_FALSE(path_allowed(home));
  EXPECT_FALSE(path_allowed(other_user.parent_path()));
  EXPECT_EQ(kind_of(invoke("open_document", open_args(other_user), "tekst-3")), "io");
  EXPECT_EQ(kind_of(invoke("open_document", open_args(sibling), "tekst-3")), "io");
  // Through a "medier" that is a link, nothing.
  stdfs::create_directory_symlink(home, above / "medier");
  EXPECT_FALSE(path_allowed(home));
  stdfs::remove(above / "medier");
  stdfs::remove(over);
  stdfs::remove_all(other_user.parent_path());

  // Library folders that are the home folder or above it under another name.
  stdfs::create_directory_symlink(home, home / "Documents" / "genvej");
  // Six ways to name the home folder or a folder above it, among them a link, "." and ".." steps
  // and the root. Comparing the text of the paths would catch only some.
  const stdfs::path spellings[] = {
      above, home / "Documents" / "genvej", home / ".." / home.filename(), home / ".",
      "/",   bed.home() / "Documents" / "..",
  };
  allowed.clear();
  for (const auto& folder : spellings) {
    set_folder_dialog_hook(
        [&](std::string_view, std::string_view) { return std::optional<stdfs::path>(folder); });
    // Adding the folder as a library succeeds in all six cases. What must not happen is that the
    // hook hears of it, which is checked once after the loop.
    ASSERT_TRUE(invoke("add_library", Json::object())) << folder;
  }
  EXPECT_EQ(allowed, std::vector<std::string>{});
  // An ordinary folder under the home folder still is.
  stdfs::create_directories(home / "Skrivning");
  set_folder_dialog_hook(
      [&](std::string_view, std::string_view) { return std::optional(home / "Skrivning"); });
  ASSERT_TRUE(invoke("add_library", Json::object()));
  EXPECT_EQ(allowed, std::vector<std::string>{(home / "Skrivning").string()});
  set_folder_dialog_hook(nullptr);
  set_asset_allow_hook(nullptr);
}

// ---- Versions and authorship through saves ---------------------------------------

TEST(DocumentSave, SavesWithinTheFoldWindowStoreOneVersion) {
  DocumentBed bed;
  // With the clock held still, the age of a version is exactly what the test adds to it.
  set_clock_for_testing(1'800'000'000'000, 0);
  const auto p = bed.text("versioner.md", "a\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("save_document", save_args(p, "ab\n")));
  // One millisecond short of ten minutes after the first save, so "abc" goes into the same
  // version. The millisecond added later makes it 600,000, and "abcd" gets its own although it
  // follows "abc" at once: the time runs from the version's start, not from its latest save.
  advance_clock_for_testing(599'999);
  ASSERT_TRUE(invoke("save_document", save_args(p, "abc\n")));
  EXPECT_EQ(version_sources(p), (std::vector<std::string>{"first", "app"}));
  advance_clock_for_testing(1);
  ASSERT_TRUE(invoke("save_document", save_args(p, "abcd\n")));
  EXPECT_EQ(version_sources(p), (std::vector<std::string>{"first", "app", "app"}));
}

// Saving replaces the trailer with one for the new text and authors, and the history keeps the
// authors too. Reopening must give the same spans and find nothing external, which shows that the
// new digest fits.
TEST(DocumentSave, TrailerKeepsAuthorshipAcrossOpenSaveOpen) {
  DocumentBed bed;
  const std::string body = "Første linje.";
  const auto p = bed.text("spor.md", join_trailer(body, {human("Ruth", {{0, 7}})}, nullptr, penvik::LineEnding::Lf));
  ASSERT_TRUE(invoke("open_document", open_args(p)));

  const Json authors = Json::parse(
      R"([{"author":{"kind":"human","name":"Ruth","identifier":null},"spans":[{"start":0,"end":7}]},
          {"author":{"kind":"ai","name":"Claude","identifier":null},"spans":[{"start":15,"end":26}]}])");
  ASSERT_TRUE(
      invoke("save_document", save_args(p, "Første linje.\nAnden linje.", {{"authors", authors}})));
  const std::string on_disk = read_bytes(p);
  EXPECT_TRUE(on_disk.starts_with("Første linje.\nAnden linje.\n\n---\n")) << on_disk;
  EXPECT_NE(on_disk.find("\n---\n"), std::string::npos) << on_disk;
  EXPECT_NE(newest_version_authors(p).find("Claude"), std::string::npos);

  ASSERT_TRUE(invoke("release_document", open_args(p)));
  auto again = invoke("open_document", open_args(p));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["text"], "Første linje.\nAnden linje.");
  EXPECT_EQ((*again)["authors"], authors);
  EXPECT_EQ((*again)["external"], Json::array());
}

// A long text made of blocks that each look like the start of a trailer,
// with a closing line at the end: the scan is one pass, so even 8 MB of it
// opens (within the call's hang guard), and finds exactly the whole blocks.
TEST(DocumentOpen, ManyLookalikeTrailerBlocksOpenAndOnlyWholeOnesCount) {
  DocumentBed bed;
  // Differs from a whole block in its last line alone, where a word stands in place of the three
  // dots. Each block is 68 bytes, so 8 MB takes over 120,000 of them, and searching ahead to the
  // end from each would take far too long.
  const std::string broken = "---\nAnnotations: 0,5 SHA-256 0123456789abcdef01234567  \n@a: 1,2\nord\n";
  const std::string whole = "---\nAnnotations: 0,5 SHA-256 0123456789abcdef01234567  \n@a: 1,2\n...\n";
  std::string text;
  while (text.size() < (8u << 20)) text += broken;
  // The text is plain ASCII up to here, so the byte count is also the position the answer uses.
  const std::size_t at = text.size();
  text += whole;
  text += broken + broken;
  // A closing line far from any opening that could own it. It must not complete the broken block
  // before it, which is why hasBlock stays false and only the whole block is listed as stale.
  text += "\n...\n";
  const auto p = bed.text("ligner.md", text);
  auto r = invoke("open_document", open_args(p));
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_EQ((*r)["hasBlock"], false);
  EXPECT_EQ((*r)["staleBlocks"],
            Json::parse("[{\"start\":" + std::to_string(at) + ",\"end\":" +
                        std::to_string(at + whole.size()) + "}]"));
}

// Whatever an author is called, the trailer gives back exactly what was
// saved: the characters the reader treats specially are escaped.
TEST(DocumentSave, HostileAuthorNamesComeBackUnchanged) {
  DocumentBed bed;
  // Starts with a trailer, because a text without one gets none on saving and the names would
  // never be written.
  const auto p = bed.text("navne.md", join_trailer("abcdefghij", {human("Ruth", {{0, 1}})},
                                                   nullptr, penvik::LineEnding::Lf));
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  // Names and identifiers with the characters that divide a trailer's lines: backslashes, colons,
  // angle brackets, line breaks, and blanks at the ends. A null identifier and an empty one both
  // occur and must come back as different things.
  const std::pair<std::string, Json> people[] = {
      {"a\\\\:b", nullptr},
      {"x\\:y", nullptr},
      {"GPT <beta>", nullptr},
      {"Ane", "id<1"},
      {"Bo", "id>2<"},
      {"to\nlinjer\r", "a\tb"},
      {"  luft  ", " id "},
      {"\u00a0hård\u00a0", nullptr},
      {"slut\\", "bag\\"},
      {"\\u{41}", "\\:"},
      {"a: b <c>", "<d>: e"},
      {"", "kun-id"},
      {"@&*", nullptr},
      {"\\", ""},
  };
  Json authors = Json::array();
  std::uint64_t at = 0;
  for (const auto& [name, id] : people) {
    // Gives each author one letter, the first 0 to 1, the next 1 to 2. The fourteen authors fit in
    // the sixteen letters of the text without sharing any.
    authors.push_back({{"author", {{"kind", "human"}, {"name", name}, {"identifier", id}}},
                       {"spans", Json::array({{{"start", at}, {"end", at + 1}}})}});
    ++at;
  }
  ASSERT_TRUE(invoke("save_document", save_args(p, "abcdefghijklmnop", {{"authors", authors}})));
  ASSERT_TRUE(invoke("release_document", open_args(p)));
  auto again = invoke("open_document", open_args(p));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["text"], "abcdefghijklmnop") << read_bytes(p);
  EXPECT_EQ((*again)["hasBlock"], true);
  // An ASSERT, since the loop below indexes the answer by the number of authors sent.
  ASSERT_EQ((*again)["authors"].size(), authors.size()) << read_bytes(p);
  for (std::size_t i = 0; i < authors.size(); ++i) {
    EXPECT_EQ((*again)["authors"][i], authors[i]) << read_bytes(p);
  }
}

// Authors sent by the page do not by themselves start a trailer. They are left out of the stored
// version as well, so the history holds no authorship that the file lacks.
TEST(DocumentSave, TextWithoutTrailerGetsNoneAndItsVersionNoAuthors) {
  DocumentBed bed;
  const auto p = bed.text("ren.md", "ren tekst\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  const Json authors = Json::parse(
      R"([{"author":{"kind":"human","name":"Ruth","identifier":null},"spans":[{"start":0,"end":3}]}])");
  ASSERT_TRUE(invoke("save_document", save_args(p, "ren tekst, mere\n", {{"authors", authors}})));
  EXPECT_EQ(read_bytes(p), "ren tekst, mere\n");
  EXPECT_EQ(newest_version_authors(p), "[]");
}

// The hook hears of the path after a save that went through. The opening and the refused save of
// an unopened path are not reported, so one entry is expected from three calls.
TEST(DocumentSave, ReportsSavesToTheSearchIndexHook) {
  DocumentBed bed;
  std::vector<std::string> dirty;
  set_mark_search_dirty_hook([&](std::string_view p) { dirty.emplace_back(p); });
  const auto p = bed.text("søg.md", "x\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("save_document", save_args(p, "y\n")));
  EXPECT_EQ(kind_of(invoke("save_document", save_args(bed.library() / "ikke.md", "y\n"))),
            "not-open");
  EXPECT_EQ(dirty, std::vector<std::string>{p.string()});
  set_mark_search_dirty_hook(nullptr);
}

// The cursor is required and may not be negative. For the optional flags null means the same as
// leaving them out, so the last request saves.
TEST(DocumentSave, RequestIsCheckedMemberByMember) {
  DocumentBed bed;
  const auto p = bed.text("felt.md", "x\n");
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  Json no_cursor = save_args(p, "y\n");
  no_cursor["req"].erase("cursor");
  EXPECT_FALSE(invoke("save_document", no_cursor));
  Json negative = save_args(p, "y\n", {{"cursor", -1}});
  EXPECT_FALSE(invoke("save_document", negative));
  Json nulls = save_args(p, "y\n", {{"forceUtf8", nullptr}, {"overwriteExternal", nullptr}});
  EXPECT_TRUE(invoke("save_document", nulls));
  EXPECT_EQ(read_bytes(p), "y\n");
}

// Saving thins the history right after storing its version, once a day.
TEST(DocumentSave, ThinsOldVersionsAfterStoringTheNewOne) {
  DocumentBed bed;
  const auto p = bed.text("tynd.md", "A\n");
  // In milliseconds, like the clock.
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t now = 1'700'000'000'000;
  HistoryDb* db = history_db();
  ASSERT_NE(db, nullptr);
  // Three versions from the program in one clock hour three days ago.
  set_clock_for_testing((now / kHour) * kHour - 3 * 86'400'000LL, 0);
  for (const char* text : {"en\n", "to\n", "tre\n"}) {
    // Eleven minutes is beyond the ten in which saves fold into one version, so the three stay
    // apart until the thinning.
    advance_clock_for_testing(11 * 60'000);
    ASSERT_TRUE(save_version(*db, p.string(), text, {}, kSourceApp));
  }
  set_clock_for_testing(now, 0);
  // The file says "A" while the newest version says "tre", so the opening stores it as external.
  ASSERT_TRUE(invoke("open_document", open_args(p)));
  ASSERT_TRUE(invoke("save_document", save_args(p, "B\n")));
  // The clock has not moved, so this save folds into the version of the one before, and the
  // thinning, done once a day, does not run again. Hence a single line in the log.
  ASSERT_TRUE(invoke("save_document", save_args(p, "C\n")));
  std::vector<std::string> thinned;
  std::ifstream log(bed.data() / "log" / "penvik.log");
  for (std::string line; std::getline(log, line);) {
    // The text up to the first blank is cut off, since it differs from line to line and could not
    // be compared.
    if (line.find("historik udtyndet") != std::string::npos) thinned.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(thinned, std::vector<std::string>{"historik udtyndet: 2 versioner"});
  // Of the three old versions one is left and two are gone, as the log line says. After it come
  // the version from the opening and the one shared by both saves.
  EXPECT_EQ(version_sources(p), (std::vector<std::string>{"app", "external", "app"}));
}

}  // namespace
}  // namespace penvik
