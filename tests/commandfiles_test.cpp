// The user's command files, through the real dispatcher and platform layer
// (the `invoke` tool) in a throw-away HOME whose Documents folder is
// ~/Dokumenter; failures the disk will not produce on demand in-process.
#include "commands/commandfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/language.h"
#include "core_env.h"
#include "invoke_env.h"
#include "platform/fs.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace penvik {
namespace {

using testing::InvokeRun;
using testing::run_invoke;

// Binary mode keeps bytes such as \r\n, \xFF and a byte order mark exactly as given, which the
// decoding tests rely on. An existing file is replaced. An ofstream does not create folders, so
// the parent folder must already be there.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that is missing reads as an empty string here, so a test about absence has to ask
// fs::exists instead.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the arguments of `command_save`. Without `previous` the save is for a new command; with
// it, the save replaces or renames the file at that path.
std::string save_args(std::string_view name, std::string_view text,
                      std::optional<fs::path> previous = std::nullopt) {
  Json args = Json::object();
  args["fileName"] = std::string(name);
  args["text"] = std::string(text);
  // Both branches are wrapped in Json because a string and nullptr have no common type for the
  // conditional operator.
  args["previousPath"] = previous ? Json(previous->string()) : Json(nullptr);
  return to_compact(args);
}

std::string path_args(const fs::path& path) {
  Json args = Json::object();
  args["path"] = path.string();
  return to_compact(args);
}

// An answer holds its value under "ok" or its message under "err". Tests compare the whole object,
// and ok(nullptr) stands for success without a value.
Json ok(const Json& value) { return Json{{"ok", value}}; }
Json err(std::string_view message) { return Json{{"err", std::string(message)}}; }

// The Danish texts that several cases share. They match only while the language is Danish, which
// SetUp selects; tests in English spell out their own.
constexpr const char* kNotInFolder = "Filen ligger ikke i mappen med kommandoer.";
constexpr const char* kExists = "Der findes allerede en kommando med det filnavn.";
constexpr const char* kUnusable = "Filnavnet skal være gyldig UTF-8-tekst uden / og NUL-tegn.";
constexpr const char* kLength = "Filnavnet skal være på 1 til 100 tegn.";
constexpr const char* kForbidden = "Filnavnet må ikke indeholde < > : \" / \\ | ? eller *.";

// Fixture for tests that go through the `invoke` tool. Each call of answer() or answers() is a
// separate run, so what one run leaves for the next is what lies on disk: settings.json and the
// commands folder.
class CommandFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // With XDG_CONFIG_HOME set, the user-dirs.dirs file written below under ~/.config would not be
    // the one that is looked up.
    home_.env().unset("XDG_CONFIG_HOME");
    home_.env().set("KX_TEST", "1");
    language("da");
    fs::create_directories(home_.home() / ".config");
    write_file(home_.home() / ".config" / "user-dirs.dirs",
               "XDG_DOCUMENTS_DIR=\"$HOME/Dokumenter\"\n");
  }

  // Must come before the run whose messages or default folder name should follow it.
  void language(const char* code) { home_.env().set("KX_SPROG", code); }
  fs::path home() const { return home_.home(); }
  fs::path documents() const { return home() / "Dokumenter"; }
  // The default folder when the interface is Danish; in English it is Penvik/Commands. This only
  // computes the path, so a test that needs the folder beforehand creates it itself.
  fs::path folder() const { return documents() / "Penvik" / "Kommandoer"; }
  fs::path settings_file() const { return home_.data() / "settings.json"; }

  // The stored `commandsDir`, or null.
  Json stored_folder() const {
    // A missing file, text that does not parse and a missing key all give null. A test that
    // expects null therefore holds whether or not settings.json was written.
    if (!fs::exists(settings_file())) return nullptr;
    auto parsed = parse_json(read_file(settings_file()));
    if (!parsed || !parsed->contains("commandsDir")) return nullptr;
    return (*parsed)["commandsDir"];
  }

  // Replaces the whole settings file with the defaults plus this folder. The folder itself is not
  // created, which lets a test store one that does not exist.
  void store_folder(const fs::path& dir) {
    Settings s = default_settings();
    s.commandsDir = dir;
    fs::create_directories(home_.data());
    write_file(settings_file(), to_compact(*settings_to_json(s)));
  }

  // The answers of one run of the tool; the run itself must succeed.
  std::vector<Json> answers(const std::vector<std::string>& calls) {
    // `calls` is a flat list of name, arguments, name, arguments, and so on. One run handles them
    // in order and gives one answer per pair, hence the size divided by two below.
    InvokeRun run = run_invoke(calls);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Json> out = run.answers();
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    // Callers that index the result check its size first.
    EXPECT_EQ(out.size(), calls.size() / 2) << ::testing::PrintToString(run.lines) << run.err;
    return out;
  }
  Json answer(const std::string& name, const std::string& args) {
    auto all = answers({name, args});
    return all.empty() ? Json(nullptr) : all.front();
  }

  // Keeps the order of the listing, so a caller can test the order itself or sort the names when
  // only the set matters.
  std::vector<std::string> listed_names() {
    Json list = answer("commands_list", "{}");
    std::vector<std::string> names;
    if (!list.contains("ok")) {
      ADD_FAILURE() << list;
      return names;
    }
    for (const Json& f : list["ok"]) names.push_back(f["fileName"].get<std::string>());
    return names;
  }

  testing::TempHome home_;
};

