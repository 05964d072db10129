/*
 * Drives the spelling code through both its direct functions and the app's command dispatcher, and
 * checks replies, events, log lines and the user's word file. Every test runs in a temporary home
 * with a fake system speller in place; a few take the fake out to test against the real one. A
 * test normally points the speller at a dictionary, loads it explicitly or lets the first Danish
 * check do so, and then sends commands. The speller, its caches and the interface language outlive
 * a single test, so the fixture resets them on both sides of each one. Text offsets in replies
 * count UTF-16 units, not bytes.
 */
#include "spelling/spelling.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/language.h"
#include "core_env.h"
#include "fs_fault.h"
#include "main_loop.h"
#include "platform/system_speller_fake.h"
#include "spelling/own_words.h"
#include "start/setup.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Binary mode keeps CRLF pairs, byte order marks and invalid bytes exactly as given. An existing
// file is replaced, which tests use to swap the user's list behind the speller's back. The stream
// is a temporary, so the file is flushed and closed before the function returns.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one asks fs::exists instead.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes each unit low byte first: æ, U+00E6, becomes E6 00. Units are not checked, so a test can
// pass half a surrogate pair and see how the reader copes.
std::string utf16le_with_bom(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

fs::path shipped_dictionary() { return dictionary_folder(); }

// Gives each test an empty home, a fake system speller and an event recorder. Spelling state is
// shared by the whole process, so a test that bypassed this fixture would inherit the last
// dictionary, caches and language.
class SpellingTest : public ::testing::Test {
 protected:
  // The locale variables and APPDATA are cleared so that the machine's own language and word lists
  // cannot steer a result; a test that needs one sets it. The fake goes in before a test body can
  // make its first call to the system checker.
  void SetUp() override {
    reset_spelling_for_testing();
    set_ui_english(false);
    home.env().unset("APPDATA");
    home.env().unset("LANGUAGE");
    home.env().unset("LC_ALL");
    home.env().unset("LC_MESSAGES");
    home.env().unset("LANG");
    fake.install();
    set_event_sink(&events);
    register_all_commands();
    data = home.data();
  }
  // The sink must be cleared here because it points at a member that is destroyed with the
  // fixture.
  void TearDown() override {
    reset_spelling_for_testing();
    FakeSystemSpeller::uninstall();
    set_event_sink(nullptr);
    set_ui_english(false);
  }

  // A tiny dictionary with the given words, written as the shipped files are named.
  fs::path tiny_dictionary(const std::vector<std::string>& words, std::string_view set = "UTF-8") {
    // Every call writes to the same folder, so a second dictionary in one test replaces the first.
    // Include "og" in the words when the load should succeed: a list without it is refused, as the
    // test of unusable dictionaries shows.
    const fs::path folder = home.home() / "ordbog";
    // The set name only changes what the file declares; the words are still written as the bytes
    // given. The TRY line lists the letters hunspell may put in when it looks for suggestions.
    write_bytes(folder / "da_DK.aff", "SET " + std::string(set) + "\nTRY aeiounrtsdlgkmhbpvfj\n");
    // A hunspell word file opens with its word count: {"og", "hus"} gives "2\nog\nhus\n".
    std::string dic = std::to_string(words.size()) + "\n";
    for (const std::string& w : words) dic += w + "\n";
    write_bytes(folder / "da_DK.dic", dic);
    return folder;
  }

  // Only stores the configuration. Loading waits for ensure_speller or for the first Danish
  // command, so files can still be written between this call and that one.
  void use(const fs::path& folder, std::vector<fs::path> sources = {}) {
    SpellConfig cfg;
    cfg.aff_path = folder / "da_DK.aff";
    cfg.dic_path = folder / "da_DK.dic";
    cfg.import_sources = std::move(sources);
    cfg.user_list = data / "ordbog.txt";
    set_spell_config(std::move(cfg));
  }

  // Sends a command as the interface would and waits for its answer. The reply may come after
  // dispatch_command has returned, so the main loop is run until it does. The callback writes to a
  // local variable by reference, so the reply has to arrive while this function waits. EXPECT is
  // used because gtest's ASSERT cannot return from a function with a value; without an answer the
  // caller gets a JSON null that fails its comparison.
  Reply call(std::string_view name, Json args) {
    std::optional<Reply> answer;
    const bool known =
        dispatch_command(name, args, CallContext{}, [&](Reply r) { answer = std::move(r); });
    EXPECT_TRUE(known);
    EXPECT_TRUE(testing::run_until([&] { return answer.has_value(); }));
    return answer.value_or(Reply(Json(nullptr)));
  }

  // Cuts each line after its first space, so tests compare the message without the varying prefix.
  // A line without a space is kept whole, and a missing log gives an empty list.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::ifstream in(data / "log" / "penvik.log");
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the recorder and the fake.
  TempHome home;
  fs::path data;
  EventRecorder events;
  FakeSystemSpeller fake;
};

// --- The shipped dictionary ------------------------------------------------------

TEST_F(SpellingTest, ShippedDanishDictionaryKnowsCompoundsAndAbbreviations) {
  use(shipped_dictionary());
  ASSERT_TRUE(ensure_speller());
  for (const char* word : {"og", "f.eks.", "romanudkast", "sætningslængde"})
    EXPECT_TRUE(danish_word_ok(word)) << word;
  for (const char* word : {"f.eks", "arbejdmarked", "børnhave", "idag"})
    EXPECT_FALSE(danish_word_ok(word)) << word;
  // The installed hunspell cannot apply condition flags of compound patterns;
  // the shipped dictionary must not rely on them.
  EXPECT_EQ(read_bytes(shipped_dictionary() / "da_DK.aff").find("CHECKCOMPOUNDPATTERN"),
            std::string::npos);
}

// Tests that expect log lines or events set the app handle first. The single log line checked at
// the end is the proof that the load ran only once.
TEST_F(SpellingTest, LoaderThreadLoadsOnceAndLogs) {
  set_spell_app_handle();
  start_speller(shipped_dictionary());
  // The loader holds the speller while it loads; the first status after it is final.
  for (int waited = 0; waited < 60'000; waited += 5) {
    // An empty status means that the speller is held elsewhere, so polling goes on. The limit
    // counts only the sleeps: 60,000 ms in steps of 5 is 12,000 rounds before the checks below are
    // left to fail.
    auto s = try_speller_status();
    if (s && s->load != SpellerLoad::NotLoaded) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(try_speller_status()->load, SpellerLoad::Loaded);
  EXPECT_TRUE(try_speller_status()->configured);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("stavekontrol: ordbogen indlæst på ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms, 0 egne ord")) << lines[0];
}

// Follows one session from English to Danish. The dictionary must stay unloaded through start,
// window and English checks, and load on the first Danish check without a new start call.
TEST_F(SpellingTest, AnEnglishInterfaceLeavesTheDanishDictionaryForItsFirstUse) {
  set_spell_app_handle();
  set_ui_english(true);
  start_speller(shipped_dictionary());
  start_deferred_speller();  // the main window shown
  // A loader thread would hold the speller from its first moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto status = try_speller_status();
  ASSERT_TRUE(status) << "a loader holds the speller";
  // Configured but not loaded is the state wanted here: the paths are stored, so a later check can
  // load the dictionary by itself.
  EXPECT_EQ(status->load, SpellerLoad::NotLoaded);
  EXPECT_TRUE(status->configured);
  // English words go to the system's checker.
  fake.words().known = {"house"};
  Reply english = call("spell_check_words", Json{{"words", {"house", "hous"}}});
  ASSERT_TRUE(english) << english.error().message;
  EXPECT_EQ(*english, (Json{true, false}));
  EXPECT_EQ(try_speller_status()->load, SpellerLoad::NotLoaded);
  // Switched to Danish, the first check loads the dictionary.
  set_ui_english(false);
  Reply danish = call("spell_check_words", Json{{"words", {"og", "arbejdmarked"}}});
  ASSERT_TRUE(danish) << danish.error().message;
  EXPECT_EQ(*danish, (Json{true, false}));
  EXPECT_EQ(try_speller_status()->load, SpellerLoad::Loaded);
}

// Two ways for readable files to be unusable. In both, the load must end as Failed with one log
// line, and Danish checks must then be answered by the system checker instead of returning an
// error.
TEST_F(SpellingTest, UnusableDictionaryFailsOnceAndTheSystemCheckerTakesOver) {
  struct Case {
    std::vector<std::string> words;
    std::string set;
  };
  // The first case has good words but declares an encoding other than UTF-8. The second declares
  // UTF-8 but lacks "og", which every dictionary that loads in these tests contains.
  for (const Case& c : {Case{{"og", "hus"}, "ISO8859-1"}, Case{{"hus"}, "UTF-8"}}) {
    reset_spelling_for_testing();
    // The second round also expects exactly one log line, so the first round's log has to go. The
    // error code keeps remove from throwing in the first round, when there may be no log yet.
    std::error_code ec;
    fs::remove(data / "log" / "penvik.log", ec);
    set_spell_app_handle();
    use(tiny_dictionary(c.words, c.set));
    EXPECT_FALSE(ensure_speller());
    EXPECT_EQ(try_speller_status()->load, SpellerLoad::Failed);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "stavekontrol: Den danske ordbog kunne ikke indlæses: da_DK.aff/da_DK.dic");
    fake.words().known = {"hus"};
    Reply r = call("spell_check_words", Json{{"words", {"hus", "huz"}}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Json{true, false}));
  }
}

