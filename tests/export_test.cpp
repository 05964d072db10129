// The export commands through the dispatcher: the dialog's default name, the
// picked path used up by one export, the wait for the print with its limit,
// the Word bytes written, and the last export opened.
#include "document/export.h"

#include <cairo-pdf.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/dispatch.h"
#include "core/language.h"
#include "core_env.h"
#include "main_loop.h"
#include "shell/dialogs_fake.h"

namespace penvik::testing {
namespace {
namespace stdfs = std::filesystem;

// Sends a command and runs the main loop until its reply arrives, so tests can treat asynchronous
// commands as plain calls. An unknown command and a missing answer both come back as failed
// replies. The window name matters because each window has its own pick.
Reply invoke(std::string_view name, const Json& args, std::string_view window = "main") {
  CallContext ctx;
  ctx.window = std::string(window);
  // Shared with the callback, because a reply that comes after run_until has given up would
  // otherwise write to a local that no longer exists.
  auto answer = std::make_shared<std::optional<Reply>>();
  if (!dispatch_command(name, args, std::move(ctx), [answer](Reply r) { *answer = std::move(r); }))
    return fail("unknown command");
  if (!run_until([&] { return answer->has_value(); })) return fail("no answer");
  return std::move(**answer);
}

// Returns the bytes unchanged, zero bytes included. A file that cannot be opened reads as an empty
// string, not as an error.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Top and left differ, so a test that checks both notices if they are swapped.
const Json kMargins = Json::parse(R"({"top":2,"right":2.5,"bottom":2,"left":2.5})");

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static local runs its initialiser once per process, while SetUp runs before each test; the
    // commands are therefore registered a single time.
    static const bool registered = [] {
      register_export_commands();
      return true;
    }();
    (void)registered;
    // The expected messages and dialog titles are Danish unless a test switches the language, and
    // such a test switches it back.
    set_ui_english(false);
    // The picks and the last export outlive a single test, so they are cleared before each one.
    reset_exports_for_testing();
    // Long enough that only the tests that shorten it run into the limit.
    set_pdf_time_limit_for_testing(std::chrono::milliseconds(60'000));
    // The default printer writes its file and answers before it returns. The bytes are not a
    // readable PDF, so tests using it can check that they arrive unchanged.
    set_pdf_printer_for_testing([](std::string_view, const stdfs::path& path, const PageMargins&,
                                   std::function<void(Status)> done) {
      std::ofstream(path, std::ios::binary) << "%PDF-1.4 fake";
      done({});
    });
  }
  void TearDown() override {
    // The printers and openers set by the tests often capture locals by reference. They are taken
    // away here so that none is called after its test has ended.
    set_pdf_printer_for_testing({});
    set_export_opener_for_testing({});
    set_pdf_time_limit_for_testing(std::chrono::milliseconds(60'000));
  }
  // Queues the dialog's answer before the command runs, since the command asks the dialog straight
  // away. The title is null, so the suggested name comes from Novelle.md.
  Reply pick(const stdfs::path& answer, std::string_view window = "main",
             std::string_view kind = "pdf") {
    dialogs_.script_pick(answer);
    return invoke("pick_export_path", {{"source", (home_.home() / "Novelle.md").string()},
                                       {"kind", kind}, {"title", nullptr}}, window);
  }

  TempHome home_;
  ScriptedDialogs dialogs_;
  // Members are destroyed in reverse order, so this goes before the dialogs it refers to. Keep it
  // declared after them.
  ScopedDialogsForTesting scoped_{dialogs_};
};

TEST(ExportName, TitleCleanedOrFileStem) {
  set_ui_english(false);
  const std::string long_title(200, 'a');
  // The title is cleaned first: forbidden characters go, runs of whitespace and control characters
  // become one space, the ends are trimmed and the length is cut to 120. If nothing usable is
  // left, or the part before the first dot is a reserved Windows device name, the source's stem is
  // used. Nul.notes is thus refused for its nul, but COM10 and CONSOLE are kept. The stem loses
  // only its last extension, so bog.tar.md gives bog.tar.
  struct Case {
    std::optional<std::string> title;
    std::string source, kind, expected;
  } cases[] = {
      {"Kapitel 1: Start?", "/t/x.md", "pdf", "Kapitel 1 Start.pdf"},
      {"  Hej   verden!!  ", "/t/x.md", "docx", "Hej verden.docx"},
      {long_title, "/t/x.md", "pdf", std::string(120, 'a') + ".pdf"},
      {"Årbog (2024)", "/t/x.md", "pdf", "Årbog (2024).pdf"},
      {"Tabs\tog\u0085linjer\n[1]", "/t/x.md", "pdf", "Tabs og linjer [1].pdf"},
      {"con", "/t/Novelle.md", "pdf", "Novelle.pdf"},
      {"Nul.notes", "/t/Novelle.md", "pdf", "Novelle.pdf"},
      {"com7", "/t/Novelle.md", "pdf", "Novelle.pdf"},
      {"LPT1.x", "/t/Novelle.md", "pdf", "Novelle.pdf"},
      {"COM", "/t/x.md", "pdf", "COM.pdf"},
      {"COM10", "/t/x.md", "pdf", "COM10.pdf"},
      {"CONSOLE", "/t/x.md", "pdf", "CONSOLE.pdf"},
      {"LPTX", "/t/x.md", "pdf", "LPTX.pdf"},
      {"v1.2 udkast", "/t/x.md", "pdf", "v1.2 udkast.pdf"},
      {"?!…", "/t/Skrivning/Novelle.md", "pdf", "Novelle.pdf"},
      {"", "/t/Skrivning/.noter", "pdf", ".noter.pdf"},
      {std::nullopt, "/t/Skrivning/bog.tar.md", "docx", "bog.tar.docx"},
      {std::nullopt, "", "pdf", "Tekst.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_export_name(c.title, c.source, c.kind), c.expected)
        << (c.title ? *c.title : "null") << " / " << c.source;
  }
  // The last resort, with neither title nor source, is the one name here that follows the
  // interface language.
  set_ui_english(true);
  EXPECT_EQ(default_export_name(std::nullopt, "", "pdf"), "Text.pdf");
  set_ui_english(false);
}

TEST_F(ExportTest, PickAsksTheSaveDialogAndACancelClearsAnEarlierPick) {
  // An unknown kind is refused before any dialog opens, as the empty list of save requests shows.
  auto bad = invoke("pick_export_path", {{"source", "/t/x.md"}, {"kind", "odt"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Ukendt filtype.");
  EXPECT_TRUE(dialogs_.asked_to_save().empty());

  // The folder ud is not created in this test: picking only remembers the path and does not need
  // it to exist.
  const auto target = home_.home() / "ud" / "Novelle.pdf";
  auto picked = pick(target);
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_EQ(*picked, Json(target.string()));
  const auto asked = dialogs_.asked_to_save().back();
  EXPECT_EQ(asked.filter.name, "PDF");
  EXPECT_EQ(asked.title, "Gem som PDF");
  EXPECT_EQ(asked.filter.extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(asked.default_name, "Novelle.pdf");
  // The dialog starts in the folder of the source text.
  EXPECT_EQ(asked.folder, home_.home());

  // Cancelling is a successful reply holding null, not an error, so the caller can tell it from a
  // refusal.
  dialogs_.script_pick(std::nullopt);
  auto cancelled = invoke("pick_export_path", {{"source", "/t/x.md"}, {"kind", "docx"}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(dialogs_.asked_to_save().back().filter.name, "Word");
  EXPECT_EQ(dialogs_.asked_to_save().back().title, "Gem som Word");
  set_ui_english(true);
  dialogs_.script_pick(std::nullopt);
  ASSERT_TRUE(invoke("pick_export_path", {{"source", "/t/x.md"}, {"kind", "pdf"}}));
  EXPECT_EQ(dialogs_.asked_to_save().back().title, "Save as PDF");
  set_ui_english(false);
  // The first pick was never exported, yet no path is left: the cancels after it cleared it.
  auto none = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Vælg først, hvor filen skal gemmes.");
}

TEST_F(ExportTest, APdfUsesUpThePickAndBecomesTheLastExport) {
  // Asked before anything is exported, to show what the command answers when there is no last
  // export.
  auto no_recent = invoke("open_last_export", Json::object());
  ASSERT_FALSE(no_recent);
  EXPECT_EQ(no_recent.error().message, "Ingen nylig fil.");

  stdfs::create_directories(home_.home() / "ud");
  const auto target = home_.home() / "ud" / "Novelle.pdf";
  PageMargins seen;
  // Records what the export hands the printer: the window that asked, and the margins after they
  // were parsed from JSON.
  set_pdf_printer_for_testing([&](std::string_view window, const stdfs::path& path,
                                  const PageMargins& m, std::function<void(Status)> done) {
    EXPECT_EQ(window, "w2");
    seen = m;
    std::ofstream(path, std::ios::binary) << "%PDF-1.4 fake";
    done({});
  });
  ASSERT_TRUE(pick(target, "w2"));
  // Another window has no pick of its own.
  EXPECT_FALSE(invoke("export_pdf", {{"margins", kMargins}}, "main"));
  auto done = invoke("export_pdf", {{"margins", kMargins}}, "w2");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, Json(target.string()));
  EXPECT_EQ(read_all(target), "%PDF-1.4 fake");
  EXPECT_EQ(seen.top, 2);
  EXPECT_EQ(seen.left, 2.5);
  EXPECT_EQ(stdfs::directory_iterator(home_.home() / "ud")->path(), target);  // no temporary left

  // The same window and arguments worked a moment ago; only the used-up pick makes this fail.
  auto again = invoke("export_pdf", {{"margins", kMargins}}, "w2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Vælg først, hvor filen skal gemmes.");

  stdfs::path opened;
  set_export_opener_for_testing([&](const stdfs::path& p) -> Status {
    opened = p;
    return {};
  });
  // The file was exported from w2 and is opened from main, so the last export is shared by all
  // windows, unlike the pick.
  ASSERT_TRUE(invoke("open_last_export", Json::object(), "main"));
  EXPECT_EQ(opened, target);
  // The opener's own text is not passed on; the user gets one fixed message whatever the reason.
  set_export_opener_for_testing([](const stdfs::path&) -> Status { return fail("no handler"); });
  auto refused = invoke("open_last_export", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Filen kunne ikke åbnes.");
}

TEST_F(ExportTest, MarginsAreReadAsAnObjectOrFourNumbers) {
  // The four numbers are read as top, right, bottom, left, so the third one, 3, is the bottom
  // margin.
  ASSERT_TRUE(read_margins(Json::parse("[2, 2.5, 3, 1]")));
  EXPECT_EQ(read_margins(Json::parse("[2, 2.5, 3, 1]"))->bottom, 3);
  // In turn: one number too few, an object without left, a string, and a negative margin.
  for (const char* bad : {"[1,2,3]", R"({"top":1,"right":1,"bottom":1})", R"("2cm")",
                          R"({"top":-1,"right":1,"bottom":1,"left":1})"}) {
    EXPECT_FALSE(read_margins(Json::parse(bad))) << bad;
  }
  // A path is picked first, so the refusal below can only come from the margins and not from a
  // missing pick.
  ASSERT_TRUE(pick(home_.home() / "x.pdf"));
  auto refused = invoke("export_pdf", {{"margins", "2cm"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("invalid args `margins`"), std::string::npos);
}

TEST_F(ExportTest, APrintThatFailsOrComesTooLateLeavesNoFile) {
  const auto target = home_.home() / "sen.pdf";
  ASSERT_TRUE(pick(target));
  // The printer's message reaches the caller word for word, and the failed print does not become
  // the last export.
  set_pdf_printer_for_testing([](std::string_view, const stdfs::path&, const PageMargins&,
                                 std::function<void(Status)> done) {
    done(fail("PDF'en kunne ikke gemmes. Er filen åben i et andet program?"));
  });
  auto failed = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "PDF'en kunne ikke gemmes. Er filen åben i et andet program?");
  EXPECT_EQ(invoke("open_last_export", Json::object()).error().message, "Ingen nylig fil.");

  // The printer keeps its end and answers after the limit.
  std::function<void(Status)> late;
  stdfs::path late_path;
  std::atomic<bool> started{false};
  set_pdf_printer_for_testing([&](std::string_view, const stdfs::path& path, const PageMargins&,
                                  std::function<void(Status)> done) {
    late_path = path;
    // Keeping the callback alive without calling it makes the export wait until its limit; letting
    // it go would end the wait early.
    late = std::move(done);
    started = true;
  });
  // The message below still says a minute: its text is fixed and does not follow the limit set
  // here.
  set_pdf_time_limit_for_testing(std::chrono::milliseconds(150));
  ASSERT_TRUE(pick(target));
  auto timed_out = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "PDF'en blev ikke færdig inden for et minut.");
  // Shows that the printer was really called, so the error came from the wait and not from an
  // earlier refusal.
  ASSERT_TRUE(started);
  // The file must be written before the callback is called, because the late end is what removes
  // it. Neither the printer's path nor the chosen one may hold anything afterwards.
  std::ofstream(late_path, std::ios::binary) << "%PDF late";
  late({});
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_FALSE(stdfs::exists(late_path));
  EXPECT_EQ(invoke("open_last_export", Json::object()).error().message, "Ingen nylig fil.");

  // A printer that drops its end without answering ends the wait at once.
  set_pdf_time_limit_for_testing(std::chrono::milliseconds(60'000));
  // The callback is destroyed when this lambda returns. The limit is back at 60 seconds, so only
  // the dropped callback can end the wait quickly.
  set_pdf_printer_for_testing([](std::string_view, const stdfs::path&, const PageMargins&,
                                 std::function<void(Status)>) {});
  ASSERT_TRUE(pick(target));
  auto dropped = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, "PDF'en blev ikke færdig inden for et minut.");
}

TEST_F(ExportTest, WordBytesAreWrittenOncePerPick) {
  auto none = invoke("write_export", {{"bytes", Json::array({80, 75})}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Vælg først, hvor filen skal gemmes.");

  const auto target = home_.home() / "Novelle.docx";
  // An older file already stands at the chosen path, so the write has to replace it.
  std::ofstream(target) << "old";
  ASSERT_TRUE(pick(target, "main", "docx"));
  // 256 does not fit in a byte. The next write succeeds without a new pick, so arguments that are
  // refused do not use the pick up.
  auto bad = invoke("write_export", {{"bytes", Json::array({80, 256})}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("invalid args `bytes`"), std::string::npos);

  auto written = invoke("write_export", {{"bytes", Json::array({80, 75, 0, 255})}});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, Json(target.string()));
  // The length is given because the data holds a zero byte, where a plain string literal would
  // stop after PK.
  EXPECT_EQ(read_all(target), std::string("PK\0\xff", 4));
  EXPECT_EQ(invoke("write_export", {{"bytes", Json::array({1})}}).error().message,
            "Vælg først, hvor filen skal gemmes.");

  // A failed write uses the pick up too and keeps the last export.
  stdfs::path opened;
  set_export_opener_for_testing([&](const stdfs::path& p) -> Status {
    opened = p;
    return {};
  });
  // The folder mangler does not exist, so the pick is accepted and the write itself fails.
  ASSERT_TRUE(pick(home_.home() / "mangler" / "x.docx", "other", "docx"));
  auto failed = invoke("write_export", {{"bytes", Json::array({1})}}, "other");
  ASSERT_FALSE(failed);
  EXPECT_EQ(invoke("write_export", {{"bytes", Json::array({1})}}, "other").error().message,
            "Vælg først, hvor filen skal gemmes.");
  // The failed write came after the good one, yet the good one is still what opens.
  ASSERT_TRUE(invoke("open_last_export", Json::object(), "other"));
  EXPECT_EQ(opened, target);
}


// The copy's printer, held by the test: what it was given and its end.
struct HeldCopy {
  // Held while a print adds its entry to the four lists, so that their indexes stay in step.
  std::mutex mutex;
  // The four lists run in parallel: index i is the same print in each. Entries stay for the whole
  // test, so a later copy's prints start where the earlier ones ended.
  std::vector<std::string> html;
  std::vector<SheetRange> sheets;
  std::vector<stdfs::path> paths;
  // Calling an entry reports that print's result. Setting it to nullptr destroys the callback
  // unanswered, which is how the tests play a printer that lets go.
  std::vector<std::function<void(Status)>> ends;
};

// Installs a printer that only records and never answers, leaving the test to write each file and
// call each end when it chooses. It keeps a reference to held, so held must live as long as prints
// can start.
void hold_copies(HeldCopy& held) {
  set_copy_printer_for_testing([&held](std::string_view window, const std::string& html,
                                       SheetRange sheets, const stdfs::path& path,
                                       std::function<void(Status)> done) {
    EXPECT_EQ(window, "main");
    std::lock_guard lock(held.mutex);
    held.html.push_back(html);
    held.sheets.push_back(sheets);
    held.paths.push_back(path);
    held.ends.push_back(std::move(done));
  });
}

// A PDF of the sheets `first` to `last`, each page 100 points wide plus its
// sheet's number, so the pages of a joined file tell their order.
void write_sheets(const stdfs::path& path, int first, int last) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 100 + first, 200);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "Novelle");
  cairo_t* cr = cairo_create(surface);
  for (int i = first; i <= last; ++i) {
    // Cairo takes a page's size only before anything is drawn on it, so this comes first in each
    // round. Sheet 41, for example, becomes a page 141 points wide.
    cairo_pdf_surface_set_size(surface, 100 + i, 200);
    cairo_rectangle(cr, 10, 10, 20, 20);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  // The context holds a reference to the surface, so both must be released before the PDF is
  // finished and can be read.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// The sheet each page of a PDF made by write_sheets came from, in order.
std::vector<int> sheets_of(const stdfs::path& path) {
  QPDF pdf;
  // QPDF throws on a file it cannot read as a PDF, so a damaged result fails the test instead of
  // giving an empty list.
  pdf.processFile(path.c_str());
  std::vector<int> out;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    // A MediaBox is left, bottom, right, top, so item 2 is the width when the left edge is 0. A
    // width of 141 gives back sheet 41.
    out.push_back(static_cast<int>(page.getMediaBox().getArrayItem(2).getNumericValue()) - 100);
  }
  return out;
}

// Reads the title from the document information, decoded to UTF-8 so that letters such as Æ
// compare equal. A PDF without a title gives an empty string.
std::string title_of(const stdfs::path& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  auto info = pdf.getTrailer().getKey("/Info");
  return info.isDictionary() && info.getKey("/Title").isString()
             ? info.getKey("/Title").getUTF8Value()
             : "";
}

// Works as title_of does. write_sheets sets no author, so a name found here was added by the
// export.
std::string author_of(const stdfs::path& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  auto info = pdf.getTrailer().getKey("/Info");
  return info.isDictionary() && info.getKey("/Author").isString()
             ? info.getKey("/Author").getUTF8Value()
             : "";
}

// The PDF names the text it holds: the title and author the page sends go
// into its document information. A print the PDF library cannot read goes
// as printed, and nothing is left beside it.
TEST_F(ExportTest, APdfCarriesTheTitleAndAuthorItIsGiven) {
  stdfs::create_directories(home_.home() / "ud");
  const auto target = home_.home() / "ud" / "Havet.pdf";
  bool fake = false;
  set_pdf_printer_for_testing([&](std::string_view, const stdfs::path& path, const PageMargins&,
                                  std::function<void(Status)> done) {
    if (fake) {
      std::ofstream(path, std::ios::binary) << "%PDF-1.4 fake";
    } else {
      // These pages already carry the title Novelle, so finding the other title afterwards shows
      // that the export replaced it.
      write_sheets(path, 0, 2);
    }
    done({});
  });
  const Json args = {
      {"margins", kMargins}, {"title", "Havet ved Ærø"}, {"author", "Ane Forfatter"}};
  ASSERT_TRUE(pick(target));
  auto saved = invoke("export_pdf", args);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(title_of(target), "Havet ved Ærø");
  EXPECT_EQ(author_of(target), "Ane Forfatter");
  // Writing the document information must leave the pages and their order as they were.
  EXPECT_EQ(sheets_of(target), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(stdfs::directory_iterator(home_.home() / "ud")->path(), target);  // no temporary left

  // From here the printer writes bytes QPDF cannot parse. The export still succeeds, over the file
  // saved above, and the title and author are simply not added.
  fake = true;
  ASSERT_TRUE(pick(target));
  ASSERT_TRUE(invoke("export_pdf", args));
  EXPECT_EQ(read_all(target), "%PDF-1.4 fake");
  EXPECT_EQ(stdfs::directory_iterator(home_.home() / "ud")->path(), target);
}

class PrintCopyTest : public ExportTest {
 protected:
  void TearDown() override {
    // Takes away what these tests add, the recording printer and the forced number of parts,
    // before the base class clears the rest.
    set_copy_printer_for_testing({});
    set_print_parts_for_testing(0);
    ExportTest::TearDown();
  }
};

TEST_F(PrintCopyTest, ACopyPrintedAheadGoesWhereTheWriterChoseOnlyOnceChosen) {
  HeldCopy held;
  hold_copies(held);
  EXPECT_FALSE(invoke("print_copy", {{"html", ""}}));
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>første</p>"}}));
  // A second copy (the options changed) replaces the first, whose print is dropped.
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>anden</p>"}}));
  // Both copies reached the printer as soon as they were sent, before any path was picked.
  ASSERT_EQ(held.paths.size(), 2u);
  EXPECT_EQ(held.html[1], "<p>anden</p>");
  // Each copy prints into a folder of its own, and replacing the copy removes that folder at once.
  EXPECT_FALSE(stdfs::exists(held.paths[0].parent_path()));
  // The folder is gone, so this stream cannot open and writes nothing. The end called after it
  // must not disturb the second copy.
  std::ofstream(held.paths[0], std::ios::binary) << "%PDF first";  // a late write of the dropped one
  held.ends[0]({});

  // The copy prints while the writer is in the dialog: nothing reaches the chosen folder.
  const auto folder = home_.home() / "ud";
  stdfs::create_directories(folder);
  const auto target = folder / "Novelle.pdf";
  std::ofstream(held.paths[1], std::ios::binary) << "%PDF-1.4 copy";
  EXPECT_TRUE(stdfs::is_empty(folder));
  ASSERT_TRUE(pick(target));
  // The export below starts while the copy is still printing and must wait for it. The end comes
  // from another thread about 50 ms later.
  std::thread printer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.ends[1]({});
  });
  auto saved = invoke("export_pdf", {{"margins", kMargins}});
  // Joined before the ASSERT lines, since they may leave the test and destroying a running
  // std::thread ends the program.
  printer.join();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, Json(target.string()));
  // The fixture's page printer would have written other bytes, so these show that the copy was
  // used and the page was not printed again.
  EXPECT_EQ(read_all(target), "%PDF-1.4 copy");
  EXPECT_EQ(stdfs::directory_iterator(folder)->path(), target);  // no temporary left
  EXPECT_FALSE(stdfs::exists(held.paths[0].parent_path()));
  EXPECT_FALSE(stdfs::exists(held.paths[1].parent_path()));

  // Used up: the next PDF without a copy prints the page itself.
  bool page_printed = false;
  // Replaces the fixture's printer to record that it is called now that no copy is waiting.
  set_pdf_printer_for_testing([&](std::string_view, const stdfs::path& path, const PageMargins&,
                                  std::function<void(Status)> done) {
    page_printed = true;
    std::ofstream(path, std::ios::binary) << "%PDF page";
    done({});
  });
  ASSERT_TRUE(pick(target));
  ASSERT_TRUE(invoke("export_pdf", {{"margins", kMargins}}));
  EXPECT_TRUE(page_printed);
}

TEST_F(PrintCopyTest, ACancelledDialogDropsTheCopyAndAFailedCopyLosesNothing) {
  HeldCopy held;
  hold_copies(held);
  const auto target = home_.home() / "Novelle.pdf";
  // A file that stands at the target beforehand, so that each failure below can be checked to
  // leave it untouched.
  std::ofstream(target, std::ios::binary) << "%PDF the writer's own";

  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>x</p>"}}));
  ASSERT_TRUE(invoke("drop_print_copy", Json::object()));
  EXPECT_FALSE(stdfs::exists(held.paths[0].parent_path()));
  // The end of a dropped copy may still be called; it has no effect on later exports.
  held.ends[0]({});
  ASSERT_TRUE(pick(target));
  // This printer fails with a word of its own, so the error tells which of the two printers the
  // export used.
  set_pdf_printer_for_testing([](std::string_view, const stdfs::path&, const PageMargins&,
                                 std::function<void(Status)> done) { done(fail("siden")); });
  auto page = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "siden");  // the dropped copy was not used

  // A copy whose print failed (its web process ended): the message, and the old file stands.
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>x</p>"}}));
  // The copy fails before a path is picked. The failure is kept and reported by the export that
  // would have used the copy.
  held.ends[1](fail("PDF'en kunne ikke laves: udskriften stoppede, før den var færdig. Prøv igen."));
  ASSERT_TRUE(pick(target));
  auto failed = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "PDF'en kunne ikke laves: udskriften stoppede, før den var færdig. Prøv igen.");
  EXPECT_EQ(read_all(target), "%PDF the writer's own");
  EXPECT_FALSE(stdfs::exists(held.paths[1].parent_path()));

  // A printer that lets go unanswered ends the wait at once; one that takes too long is given up.
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>x</p>"}}));
  held.ends[2] = nullptr;
  ASSERT_TRUE(pick(target));
  auto gone = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "PDF'en blev ikke færdig inden for et minut.");
  // The callback of the next copy is kept but not called, so this short limit is what ends that
  // wait.
  set_pdf_time_limit_for_testing(std::chrono::milliseconds(150));
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>x</p>"}}));
  ASSERT_TRUE(pick(target));
  auto late = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "PDF'en blev ikke færdig inden for et minut.");
  EXPECT_FALSE(stdfs::exists(held.paths[3].parent_path()));
  // Giving up removed the copy's folder, so this late write has nowhere to go and the end after it
  // changes nothing.
  std::ofstream(held.paths[3], std::ios::binary) << "%PDF late";
  held.ends[3]({});
  EXPECT_EQ(read_all(target), "%PDF the writer's own");

  // The copy printed, but the chosen folder is gone: the saving message, and nothing left behind.
  set_pdf_time_limit_for_testing(std::chrono::milliseconds(60'000));
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>x</p>"}}));
  std::ofstream(held.paths[4], std::ios::binary) << "%PDF";
  // The print ends well before the path is picked. What fails afterwards is moving the result to
  // its place, which has a message of its own.
  held.ends[4]({});
  ASSERT_TRUE(pick(home_.home() / "findes-ikke" / "Novelle.pdf"));
  auto unsaved = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message,
            "PDF'en kunne ikke gemmes. Er filen åben i et andet program?");
  EXPECT_FALSE(stdfs::exists(held.paths[4].parent_path()));
}

// A long copy prints in parts at once, each a run of its sheets, joined in
// order into what one print gives; a short one stays one part.
TEST_F(PrintCopyTest, ALongCopyPrintsInPartsJoinedInOrder) {
  HeldCopy held;
  hold_copies(held);
  set_print_parts_for_testing(3);
  // A sheet count has to be a positive number: zero and text are both refused, and neither starts
  // a print.
  EXPECT_FALSE(invoke("print_copy", {{"html", "<p>x</p>"}, {"sheets", 0}}));
  EXPECT_FALSE(invoke("print_copy", {{"html", "<p>x</p>"}, {"sheets", "mange"}}));
  // Too few sheets for parts, or none given: one print of the whole.
  for (const Json& sheets : {Json(79), Json(nullptr)}) {
    Json args = {{"html", "<p>kort</p>"}};
    if (!sheets.is_null()) args["sheets"] = sheets;
    const std::size_t before = held.paths.size();
    ASSERT_TRUE(invoke("print_copy", args));
    ASSERT_EQ(held.paths.size(), before + 1);
    EXPECT_EQ(held.sheets.back().first, 0);
    // A last sheet of -1 means to the end, so 0 to -1 is the whole text.
    EXPECT_EQ(held.sheets.back().last, -1);
  }
  ASSERT_TRUE(invoke("drop_print_copy", Json::object()));

  // The prints above are still in the lists, so this copy's parts are counted from here.
  const std::size_t first = held.paths.size();
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>lang</p>"}, {"sheets", 125}}));
  ASSERT_EQ(held.paths.size(), first + 3);
  // 125 sheets in three parts give bounds at 0, 41 and 83, that is 125 times 0, 1 and 2 divided by
  // 3 and rounded down. The runs hold 41, 42 and 42 sheets.
  const std::vector<std::pair<int, int>> runs = {{0, 40}, {41, 82}, {83, 124}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Every part gets the full text and differs only in its range of sheets. The final range is
    // left open rather than ending at 124.
    EXPECT_EQ(held.html[first + i], "<p>lang</p>");
    EXPECT_EQ(held.sheets[first + i].first, runs[i].first);
    EXPECT_EQ(held.sheets[first + i].last, i == 2 ? -1 : runs[i].second);
    // The parts of one copy share a folder, so removing that folder clears them all.
    EXPECT_EQ(held.paths[first + i].parent_path(), held.paths[first].parent_path());
    write_sheets(held.paths[first + i], runs[i].first, runs[i].second);
  }
  const auto folder = home_.home() / "ud";
  stdfs::create_directories(folder);
  const auto target = folder / "Novelle.pdf";
  ASSERT_TRUE(pick(target));
  // The parts end in any order; the file waits for the last.
  std::thread printer([&] {
    // The last part ends first and the middle one last. Nothing may appear in the chosen folder
    // while one is missing, even though the export is already waiting.
    for (std::size_t i : {2u, 0u}) held.ends[first + i]({});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(stdfs::is_empty(folder));
    held.ends[first + 1]({});
  });
  auto saved = invoke("export_pdf", {{"margins", kMargins}});
  printer.join();
  ASSERT_TRUE(saved) << saved.error().message;
  // Sheets 0 to 124 in rising order. Joining by the order of ending would have put sheet 83 first.
  std::vector<int> expected(125);
  for (int i = 0; i < 125; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(sheets_of(target), expected);
  // The title set in the parts survives the joining.
  EXPECT_EQ(title_of(target), "Novelle");
  EXPECT_EQ(stdfs::directory_iterator(folder)->path(), target);  // no temporary left
  EXPECT_FALSE(stdfs::exists(held.paths[first].parent_path()));

  // The parts are joined as soon as they have printed, while the writer is
  // still in the dialog; a cancel removes the joined file too.
  const std::size_t again = held.paths.size();
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>lang</p>"}, {"sheets", 125}}));
  for (std::size_t i = 0; i < 3; ++i) {
    write_sheets(held.paths[again + i], runs[i].first, runs[i].second);
    held.ends[again + i]({});
  }
  const auto joined = held.paths[again].parent_path() / "kopi.pdf";
  // The joining is not finished when the last end returns, so the main loop runs until the parts
  // are gone and the joined file is there.
  ASSERT_TRUE(run_until([&] { return !stdfs::exists(held.paths[again]) && stdfs::exists(joined); }));
  EXPECT_EQ(sheets_of(joined), expected);
  ASSERT_TRUE(invoke("drop_print_copy", Json::object()));
  EXPECT_FALSE(stdfs::exists(joined.parent_path()));
}

// The page's own parts, each holding only its sheets: each printed whole in a
// process of its own, joined in the order sent whatever order they end in.
TEST_F(PrintCopyTest, ThePagesPartsPrintEachWholeJoinedInOrder) {
  HeldCopy held;
  hold_copies(held);
  set_print_parts_for_testing(3);
  // Seventeen parts are over the limit, although each of them would be accepted alone.
  const Json too_many = Json(std::vector<std::string>(17, "<p>x</p>"));
  for (const Json& parts : {Json("<p>x</p>"), Json::array(), Json({"<p>x</p>", ""}),
                            Json({"<p>x</p>", 3}), too_many}) {
    EXPECT_FALSE(invoke("print_copy", {{"parts", parts}})) << parts.dump();
  }
  // A refused list starts no print at all, not even for its good entries.
  EXPECT_TRUE(held.paths.empty());
  // One part: the whole, once.
  {
    auto one = invoke("print_copy", {{"parts", Json::array({"<p>kort</p>"})}});
    ASSERT_TRUE(one) << one.error().message;
  }
  ASSERT_EQ(held.paths.size(), 1u);
  EXPECT_EQ(held.html[0], "<p>kort</p>");
  EXPECT_EQ(held.sheets[0].first, 0);
  EXPECT_EQ(held.sheets[0].last, -1);
  // A long copy the page could not cut: runs of its sheets, as one copy.
  ASSERT_TRUE(invoke("print_copy", {{"parts", Json::array({"<p>lang</p>"})}, {"sheets", 125}}));
  ASSERT_EQ(held.paths.size(), 4u);
  EXPECT_EQ(held.html[3], "<p>lang</p>");
  EXPECT_EQ(held.sheets[1].first, 0);
  EXPECT_EQ(held.sheets[2].first, 41);
  EXPECT_EQ(held.sheets[3].first, 83);
  EXPECT_EQ(held.sheets[3].last, -1);
  // Takes the three prints just checked out of all four lists, so that the next copy's parts start
  // at index 1. Erasing their ends also lets those callbacks go unanswered.
  held.paths.erase(held.paths.begin() + 1, held.paths.end());
  held.html.erase(held.html.begin() + 1, held.html.end());
  held.sheets.erase(held.sheets.begin() + 1, held.sheets.end());
  held.ends.erase(held.ends.begin() + 1, held.ends.end());

  ASSERT_TRUE(invoke("print_copy", {{"parts", {"<p>1-50</p>", "<p>51-90</p>", "<p>91-130</p>", "<p>131-131</p>"}}}));
  // Four new prints, although the number of parts is set to 3: the page's own division is kept as
  // sent.
  ASSERT_EQ(held.paths.size(), 5u);
  EXPECT_FALSE(stdfs::exists(held.paths[0].parent_path()));  // the older copy went
  // The texts count sheets from 1 and these runs from 0, so the part named 51-90 is the run 50 to
  // 89.
  const std::vector<std::pair<int, int>> runs = {{0, 49}, {50, 89}, {90, 129}, {130, 130}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(held.html[1 + i], "<p>" + std::to_string(runs[i].first + 1) + "-" +
                                    std::to_string(runs[i].second + 1) + "</p>");
    // Each part holds only its own sheets, so it is printed from its first to its end, not by its
    // place in the whole.
    EXPECT_EQ(held.sheets[1 + i].first, 0);
    EXPECT_EQ(held.sheets[1 + i].last, -1);
    write_sheets(held.paths[1 + i], runs[i].first, runs[i].second);
  }
  const auto target = home_.home() / "Novelle.pdf";
  ASSERT_TRUE(pick(target));
  std::thread printer([&] {
    // Indexes 1 to 4 are the parts in the order sent; they end as fourth, second, first, third.
    for (std::size_t i : {4u, 2u, 1u, 3u}) held.ends[i]({});
  });
  auto saved = invoke("export_pdf", {{"margins", kMargins}});
  printer.join();
  ASSERT_TRUE(saved) << saved.error().message;
  // 131 sheets, the last of them a part of its own with a single page.
  std::vector<int> expected(131);
  for (int i = 0; i < 131; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(sheets_of(target), expected);
  EXPECT_FALSE(stdfs::exists(held.paths[1].parent_path()));
}

// One part failing, or its printer letting go, fails the whole PDF and leaves
// no file and no part; a newer copy drops every part of the older.
TEST_F(PrintCopyTest, OnePartFailingFailsTheWholeAndANewerCopyDropsEveryPart) {
  HeldCopy held;
  hold_copies(held);
  set_print_parts_for_testing(3);
  const auto target = home_.home() / "Novelle.pdf";
  std::ofstream(target, std::ios::binary) << "%PDF the writer's own";
  const std::string killed =
      "PDF'en kunne ikke laves: udskriften stoppede, før den var færdig. Prøv igen.";

  // The older copy's parts, replaced while they print: their folder goes at
  // once and their late ends leave nothing.
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>første</p>"}, {"sheets", 300}}));
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>anden</p>"}, {"sheets", 300}}));
  ASSERT_EQ(held.paths.size(), 6u);
  EXPECT_FALSE(stdfs::exists(held.paths[0].parent_path()));
  for (std::size_t i = 0; i < 3; ++i) {
    // The folder was removed with the older copy, so these streams cannot open and the ends find
    // nothing to use.
    std::ofstream(held.paths[i], std::ios::binary) << "%PDF late";
    held.ends[i]({});
  }
  EXPECT_FALSE(stdfs::exists(held.paths[0].parent_path()));

  // The middle part fails while the others have printed or still print.
  write_sheets(held.paths[3], 0, 99);
  held.ends[3]({});
  held.ends[4](fail(killed));
  ASSERT_TRUE(pick(target));
  // Part 5 has not answered yet, so one failure is enough to end the wait, and its message becomes
  // the export's.
  auto failed = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, killed);
  EXPECT_EQ(read_all(target), "%PDF the writer's own");
  EXPECT_FALSE(stdfs::exists(held.paths[3].parent_path()));
  // The folder is gone, so cairo cannot open the file and its calls do nothing. The end that
  // follows must not bring the folder back.
  write_sheets(held.paths[5], 200, 299);
  held.ends[5]({});
  EXPECT_FALSE(stdfs::exists(held.paths[5].parent_path()));
  // The working file beside the target has a hidden name built from the target's own, and a failed
  // export must not leave it behind.
  EXPECT_FALSE(stdfs::exists(home_.home() / ".Novelle.pdf.penvik-udskrift"));

  // A part whose printer lets go unanswered ends the wait with the others printed.
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>x</p>"}, {"sheets", 300}}));
  write_sheets(held.paths[6], 0, 99);
  held.ends[6]({});
  // Destroys the middle part's callback. The third part has not answered either, yet the export
  // need not wait out the 60 seconds.
  held.ends[7] = nullptr;
  ASSERT_TRUE(pick(target));
  auto gone = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "PDF'en blev ikke færdig inden for et minut.");
  EXPECT_EQ(read_all(target), "%PDF the writer's own");
  EXPECT_FALSE(stdfs::exists(held.paths[6].parent_path()));

  // A part that is no PDF: the joining's message, and nothing left.
  ASSERT_TRUE(invoke("print_copy", {{"html", "<p>x</p>"}, {"sheets", 300}}));
  write_sheets(held.paths[9], 0, 99);
  // The printer reports success for all three parts, so the fault shows only when the joining
  // reads this one. A copy in one part is saved without such a check, as the first copy test shows
  // with bytes that are no full PDF.
  std::ofstream(held.paths[10], std::ios::binary) << "ikke en PDF";
  write_sheets(held.paths[11], 200, 299);
  for (std::size_t i = 9; i < 12; ++i) held.ends[i]({});
  ASSERT_TRUE(pick(target));
  auto broken = invoke("export_pdf", {{"margins", kMargins}});
  ASSERT_FALSE(broken);
  // Only the start of the message is compared; what follows it is the detail of the failed
  // joining.
  EXPECT_TRUE(broken.error().message.starts_with("PDF'en kunne ikke laves: "))
      << broken.error().message;
  EXPECT_EQ(read_all(target), "%PDF the writer's own");
  EXPECT_FALSE(stdfs::exists(held.paths[9].parent_path()));
}

}  // namespace
}  // namespace penvik::testing
