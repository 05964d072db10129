// The library's entry commands through the dispatcher, as a page calls them,
// in a throw-away HOME: reading texts and Word files, creating texts, and
// renaming, moving, deleting and showing entries.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/events.h"
#include "document/untouched.h"
#include "document_env.h"
#include "fs_fault.h"
#include "history/history.h"
#include "library/library.h"
#include "platform/filemanager.h"
#include "platform/trash.h"

namespace penvik {
namespace {

using testing::DocumentBed;
using testing::files_in;
using testing::invoke;
using testing::read_bytes;
using testing::write_bytes;
namespace stdfs = std::filesystem;

// A success reads "<ok>", so a table can hold both outcomes in one column, and an unexpected
// success shows up as a readable difference.
std::string message_of(const Reply& r) { return r ? "<ok>" : r.error().message; }

constexpr const char* kOutside = "Stien ligger uden for dine biblioteker.";

// Calls commands by name through invoke, in a bed with a library folder of its own. Events and
// window titles are recorded in members, so a test can empty them after its preparations and then
// see only what the command under test caused.
class Entries : public ::testing::Test {
 protected:
  Entries() {
    // The initialiser of a static local runs once in the process, although this constructor runs
    // for every test. The commands are thus registered a single time, before the first call.
    static const bool registered = [] {
      register_settings_commands();
      register_library_entry_commands();
      return true;
    }();
    (void)registered;
    set_event_sink(&events_);
    set_window_title_hook([this](std::string_view label, std::string_view title) {
      titles_.emplace_back(std::string(label) + "=" + std::string(title));
    });
  }
  // The sink and the title hook use members of this object, so they are taken away before those
  // members are destroyed.
  ~Entries() override {
    set_event_sink(nullptr);
    set_window_title_hook(nullptr);
  }

  stdfs::path lib() const { return bed_.library(); }
  void set_libraries(std::vector<stdfs::path> libs) {
    Settings s = load_settings();
    s.libraries = std::move(libs);
    ASSERT_TRUE(write_settings(s));
  }
  // Empties the recorder and throws away the events of other kinds, so each call answers the moves
  // since the last one.
  std::vector<RecordedEvent> moved_events() {
    std::vector<RecordedEvent> out;
    for (auto& e : events_.take()) {
      if (e.name == "document-moved") out.push_back(std::move(e));
    }
    return out;
  }