TEST_F(CommandFiles, TheFolderIsMadeOnTheFirstSaveAndStaysWhenTheLanguageChanges) {
  language("en");
  // Joined from the documents path and not resolved, because this is the form in which the
  // settings store the folder.
  const fs::path english = documents() / "Penvik" / "Commands";
  // Listing never creates the folder.
  EXPECT_EQ(answer("commands_list", "{}"), ok(Json::array()));
  EXPECT_FALSE(fs::exists(english));
  EXPECT_EQ(stored_folder(), nullptr);

  // The answer to a save is the resolved path, hence canonical() on the home folder, while the
  // stored folder checked next is the path as configured.
  EXPECT_EQ(answer("command_save", save_args("a.md", "x")),
            ok((fs::canonical(home()) / "Dokumenter/Penvik/Commands/a.md").string()));
  EXPECT_EQ(stored_folder(), english.string());

  // The interface turns Danish: the folder stays where it was made.
  Settings danish = default_settings();
  // These settings are built from the defaults and not read back from disk, so the stored folder
  // has to survive this save as well.
  danish.language = "da";
  Json save_settings_args = Json::object();
  save_settings_args["settings"] = *settings_to_json(danish);
  // All three calls share one run, so the save and the folder query come after the language change
  // within the same process.
  auto later = answers({"save_settings", to_compact(save_settings_args), "command_save",
                        save_args("b.md", "y"), "commands_dir", "{}"});
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0], ok(nullptr));
  EXPECT_TRUE(later[1].contains("ok")) << later[1];
  EXPECT_EQ(later[2], ok(english.string()));
  EXPECT_EQ(read_file(english / "b.md"), "y");
  // The Danish default must not appear beside the English folder, or the commands would be split
  // between two places.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(stored_folder(), english.string());
}

TEST_F(CommandFiles, CommandsDirMakesTheDanishFolderAndAFolderThatVanishedIsReplaced) {
  // This folder was never created, so the stored path leads nowhere. Unlike a listing,
  // `commands_dir` then makes the default folder and stores it in place of the old path.
  store_folder(home() / "gone");
  EXPECT_EQ(answer("commands_dir", "{}"), ok(folder().string()));
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(stored_folder(), folder().string());
}

TEST_F(CommandFiles, AFolderThatCannotBeMadeIsReportedAndNothingIsStored) {
  fs::create_directories(documents());
  // A plain file named Penvik blocks the path, so the folder below it cannot be created, whatever
  // rights the test runs with.
  write_file(documents() / "Penvik", "a file where the folder should be");
  Json a = answer("command_save", save_args("a.md", "x"));
  ASSERT_TRUE(a.contains("err")) << a;
  // Only the start is compared, because the rest of the message is the reason for the failure.
  EXPECT_TRUE(a["err"].get<std::string>().starts_with("Mappen til kommandoer kunne ikke laves: "))
      << a;
  EXPECT_EQ(stored_folder(), nullptr);
}