TEST_F(SpellingTest, AMissingDictionaryFileFailsTheLoadWithItsPath) {
  set_spell_app_handle();
  // The folder exists and is empty, so it is the .aff file that is missing. Its path then appears
  // in the message, unlike the bare file names logged for files that are found but unusable.
  const fs::path folder = home.home() / "tom";
  fs::create_directories(folder);
  use(folder);
  EXPECT_FALSE(ensure_speller());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The log writes the home folder as %USER%.
  EXPECT_TRUE(lines[0].starts_with("stavekontrol: Den danske ordbog kunne ikke indlæses: "));
  EXPECT_NE(lines[0].find("/tom/da_DK.aff: "), std::string::npos) << lines[0];
}

// Having no configuration is not a failed load: the state stays NotLoaded and no dictionary is
// tried, while Danish checks still work through the system checker.
TEST_F(SpellingTest, WithoutConfigurationEverythingGoesToTheSystemChecker) {
  fake.words().known = {"hus", "et"};
  fake.words().suggestions["huz"] = {"hus", "hun"};
  EXPECT_FALSE(ensure_speller());
  EXPECT_EQ(try_speller_status()->configured, false);
  Reply r = call("spell_check", Json{{"text", "et huz"}});
  ASSERT_TRUE(r);
  // In "et huz" the wrong word starts after two letters and a space, at 3, and ends at 6; "to" is
  // one past the last unit.
  EXPECT_EQ(*r, (Json::parse(R"([{"from":3,"to":6,"word":"huz","suggestions":["hus","hun"]}])")));
  EXPECT_EQ(try_speller_status()->load, SpellerLoad::NotLoaded);
  EXPECT_EQ(fake.record().created.front(), "da-DK");
}

// --- Word lists, import and ordbog.txt -----------------------------------------

TEST_F(SpellingTest, WordListsReadTheirEncodingsAndSkipWhatIsNoWord) {
  struct Case {
    std::string bytes;
    std::vector<std::string> words;
  };
  const std::string hundred(100, 'a');
  // Damage costs a character, not the list: an unpaired surrogate or an invalid UTF-8 byte reads
  // as U+FFFD, the bytes EF BF BD. A word of 100 letters is kept and one of 101 is dropped. The
  // last case passes its length, 7, because its text holds NUL bytes that would otherwise end the
  // string early.
  const Case cases[] = {
      {utf16le_with_bom(u"# Windows\r\nkæl\r\n\xD800x\r\n"), {"kæl", "\xEF\xBF\xBDx"}},
      {utf16le_with_bom(u"ab") + "\x01", {"ab"}},  // a trailing odd byte
      {"\xEF\xBB\xBFord\n  andet  \n\n#x\nto ord\n", {"ord", "andet"}},
      {"ok\xFF\r\nsidste", {"ok\xEF\xBF\xBD", "sidste"}},
      {hundred + "\n" + hundred + "a\n", {hundred}},
      {std::string("\xFE\xFF\x00o\x00g\n", 7), {}},  // UTF-16BE is not recognised
  };
  for (const Case& c : cases) EXPECT_EQ(parse_word_list(c.bytes), c.words) << c.bytes;

  EXPECT_TRUE(is_single_word("ét"));
  EXPECT_TRUE(is_single_word(std::string(100, 'x')));
  // Besides the empty and the overlong word, each of these holds a character that rules it out: a
  // space, a tab, the DEL control character, and the no-break space, which is C2 A0 in UTF-8.
  for (std::string w : {std::string(), std::string(101, 'x'), std::string("New York"),
                        std::string("a\tb"), std::string("a\x7f"), std::string("a\xC2\xA0")})
    EXPECT_FALSE(is_single_word(w)) << w;
}