  DocumentBed bed_;
  EventRecorder events_;
  std::vector<std::string> titles_;
};

// ---- new_text ------------------------------------------------------------------

TEST_F(Entries, NewTextReusesTheEmptyUntitledTextUntilSomethingIsWritten) {
  auto first = invoke("new_text", Json{{"near", nullptr}});
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_EQ(first->get<std::string>(), (lib() / "Uden titel.md").string());
  EXPECT_EQ(read_bytes(lib() / "Uden titel.md"), "");

  auto again = invoke("new_text", Json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(files_in(lib()).size(), 1u);

  // The file is no longer empty, so it cannot be handed out again. The plain name is taken and the
  // count goes on at 2.
  write_bytes(lib() / "Uden titel.md", "Første linje");
  auto next = invoke("new_text", Json{{"near", nullptr}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get<std::string>(), (lib() / "Uden titel 2.md").string());
  EXPECT_EQ(read_bytes(lib() / "Uden titel.md"), "Første linje");

  set_ui_english(true);
  // "Uden titel 2.md" is still empty at this point, but the English stem is "Untitled", so the
  // Danish file is not a candidate and a new one is made.
  auto english = invoke("new_text", Json::object());
  set_ui_english(false);
  ASSERT_TRUE(english);
  EXPECT_EQ(english->get<std::string>(), (lib() / "Untitled.md").string());
}

TEST_F(Entries, NewTextReusesOnlyEmptyRegularFilesWithTheExactStem) {
  const stdfs::path near = lib() / "Roman" / "Kapitel 1.md";
  write_bytes(near, "tekst");
  // From here each entry misses one condition for being reused: the case of the stem, the case of
  // the extension, being empty, a number of sensible size, nothing after the number, being a file,
  // and not being a link. With all of them passed over, the plain name is free and a new file is
  // made.
  write_bytes(lib() / "Roman" / "uden titel.md", "");
  write_bytes(lib() / "Roman" / "Uden titel.MD", "");
  write_bytes(lib() / "Roman" / "Uden titel 3.md", "ikke tom");
  write_bytes(lib() / "Roman" / "Uden titel 99999999999.md", "");
  write_bytes(lib() / "Roman" / "Uden titel 4 .md", "");
  stdfs::create_directories(lib() / "Roman" / "Uden titel 5.md");
  stdfs::create_symlink(lib() / "tom.md", lib() / "Roman" / "Uden titel 6.md");
  write_bytes(lib() / "tom.md", "");

  auto made = invoke("new_text", Json{{"near", near.string()}});
  ASSERT_TRUE(made) << message_of(made);
  EXPECT_EQ(made->get<std::string>(), (lib() / "Roman" / "Uden titel.md").string());

  // An empty numbered one is taken before a new name is made.
  stdfs::remove(lib() / "Roman" / "Uden titel.md");
  // "+7" is taken as a number here, so this empty file is reused even though the plain name has
  // just become free.
  write_bytes(lib() / "Roman" / "Uden titel +7.md", "");
  auto reused = invoke("new_text", Json{{"near", near.string()}});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->get<std::string>(), (lib() / "Roman" / "Uden titel +7.md").string());
}

TEST_F(Entries, NewTextIgnoresANearTextOutsideTheLibraries) {
  const stdfs::path outside = bed_.home() / "Andet" / "note.md";
  write_bytes(outside, "x");
  // The near text exists but no library holds it, so it cannot choose the folder. The new text
  // goes into the library instead, and nothing is written beside the near one.
  auto made = invoke("new_text", Json{{"near", outside.string()}});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->get<std::string>(), (lib() / "Uden titel.md").string());
  EXPECT_FALSE(stdfs::exists(bed_.home() / "Andet" / "Uden titel.md"));
}

TEST_F(Entries, NewTextWithoutAnyLibraryFolderMakesPenvikUnderDocuments) {
  stdfs::remove_all(lib());
  set_libraries({bed_.home() / "Findes-ikke"});
  auto made = invoke("new_text", Json::object());
  ASSERT_TRUE(made) << message_of(made);
  EXPECT_EQ(made->get<std::string>(), (lib() / "Uden titel.md").string());
  const auto libs = load_settings().libraries;
  // The folder that does not exist stays in the list, and the one just made is added after it.
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_EQ(libs[1], lib());
}

TEST_F(Entries, NewTextFailsWithItsOwnMessageWhenNothingCanBeMade) {
  stdfs::remove_all(lib());
  set_libraries({});
  // A file where the Documents folder should be.
  stdfs::remove_all(bed_.home() / "Documents");
  // No folder can be made below a plain file, not even by root, so every way to a new text is
  // closed.
  write_bytes(bed_.home() / "Documents", "ikke en mappe");
  auto made = invoke("new_text", Json::object());
  EXPECT_EQ(message_of(made),
            "Der kunne ikke laves en ny tekst. Tjek, at bibliotekets mappe findes.");
}

// A new text never typed into leaves no file: it goes when its window lets it
// go or the program ends; one with words, or with a copy of words that never
// reached it, stays, and so does an empty file the program did not make.
TEST_F(Entries, AnUntouchedNewTextGoesWithItsWindow) {
  // The record of texts made by the program outlives a test, so it is cleared before the rows rely
  // on it.
  reset_new_texts_for_testing();
  struct Case {
    std::string what;
    std::string made;  // "new": by "new_text"; else a file of that name made outside
    std::function<void(const stdfs::path&)> meanwhile;
    std::string end;  // "release", "window", "exit"
    bool stays;
  };
  // The row with the failed save is the subtle one: the file itself is still empty, and only the
  // copy of its words kept by backup_text holds it back from being removed. The last row has an
  // empty file too, but it was not made by new_text, so being empty is not enough to be removed.
  const std::vector<Case> cases = {
      {"released untouched", "new", {}, "release", false},
      {"its window gone", "new", {}, "window", false},
      {"still open at the end", "new", {}, "exit", false},
      {"typed into", "new",
       [](const stdfs::path& p) {
         ASSERT_TRUE(invoke("save_document", testing::save_args(p, "Ord"), "tekst-1"));
       },
       "release", true},
      {"typed into, the save failed", "new",
       [](const stdfs::path& p) {
         ASSERT_TRUE(invoke("backup_text", Json{{"path", p.string()}, {"text", "Ord"}}, "tekst-1"));
       },
       "exit", true},
      {"an empty file made outside", "Uden titel 7.md", {}, "release", true},
  };
  for (const Case& c : cases) {
    stdfs::path p;
    if (c.made == "new") {
      auto made = invoke("new_text", Json{{"near", nullptr}});
      ASSERT_TRUE(made) << c.what << ": " << message_of(made);
      p = made->get<std::string>();
    } else {
      p = lib() / c.made;
      write_bytes(p, "");
    }
    // The window must hold the text before it can let it go. In the "exit" rows nothing lets go,
    // so the clean-up runs while the text is still open.
    ASSERT_TRUE(invoke("open_document", Json{{"path", p.string()}}, "tekst-1")) << c.what;
    if (c.meanwhile) c.meanwhile(p);
    if (c.end == "release") {
      ASSERT_TRUE(invoke("release_document", Json{{"path", p.string()}}, "tekst-1"));
    } else if (c.end == "window") {
      release_window_documents("tekst-1");
    } else {
      drop_untouched_new_texts();
    }
    EXPECT_EQ(stdfs::exists(p), c.stays) << c.what;
    // Puts things back for the next row: the window lets go if it still holds the text, and the
    // file and the copies are removed. The rows reuse the name "Uden titel.md", so a copy left
    // behind by one could keep the next one's file alive.
    release_window_documents("tekst-1");
    std::error_code ec;
    stdfs::remove(p, ec);
    for (const auto& f : testing::files_in(bed_.backups())) stdfs::remove(f, ec);
  }
}

// ---- create_text, create_import ----------------------------------------------

TEST(WordTextStem, CleansTheWordFileName) {
  // The fallback "Fra Word" is a Danish text, so the language is fixed before the table runs.
  set_ui_english(false);
  struct Case {
    std::string name, stem;
  };
  // Only ".docx" and ".DOCX" are cut off, and each character a file name cannot hold becomes one
  // dash, a tab included. The limit is 80 characters, not bytes: 79 x and æøå make 82 characters,
  // and the cut leaves 79 x and a whole æ, which is 81 bytes. Outer dots and spaces go, and a name
  // with nothing left gets the fallback.
  const Case cases[] = {
      {"Rapport.docx", "Rapport"},
      {"  Rapport.DOCX  ", "Rapport"},
      {"Rapport.Docx", "Rapport.Docx"},
      {"Møde: plan/2 \"a\" <b>?*|\\", "Møde- plan-2 -a- -b-----"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "æøå", std::string(79, 'x') + "æ"},
      {". . .", "Fra Word"},
      {"...navn. .", "navn"},
      {"tab\there", "tab-here"},
      {"", "Fra Word"},
  };
  for (const auto& c : cases) EXPECT_EQ(word_text_stem(c.name), c.stem) << c.name;
}

TEST_F(Entries, CreateTextAndImportWriteNewFilesOnlyInsideTheLibraries) {
  // The Word name loses its ending and gains .md, and the text is written byte for byte, the
  // carriage return included.
  auto made = invoke("create_text", Json{{"dir", lib().string()}, {"name", "Rapport.docx"},
                                         {"text", "# Rapport\r\n"}});
  ASSERT_TRUE(made) << message_of(made);
  EXPECT_EQ(made->get<std::string>(), (lib() / "Rapport.md").string());
  EXPECT_EQ(read_bytes(lib() / "Rapport.md"), "# Rapport\r\n");

  // The file holds two letters and is no real Word file. That is enough because the text comes
  // from the caller; the source gives only the folder and the name.
  write_bytes(lib() / "Møde.docx", "PK");
  auto imported =
      invoke("create_import", Json{{"source", (lib() / "Møde.docx").string()}, {"text", "a"}});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->get<std::string>(), (lib() / "Møde.md").string());
  auto second =
      invoke("create_import", Json{{"source", (lib() / "Møde.docx").string()}, {"text", "b"}});
  // The name is taken by the first import, so the second becomes "Møde 2.md" and the first keeps
  // its text.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get<std::string>(), (lib() / "Møde 2.md").string());
  EXPECT_EQ(read_bytes(lib() / "Møde.md"), "a");