TEST_F(CommandFiles, FileNamesFollowTheRulesOfTheStoreAndOfLinux) {
  struct Case {
    std::string name;
    const char* message;  // null: saved
  };
  // 97 times "ø" is 97 characters but 194 bytes. With ".md" that makes exactly 100 characters and
  // is accepted, while one more "ø" gives 101 and is refused, so the limit counts characters and
  // not bytes.
  std::string ninety_seven;
  for (int i = 0; i < 97; ++i) ninety_seven += "ø";
  // The expected message also fixes which rule wins. " \t.md" holds a tab, yet gets the length
  // message, so a name that is blank before the ending is judged before its characters are. The
  // NUL case passes its length, 6, since the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"X.MD", nullptr},
      {"nøgle.Md", nullptr},
      {".md", kLength},
      {" \t.md", kLength},
      {ninety_seven + ".md", nullptr},
      {ninety_seven + "ø.md", kLength},
      {"noter.txt", "Filnavnet skal ende på .md."},
      {"noter.md.bak", "Filnavnet skal ende på .md."},
      // Names only another system reserves are files like any other here.
      {"con.md", nullptr},
      {"aux.txt.md", nullptr},
      {"lpt1.md", nullptr},
      {" navn.md", nullptr},
      {".navn.md", nullptr},
      {"navn .md", nullptr},
      {"navn..md", nullptr},
      {std::string("a\0b.md", 6), kForbidden},
      {"a<b.md", kForbidden},
      {"a>b.md", kForbidden},
      {"a:b.md", kForbidden},
      {"a\"b.md", kForbidden},
      {"a/b.md", kForbidden},
      {"a\\b.md", kForbidden},
      {"a|b.md", kForbidden},
      {"a?b.md", kForbidden},
      {"a*b.md", kForbidden},
      {"a\tb.md", kForbidden},
      {std::string("a\x01") + "b.md", kForbidden},
      {"a\x7f"
       "b.md",
       kForbidden},
      {"a\u0085b.md", kForbidden},
      {"a\u00a0b.md", nullptr},
  };
  std::vector<std::string> calls;
  for (const Case& c : cases) {
    calls.push_back("command_save");
    calls.push_back(save_args(c.name, "tekst"));
  }
  std::vector<Json> got = answers(calls);
  // The answers are matched to the cases by index, so a missing one has to stop the test here.
  ASSERT_EQ(got.size(), cases.size());
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.message == nullptr) {
      // The name comes back exactly as sent: leading blanks, dots and the letter case of the
      // ending are kept.
      EXPECT_EQ(got[i], ok((fs::canonical(folder()) / c.name).string())) << c.name;
      EXPECT_EQ(read_file(folder() / c.name), "tekst") << c.name;
      saved.push_back(c.name);
    } else {
      EXPECT_EQ(got[i], err(c.message)) << c.name;
    }
  }
  // Refused names wrote nothing; a file named only ".md" made elsewhere is listed.
  write_file(folder() / ".md", "");
  std::vector<std::string> listed = listed_names();
  std::vector<std::string> expected = saved;
  expected.push_back(".md");
  // Sorted on both sides because the listing has its own order; here only the set counts, the 11
  // saved names and ".md".
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(CommandFiles, MessagesFollowTheInterfaceLanguage) {
  language("en");
  // The file exists, so the refusal below is about where it lies and not about a missing file.
  write_file(home() / "ude.md", "");
  // The text of 20481 bytes is one above the limit of 20 * 1024 = 20480, and its name is valid, so
  // only the size can be refused.
  auto got = answers({"command_save", save_args("a.txt", ""),   //
                      "command_save", save_args(".md", ""),     //
                      "command_save", save_args("a?.md", ""),   //
                      "command_save", save_args("a.md", std::string(20481, 'x')), "command_delete",
                      path_args(home() / "ude.md")});
  EXPECT_EQ(got, (std::vector<Json>{
                     err("The file name must end in .md."),
                     err("The file name must be 1 to 100 characters."),
                     err("The file name cannot contain < > : \" / \\ | ? or *."),
                     err("The command is too large (20 KB at most)."),
                     err("The file is not in the commands folder."),
                 }));
}