// On a first run, with no ordbog.txt yet, the words of both lists are merged into a new one.
// Source order is kept, "Penvik" appears once though both lists have it, and "to ord" is dropped
// because it is two words.
TEST_F(SpellingTest, FirstRunImportsBothSourcesOnceAndWritesOrdbogOnce) {
  const fs::path appdata = home.home() / "appdata";
  const fs::path windows_list = appdata / "Microsoft" / "Spelling" / "da-DK" / "default.dic";
  const fs::path writer_list = appdata / "iA Writer" / "custom_dictionary.txt";
  write_bytes(windows_list, utf16le_with_bom(u"#LID 1030\r\nPenvik\r\nKlipfisk\r\n"));
  write_bytes(writer_list, "klipfiskeri\nPenvik\nto ord\n");
  // Has to be set before make_spell_config, which builds the two import paths from it.
  home.env().set("APPDATA", appdata.string());
  SpellConfig cfg = make_spell_config(tiny_dictionary({"og"}));
  EXPECT_EQ(cfg.import_sources, (std::vector<fs::path>{windows_list, writer_list}));
  EXPECT_EQ(cfg.user_list, data / "ordbog.txt");
  set_spell_config(cfg);

  // No fault is set up here; the object serves only to record the file operations of the load.
  testing_fs::FaultFs faults;
  {
    ScopedFileSystemForTesting scoped(faults);
    ASSERT_TRUE(ensure_speller());
  }
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "Penvik\nKlipfisk\nklipfiskeri\n");
  // The list reaches its place by a rename onto ordbog.txt. Exactly one such rename shows that the
  // imported words were written together and not one file version per word.
  std::size_t renames = 0;
  for (const std::string& entry : faults.log) {
    if (entry.starts_with("rename") && entry.ends_with("ordbog.txt")) ++renames;
  }
  EXPECT_EQ(renames, 1u) << ::testing::PrintToString(faults.log);
  for (const char* w : {"Penvik", "Klipfisk", "klipfiskeri", "og"})
    EXPECT_TRUE(danish_word_ok(w)) << w;
  EXPECT_FALSE(danish_word_ok("#LID"));
}

// The import depends on whether ordbog.txt exists, not on whether it has words. If an empty file
// counted as a first run, a user who had cleared the list would get the imported words back at the
// next start.
TEST_F(SpellingTest, NoSourcesWriteNothingAndAnEmptyOrdbogBlocksTheImport) {
  // The only source does not exist. That is no error, and with nothing to import no empty
  // ordbog.txt may be left behind, since such a file would block a later import.
  use(tiny_dictionary({"og"}), {home.home() / "mangler.dic"});
  ASSERT_TRUE(ensure_speller());
  EXPECT_FALSE(fs::exists(data / "ordbog.txt"));

  reset_spelling_for_testing();
  const fs::path source = home.home() / "liste.txt";
  write_bytes(source, "importord\n");
  write_bytes(data / "ordbog.txt", "");
  use(tiny_dictionary({"og"}), {source});
  ASSERT_TRUE(ensure_speller());
  EXPECT_FALSE(danish_word_ok("importord"));
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "");
}