  const stdfs::path outside = bed_.home() / "Ude";
  write_bytes(outside / "Brev.docx", "PK");
  EXPECT_EQ(message_of(invoke("create_text", Json{{"dir", outside.string()},
                                                  {"name", "x"},
                                                  {"text", "x"}})),
            kOutside);
  EXPECT_EQ(message_of(invoke("create_import",
                              Json{{"source", (outside / "Brev.docx").string()}, {"text", "x"}})),
            kOutside);
  // Only the Word file written above is there, so the two refusals left nothing behind.
  EXPECT_EQ(files_in(outside).size(), 1u);

  // This path exists inside the library and so passes the check of its place; the failure comes
  // from the file system when a file is to be made below it.
  write_bytes(lib() / "fil.md", "ikke en mappe");
  EXPECT_EQ(message_of(invoke("create_text", Json{{"dir", (lib() / "fil.md").string()},
                                                  {"name", "x"},
                                                  {"text", "x"}})),
            "Teksten kunne ikke gemmes: Ikke en mappe");

  // The missing key is refused with a message that names the key and the command, not with an
  // error from writing.
  EXPECT_EQ(message_of(invoke("create_text", Json{{"dir", lib().string()}, {"name", "x"}})),
            "invalid args `text` for command `create_text`: command create_text missing "
            "required key text");
}

TEST_F(Entries, CreateImportBesideAWordFileNextToAnOpenText) {
  // A text opened from outside the libraries allows its folder, as opening does.
  const stdfs::path folder = bed_.home() / "Projekt";
  write_bytes(folder / "brev.md", "x");
  write_bytes(folder / "Notat.docx", "PK");
  // No library holds this folder. The text is allowed and then opened, and being open is what lets
  // create_import and read_docx reach the Word file beside it.
  allow_path((folder / "brev.md").string());
  ASSERT_TRUE(invoke("open_document", Json{{"path", (folder / "brev.md").string()}}));
  auto imported =
      invoke("create_import", Json{{"source", (folder / "Notat.docx").string()}, {"text", "n"}});
  ASSERT_TRUE(imported) << message_of(imported);
  EXPECT_EQ(imported->get<std::string>(), (folder / "Notat.md").string());
  auto bytes = invoke("read_docx", Json{{"path", (folder / "Notat.docx").string()}});
  ASSERT_TRUE(bytes) << message_of(bytes);
}

// ---- read_docx, read_text --------------------------------------------------------

TEST_F(Entries, ReadDocxAnswersTheBytesUpToFiftyMegabytes) {
  const stdfs::path exact = lib() / "stor.docx";
  {
    // The first and last bytes differ from the rest, so an answer that is shifted or cut short is
    // caught without comparing it all. The block frees this large string before the file is read.
    std::string bytes(kWordFileLimit, 'a');
    bytes[0] = 'P';
    bytes[kWordFileLimit - 1] = 'z';
    write_bytes(exact, bytes);
  }
  auto read = invoke("read_docx", Json{{"path", exact.string()}});
  ASSERT_TRUE(read) << message_of(read);
  ASSERT_TRUE(read->is_binary());
  const auto& got = read->get_binary();
  ASSERT_EQ(got.size(), kWordFileLimit);
  EXPECT_EQ(got.front(), 'P');
  EXPECT_EQ(got.back(), 'z');

  // Makes the file one byte longer without writing it again, which puts it just over the limit. A
  // file of exactly the limit was accepted above.
  ASSERT_EQ(::truncate(exact.c_str(), static_cast<off_t>(kWordFileLimit + 1)), 0);
  EXPECT_EQ(message_of(invoke("read_docx", Json{{"path", exact.string()}})),
            "Word-filen er over 50 MB og kan ikke hentes ind.");
  set_ui_english(true);
  EXPECT_EQ(message_of(invoke("read_docx", Json{{"path", exact.string()}})),
            "The Word file is over 50 MB and cannot be imported.");
}

TEST_F(Entries, ReadDocxChecksTheExtensionAndRefusesWhatIsNotAFile) {
  write_bytes(lib() / "rapport.DOCX", "PK\x03\x04");
  write_bytes(lib() / "rapport.doc", "gammel");
  auto upper = invoke("read_docx", Json{{"path", (lib() / "rapport.DOCX").string()}});
  ASSERT_TRUE(upper) << message_of(upper);
  const std::vector<std::uint8_t>& got = upper->get_binary();
  EXPECT_EQ(got, (std::vector<std::uint8_t>{'P', 'K', 3, 4}));
  EXPECT_EQ(message_of(invoke("read_docx", Json{{"path", (lib() / "rapport.doc").string()}})),
            "Kun Word-filer (.docx) kan hentes ind.");
  // A pipe in the file's place must not hold the task.
  ASSERT_EQ(::mkfifo((lib() / "rør.docx").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and here none ever comes. If the kind
  // of file were not dealt with, the test would hang rather than fail.
  EXPECT_EQ(message_of(invoke("read_docx", Json{{"path", (lib() / "rør.docx").string()}})),
            "Word-filen kunne ikke læses: det er ikke en almindelig fil");
  stdfs::create_directories(lib() / "mappe.docx");
  // The name passes the check of the extension, so the refusal carries the system's text for a
  // folder, unlike the one for a pipe.
  EXPECT_EQ(message_of(invoke("read_docx", Json{{"path", (lib() / "mappe.docx").string()}})),
            "Word-filen kunne ikke læses: Det er en mappe");
  // A link inside the library that leads out of it.
  write_bytes(bed_.home() / "hemmelig.docx", "PK");
  stdfs::create_symlink(bed_.home() / "hemmelig.docx", lib() / "genvej.docx");
  EXPECT_EQ(message_of(invoke("read_docx", Json{{"path", (lib() / "genvej.docx").string()}})),
            kOutside);
  // Nor does a text open beside the link let it through.
  write_bytes(lib() / "brev.md", "x");
  // An open text allows its folder, so this opens the folder the link lies in. The link is still
  // judged by where it leads, which is outside.
  ASSERT_TRUE(invoke("open_document", Json{{"path", (lib() / "brev.md").string()}}));
  EXPECT_EQ(message_of(invoke("read_docx", Json{{"path", (lib() / "genvej.docx").string()}})),
            kOutside);
}

TEST_F(Entries, ReadTextAnswersTheBodyWithoutItsTrailer) {
  // A trailer of the program's own form (authors and a digest of the body).
  const std::string body = "Hej verden\n";
  write_bytes(lib() / "noter.MD", body);
  auto plain = invoke("read_text", Json{{"path", (lib() / "noter.MD").string()}});
  ASSERT_TRUE(plain) << message_of(plain);
  EXPECT_EQ(plain->get<std::string>(), body);

  // Line ends are unified on the way to the page: the six bytes a, CR, LF, b, CR, LF are answered
  // as the four of "a\nb\n".
  write_bytes(lib() / "crlf.txt", "a\r\nb\r\n");
  auto crlf = invoke("read_text", Json{{"path", (lib() / "crlf.txt").string()}});
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->get<std::string>(), "a\nb\n");

  write_bytes(lib() / "x.docx", "PK");
  EXPECT_EQ(message_of(invoke("read_text", Json{{"path", (lib() / "x.docx").string()}})),
            "Kun tekstfiler kan læses her.");
  // A file that does not exist cannot be resolved to a place in a library, so it gets the same
  // message as one outside.
  EXPECT_EQ(message_of(invoke("read_text", Json{{"path", (lib() / "mangler.md").string()}})),
            kOutside);
  ASSERT_EQ(::mkfifo((lib() / "rør.md").c_str(), 0600), 0);
  EXPECT_EQ(message_of(invoke("read_text", Json{{"path", (lib() / "rør.md").string()}})),
            "Teksten kunne ikke læses: det er ikke en almindelig fil");
}

// ---- read_chapters, sibling_clippings, read_clipping ----------------------------------

TEST_F(Entries, ReadChaptersReadsOnlyPlainNamesBelowTheOpenTextsFolder) {
  const stdfs::path text = lib() / "Bog" / "bog.md";
  write_bytes(text, "# Bog\n");
  write_bytes(lib() / "Bog" / "kapitel 1.md", "Et\n");
  write_bytes(lib() / "Bog" / "del 1" / "kapitel 2.md", "To\n");
  write_bytes(lib() / "andet.md", "Udenfor\n");
  write_bytes(lib() / "Bog" / "billede.png", "png");
  stdfs::create_symlink(lib() / "andet.md", lib() / "Bog" / "genvej.md");
  // The first two names are read. The others each break a rule: they climb out with "..", also
  // after a start that looks right, or give a full path, or go through a link that leads out, or
  // name a missing file, a picture, or a path with a backslash. The order matters, since
  // expected_texts below is matched to it by position.
  const Json names = {"kapitel 1.md", "del 1/kapitel 2.md", "../andet.md", "../x",
                      "del 1/../../andet.md", (lib() / "andet.md").string(), "genvej.md",
                      "mangler.md", "billede.png", "..\\andet.md"};

  // Not open: nothing at all.
  auto closed = invoke("read_chapters", Json{{"path", text.string()}, {"names", names}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Json::array());

  ASSERT_TRUE(invoke("open_document", Json{{"path", text.string()}}));
  auto read = invoke("read_chapters", Json{{"path", text.string()}, {"names", names}});
  ASSERT_TRUE(read) << message_of(read);
  // There is one row for each name, in the order asked, and a name that may not be read has null
  // as its text. The caller can therefore pair rows with names by position.
  ASSERT_EQ(read->size(), names.size());
  const Json expected_texts = {"Et\n", "To\n", nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((*read)[i]["name"], names[i]);
    EXPECT_EQ((*read)[i]["text"], expected_texts[i]) << names[i];
  }

  // The same name 600 times: repeats are not merged, and what goes beyond the limit is dropped
  // without an error.
  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back("kapitel 1.md");
  auto capped = invoke("read_chapters", Json{{"path", text.string()}, {"names", many}});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), kChapterNameLimit);
}

TEST(ClippingName, UpperCasedBeginsWithFraklipAndEndsInMd) {
  // Case does not matter, but both ends of the name do: "fraklip" lacks the ending and
  // "x-fraklip.md" has the word in the wrong place.
  for (const char* yes : {"fraklip.md", "Fraklip 2.Md", "FRAKLIP-udkast.md"}) {
    EXPECT_TRUE(is_clipping_name(yes)) << yes;
  }
  for (const char* no : {"klip.md", "FRAKLIP.txt", "fraklip", "x-fraklip.md"}) {
    EXPECT_FALSE(is_clipping_name(no)) << no;
  }
}

TEST_F(Entries, ClippingsAreListedAndReadOnlyBesideAnOpenText) {
  const stdfs::path folder = lib() / "Artikel";
  const stdfs::path own = folder / "FRAKLIP.md";
  write_bytes(folder / "artikel.md", "tekst");
  write_bytes(own, "eget");
  write_bytes(folder / "fraklip 2.md", "klip to\n");
  write_bytes(folder / "klip.md", "nej");
  write_bytes(lib() / "Andet" / "fraklip.md", "langt væk");

  // With nothing open the list is empty rather than an error, while reading a clipping is refused
  // with a message.
  auto none = invoke("sibling_clippings", Json{{"path", own.string()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::array());
  EXPECT_EQ(message_of(invoke("read_clipping", Json{{"path", (folder / "fraklip 2.md").string()}})),
            "Kun fraklipsfiler ved siden af den åbne tekst kan hentes ind.");

  // The open text is itself named as a clipping. It is what makes the folder readable, and it is
  // left out of its own list.
  ASSERT_TRUE(invoke("open_document", Json{{"path", own.string()}}, "tekst-1"));
  auto listed = invoke("sibling_clippings", Json{{"path", own.string()}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (Json{{{"name", "fraklip 2.md"}, {"path", (folder / "fraklip 2.md").string()}}}));

  // From any window: the text is open somewhere.
  auto read = invoke("read_clipping", Json{{"path", (folder / "fraklip 2.md").string()}}, "main");
  ASSERT_TRUE(read) << message_of(read);
  EXPECT_EQ(read->get<std::string>(), "klip to\n");
  EXPECT_EQ(message_of(invoke("read_clipping", Json{{"path", (folder / "klip.md").string()}})),
            "Kun fraklipsfiler ved siden af den åbne tekst kan hentes ind.");
  EXPECT_EQ(
      message_of(invoke("read_clipping", Json{{"path", (lib() / "Andet" / "fraklip.md").string()}})),
      "Kun fraklipsfiler ved siden af den åbne tekst kan hentes ind.");
  // The name and the folder both fit here, so the call gets past the rule and fails with the
  // system's message for a missing file.
  EXPECT_EQ(message_of(invoke("read_clipping", Json{{"path", (folder / "FRAKLIP 9.md").string()}})),
            "Filen eller mappen findes ikke");
}

// ---- delete_entry ----------------------------------------------------------------

TEST_F(Entries, DeleteEntryMovesToTheTrashWithARecordOfItsOrigin) {
  write_bytes(lib() / "Gammelt" / "udkast.md", "udkast");
  auto deleted = invoke("delete_entry", Json{{"path", (lib() / "Gammelt").string()}});
  ASSERT_TRUE(deleted) << message_of(deleted);
  EXPECT_TRUE(deleted->is_null());
  EXPECT_FALSE(stdfs::exists(lib() / "Gammelt"));

  // The desktop trash keeps the entry below "files" and a record under the same name, with
  // .trashinfo added, below "info". The path in the record is what a file manager needs to put the
  // entry back.
  const stdfs::path trash = bed_.home() / ".local" / "share" / "Trash";
  EXPECT_EQ(read_bytes(trash / "files" / "Gammelt" / "udkast.md"), "udkast");
  const std::string info = read_bytes(trash / "info" / "Gammelt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (lib() / "Gammelt").string() + "\n"))
      << info;
  // The time changes from run to run, so only its presence is checked.
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
}

TEST_F(Entries, DeleteEntryRefusesEveryLibraryAndEveryFolderHoldingOne) {
  const stdfs::path inner = lib() / "Projekter" / "Indre";
  write_bytes(inner / "a.md", "a");
  stdfs::create_directory_symlink(lib(), bed_.home() / "Genvej");
  // The outer library comes first, so the inner one is not the library the
  // path is found in.
  set_libraries({lib(), inner});
  // Beside the two libraries stand the folder between them, a link that leads to the outer one,
  // and a spelling with "..". The last two are recognised only once the path is resolved, and the
  // folder between only if every listed library is compared with it.
  const stdfs::path refused[] = {lib(), inner, lib() / "Projekter", bed_.home() / "Genvej",
                                 lib() / "Projekter" / ".." / "Projekter"};
  for (const auto& p : refused) {
    EXPECT_EQ(message_of(invoke("delete_entry", Json{{"path", p.string()}})),
              "Et helt bibliotek kan ikke slettes herfra.")
        << p;
  }
  EXPECT_TRUE(stdfs::exists(inner / "a.md"));
  set_ui_english(true);
  EXPECT_EQ(message_of(invoke("delete_entry", Json{{"path", lib().string()}})),
            "A whole library cannot be deleted from here.");
  EXPECT_EQ(message_of(invoke("delete_entry", Json{{"path", (lib() / "borte.md").string()}})),
            "The path is outside your libraries.");
  // A text inside the inner library goes as usual.
  EXPECT_TRUE(invoke("delete_entry", Json{{"path", (inner / "a.md").string()}}));
  EXPECT_FALSE(stdfs::exists(inner / "a.md"));
}

TEST_F(Entries, DeleteEntryOfALinkTrashesTheLinkNotItsTarget) {
  write_bytes(lib() / "mål.md", "bliver");
  stdfs::create_symlink(lib() / "mål.md", lib() / "link.md");
  ASSERT_TRUE(invoke("delete_entry", Json{{"path", (lib() / "link.md").string()}}));
  // Resolving the whole path before deleting would have taken this file. The link itself is what
  // goes.
  EXPECT_EQ(read_bytes(lib() / "mål.md"), "bliver");
  // is_symlink looks at the link, where a test that follows links would look at its target.
  EXPECT_FALSE(stdfs::is_symlink(lib() / "link.md"));
}

// ---- move_entry, rename_entry ---------------------------------------------------------

TEST_F(Entries, MovingAFolderTakesItsOpenTextsAlong) {
  // Three open texts: one directly in the folder, one two folders further down, and one in
  // "Romaner", which only begins with the same letters. The first two must follow the move and the
  // last must stay, which a comparison of plain text would get wrong.
  const stdfs::path roman = lib() / "Roman";
  const stdfs::path one = roman / "Kapitel 1.md";
  const stdfs::path deep = roman / "Del 1" / "Scene" / "Scene 2.md";
  const stdfs::path similar = lib() / "Romaner" / "Anden.md";
  write_bytes(one, "en");
  write_bytes(deep, "to");
  write_bytes(similar, "tre");
  stdfs::create_directories(lib() / "Arkiv");
  ASSERT_TRUE(invoke("open_document", Json{{"path", one.string()}}, "tekst-1"));
  ASSERT_TRUE(invoke("open_document", Json{{"path", deep.string()}}, "tekst-2"));
  ASSERT_TRUE(invoke("open_document", Json{{"path", similar.string()}}, "tekst-3"));
  // Opening the texts may have sent events and set titles, so both records are emptied and hold
  // only what the move causes.
  events_.take();
  titles_.clear();

  auto moved =
      invoke("move_entry", Json{{"path", roman.string()}, {"dir", (lib() / "Arkiv").string()}});
  ASSERT_TRUE(moved) << message_of(moved);
  const stdfs::path target = lib() / "Arkiv" / "Roman";
  EXPECT_EQ(moved->get<std::string>(), target.string());
  EXPECT_EQ(read_bytes(target / "Del 1" / "Scene" / "Scene 2.md"), "to");

  auto events = moved_events();
  ASSERT_EQ(events.size(), 2u);
  // The order of the events is not part of the rule, so they are compared as a set. The titles are
  // sorted further down for the same reason.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& e : events) {
    EXPECT_EQ(e.to, "");  // every window
    ASSERT_EQ(e.payload.size(), 2u);
    EXPECT_EQ(e.payload.begin().key(), "from");
    pairs.emplace(e.payload["from"], e.payload["to"]);
  }
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{
                       {one.string(), (target / "Kapitel 1.md").string()},
                       {deep.string(), (target / "Del 1" / "Scene" / "Scene 2.md").string()}}));
  EXPECT_EQ(window_path("tekst-2"), (target / "Del 1" / "Scene" / "Scene 2.md").string());
  EXPECT_EQ(window_path("tekst-3"), similar.string());
  std::sort(titles_.begin(), titles_.end());
  EXPECT_EQ(titles_, (std::vector<std::string>{"tekst-1=Kapitel 1", "tekst-2=Scene 2"}));

  // The followed text saves under its new path without a backup copy.
  auto saved = invoke("save_document",
                      testing::save_args(target / "Kapitel 1.md", "en og mere"), "tekst-1");
  ASSERT_TRUE(saved) << message_of(saved);
  EXPECT_EQ(read_bytes(target / "Kapitel 1.md"), "en og mere");
  EXPECT_TRUE(files_in(bed_.backups()).empty());
}

TEST_F(Entries, MoveEntryRefusals) {
  write_bytes(lib() / "Mappe" / "Under" / "a.md", "a");
  write_bytes(lib() / "b.md", "b");
  write_bytes(lib() / "Mappe" / "b.md", "andet b");
  struct Case {
    stdfs::path path, dir;
    std::string message;
  };
  // The third row moves a file to the folder it is already in, so the name is taken by the file
  // itself. A missing entry, a missing folder and a folder outside the libraries get one and the
  // same message.
  const Case cases[] = {
      {lib() / "Mappe", lib() / "Mappe", "En mappe kan ikke flyttes ind i sig selv."},
      {lib() / "Mappe", lib() / "Mappe" / "Under", "En mappe kan ikke flyttes ind i sig selv."},
      {lib() / "b.md", lib(), "Der findes allerede noget med det navn i mappen."},
      {lib() / "b.md", lib() / "Mappe", "Der findes allerede noget med det navn i mappen."},
      {lib() / "borte.md", lib() / "Mappe", kOutside},
      {lib() / "b.md", lib() / "Findes-ikke", kOutside},
      {lib() / "b.md", bed_.home(), kOutside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(invoke("move_entry", Json{{"path", c.path.string()}, {"dir", c.dir.string()}})),
              c.message)
        << c.path << " -> " << c.dir;
  }
  // The two files share a name and have different words, so these checks show that neither
  // replaced the other.
  EXPECT_EQ(read_bytes(lib() / "b.md"), "b");
  EXPECT_EQ(read_bytes(lib() / "Mappe" / "b.md"), "andet b");
  EXPECT_TRUE(moved_events().empty());
}

TEST_F(Entries, MoveEntryReportsTheSystemsRefusalAndChangesNothing) {
  const stdfs::path text = lib() / "Mappe" / "a.md";
  write_bytes(text, "a");
  stdfs::create_directories(lib() / "Andet");
  ASSERT_TRUE(invoke("open_document", Json{{"path", text.string()}}, "tekst-1"));
  events_.take();
  testing_fs::FaultFs faults;
  // Makes one kind of operation fail with a chosen error number; an empty answer lets an operation
  // run for real. EXDEV is what a rename between two file systems gives.
  faults.fail = [](const std::string& op, const stdfs::path&) -> std::optional<int> {
    if (op == "rename_noreplace") return EXDEV;  // another drive
    return std::nullopt;
  };
  {
    ScopedFileSystemForTesting scoped(faults);
    EXPECT_EQ(message_of(invoke("move_entry", Json{{"path", (lib() / "Mappe").string()},
                                                   {"dir", (lib() / "Andet").string()}})),
              "Kunne ikke flytte: Kan ikke flyttes til et andet drev");
  }
  EXPECT_EQ(read_bytes(text), "a");
  EXPECT_TRUE(moved_events().empty());
  // The window keeps its old path: the open texts may follow only when the move on disk has
  // succeeded.
  EXPECT_EQ(window_path("tekst-1"), text.string());

  // A file system without the no-replace flag still moves.
  faults.fail = [](const std::string& op, const stdfs::path&) -> std::optional<int> {
    // EINVAL is what the system answers when a file system does not know the flag, so it must lead
    // to another way of moving and not to an error.
    if (op == "rename_noreplace") return EINVAL;
    return std::nullopt;
  };
  // This lasts to the end of the test. "faults" is declared before it and so is destroyed after
  // it.
  ScopedFileSystemForTesting scoped(faults);
  auto moved = invoke("move_entry",
                      Json{{"path", (lib() / "Mappe").string()}, {"dir", (lib() / "Andet").string()}});
  ASSERT_TRUE(moved) << message_of(moved);
  EXPECT_EQ(read_bytes(lib() / "Andet" / "Mappe" / "a.md"), "a");
  EXPECT_EQ(moved_events().size(), 1u);
}

// A drive without the no-replace flag: what another program puts at the
// new name between the check and the move stays, and so does the entry.
TEST_F(Entries, WithoutTheNoReplaceFlagAnEntryThatAppearsMeanwhileIsNeverReplaced) {
  struct Case {
    const char* command;
    std::string entry;     // under the library
    std::string target;    // where it would go, under the library
    bool folder;
    // What appears at the target: "fil", "mappe", "ind" (into the folder the
    // move makes there for a folder), or "" for nothing.
    std::string newcomer;
    std::string message;
  };
  // The newcomer "ind" is used only for a folder, where the move first makes an empty folder at
  // the target. The rows without a newcomer show that the other way of moving works when nothing
  // gets in between.
  const std::vector<Case> cases = {
      {"rename_entry", "a.md", "b.md", false, "fil", "Der findes allerede noget med det navn."},
      {"rename_entry", "a.md", "b.md", false, "mappe", "Der findes allerede noget med det navn."},
      {"rename_entry", "A", "B", true, "fil", "Der findes allerede noget med det navn."},
      {"rename_entry", "A", "B", true, "mappe", "Der findes allerede noget med det navn."},
      {"rename_entry", "A", "B", true, "ind", "Der findes allerede noget med det navn."},
      {"move_entry", "a.md", "Andet/a.md", false, "fil",
       "Der findes allerede noget med det navn i mappen."},
      {"move_entry", "A", "Andet/A", true, "mappe",
       "Der findes allerede noget med det navn i mappen."},
      {"rename_entry", "a.md", "b.md", false, "", "<ok>"},
      {"move_entry", "a.md", "Andet/a.md", false, "", "<ok>"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.command) + " " + c.entry + " " + c.newcomer;
    // Each row starts from an empty library, since the files of the row before would already hold
    // the names.
    stdfs::remove_all(lib());
    stdfs::create_directories(lib() / "Andet");
    const stdfs::path entry = lib() / c.entry;
    const stdfs::path target = lib() / c.target;
    write_bytes(c.folder ? entry / "kapitel.md" : entry, "min tekst");
    testing_fs::FaultFs faults;
    // The newcomer is written at the moment the first rename is tried, after the check of the
    // name, and EINVAL then sends the move the other way. For "ind" it waits until the plain
    // rename, when the move has made its folder at the target: the file lands in there, and a
    // folder that is not empty cannot be replaced by a rename.
    faults.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
      if (op == "rename" && c.newcomer == "ind") write_bytes(p / "andens.md", "andens tekst");
      if (op != "rename_noreplace") return std::nullopt;
      if (c.newcomer == "fil") write_bytes(p, "andens tekst");
      if (c.newcomer == "mappe") write_bytes(p / "andens.md", "andens tekst");
      return EINVAL;
    };
    // Starts as a failure of its own, so a reply that was never filled in could not match any row.
    Reply r = fail("not run");
    {
      ScopedFileSystemForTesting scoped(faults);
      const Json args =
          std::string_view(c.command) == "rename_entry"
              ? Json{{"path", entry.string()}, {"newName", target.filename().string()}}
              : Json{{"path", entry.string()}, {"dir", (lib() / "Andet").string()}};
      r = invoke(c.command, args);
    }
    EXPECT_EQ(message_of(r), c.message) << what;
    // The flag is tried once and then given up, not tried again.
    EXPECT_EQ(faults.count("rename_noreplace"), 1) << what;
    if (c.newcomer.empty()) {
      EXPECT_EQ(read_bytes(target), "min tekst") << what;
      EXPECT_FALSE(stdfs::exists(entry)) << what;
      continue;
    }
    // After a refusal both sides are whole: the entry has its words at the old place, and the
    // newcomer has its own at the target.
    EXPECT_EQ(read_bytes(c.folder ? entry / "kapitel.md" : entry), "min tekst") << what;
    EXPECT_EQ(read_bytes(c.newcomer == "fil" ? target : target / "andens.md"), "andens tekst")
        << what;
  }
}

// Renamed or moved from the library panel, texts keep their versions; the
// old name starts without them.
TEST_F(Entries, RenamedAndMovedTextsTakeTheirVersionsAlong) {
  HistoryDb* db = history_db();
  ASSERT_NE(db, nullptr);
  const stdfs::path text = lib() / "Mappe" / "a.md";
  write_bytes(text, "a");
  stdfs::create_directories(lib() / "Andet");
  // The version is stored straight in the history under the text's path, and the text is never
  // opened. The versions must therefore follow the file itself and not an open window.
  ASSERT_TRUE(save_version(*db, text.native(), "a", {}, kSourceFirst));
  auto count = [&](const stdfs::path& p) {
    auto listed = list_versions(*db, p.native());
    // An answer of 99 stands for a failed listing. Zero would let an error pass as "no versions"
    // in the checks of the old names.
    return listed ? listed->size() : std::size_t{99};
  };
  // The folder is renamed, not the text, so the history has to find the paths that lie below the
  // old folder.
  auto renamed = invoke("rename_entry", Json{{"path", (lib() / "Mappe").string()}, {"newName", "Del 1"}});
  ASSERT_TRUE(renamed) << message_of(renamed);
  EXPECT_EQ(count(lib() / "Del 1" / "a.md"), 1u);
  EXPECT_EQ(count(text), 0u);
  auto moved = invoke("move_entry", Json{{"path", (lib() / "Del 1" / "a.md").string()},
                                         {"dir", (lib() / "Andet").string()}});
  ASSERT_TRUE(moved) << message_of(moved);
  EXPECT_EQ(count(lib() / "Andet" / "a.md"), 1u);
  EXPECT_EQ(count(lib() / "Del 1" / "a.md"), 0u);
}

TEST_F(Entries, AMoveWithThePoisonedDocumentListStillAnswersTheNewPath) {
  const stdfs::path text = lib() / "Mappe" / "a.md";
  write_bytes(text, "a");
  stdfs::create_directories(lib() / "Andet");
  ASSERT_TRUE(invoke("open_document", Json{{"path", text.string()}}, "tekst-1"));
  events_.take();
  // From here the list of open texts cannot be used. The move on disk must still go through and
  // answer its new path; only the part that depends on the list is left out, so no event is sent
  // and the window keeps the old path.
  app_state().documents.lock()->poison();
  auto moved = invoke("move_entry",
                      Json{{"path", (lib() / "Mappe").string()}, {"dir", (lib() / "Andet").string()}});
  ASSERT_TRUE(moved) << message_of(moved);
  EXPECT_EQ(moved->get<std::string>(), (lib() / "Andet" / "Mappe").string());
  EXPECT_TRUE(moved_events().empty());
  EXPECT_EQ(window_path("tekst-1"), text.string());
}

TEST_F(Entries, MoveThroughALinkedFolderActsOnTheResolvedPath) {
  write_bytes(lib() / "Kilde" / "a.md", "a");
  stdfs::create_directories(lib() / "Mål");
  // The user reaches the library through a link; the move happens in the
  // library folder itself and answers that path.
  stdfs::create_directory_symlink(lib(), bed_.home() / "Genvej");
  auto moved = invoke("move_entry", Json{{"path", (bed_.home() / "Genvej" / "Kilde").string()},
                                         {"dir", (lib() / "Mål").string()}});
  ASSERT_TRUE(moved) << message_of(moved);
  // The entry was given through the link and the folder was not, yet the answer is the library's
  // own path.
  EXPECT_EQ(moved->get<std::string>(), (lib() / "Mål" / "Kilde").string());
  EXPECT_EQ(read_bytes(lib() / "Mål" / "Kilde" / "a.md"), "a");
}

// Renamed in the program, the open text follows as it does a move: its
// window takes the new path and is never told of a rename from outside.
TEST_F(Entries, RenameEntryTakesAnOpenTextAlong) {
  const stdfs::path text = lib() / "Kladde.md";
  write_bytes(text, "k");
  const stdfs::path below = lib() / "Mappe" / "Scene.md";
  write_bytes(below, "s");
  ASSERT_TRUE(invoke("open_document", Json{{"path", text.string()}}, "tekst-1"));
  ASSERT_TRUE(invoke("open_document", Json{{"path", below.string()}}, "tekst-2"));
  events_.take();
  titles_.clear();
  auto renamed =
      invoke("rename_entry", Json{{"path", text.string()}, {"newName", "  Kapitel 2  "}});
  ASSERT_TRUE(renamed) << message_of(renamed);
  // The outer blanks are trimmed and the old extension is kept, so "  Kapitel 2  " becomes
  // "Kapitel 2.md".
  const stdfs::path target = lib() / "Kapitel 2.md";
  EXPECT_EQ(renamed->get<std::string>(), target.string());
  auto events = moved_events();
  // The text in Mappe is open too but is not part of this rename, so there is a single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (Json{{"from", text.string()}, {"to", target.string()}}));
  EXPECT_EQ(window_path("tekst-1"), target.string());
  EXPECT_EQ(titles_, (std::vector<std::string>{"tekst-1=Kapitel 2"}));
  auto saved = invoke("save_document", testing::save_args(target, "k og mere"), "tekst-1");
  ASSERT_TRUE(saved) << message_of(saved);
  EXPECT_EQ(read_bytes(target), "k og mere");

  // A folder renamed takes the texts below it along.
  ASSERT_TRUE(
      invoke("rename_entry", Json{{"path", (lib() / "Mappe").string()}, {"newName", "Del 1"}}));
  EXPECT_EQ(window_path("tekst-2"), (lib() / "Del 1" / "Scene.md").string());
  // The earlier look at the events emptied the recorder, so this counts only the rename of the
  // folder.
  EXPECT_EQ(moved_events().size(), 1u);
  EXPECT_EQ(message_of(invoke("rename_entry",
                              Json{{"path", (lib() / "Kapitel 2.md").string()}, {"newName", "a:b"}})),
            "Navnet må ikke indeholde / \\ : * ? \" < > |");
}

// ---- the open-documents map -----------------------------------------------------------

TEST(OpenDocumentMap, FindTakesOutAndInsertReplaces) {
  // Shows the rules for the keys: "/bib//a.md/", "/bib/a.md" and "/bib/./a.md" are one key, while
  // letter case still counts. A false answer from the insert means that nothing was there before,
  // not that it failed.
  DocumentMap map;
  OpenDocument a{"/bib/a.md", {}};
  a.entry.window = "tekst-1";
  EXPECT_FALSE(insert_open_document(map, "/bib//a.md/", a));
  OpenDocument b{"/bib/a.md", {}};
  b.entry.window = "tekst-2";
  auto replaced = insert_open_document(map, "/bib/a.md", b);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->entry.window, "tekst-1");
  EXPECT_FALSE(find_open_document(map, "/bib/A.md"));
  // A hit also removes the entry, as the empty map below shows, so a caller that wants to keep it
  // must insert it again. The miss just above removed nothing.
  auto taken = find_open_document(map, "/bib/./a.md");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->entry.window, "tekst-2");
  EXPECT_TRUE(map.empty());
}