TEST_F(CommandFiles, TextsAreCappedWhenSavedAndWhenListed) {
  // Exactly the limit, 20480 bytes, which must still be accepted; the second save adds one byte
  // and must leave no file behind.
  const std::string largest(20480, 'x');
  auto got = answers({"command_save", save_args("stor.md", largest),  //
                      "command_save", save_args("for-stor.md", largest + "x")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].contains("ok")) << got[0];
  EXPECT_EQ(got[1], err("Kommandoen er for stor (højst 20 KB)."));
  EXPECT_FALSE(fs::exists(folder() / "for-stor.md"));
  EXPECT_EQ(read_file(folder() / "stor.md"), largest);

  // Written past the tool, so the cap on saving does not apply. The listing keeps such a file,
  // with an empty text and a reason, so that the user can see that it is there.
  write_file(folder() / "udefra.md", largest + "y");
  Json list = answer("commands_list", "{}");
  ASSERT_TRUE(list.contains("ok")) << list;
  ASSERT_EQ(list["ok"].size(), 2u) << list;
  EXPECT_EQ(list["ok"][0]["fileName"], "stor.md");
  EXPECT_EQ(list["ok"][0]["text"], largest);
  EXPECT_EQ(list["ok"][0]["error"], nullptr);
  // The entry is compared whole, so a key added to or dropped from it is noticed too.
  EXPECT_EQ(to_compact(list["ok"][1]),
            to_compact(Json{{"path", (folder() / "udefra.md").string()},
                            {"fileName", "udefra.md"},
                            {"text", ""},
                            {"error", "Filen er for stor (højst 20 KB)."}}));
}

TEST_F(CommandFiles, ARenameWritesTheNewFileAndRemovesTheOld) {
  fs::create_directories(folder());
  store_folder(folder());
  write_file(folder() / "gammel.md", "A");
  write_file(folder() / "anden.md", "B");
  write_file(home() / "ude.md", "U");
  // canonical() needs an existing folder, which is why it is created above. The answers to a save
  // hold resolved paths.
  const fs::path resolved = fs::canonical(folder());
  // The calls run in order and build on each other: gammel.md becomes ny.md, ny.md is overwritten
  // with "A4", and then Ny.md replaces it. The refused second save must leave ny.md in place for
  // the third.
  auto got = answers({
      "command_save",
      save_args("ny.md", "A2", folder() / "gammel.md"),
      // Another command's name: refused, both stay.
      "command_save",
      save_args("anden.md", "A3", folder() / "ny.md"),
      // Its own name: overwritten.
      "command_save",
      save_args("ny.md", "A4", folder() / "ny.md"),
      // Only the letter case changes: a new file, and the old goes.
      "command_save",
      save_args("Ny.md", "A5", folder() / "ny.md"),
      // A previous file outside the folder is not a previous file.
      "command_save",
      save_args("fra-ude.md", "U2", home() / "ude.md"),
      "command_save",
      save_args("anden.md", "B2", home() / "ude.md"),
  });
  EXPECT_EQ(got, (std::vector<Json>{
                     ok((resolved / "ny.md").string()),
                     err(kExists),
                     ok((resolved / "ny.md").string()),
                     ok((resolved / "Ny.md").string()),
                     ok((resolved / "fra-ude.md").string()),
                     err(kExists),
                 }));
  // A rename removes the old file directly, while a delete moves it to the Trash; the last check
  // of this test depends on that difference.
  EXPECT_FALSE(fs::exists(folder() / "gammel.md"));
  EXPECT_FALSE(fs::exists(folder() / "ny.md"));
  EXPECT_EQ(read_file(folder() / "Ny.md"), "A5");
  // Still "B" after two refused saves. The second of them named a previous file outside the
  // folder, which does not excuse a name already taken.
  EXPECT_EQ(read_file(folder() / "anden.md"), "B");
  EXPECT_EQ(read_file(folder() / "fra-ude.md"), "U2");
  EXPECT_EQ(read_file(home() / "ude.md"), "U");
  // Nothing went to the Trash.
  EXPECT_FALSE(fs::exists(home_.home() / ".local/share/Trash/files"));
}