TEST_F(SpellingTest, AddedWordsAreSavedAndAnnounced) {
  set_spell_app_handle();
  write_bytes(data / "ordbog.txt", "gammelord\n");
  use(tiny_dictionary({"og"}));
  // Surrounding white space, the line break included, is trimmed before the word is judged and
  // stored. The old words stay in the file and the new one goes last.
  Reply r = call("spell_add", Json{{"word", "  Skrivebordsord \n"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "gammelord\nSkrivebordsord\n");
  EXPECT_TRUE(danish_word_ok("Skrivebordsord"));

  // A known word writes nothing but is still announced.
  write_bytes(data / "ordbog.txt", "uændret\n");
  // The speller already holds "gammelord" from its load, although the file no longer contains it.
  // The file would be rewritten from that memory if the command saved anything, so the marker text
  // shows that it did not.
  ASSERT_TRUE(call("spell_add", Json{{"word", "gammelord"}}));
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "uændret\n");
  const auto sent = events.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "spell-added");
  EXPECT_EQ(sent[0].payload, Json("Skrivebordsord"));
  EXPECT_EQ(sent[0].to, "");
  EXPECT_EQ(sent[1].payload, Json("gammelord"));

  // The word of three spaces is empty once trimmed, so it is refused like the others. None of the
  // three may reach the file or be announced.
  for (const std::string& bad :
       {std::string("New York"), std::string("   "), std::string(101, 'x')}) {
    Reply refused = call("spell_add", Json{{"word", bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "Kun et enkelt ord kan føjes til ordbogen.");
  }
  set_ui_english(true);  // the system checker's list takes English words whole
  ASSERT_TRUE(call("spell_add", Json{{"word", "New York"}}));
  // The earlier take emptied the recorder, so this counts only the English word, and shows that
  // the three refused words sent no event.
  EXPECT_TRUE(events.take().size() == 1);
  EXPECT_EQ(fake.record().added, (std::vector<std::string>{"New York"}));
}

// The word lists skip lines that begin with "#": such a word is refused
// rather than reported as added and gone at the next start.
TEST_F(SpellingTest, AWordBeginningWithAHashIsRefusedNotLostAtTheNextStart) {
  set_spell_app_handle();
  write_bytes(data / "ordbog.txt", "gammelord\n");
  use(tiny_dictionary({"og"}));
  for (const bool english : {false, true}) {
    set_ui_english(english);
    // The hash comes after two spaces, so the refusal has to look at the trimmed word. An
    // untrimmed test would let "#mærke" through to a file where it reads as a comment.
    Reply refused = call("spell_add", Json{{"word", "  #mærke "}});
    ASSERT_FALSE(refused) << english;
    EXPECT_EQ(refused.error().message, english ? "The word could not be added to the dictionary."
                                               : "Ordet kunne ikke føjes til ordbogen.");
  }
  set_ui_english(false);
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "gammelord\n");
  // The English round must not have passed the word to the system's list either.
  EXPECT_TRUE(fake.record().added.empty());
  EXPECT_TRUE(events.take().empty());
  // A "#" inside a word is an ordinary character and reads back.
  ASSERT_TRUE(call("spell_add", Json{{"word", "C#"}}));
  // Stands in for a restart: the words in memory are dropped, so "C#" can be known below only if
  // it was read back from the file.
  reset_spelling_for_testing();
  use(tiny_dictionary({"og"}));
  EXPECT_TRUE(danish_word_ok("C#"));
  EXPECT_TRUE(danish_word_ok("gammelord"));
}

// A list that cannot be read must not be taken for an empty one, because saving would then replace
// the user's words with only the new one.
TEST_F(SpellingTest, AnUnreadableOrdbogKeepsItsBytesAndIsMergedOnceItReads) {
  const std::string before = "første\nanden\n";
  write_bytes(data / "ordbog.txt", before);
  use(tiny_dictionary({"og"}), {});
  testing_fs::FaultFs faults;
  bool unreadable = true;
  // Fails only the opening of ordbog.txt; every other operation goes through. The flag is captured
  // by reference, so clearing it later in the test makes the same file readable without replacing
  // the fault object.
  faults.fail = [&](const std::string& op, const fs::path& p) -> std::optional<int> {
    if (unreadable && op == "open" && p.filename() == "ordbog.txt") return EIO;
    return std::nullopt;
  };
  ScopedFileSystemForTesting scoped(faults);
  // The dictionary itself still loads; only the user's own words are unknown until the file can be
  // read.
  ASSERT_TRUE(ensure_speller());
  EXPECT_FALSE(danish_word_ok("første"));

  Reply r = call("spell_add", Json{{"word", "nyt"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Ordbogen kunne ikke gemmes: ")) << r.error().message;
  // read_bytes uses a standard stream and is not subject to the fault, so it sees what is really
  // on disk.
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), before);
  EXPECT_TRUE(danish_word_ok("nyt"));  // kept for the run
  EXPECT_TRUE(events.take().empty());

  unreadable = false;
  ASSERT_TRUE(call("spell_add", Json{{"word", "senere"}}));
  // The next successful save reads the file first and merges: its own words, then "nyt" kept from
  // the failed attempt, then the word just added. The words from disk become known in the same
  // step, as the next line checks.
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "første\nanden\nnyt\nsenere\n");
  EXPECT_TRUE(danish_word_ok("første"));
}

TEST_F(SpellingTest, SuggestionCacheEmptiesOnAddAndPastTwoThousandWords) {
  use(tiny_dictionary({"og", "hus", "bog"}));
  ASSERT_TRUE(ensure_speller());
  // A first lookup fills one cache entry, which the checks below count from.
  EXPECT_EQ(suggest_word("huss"), (std::vector<std::string>{"hus"}));
  EXPECT_EQ(suggestion_cache_size_for_testing(), 1u);
  // A cached answer cannot contain a word added after it was made, so adding one has to empty the
  // cache.
  ASSERT_TRUE(add_to_dictionary("husss"));
  EXPECT_EQ(suggestion_cache_size_for_testing(), 0u);
  const auto again = suggest_word("hussss");  // asks hunspell, which now knows the word
  EXPECT_NE(std::find(again.begin(), again.end(), "husss"), again.end());

  // One entry is there from "hussss" and the loop adds 2,000, which makes 2,001. The limit is
  // tested before a word goes in: 2,000 entries still accept one more, while 2,001 are thrown out
  // first and leave only the new word.
  for (int k = 1; k < 2001; ++k) suggest_word("q" + std::to_string(k));
  EXPECT_EQ(suggestion_cache_size_for_testing(), 2001u);
  suggest_word("q2001");  // the 2,002nd distinct word
  EXPECT_EQ(suggestion_cache_size_for_testing(), 1u);
}

// Judged words are remembered; an added word must never be held wrong from
// before it was added, neither by the live marks nor by the walk-through.
TEST_F(SpellingTest, RememberedWordChecksEmptyOnAddAndPastTheirLimit) {
  use(tiny_dictionary({"og", "hus"}));
  ASSERT_TRUE(ensure_speller());
  // One word in its plain, dotted and capitalised forms, and "hus" twice, so the reply must keep
  // one answer for each entry in the order sent.
  const Json words{"hus", "havehus", "havehus.", "Havehus", "hus"};
  Reply r = call("spell_check_words", Json{{"words", words}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, false, false, false, true}));
  // "Hus" passes as the capitalised form of a known word, and "hus." passes without its full stop,
  // so only "havehus" is left.
  r = call("spell_check", Json{{"text", "Hus og havehus og hus."}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["word"], "havehus");
  // Counts the checks that really reach the dictionary. The same list sent again must leave it
  // unchanged.
  const std::uint64_t checks = danish_checks_for_testing();
  r = call("spell_check_words", Json{{"words", words}});
  EXPECT_EQ(*r, (Json{true, false, false, false, true}));
  EXPECT_EQ(danish_checks_for_testing(), checks);  // all remembered

  ASSERT_TRUE(call("spell_add", Json{{"word", "havehus"}}));
  // The old verdicts on "havehus" are now wrong, and so are those on its dotted and capitalised
  // forms. Emptying the whole cache covers them all without working out which keys depend on the
  // new word.
  EXPECT_EQ(check_cache_size_for_testing(), 0u);
  r = call("spell_check_words", Json{{"words", words}});
  EXPECT_EQ(*r, (Json{true, true, true, true, true}));
  r = call("spell_check", Json{{"text", "Hus og havehus og hus."}});
  EXPECT_EQ(*r, Json::array());

  // A long session's distinct words: the cache starts over past 100,000 keys.
  Json many = Json::array();
  // Starts counting at the number of keys already held, so the list brings the cache to exactly
  // 100,000. That many are kept; the next new key empties the cache and is then the only one in
  // it.
  for (std::size_t k = check_cache_size_for_testing(); k < 100'000; ++k)
    many.push_back("q" + std::to_string(k));
  ASSERT_TRUE(call("spell_check_words", Json{{"words", many}}));
  EXPECT_EQ(check_cache_size_for_testing(), 100'000u);
  ASSERT_TRUE(call("spell_check_words", Json{{"words", {"ny"}}}));
  EXPECT_EQ(check_cache_size_for_testing(), 1u);
}

TEST_F(SpellingTest, TextCheckSuggestsForTheFirstMistakeOnlyAndEachLaterOneWhenAsked) {
  // Danish speller: the list comes with the first card's suggestions.
  use(tiny_dictionary({"og", "hus", "bog", "kat"}));
  ASSERT_TRUE(ensure_speller());
  // The single cache entry checked below shows that suggestions for the second and third mistakes
  // were not even looked up, rather than found and left out. The interface asks for them by
  // spell_suggest, as the last step does.
  Reply r = call("spell_check", Json{{"text", "huss og bogg og katt"}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["suggestions"], Json::parse(R"(["hus"])"));
  EXPECT_EQ((*r)[1]["suggestions"], Json::array());
  EXPECT_EQ((*r)[2]["suggestions"], Json::array());
  EXPECT_EQ(suggestion_cache_size_for_testing(), 1u);
  Reply later = call("spell_suggest", Json{{"word", "katt"}});
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, Json::parse(R"(["kat"])"));
}

TEST_F(SpellingTest, SystemTextCheckSuggestsForTheFirstMistakeOnly) {
  fake.words().known = {"og"};
  fake.words().suggestions["huz"] = {"hus"};
  // The fake has a suggestion ready for this word, so the empty list in the reply shows that it
  // was not asked for.
  fake.words().suggestions["bogg"] = {"bog"};
  Reply r = call("spell_check", Json{{"text", "huz og bogg"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json::parse(R"([{"from":0,"to":3,"word":"huz","suggestions":["hus"]},
                                 {"from":7,"to":11,"word":"bogg","suggestions":[]}])"));
}

TEST_F(SpellingTest, SystemSuggestionsFillUpOnlyWithWordsTheDictionaryAccepts) {
  use(tiny_dictionary({"og", "hus", "kat"}));
  ASSERT_TRUE(ensure_speller());
  // The system's suggestions pass through the Danish dictionary: "hyx" and the misspelt word
  // itself are unknown there and drop out, and "hus" is listed once.
  fake.words().suggestions["hux"] = {"hus", "hux", "kat", "hyx"};
  Reply r = call("spell_suggest", Json{{"word", " hux "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{"hus", "kat"}));
}

// --- The system checker through the fake --------------------------------------------

TEST_F(SpellingTest, SystemLanguageCandidatesFollowTheLocale) {
  struct Case {
    std::optional<std::string> lang;
    std::vector<std::string> tried;
  };
  // A locale becomes a tag by dropping the encoding and turning the underscore into a hyphen, so
  // en_AU.UTF-8 is tried as en-AU before the two general variants. A Danish or unset locale adds
  // none. EN_us keeps its letter case but counts as en-US, which is therefore not tried a second
  // time.
  const Case cases[] = {
      {"en_AU.UTF-8", {"en-AU", "en-US", "en-GB"}},
      {"da_DK.UTF-8", {"en-US", "en-GB"}},
      {"EN_us", {"EN-us", "en-GB"}},
      {std::nullopt, {"en-US", "en-GB"}},
  };
  set_ui_english(true);
  // With no language supported, every candidate is refused, so the record shows the whole list
  // that was tried and not just the first hit.
  fake.words().supported.clear();
  for (const Case& c : cases) {
    if (c.lang)
      home.env().set("LANG", *c.lang);
    else
      home.env().unset("LANG");
    fake.clear_record();
    auto checker = windows_spell_checker();
    ASSERT_FALSE(checker);
    EXPECT_EQ(checker.error().message,
              "The system spell check has no English dictionary. Install hunspell-en-us or "
              "hunspell-en-gb.");
    EXPECT_EQ(fake.record().asked_tags, c.tried) << c.lang.value_or("-");
  }
  // LANGUAGE may hold several languages separated by colons; the first, en_NZ, is used. It also
  // takes precedence over the LANG value set beside it.
  home.env().set("LANGUAGE", "en_NZ:da");  // the first of the variables decides
  home.env().set("LANG", "en_AU.UTF-8");
  fake.clear_record();
  (void)windows_spell_checker();
  EXPECT_EQ(fake.record().asked_tags.front(), "en-NZ");

  // An empty list still needs a checker, so a missing language is reported.
  Reply empty = call("spell_check_words", Json{{"words", Json::array()}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("The system spell check has no English"));

  set_ui_english(false);
  fake.clear_record();
  auto danish = windows_spell_checker();
  ASSERT_FALSE(danish);
  EXPECT_EQ(danish.error().message,
            "Systemets stavekontrol har ingen dansk ordbog. Installér pakken hunspell-da.");
  // For Danish the tags are fixed and the English locale still set above has no say.
  EXPECT_EQ(fake.record().asked_tags, (std::vector<std::string>{"da-DK", "da"}));
  // A checker that cannot start is reported differently from one that lacks the language, since
  // installing a dictionary would not help.
  fake.words().start_fails = true;
  EXPECT_EQ(windows_spell_checker().error().message, "Systemets stavekontrol kunne ikke startes.");
}

TEST_F(SpellingTest, SystemSuggestOffersAcceptedVariantsFirst) {
  set_ui_english(true);
  // "Bo", "Bgo" and "Obg" are accepted words but lie more than one deletion or swap away from
  // "Boog", so they must not be offered.
  fake.words().known = {"Bog", "Bo", "Bgo", "Obg"};
  fake.words().suggestions["Boog"] = {"Bog", "Book", "Boot", "Boom", "Bool"};
  Reply r = call("spell_suggest", Json{{"word", "Boog"}});
  ASSERT_TRUE(r);
  // Deletions first (Bog once), then swaps (Obog, Boog, Bogo): at most 3 variants.
  EXPECT_EQ(*r, (Json{"Bog", "Book", "Boot", "Boom", "Bool"}));

  // Deleting one letter at a time gives "est", "Tst", "Tet" and "Tes"; the last three are accepted
  // and fill the quota of variants. The system's own suggestions follow without the "Tet" already
  // listed, which makes five in all.
  fake.words().known = {"Tet", "Tst", "Tes", "Estt"};
  fake.words().suggestions["Test"] = {"Text", "Tests", "Tet"};
  r = call("spell_suggest", Json{{"word", "Test"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{"Tst", "Tet", "Tes", "Text", "Tests"}));
}

TEST_F(SpellingTest, SystemTextCheckCutsLongErrorsAndTurnsActionsIntoSuggestions) {
  set_ui_english(true);
  fake.words().suggestions["tset"] = {"test", "set"};
  using A = SystemSpellError::Action;
  // Each entry is a start, a length, an action and a replacement, counted in UTF-16 units. The
  // text is 9 units long, so the error at 5 with length 100 is cut to end at 9, and the one at 50
  // lies wholly outside and is dropped.
  fake.words().text_errors = std::vector<SystemSpellError>{
      {0, 2, A::Replace, std::nullopt},  // the replacement did not read
      {3, 1, A::Replace, "x"},          {5, 100, A::GetSuggestions, std::nullopt},
      {5, 1, A::None, std::nullopt},    {50, 1, A::Delete, std::nullopt},
  };
  Reply r = call("spell_check", Json{{"text", "æø å tset"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json::parse(R"([
    {"from":0,"to":2,"word":"æø","suggestions":[""]},
    {"from":3,"to":4,"word":"å","suggestions":["x"]},
    {"from":5,"to":9,"word":"tset","suggestions":["test","set"]},
    {"from":5,"to":6,"word":"t","suggestions":[]}
  ])"));
}

TEST_F(SpellingTest, WordCheckKeepsWordsAsSentAndEnglishNeverTouchesTheDanishSpeller) {
  use(shipped_dictionary());
  // Returns only when the load is done, so the status can be read on the next line without
  // polling.
  preload_speller();
  ASSERT_EQ(try_speller_status()->load, SpellerLoad::Loaded);
  set_ui_english(true);
  fake.words().known = {"house"};
  const std::uint64_t danish_before = danish_checks_for_testing();
  // The leading space must reach the checker. Trimming here would call " house" right although the
  // caller sent something else; compare spell_add and spell_suggest, which do trim.
  Reply r = call("spell_check_words", Json{{"words", {" house", "house", "og"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{false, true, false}));
  EXPECT_EQ(danish_checks_for_testing(), danish_before);
  EXPECT_EQ(fake.record().checked, (std::vector<std::string>{" house", "house", "og"}));
  r = call("spell_check", Json{{"text", "the house"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(danish_checks_for_testing(), danish_before);

  set_ui_english(false);
  // With the Danish dictionary loaded an empty list is simply answered; no system checker is
  // needed for it.
  r = call("spell_check_words", Json{{"words", Json::array()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  r = call("spell_check_words", Json{{"words", {"og", "idag"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, false}));
  // One entry that is not a string rejects the whole call, so the caller does not get a list
  // shorter than the one it sent.
  r = call("spell_check_words", Json{{"words", {"og", 3}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("invalid args `words` for command `spell_check_words`"));
  r = call("spell_suggest", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid args `word`"));
}

TEST_F(SpellingTest, AWordBeforeAFullStopIsRightWhenTheWordIsInBothLanguages) {
  // The live marks send a word with the full stop that follows it, so that
  // abbreviations pass; a plain word ending a sentence must pass too.
  set_ui_english(true);
  // Only "e.g." is known with its final stop. "nice." therefore has to pass by being tried without
  // it, while "." has nothing left to try and stays wrong.
  fake.words().known = {"nice", "correctly", "e.g."};
  Reply r = call("spell_check_words",
                 Json{{"words", {"nice.", "correctly.", "nice", "nicee.", "e.g.", "."}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, true, true, false, true, false}));

  set_ui_english(false);
  use(shipped_dictionary());
  // The rule works one way only: a final stop may be taken off, but a missing one is not added.
  // "hus." passes because "hus" does, yet "f.eks" fails although "f.eks." is right.
  r = call("spell_check_words",
           Json{{"words", {"hus.", "f.eks.", "bl.a.", "ca.", "idag.", "f.eks", "hus"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, true, true, true, false, false, true}));
  // The whole-text check reads the same keys.
  r = call("spell_check", Json{{"text", "Vejret er fint. Se f.eks. idag."}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u) << r->dump();
  // The mistake is reported without the stop that ends the sentence, so a correction leaves the
  // stop in place.
  EXPECT_EQ((*r)[0]["word"], "idag");
}

// Own words are matched with case, so "penvik" is wrong. They may take a genitive ending or join
// other words by hyphens, but every part must then be right: "Markdown-filer" passes and
// "Markdown-filrr" does not.
TEST_F(SpellingTest, TheProgramsOwnWordsAreKnownInBothLanguagesAndNotWrittenForTheUser) {
  // The welcome text and the guide name the program, its file format and
  // its keys; none of them is marked, and none lands in the user's list.
  use(shipped_dictionary());
  Reply r = call("spell_check_words",
                 Json{{"words",
                       {"Penvik", "Penviks", "Markdown-filer", "Ctrl", "Esc", "F1", "Penvik.",
                        "penvik", "Penvikk", "Markdown-filrr", "-Penvik"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{true, true, true, true, true, true, true, false, false, false, false}));
  r = call("spell_check",
           Json{{"text", "Penvik gemmer dine Markdown-filer. Tryk Ctrl+Shift+D eller Esc."}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty()) << r->dump();

  set_ui_english(true);
  // The fake knows "files" but not "Markdown", so "Markdown-files" passes only if the program's
  // own word and the system's word are combined part by part.
  fake.words().known = {"press", "opens", "the", "guide", "files"};
  r = call("spell_check_words",
           Json{{"words", {"Penvik's", "Ctrl", "Esc", "Markdown-files", "Penvick", "Ctrll"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{true, true, true, true, false, false}));
  r = call("spell_check", Json{{"text", "Penvik's guide: press Ctrl Esc, Penvick opens"}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u) << r->dump();
  EXPECT_EQ((*r)[0]["word"], "Penvick");

  // Own words are recognised apart from the user's list. Storing them there would show the user
  // entries they had not made.
  const auto own = read_word_list(data / "ordbog.txt");
  EXPECT_EQ(std::count(own.begin(), own.end(), "Penvik"), 0);
  EXPECT_EQ(std::count(own.begin(), own.end(), "Ctrl"), 0);
}

// --- The Danish text check ------------------------------------------------------------

TEST_F(SpellingTest, TextCheckFindsWrongAndRepeatedWordsAtUtf16Offsets) {
  use(shipped_dictionary());
  struct Case {
    std::string text;
    std::string issues;  // JSON, suggestions left out
  };
  // A repeat counts across a space, but not across a full stop or a tab. A slash separates words,
  // so "ellr" is found at 3, while words touching digits, #, @ or _, addresses and words with
  // capitals inside are left alone. The emoji takes two UTF-16 units, so with the space "idag"
  // starts at 3, though it is at byte 5.
  const Case cases[] = {
      {"Det er er godt", R"([{"from":7,"to":9,"word":"er"}])"},
      {"Det er. Er godt", "[]"},
      {"det\tdet og\ndet", "[]"},
      {"hus.det og eksempel.dk", "[]"},
      {"og/ellr", R"([{"from":3,"to":7,"word":"ellr"}])"},
      {"f.eks. godt", "[]"},
      {"f.eks godt", R"([{"from":0,"to":5,"word":"f.eks"}])"},
      {"\xF0\x9F\x98\x80 idag", R"([{"from":3,"to":7,"word":"idag"}])"},
      {"x idag", R"([{"from":2,"to":6,"word":"idag"}])"},
      {"3idag idag3 #idag @idag idag_ idag@x", "[]"},
      {"https://idag.dk/x www.idag (idag/x.y) a\\idag", "[]"},
      {"DRidag iDag Nord-Korea", "[]"},
      {"", "[]"},
  };
  for (const Case& c : cases) {
    Reply r = call("spell_check", Json{{"text", c.text}});
    ASSERT_TRUE(r) << c.text;
    Json got = *r;
    // The suggestions vary with the dictionary, so the table compares only position and word.
    for (Json& issue : got) issue.erase("suggestions");
    EXPECT_EQ(got, Json::parse(c.issues)) << c.text;
  }
  Reply r = call("spell_check", Json{{"text", "Det er er godt"}});
  EXPECT_EQ((*r)[0]["suggestions"], Json{""});
}

TEST_F(SpellingTest, CandidateRulesForLengthAndCase) {
  const std::string sixty(60, 'b');
  auto words = [](std::string_view text) {
    std::vector<std::string> out;
    for (const SystemSpellWord& w : spell_candidates(text)) out.push_back(w.word);
    return out;
  };
  // The limit is 60 letters: the second word has 61 and is not passed on at all, neither whole nor
  // cut short.
  EXPECT_EQ(words(sixty + " " + sixty + "b"), (std::vector<std::string>{sixty}));
  EXPECT_EQ(words("a b ab"), (std::vector<std::string>{"ab"}));
  // The checker hears each word in the one form words are checked and stored in.
  EXPECT_EQ(words("O'Brien dag’en e\xCC\x81t"), (std::vector<std::string>{"dag’en", "\xC3\xA9t"}));
  // The system checker hears of a single letter only when it repeats.
  const auto repeated = spell_candidates("This is a a tset");
  // The four are "This", "is", the second "a" and "tset". The first "a" is skipped as a single
  // letter; the second, at 10, is reported only because it repeats.
  ASSERT_EQ(repeated.size(), 4u);
  EXPECT_EQ(repeated[2].word, "a");
  EXPECT_TRUE(repeated[2].repeated);
  EXPECT_EQ(repeated[2].from, 10u);
}

// The live marks in the interface read words by the same table.
TEST_F(SpellingTest, WordsReadAreThoseOfTheTableTheLiveMarksShare) {
  const Json table = Json::parse(read_bytes(fs::path(PENVIK_TEST_DATA) / "spell_words.json"));
  // A table without cases would let the loop below pass without having compared anything.
  ASSERT_FALSE(table["cases"].empty());
  for (const Json& c : table["cases"]) {
    // The table holds words as they stand in the text, whereas the candidate's own word may have
    // been put in another form. The slice is therefore cut from the text by the reported offsets,
    // which also tests that those are right.
    const std::string text = c["text"].get<std::string>();
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    std::vector<std::string> got;
    for (const SystemSpellWord& w : spell_candidates(text)) {
      std::string slice;
      units.tempSubStringBetween(static_cast<int32_t>(w.from), static_cast<int32_t>(w.to))
          .toUTF8String(slice);
      got.push_back(slice);
    }
    EXPECT_EQ(Json(got), c["words"]) << text;
  }
}

TEST_F(SpellingTest, LowQuotesAndLigaturesAreReadAsTheLiveMarksReadThem) {
  use(shipped_dictionary());
  // „dr.dk“ is an address in Danish quotes; a ligature is its letters.
  Reply r = call("spell_check",
                 Json{{"text", "Læs „dr.dk“ og ‚dr.dk‘, vi skal \uFB01nde de \uFB02otte ord."}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  r = call("spell_check_words", Json{{"words", {"\uFB01nde", "\uFB02otte.", "\uFB01ndx"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, true, false}));
  // Suggestions are for the word as spelt out, reported at the ligature's place.
  r = call("spell_check", Json{{"text", "Vi \uFB01nnde det"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u) << r->dump();
  // The ligature is one unit in the text but two letters in the word checked: "finnde" has six
  // letters, yet it spans only 3 to 8. Replacing by the length of the checked word would also eat
  // the space after it.
  EXPECT_EQ((*r)[0]["from"], 3);
  EXPECT_EQ((*r)[0]["to"], 8);
  const Json& s = (*r)[0]["suggestions"];
  EXPECT_NE(std::find(s.begin(), s.end(), Json("finde")), s.end()) << s.dump();

  // The system checker (English, or no Danish dictionary) hears the same form.
  set_ui_english(true);
  // The fake knows only the spelling in plain letters, so these words pass only if the ligature is
  // spelt out before the system checker is asked.
  fake.words().known = {"find", "the", "flat"};
  r = call("spell_check", Json{{"text", "\uFB01nd the \uFB02at"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  r = call("spell_check_words", Json{{"words", {"\uFB01nd", "\uFB02at."}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, true}));
}

TEST_F(SpellingTest, ALigatureWordIsStoredAndCheckedInOneFormAlsoAfterARestart) {
  set_spell_app_handle();
  use(tiny_dictionary({"og"}));
  // The word is put in its plain form before it is saved. If the ligature itself were stored, the
  // two spellings would be two entries, and adding the second would write to the file again.
  ASSERT_TRUE(call("spell_add", Json{{"word", "\uFB01ndex"}}));
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "findex\n");
  Reply r = call("spell_check_words", Json{{"words", {"\uFB01ndex", "findex"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, true}));
  // The same word again, either way, writes nothing more.
  ASSERT_TRUE(call("spell_add", Json{{"word", "findex"}}));
  EXPECT_EQ(read_bytes(data / "ordbog.txt"), "findex\n");
  // A list written before, with the ligature in it, reads as the same word.
  reset_spelling_for_testing();
  // The reset comes first because a loaded speller would not read this file again. The plain form
  // has to be made while reading too, since the file may already hold the ligature.
  write_bytes(data / "ordbog.txt", "\uFB02otte\n");
  use(tiny_dictionary({"og"}));
  r = call("spell_check", Json{{"text", "og \uFB02otte og flotte"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
}

TEST_F(SpellingTest, ManyDistinctWordsLockTheSpellerPerFiveHundredKeys) {
  std::vector<std::string> words = {"og"};
  std::string text;
  for (int k = 0; k < 1200; ++k) {
    std::string w = "ord";
    // Writes k in base 26 with the lowest digit first, so every word is distinct: 27 gives
    // "ordbb". The size test forces one letter for 0, which would otherwise stay "ord".
    for (int v = k; v > 0 || w.size() == 3; v /= 26) w.push_back(static_cast<char>('a' + v % 26));
    words.push_back(w);
    text += w + " ";
  }
  use(tiny_dictionary(words));
  ASSERT_TRUE(ensure_speller());
  // Read after the load, so only the locks taken by the check are counted. Its 1,200 distinct
  // words go in groups of 500, 500 and 200, hence three; between groups the speller is free for
  // other callers.
  const std::uint64_t before = spell_batch_locks_for_testing();
  Reply r = call("spell_check", Json{{"text", text}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  EXPECT_EQ(spell_batch_locks_for_testing() - before, 3u);
}

// --- The real system checker ---------------------------------------------------------

TEST_F(SpellingTest, RealEnchantChecksEnglishAndAddsToThePersonalList) {
  FakeSystemSpeller::uninstall();
  const fs::path config = home.home() / "config";
  fs::create_directories(config);
  // Enchant keeps its personal word lists under this folder. Without the redirect the word added
  // below would end up in the real user's list.
  home.env().set("XDG_CONFIG_HOME", config.string());
  home.env().set("LANGUAGE", "en_US");
  set_ui_english(true);
  set_spell_app_handle();

  Reply r = call("spell_check", Json{{"text", "This is a a tset"}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u) << r->dump();
  EXPECT_EQ((*r)[0], Json::parse(R"({"from":10,"to":11,"word":"a","suggestions":[""]})"));
  EXPECT_EQ((*r)[1]["from"], 12);
  EXPECT_EQ((*r)[1]["to"], 16);
  EXPECT_EQ((*r)[1]["word"], "tset");
  const Json& suggestions = (*r)[1]["suggestions"];
  EXPECT_LE(suggestions.size(), 5u);
  EXPECT_NE(std::find(suggestions.begin(), suggestions.end(), Json("test")), suggestions.end());

  ASSERT_TRUE(call("spell_add", Json{{"word", "Penvikish"}}));
  std::string personal;
  // The name of the personal list is Enchant's own choice, so every file under the folder is
  // searched for the word.
  for (const auto& entry : fs::recursive_directory_iterator(config)) {
    if (entry.is_regular_file()) personal += read_bytes(entry.path());
  }
  EXPECT_NE(personal.find("Penvikish"), std::string::npos) << personal;
  r = call("spell_check_words", Json{{"words", {"Penvikish", "tset", "nice.", "tset."}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{true, false, true, false}));
}

// Hunspell's own judgement of a text: the words `hunspell -d en_US -l`
// lists, or nullopt without the program.
std::optional<std::set<std::string>> hunspell_listed(const std::string& text, const fs::path& dir) {
  // Both files go in the given folder, and later calls overwrite them. The paths are set in single
  // quotes in the shell command, so they must not contain one themselves.
  const fs::path in = dir / "hunspell-in.txt";
  const fs::path out = dir / "hunspell-out.txt";
  write_bytes(in, text);
  const std::string cmd = "hunspell -i utf-8 -d en_US -l < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  // A set, because hunspell lists a word as often as it occurs while the comparison only asks
  // which words are listed.
  std::set<std::string> words;
  std::istringstream lines(read_bytes(out));
  for (std::string w; std::getline(lines, w);) words.insert(w);
  return words;
}

// Compares the program with the hunspell program on the same English text. Each test sees the real
// system checker, and is skipped where the program is not installed.
class EnglishAgainstHunspell : public SpellingTest {
 protected:
  void SetUp() override {
    // The base has to run first: it installs the fake and clears LANGUAGE, which would undo the
    // settings below if it came later. A skip here passes over the test body, but TearDown still
    // runs.
    SpellingTest::SetUp();
    if (std::system("hunspell -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "hunspell is missing";
    FakeSystemSpeller::uninstall();
    const fs::path config = home.home() / "config";
    fs::create_directories(config);
    home.env().set("XDG_CONFIG_HOME", config.string());
    home.env().set("LANGUAGE", "en_US");
    set_ui_english(true);
    set_spell_app_handle();
  }

  // The words of `text` the program marks, and those it would mark if it
  // agreed with hunspell: each word it reads of which hunspell lists the
  // word or one of its parts between hyphens and full stops. Words its own
  // rules leave alone (single letters, capitals inside a word, digits next
  // to it, addresses) are no part of either.
  std::pair<std::set<std::string>, std::set<std::string>> marked_and_wanted(const std::string& text) {
    Reply r = call("spell_check", Json{{"text", text}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::set<std::string> marked;
    if (r) {
      for (const Json& issue : *r) marked.insert(issue["word"].get<std::string>());
    }
    const auto listed = hunspell_listed(text, home.home());
    EXPECT_TRUE(listed.has_value());
    std::set<std::string> wanted;
    for (const SystemSpellWord& w : spell_candidates(text)) {
      if (w.repeated) continue;
      // The program's own words are known whatever the dictionary says.
      if (is_own_word(w.word)) continue;
      // Looks for the whole word first and then for each part, because hunspell may list just the
      // wrong part of a compound. "peer-to-peer" is tried as 0 to 4, 5 to 7 and 8 to 12; the next
      // start, 13, is past the end and stops the loop. Empty parts, such as the one after a final
      // stop, are skipped.
      bool any = listed->contains(w.word);
      for (std::size_t from = 0; from <= w.word.size() && !any;) {
        std::size_t to = w.word.find_first_of("-.", from);
        if (to == std::string::npos) to = w.word.size();
        any = to > from && listed->contains(w.word.substr(from, to - from));
        from = to + 1;
      }
      if (any) wanted.insert(w.word);
    }
    return {marked, wanted};
  }
};

TEST_F(EnglishAgainstHunspell, AbbreviationsAndHyphenatedWordsAreJudgedAsHunspellJudgesThem) {
  // Right for hunspell, and some that are not.
  const std::vector<std::string> words = {
      "p.m.",  "e.g.",        "i.e.",    "etc.",        "U.S.",       "well-known", "e-mail",
      "general-purpose", "peer-to-peer", "royalty-free", "copyrightable", "don't", "it's",
      "co-operate", "re-enter", "Mr.", "well-knwn",  "tset",   "Wi-Fi", "e.gz.", "xqz.abc",
  };
  for (const std::string& w : words) {
    // The words around it are ordinary ones, so a difference can only come from the word under
    // test, and its final stop is followed by more text as in running prose.
    const std::string text = "We say " + w + " here.";
    const auto [marked, wanted] = marked_and_wanted(text);
    EXPECT_EQ(marked, wanted) << w;
  }
}

TEST_F(EnglishAgainstHunspell, ALicenceTextIsMarkedWhereHunspellMarksIt) {
  const fs::path licence = "/usr/share/common-licenses/GPL-3";
  // The licence file is installed by some systems only, so its absence skips the test rather than
  // failing it.
  if (!fs::exists(licence)) GTEST_SKIP() << "no licence text on this system";
  const std::string text = read_bytes(licence);
  const auto [marked, wanted] = marked_and_wanted(text);
  EXPECT_EQ(marked, wanted);
  // Not an empty agreement: the licence has words hunspell does not know.
  EXPECT_FALSE(wanted.empty());
}

// Checks the program's shipped English texts against the real dictionaries, so a misspelling in
// them, or a word that only one variant accepts, fails here.
TEST_F(SpellingTest, TheProgramsEnglishTextsAreCleanUnderTheSystemsEnglishVariant) {
  FakeSystemSpeller::uninstall();
  const fs::path config = home.home() / "config";
  fs::create_directories(config);
  home.env().set("XDG_CONFIG_HOME", config.string());
  set_ui_english(true);
  set_spell_app_handle();
  const fs::path start = fs::path(PENVIK_TEST_DATA).parent_path().parent_path() / "resources" / "start";
  // [the system's language, whether "color" is right there]: the check follows
  // the system's variant; "colour", which the program's texts write, passes in both.
  const std::pair<std::string, bool> systems[] = {{"en_US", true}, {"en_GB", false}};
  for (const auto& [language, american] : systems) {
    // Changing the variable takes effect within the same process: the next check must use the
    // other variant, or the "color" result below would be the same in both rounds.
    home.env().set("LANGUAGE", language);
    for (const char* name : {"How Penvik works.md", "Welcome.md"}) {
      // As the page sends it: code and comments are no prose.
      std::string text = read_bytes(start / name);
      for (const auto& [open, close] : {std::pair{"`", "`"}, std::pair{"<!--", "-->"}}) {
        for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
          const std::size_t end = text.find(close, at + std::strlen(open));
          // An opening mark without its closing one ends the search, and the rest of the text
          // stays in as prose.
          if (end == std::string::npos) break;
          const std::size_t stop = end + std::strlen(close);
          // The span is overwritten instead of removed, and its line breaks stay, so the words on
          // either side do not run together and later positions in the string do not move.
          for (std::size_t k = at; k < stop; ++k)
            if (text[k] != '\n') text[k] = ' ';
          // The search goes on after the closing mark; a closing backtick would otherwise be taken
          // for the next opening one and the prose behind it blanked.
          at = stop;
        }
      }
      Reply r = call("spell_check", Json{{"text", text}});
      ASSERT_TRUE(r) << language << ": " << r.error().message;
      EXPECT_TRUE(r->empty()) << language << " " << name << ": " << r->dump();
    }
    // "colur" is wrong in both variants, which shows that the clean results above do not come from
    // a checker that accepts everything.
    Reply r = call("spell_check_words", Json{{"words", {"colour", "color", "synchronised", "colur"}}});
    ASSERT_TRUE(r) << language << ": " << r.error().message;
    EXPECT_EQ(*r, (Json{true, american, true, false})) << language;
  }
}

}  // namespace
}  // namespace penvik