// ---- reveal_entry ----------------------------------------------------------------------

// A file manager on a private session bus that records what it was asked to show.
class FakeFileManager {
 public:
  // Bringing the bus up also puts its address in DBUS_SESSION_BUS_ADDRESS, so code that asks for
  // the session bus meets this one and not the user's. The fake has a connection of its own
  // instead of the shared one, so it can close it without touching what the program uses.
  FakeFileManager() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(conn_, nullptr) << (error ? error->message : "");
  }
  ~FakeFileManager() {
    // The order is the reverse of the setup: the object, the connection, then the bus. The number
    // is 0 when serve() was never called, and then there is no object to take away.
    if (registration_ != 0) g_dbus_connection_unregister_object(conn_, registration_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Kept apart from the constructor so that a test can have a bus on which no file manager
  // answers. The object is registered before the name is asked for, so a caller that finds the
  // name also finds the object behind it.
  void serve() {
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/>"
        "<arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The lambda can capture nothing, since the table holds plain function pointers. The object
    // comes in as the last argument, which is the "this" given at the registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The iterator is allocated by this call and must be freed below. The strings are only
            // borrowed from the parameters, so each address is copied into "shown".
            g_variant_get(params, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) fm->shown.emplace_back(uri);
            g_variant_iter_free(uris);
          }
          // An empty reply ends the call; without one the caller would wait until it timed out.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // Calls are delivered through the main context of the thread that registers, so ShowItems is
    // answered only while that context runs.
    registration_ = g_dbus_connection_register_object(
        conn_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this, nullptr,
        nullptr);
    // The registration holds its own reference to the interface, so the parsed description can be
    // let go.
    g_dbus_node_info_unref(info);
    GError* error = nullptr;
    // The call waits for the bus to reply, so the request for the name has been handled before
    // serve() returns and a test goes on.
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(owned, nullptr) << (error ? error->message : "");
    g_variant_unref(owned);
  }

  std::vector<std::string> shown;

 private:
  GTestDBus* bus_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint registration_ = 0;
};