// Naming a regular file as its own previous file allows an overwrite. For a link the same request
// is refused, and a save under a new name leaves the link where it is.
TEST_F(CommandFiles, ALinkInTheFolderIsNeitherOverwrittenNorTakenAsThePreviousFile) {
  fs::create_directories(folder());
  store_folder(folder());
  write_file(home() / "ude.md", "U");
  fs::create_symlink(home() / "ude.md", folder() / "link.md");
  auto got = answers({
      "command_save",
      save_args("link.md", "X", folder() / "link.md"),
      "command_save",
      save_args("ny.md", "N", folder() / "link.md"),
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], err(kExists));
  EXPECT_TRUE(got[1].contains("ok")) << got[1];
  EXPECT_TRUE(fs::is_symlink(folder() / "link.md"));
  // The target is unchanged, so nothing was written through the link.
  EXPECT_EQ(read_file(home() / "ude.md"), "U");
}

TEST_F(CommandFiles, DeleteMovesOnlyFilesOfTheFolderToTheTrash) {
  fs::create_directories(folder() / "under");
  store_folder(folder());
  write_file(folder() / "under" / "dyb.md", "d");
  write_file(folder() / "slet.md", "s");
  write_file(folder() / "bliv.md", "b");
  write_file(home() / "ude.md", "u");
  // This link points to a file inside the folder and the next one to a file outside. Both are
  // refused, so it is being a link that counts and not where it leads.
  fs::create_symlink(folder() / "bliv.md", folder() / "link-ind.md");
  fs::create_symlink(home() / "ude.md", folder() / "link-ud.md");
  const fs::path trash = home() / ".local/share/Trash";
  // The sixth path goes through "under/../../Kommandoer" and ends at slet.md in the folder itself,
  // so it is accepted: the place is judged after the path is resolved. The seventh names the same
  // file, now gone, and gets "not found" instead of "not in the folder".
  auto got = answers({
      "command_delete",
      path_args(folder() / "under" / "dyb.md"),
      "command_delete",
      path_args(folder()),
      "command_delete",
      path_args(home() / "ude.md"),
      "command_delete",
      path_args(folder() / "link-ind.md"),
      "command_delete",
      path_args(folder() / "link-ud.md"),
      "command_delete",
      path_args(folder() / "under" / ".." / ".." / "Kommandoer" / "slet.md"),
      "command_delete",
      path_args(folder() / "slet.md"),
  });
  EXPECT_EQ(got, (std::vector<Json>{
                     err(kNotInFolder),
                     err(kNotInFolder),
                     err(kNotInFolder),
                     err(kNotInFolder),
                     err(kNotInFolder),
                     ok(nullptr),
                     err("Filen blev ikke fundet."),
                 }));
  for (const fs::path& p :
       {folder() / "under" / "dyb.md", folder() / "bliv.md", home() / "ude.md"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(fs::is_symlink(folder() / "link-ind.md"));
  EXPECT_TRUE(fs::is_symlink(folder() / "link-ud.md"));
  EXPECT_FALSE(fs::exists(folder() / "slet.md"));
  EXPECT_EQ(read_file(trash / "files" / "slet.md"), "s");
  const std::string info = read_file(trash / "info" / "slet.md.trashinfo");
  // The Trash keeps the original location in this file, which a file manager needs to restore it.
  EXPECT_NE(info.find("Path=" + (fs::canonical(folder()) / "slet.md").string()), std::string::npos)
      << info;
  // The only thing in the Trash.
  EXPECT_EQ(std::distance(fs::directory_iterator(trash / "files"), {}), 1);
}

TEST_F(CommandFiles, DeleteWithoutAFolderCreatesNothing) {
  // With no folder there is nothing a path could lie in, so the refusal is the same as for a path
  // outside. Unlike a save, a delete does not create the folder first.
  EXPECT_EQ(answer("command_delete", path_args(folder() / "a.md")), err(kNotInFolder));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(stored_folder(), nullptr);
}

TEST_F(CommandFiles, TheListHoldsTheFirst200ByLowerCasedBytes) {
  fs::create_directories(folder());
  store_folder(folder());
  std::vector<std::string> expected;
  // 198 names with "A" for even and "a" for odd numbers. Sorted by their plain bytes, all the "A"
  // names would come first; lower-cased, they alternate by number.
  for (int i = 0; i < 198; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%03d.md", i % 2 == 0 ? 'A' : 'a', i);
    write_file(folder() / name, "");
    expected.push_back(name);
  }
  // Byte order of the lower-cased names: "z" < "å" (C3 A5) < "Ø"/"ø" (C3 B8).
  for (const char* name : {"å.md", "Z.md"}) write_file(folder() / name, "");
  // 198 + 2 = 200 fills the list exactly, so the 50 names below must be cut off. Without
  // lower-casing, "Ø" (C3 98) would sort before "å" (C3 A5) and push it out.
  expected.push_back("Z.md");
  expected.push_back("å.md");
  for (int i = 0; i < 50; ++i) write_file(folder() / ("Ø" + std::to_string(i) + ".md"), "");
  // Compared without sorting, since the order decides which names are kept.
  EXPECT_EQ(listed_names(), expected);
}

TEST_F(CommandFiles, ListedTextsAreDecodedAndOnlyCommandFilesAreListed) {
  // A folder whose name ends in .md, one of the five entries here that must not be listed.
  fs::create_directories(folder() / "mappe.md");
  store_folder(folder());
  write_file(folder() / "bom.md", "\xEF\xBB\xBFhej\r\n");
  // The literal is split so that "b" is not read as another hex digit of \xFF. The final \xC3
  // starts a two-byte character that never ends; each of the two bytes becomes one U+FFFD.
  write_file(folder() / "rod.md",
             "a\xFF"
             "b\xC3");
  write_file(folder() / "noter.txt", "x");
  write_file(folder() / "\xFF.md", "x");
  write_file(home() / "ude.md", "x");
  fs::create_symlink(home() / "ude.md", folder() / "link.md");
  // Opening a FIFO to read normally waits for a writer, so a listing that did not sort it out by
  // type could hang.
  ASSERT_EQ(::mkfifo((folder() / "fifo.md").c_str(), 0600), 0);
  Json list = answer("commands_list", "{}");
  ASSERT_TRUE(list.contains("ok")) << list;
  ASSERT_EQ(list["ok"].size(), 2u) << list;
  EXPECT_EQ(list["ok"][0]["fileName"], "bom.md");
  // The byte order mark is removed, but the \r\n line ending stays as it is.
  EXPECT_EQ(list["ok"][0]["text"], "hej\r\n");
  EXPECT_EQ(list["ok"][1]["fileName"], "rod.md");
  EXPECT_EQ(list["ok"][1]["text"], "a\uFFFDb\uFFFD");
}

TEST_F(CommandFiles, ALinkedFolderIsKeptAndListedAsConfigured) {
  // The stored path is a link to the real folder. Saves answer with the resolved path, while the
  // listing, `commands_dir` and the settings keep the path through the link.
  fs::create_directories(home() / "andet-drev" / "kommandoer");
  fs::create_symlink(home() / "andet-drev" / "kommandoer", home() / "kommandoer");
  store_folder(home() / "kommandoer");
  write_file(home() / "kommandoer" / "\xEE\xBE\x81.md", "privat tegn");
  auto got = answers(
      {"command_save", save_args("a.md", "x"), "commands_list", "{}", "commands_dir", "{}"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ok((fs::canonical(home()) / "andet-drev/kommandoer/a.md").string()));
  ASSERT_TRUE(got[1].contains("ok")) << got[1];
  ASSERT_EQ(got[1]["ok"].size(), 2u) << got[1];
  EXPECT_EQ(got[1]["ok"][0]["path"], (home() / "kommandoer" / "a.md").string());
  // A name's own characters of the byte range travel byte by byte and come back.
  const std::string page_path = got[1]["ok"][1]["path"].get<std::string>();
  // The listed path differs from the real one because of the private-use character in the name.
  // Deleting with the listed path, as below, shows that it is turned back into the name on disk.
  EXPECT_NE(page_path, (home() / "kommandoer" / "\xEE\xBE\x81.md").string());
  EXPECT_EQ(got[2], ok((home() / "kommandoer").string()));
  EXPECT_EQ(stored_folder(), (home() / "kommandoer").string());
  EXPECT_EQ(answer("command_delete", path_args(page_path)), ok(nullptr));
  EXPECT_FALSE(fs::exists(home() / "andet-drev" / "kommandoer" / "\xEE\xBE\x81.md"));
}

// ---- Failures the disk does not give on demand -------------------------------------------------

class FailingFileSystem : public FileSystem {
 public:
  // Compared with the last part of the path only, so a file of this name fails in whichever folder
  // it lies.
  std::string fail_open_of;
  std::string fail_unlink_of;
  SysResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    // Fails without touching the disk; other names go on to the real file system, so one file can
    // fail among working ones.
    if (path.filename() == fail_open_of) return std::unexpected(EACCES);
    return FileSystem::open(path, flags, mode);
  }
  SysStatus unlink(const fs::path& path) override {
    if (path.filename() == fail_unlink_of) return std::unexpected(EBUSY);
    return FileSystem::unlink(path);
  }
};

// Calls the functions directly in the test process, because a replaced file system would not reach
// a separate run of the tool.
class CommandFilesInProcess : public CommandFiles {
 protected:
  // The order matters: the base class sets up the home folder first, then the folder is stored,
  // and only then is the cache cleared, so that the next read finds the new settings.
  void SetUp() override {
    CommandFiles::SetUp();
    // GLib keeps the first HOME it saw; a stored folder keeps Documents out of it.
    fs::create_directories(folder());
    store_folder(folder());
    clear_settings_cache_for_testing();
    set_ui_english(false);
  }
  // Settings cached from this home must not reach the next test, whose home is another one.
  void TearDown() override { clear_settings_cache_for_testing(); }
};

TEST_F(CommandFilesInProcess, AnUnreadableFileIsListedWithTheReason) {
  ASSERT_EQ(ensure_commands_folder(), folder());
  write_file(folder() / "a.md", "a");
  write_file(folder() / "b.md", "b");
  FailingFileSystem failing;
  failing.fail_open_of = "a.md";
  // Declared after `failing`, so it is destroyed first and the replacement ends while the object
  // still exists.
  ScopedFileSystemForTesting scoped(failing);
  auto list = list_commands();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  // The unreadable file keeps its place with an empty text and a reason, and b.md after it is read
  // as usual, so one failure does not end the listing.
  EXPECT_EQ((*list)[0].text, "");
  EXPECT_EQ((*list)[0].error, "Filen kunne ikke læses: " + errno_text(EACCES));
  EXPECT_EQ((*list)[1].text, "b");
  EXPECT_EQ((*list)[1].error, std::nullopt);
}

// The bridge's JSON is always UTF-8; a caller inside the program may still
// hand over bytes that the listing would never show again.
TEST_F(CommandFilesInProcess, ANameThatIsNotUtf8IsRefusedInEitherLanguage) {
  // \xc3 must be followed by a continuation byte, and the "." is not one, so the name is not valid
  // UTF-8.
  auto saved = save_command("a\xc3.md", "x", std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, kUnusable);
  // The language is switched between two calls in one process, so the message has to be chosen at
  // the time of the call.
  set_ui_english(true);
  saved = save_command("\xff\xfe.md", "x", std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "The file name must be valid UTF-8 text without / or NUL characters.");
  set_ui_english(false);
  // Looks at the folder directly, since the listing leaves out names that are not UTF-8 and would
  // hide such a file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  EXPECT_TRUE(names.empty());
}

TEST_F(CommandFilesInProcess, AnOldFileThatCannotBeRemovedLeavesBothAndSaysSo) {
  write_file(folder() / "gammel.md", "A");
  FailingFileSystem failing;
  // The new file is written before the old one is removed, so a failure at this step loses no
  // text: the call reports an error although the command is saved, and both files remain.
  failing.fail_unlink_of = "gammel.md";
  ScopedFileSystemForTesting scoped(failing);
  auto saved = save_command("ny.md", "B", folder() / "gammel.md");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "Kommandoen er gemt, men den gamle fil kunne ikke fjernes: " + errno_text(EBUSY));
  EXPECT_EQ(read_file(folder() / "gammel.md"), "A");
  EXPECT_EQ(read_file(folder() / "ny.md"), "B");
}

}  // namespace
}  // namespace penvik