// Gives the form in which the addresses arrive over the bus, with special characters escaped:
// "Kapitel 1.md" ends as "Kapitel%201.md". GLib allocates the text, so it is copied and then
// freed.
std::string uri_of(const stdfs::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out(uri);
  g_free(uri);
  return out;
}

TEST_F(Entries, RevealEntryAsksTheFileManagerOverTheSessionBus) {
  FakeFileManager manager;
  manager.serve();
  std::vector<std::string> opened;
  // Stands in for opening a folder, so that the test can show it was not used and no real window
  // opens.
  set_folder_opener_for_testing([&](std::string_view uri) -> Status {
    opened.emplace_back(uri);
    return {};
  });
  write_bytes(lib() / "Mappe" / "Kapitel 1.md", "x");
  auto shown = invoke("reveal_entry", Json{{"path", (lib() / "Mappe" / "Kapitel 1.md").string()}});
  // Taken away before the next check, which may leave the test early; the hook refers to the local
  // list and must not outlive it.
  set_folder_opener_for_testing({});
  ASSERT_TRUE(shown) << message_of(shown);
  EXPECT_TRUE(shown->is_null());
  EXPECT_EQ(manager.shown, std::vector<std::string>{uri_of(lib() / "Mappe" / "Kapitel 1.md")});
  EXPECT_TRUE(opened.empty());
}

TEST_F(Entries, RevealEntryOpensTheFolderWhenNoFileManagerAnswers) {
  // The bus runs but serve() is not called, so nobody owns the file manager's name and the command
  // has to fall back to opening a folder.
  FakeFileManager bus_without_manager;
  std::vector<std::string> opened;
  set_folder_opener_for_testing([&](std::string_view uri) -> Status {
    opened.emplace_back(uri);
    // The address is added before the count is looked at, so the first call sees 1 and succeeds,
    // and the second sees 2 and fails. One hook thus covers both outcomes.
    if (opened.size() > 1) return fail("ingen filhåndtering");
    return {};
  });
  write_bytes(lib() / "Mappe" / "a.md", "x");
  auto shown = invoke("reveal_entry", Json{{"path", (lib() / "Mappe" / "a.md").string()}});
  ASSERT_TRUE(shown) << message_of(shown);
  // The fallback cannot point at a single file, so it is given the folder that holds it.
  EXPECT_EQ(opened, std::vector<std::string>{uri_of(lib() / "Mappe")});

  EXPECT_EQ(message_of(invoke("reveal_entry", Json{{"path", (lib() / "Mappe" / "a.md").string()}})),
            "Filhåndteringen kunne ikke åbnes: ingen filhåndtering");
  set_folder_opener_for_testing({});
  // The path is refused before a file manager is asked, so it does not matter that the opener has
  // been taken away.
  EXPECT_EQ(message_of(invoke("reveal_entry", Json{{"path", (lib() / "borte.md").string()}})),
            kOutside);
}

}  // namespace
}  // namespace penvik
