/*
 * Exercises the settings record at four levels: strict parsing and writing of its JSON form,
 * recovery and migration of damaged or older text, loading and saving of settings.json, and the
 * commands on top. The record and recovery tests work on strings and fixture files alone. The
 * SettingsTest cases go through a temporary data folder and share process-wide state, namely the
 * settings cache, reader, shell hooks, clock, interface language and event sink. SetUp and
 * TearDown reset that state, so a new global needs a reset there too. The last test covers the
 * choice of a display name from account data.
 */
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/events.h"
#include "core/language.h"
#include "library/library.h"
#include "platform/account.h"
#include "platform/clock.h"

namespace fs = std::filesystem;
using penvik::Json;
using penvik::Settings;

namespace {

// Binary mode keeps the bytes as stored, which the byte-for-byte comparisons rely on. A file that
// cannot be opened gives an empty string and no error.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The parent folder has to exist already, since opening a stream
// creates none; put_file makes the data folder first for that reason.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A mistyped fixture name reads as empty text, and recovery turns empty text into the defaults.
// Checks on a fixture should therefore expect at least one value that differs from the defaults.
std::string fixture(std::string_view name) {
  return read_bytes(fs::path(PENVIK_TEST_DATA) / "settings" / name);
}

// Gives each test its own root folder and points the environment at it, so that nothing is read
// from or written to the real user's settings. The helpers below look at the files directly, past
// the loader and its cache.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/penvik-settings-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Only the home folder is created. The data folder is left missing, so a test that writes
    // settings first also depends on write_settings making it.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    // With these four unset, the language "auto" depends on what a test sets and not on the
    // machine that runs it.
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
    // The cache outlives a test. A record left by an earlier one would answer a failed read where
    // the defaults are expected.
    penvik::clear_settings_cache_for_testing();
    penvik::set_settings_reader_for_testing({});
    penvik::set_settings_shell_hooks({});
    penvik::set_asset_allow_hook({});
    penvik::set_ui_english(false);
    penvik::set_event_sink(&events_);
    penvik::register_settings_commands();
  }
  void TearDown() override {
    // The sink points at a member of this object, so it has to be taken away before the object is
    // destroyed.
    penvik::set_event_sink(nullptr);
    penvik::set_settings_reader_for_testing({});
    penvik::set_settings_shell_hooks({});
    penvik::clear_clock_for_testing();
    penvik::set_ui_english(false);
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Has to match the folder the settings code derives from XDG_DATA_HOME; otherwise put_file would
  // write where the loader does not look.
  fs::path data_dir() const { return root_ / "data" / penvik::kAppIdentifier; }
  fs::path file() const { return data_dir() / "settings.json"; }
  fs::path bad_file() const { return data_dir() / "settings.json.bad"; }
  void put_file(std::string_view bytes) {
    fs::create_directories(data_dir());
    write_bytes(file(), bytes);
  }
  // Taking the events empties the recorder, so the count covers only what came since the previous
  // call. Tests also call this and ignore the result, to discard the events of their own
  // preparation.
  int changed_events() {
    int n = 0;
    for (const auto& e : events_.take()) {
      EXPECT_EQ(e.name, "settings-changed");
      EXPECT_TRUE(e.payload.is_null());
      EXPECT_EQ(e.to, "");  // every window
      ++n;
    }
    return n;
  }
  // Goes through the command registry filled in SetUp, so reading of arguments and error replies
  // are tested along with the action. EXPECT is used because ASSERT only works in functions that
  // return void.
  penvik::Reply call(std::string_view name, const Json& args = Json::object()) {
    const auto* handler = penvik::find_bound_command(name);
    EXPECT_NE(handler, nullptr) << name;
    return (*handler)(penvik::CallContext{}, args);
  }

  fs::path root_;
  penvik::EventRecorder events_;
};

// ---- the record ------------------------------------------------------------------

TEST(SettingsRecord, DefaultFileFormIsTheFixtureByteForByte) {
  auto json = penvik::settings_to_json(penvik::default_settings());
  ASSERT_TRUE(json);
  // The record has 43 fields, with indexes 0 to 42, but hiddenWordClasses is read and not written,
  // which leaves 42 keys.
  EXPECT_EQ(json->size(), 42u);
  EXPECT_FALSE(json->contains("hiddenWordClasses"));
  EXPECT_EQ(penvik::to_pretty(*json), fixture("default.json"));
  // An empty object is the default record.
  auto empty = penvik::parse_settings("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, penvik::default_settings());
}

TEST(SettingsRecord, FieldIndexFollowsDeclaredOrderExactly) {
  EXPECT_EQ(penvik::settings_field_index("libraries"), 0);
  EXPECT_EQ(penvik::settings_field_index("hiddenWordClasses"), 17);
  EXPECT_EQ(penvik::settings_field_index("greetingShown"), 42);
  // 43, one past the last index, means "no such field". The lookup is case-sensitive, and
  // "suggestions" is not a field either.
  EXPECT_EQ(penvik::settings_field_index("Libraries"), 43);
  EXPECT_EQ(penvik::settings_field_index("suggestions"), 43);
  // The writer emits the keys in the same order.
  auto json = penvik::settings_to_json(penvik::default_settings());
  // Starting at -1 lets index 0 pass. The comparison is strict, so a repeated key fails, while the
  // gap left by hiddenWordClasses (16 is followed by 18) is allowed.
  int last = -1;
  for (const auto& [key, value] : json->items()) {
    const int index = penvik::settings_field_index(key);
    EXPECT_GT(index, last) << key;
    last = index;
  }
}

// The strict reader takes the whole text or nothing: one bad value refuses everything. Recovery,
// tested further down, is where single keys are dropped instead.
TEST(SettingsRecord, StrictReaderAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The number rows sit on the limits of their types: 4294967295 is the largest unsigned 32-bit
  // value, 255 the largest in 8 bits, and 9223372036854775808 is one more than a signed 64-bit
  // integer holds. A fraction or exponent is refused even when the value is whole, as in 72.0 and
  // 1e2. Null is accepted for authorName but not for font or libraries.
  const Case cases[] = {
      {R"({"lineLength": 4294967295})", true},
      {R"({"lineLength": 4294967296})", false},
      {R"({"lineLength": -1})", false},
      {R"({"lineLength": 72.0})", false},
      {R"({"lineLength": 1e2})", false},
      {R"({"lineLength": "72"})", false},
      {R"({"preciseLevel": 255})", true},
      {R"({"preciseLevel": 256})", false},
      {R"({"firstStart": -5})", true},
      {R"({"firstStart": 9223372036854775808})", false},
      {R"({"authorName": null})", true},
      {R"({"font": null})", false},
      {R"({"libraries": null})", false},
      {R"({"libraries": ["/a", 3]})", false},
      {R"({"styleNotUseful": {"x": 3}})", true},
      {R"({"styleNotUseful": {"x": -3}})", false},
      {R"({"styleNotUseful": {"x": 1, "x": 2}})", true},  // inner repeats keep the later
      {R"({"suggestions": 1, "suggestions": {"a": 1, "a": 2}})", true},  // unknown keys skipped
      {R"({"statuses": [{"id": "a", "name": "A", "color": 1}]})", true},
      {R"({"statuses": [{"id": "a"}]})", false},
      {R"({"statuses": [{"id": "a", "name": "A", "id": "b"}]})", false},
      {R"({"font": "A", "font": "B"})", false},
      {R"({"dark": 1})", false},
      {R"([])", false},
      {R"(5)", false},
      {R"("x")", false},
      {R"(null)", false},
      {R"({} x)", false},
      {R"({"font": "A"}   )", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(penvik::parse_settings(c.text)), c.ok) << c.text;
  }
  auto repeated = penvik::parse_settings(R"({"font": "A", "font": "B"})");
  ASSERT_FALSE(repeated);
  // The error has to name the key at fault: the repeated one here, the missing one below.
  EXPECT_THAT(repeated.error().message, ::testing::HasSubstr("font"));
  auto missing = penvik::parse_settings(R"({"statuses": [{"id": "a"}]})");
  EXPECT_THAT(missing.error().message, ::testing::HasSubstr("name"));
}

// Map keys come out sorted although the input has b before a. Non-ASCII letters and the slash are
// written as they are, while the control character and the quote stay escaped. An unknown key is
// gone after one round.
TEST(SettingsRecord, WriterFormsValuesAsTheFileExpects) {
  auto s = penvik::parse_settings(
      R"({"styleNotUseful": {"b": 2, "a": 1}, "authorName": "Idé\u0001\"/", "firstStart": -5,
          "hiddenWordClasses": ["adj"], "suggestions": true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hiddenWordClasses, std::vector<std::string>{"adj"});
  auto json = penvik::settings_to_json(*s);
  ASSERT_TRUE(json);
  const auto compact = penvik::to_compact(*json);
  EXPECT_THAT(compact, ::testing::HasSubstr(R"("styleNotUseful":{"a":1,"b":2})"));
  EXPECT_THAT(compact, ::testing::HasSubstr(R"("authorName":"Idé\u0001\"/")"));
  EXPECT_THAT(compact, ::testing::HasSubstr(R"("firstStart":-5)"));
  EXPECT_THAT(compact, ::testing::Not(::testing::HasSubstr("hiddenWordClasses")));
  EXPECT_THAT(compact, ::testing::Not(::testing::HasSubstr("suggestions")));
  // "Recursive" has nine letters, so the first blank in the text must be the one inside the
  // default font name. A blank after an earlier colon or comma would be found before it and fail
  // the check.
  EXPECT_EQ(compact.find(' '), compact.find("Recursive Halvmono") + 9);  // the only blank
}

TEST(SettingsRecord, PathThatIsNotUtf8CannotBeWritten) {
  Settings s;
  // Paths on Linux can hold arbitrary bytes, but the bytes FF and FE do not occur in UTF-8.
  // Writing has to fail here, because replacement characters would silently store a different
  // path.
  s.libraries.push_back(fs::path(std::string("/srv/\xff\xfe")));
  auto json = penvik::settings_to_json(s);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "path contains invalid UTF-8 characters");
}

// ---- recovery and migration --------------------------------------------------------

TEST(SettingsRecovery, UnreadableTextGivesTheDefaults) {
  const auto defaults = penvik::default_settings();
  // No text at all, as opposed to empty text, is passed as nullopt and gives the same result.
  EXPECT_EQ(penvik::settings_from_text(std::nullopt), defaults);
  // These texts fail as a whole, so even a readable font is lost: after a trailing comma, for
  // instance, or after a second byte-order mark. One mark is skipped, as the check after the loop
  // shows; a second one counts as content.
  for (std::string_view text : {"", "  \n\t", "\xEF\xBB\xBF", "[\"a\",\"b\"]", "5", "\"x\"", "true",
                                "null", "{\"font\": \"Literata\",}", "{\"font\": \"\xff\"}",
                                "\xEF\xBB\xBF\xEF\xBB\xBF{\"font\": \"Literata\"}"}) {
    EXPECT_EQ(penvik::settings_from_text(text), defaults) << text;
  }
  auto bom = penvik::settings_from_text("\xEF\xBB\xBF{\"font\": \"Literata\"}");
  EXPECT_EQ(bom.font, "Literata");
}

// Text that is well-formed JSON is repaired key by key: a value of the wrong type falls back to
// its default and the neighbouring keys survive. The unit is the top-level key, so a single bad
// entry costs the whole statuses list.
TEST(SettingsRecovery, DropsOnlyKeysWhoseValuesCannotBeRead) {
  auto s = penvik::settings_from_text(fixture("wrong-types.json"));
  EXPECT_EQ(s.font, "Literata");
  EXPECT_EQ(s.sortBy, "name");
  EXPECT_EQ(s.theme, "aften");
  EXPECT_EQ(s.lineLength, 72u);                       // "72" was a string
  EXPECT_EQ(s.quotes, "low");                         // 5 was a number
  EXPECT_EQ(s.statuses, penvik::default_statuses());  // an entry without `name`

  // The strict reader refuses a repeated key. Recovery settles on one of the values and keeps the
  // other keys.
  auto repeated = penvik::settings_from_text(fixture("repeated-key.json"));
  EXPECT_EQ(repeated.font, "IBM Plex Mono");
  EXPECT_EQ(repeated.sortBy, "name");
}

// An older flag counts only when the newer key is absent from the text. With hideMarks true and
// markMode 5, markMode is present, so the flag is ignored; the 5 is then dropped and the default
// "markoer" remains. The same holds for dark beside a null theme. Unknown words, including "Skjul"
// with a capital, become the default.
TEST(SettingsRecovery, CarriesOlderKeysOver) {
  struct Case {
    const char* text;
    const char* markMode;
    const char* theme;
  };
  const Case cases[] = {
      {R"({"hideMarks": true})", "skjul", "lys"},
      {R"({"hideMarks": true, "markMode": "alle"})", "alle", "lys"},
      {R"({"hideMarks": true, "markMode": 5})", "markoer", "lys"},  // present, dropped, default
      {R"({"markMode": "Skjul"})", "markoer", "lys"},
      {R"({"markMode": "raa"})", "raa", "lys"},
      {R"({"dark": true})", "markoer", "moerk"},
      {R"({"dark": true, "theme": "aften"})", "markoer", "aften"},
      {R"({"theme": "dark"})", "markoer", "lys"},
      {R"({"dark": true, "theme": null})", "markoer", "lys"},
      {R"({"theme": "auto", "dark": false})", "markoer", "auto"},
  };
  for (const auto& c : cases) {
    auto s = penvik::settings_from_text(c.text);
    EXPECT_EQ(s.markMode, c.markMode) << c.text;
    EXPECT_EQ(s.theme, c.theme) << c.text;
  }
  // The older flags themselves stay as they were read.
  EXPECT_TRUE(penvik::settings_from_text(R"({"dark": true})").dark);

  // The older list moves only if it has entries and wordClassesOff is absent, and it is emptied by
  // the move. An empty older list leaves the default n, v, c in place. An empty wordClassesOff
  // still counts as present, so in the last case it wins and the older list stays where it was.
  auto moved = penvik::settings_from_text(R"({"hiddenWordClasses": ["adj"]})");
  EXPECT_EQ(moved.wordClassesOff, std::vector<std::string>{"adj"});
  EXPECT_TRUE(moved.hiddenWordClasses.empty());
  auto nothing = penvik::settings_from_text(R"({"hiddenWordClasses": []})");
  EXPECT_EQ(nothing.wordClassesOff, (std::vector<std::string>{"n", "v", "c"}));
  auto kept = penvik::settings_from_text(R"({"hiddenWordClasses": ["adj"], "wordClassesOff": []})");
  EXPECT_TRUE(kept.wordClassesOff.empty());
  EXPECT_EQ(kept.hiddenWordClasses, std::vector<std::string>{"adj"});
}

// Unusable entries are dropped one by one, and if fewer than two remain the default list takes
// over. Upper case, blanks, underscores, an empty id or 41 letters rule an entry out; 40 letters,
// digits, hyphens and letters such as æ and å are fine. With ids "", "b" and "c_d" only b is left,
// so the defaults apply. A name must hold more than blanks but is not trimmed.
TEST(SettingsRecovery, KeepsOnlyUsableStatuses) {
  using penvik::StatusDef;
  const std::string id40(40, 'a');
  const std::string id41(41, 'a');
  struct Case {
    std::string statuses;
    std::vector<StatusDef> expected;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"Ide","name":"Idé"},{"id":"a","name":"A"},{"id":"b","name":"B"}])",
       {{"a", "A"}, {"b", "B"}}},
      {R"([{"id":"a","name":"A"},{"id":"b","name":"   "}])", penvik::default_statuses()},
      {R"([{"id":"a","name":" A "},{"id":"b","name":"B"}])", {{"a", " A "}, {"b", "B"}}},
      {R"([{"id":")" + id41 + R"(","name":"A"},{"id":"b","name":"B"},{"id":"c","name":"C"}])",
       {{"b", "B"}, {"c", "C"}}},
      {R"([{"id":")" + id40 + R"(","name":"A"},{"id":"b","name":"B"}])", {{id40, "A"}, {"b", "B"}}},
      {R"([{"id":"fær-dig2","name":"A"},{"id":"blå","name":"B"}])",
       {{"fær-dig2", "A"}, {"blå", "B"}}},
      {R"([{"id":"","name":"A"},{"id":"b","name":"B"},{"id":"c_d","name":"C"}])",
       penvik::default_statuses()},
      {R"([{"id":"a b","name":"A"},{"id":"b","name":"B"}])", penvik::default_statuses()},
      {R"([])", penvik::default_statuses()},
  };
  for (const auto& c : cases) {
    // The font travels along to show that repairing the statuses leaves the rest of the record
    // alone.
    auto s = penvik::settings_from_text(R"({"font":"Literata","statuses":)" + c.statuses + "}");
    EXPECT_EQ(s.statuses, c.expected) << c.statuses;
    EXPECT_EQ(s.font, "Literata");
  }
}

// ---- the file ----------------------------------------------------------------------

TEST_F(SettingsTest, FirstStartGivesDefaultsAtOnceAndCreatesNothing) {
  int reads = 0;
  penvik::set_settings_reader_for_testing([&](const fs::path&) -> std::expected<std::string, int> {
    ++reads;
    return std::unexpected(ENOENT);
  });
  EXPECT_EQ(penvik::load_settings(), penvik::default_settings());
  // A missing file with no earlier good read is taken as a first start, so there is no second try.
  // Once a record has been read or written, the same error leads to five reads, as
  // VanishingFileIsRiddenOutWithTheLastGoodRecord shows.
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(changed_events(), 0);
}

TEST_F(SettingsTest, WriteThenReadRoundTripsAndTellsEveryWindow) {
  fs::remove_all(root_ / "data");  // a missing data folder is made
  Settings s;
  s.libraries = {"/srv/Artikler", "/srv/Noter"};
  s.authorName = "Åse";
  s.theme = "aften";
  s.styleNotUseful = {{"stryg", 3}};
  s.firstStart = 1'700'000'000'000;
  ASSERT_TRUE(penvik::write_settings(s));
  EXPECT_EQ(changed_events(), 1);
  const auto bytes = read_bytes(file());
  // The file is exactly the pretty form, with no newline after the closing brace and no carriage
  // returns.
  EXPECT_EQ(bytes, penvik::to_pretty(*penvik::settings_to_json(s)));
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_EQ(penvik::load_settings(), s);
  EXPECT_FALSE(fs::exists(bad_file()));
  EXPECT_EQ(changed_events(), 0);  // loading sends nothing
}

// A copy in settings.json.bad would mean that the mark alone had been counted as damage.
TEST_F(SettingsTest, ByteOrderMarkIsAcceptedWithoutComplaint) {
  put_file("\xEF\xBB\xBF{\"font\": \"Literata\"}");
  EXPECT_EQ(penvik::load_settings().font, "Literata");
  EXPECT_FALSE(fs::exists(bad_file()));
}

// Any text the strict reader refuses is copied aside, even when recovery saves most of it. Only
// the first row loses its font, because a trailing comma spoils the whole text; the other two are
// repaired by key.
TEST_F(SettingsTest, RejectedFileIsKeptAsBadAndLeftInPlace) {
  struct Case {
    std::string bytes;
    std::string font;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + fixture("trailing-comma.json"), "Recursive Halvmono"},
      {fixture("repeated-key.json"), "IBM Plex Mono"},
      {fixture("wrong-types.json"), "Literata"},
  };
  // The rounds share one folder, so they also show that a later rejected file replaces the earlier
  // copy.
  for (const auto& c : cases) {
    put_file(c.bytes);
    EXPECT_EQ(penvik::load_settings().font, c.font);
    EXPECT_EQ(read_bytes(bad_file()), c.bytes);  // byte-order mark included
    EXPECT_EQ(read_bytes(file()), c.bytes);      // untouched until the next write
  }
  // Neither the repair nor the copy counts as a change of settings, so no window is told.
  EXPECT_EQ(changed_events(), 0);
}

TEST_F(SettingsTest, OlderFileIsReadMigratedAndWrittenInTheNewForm) {
  put_file(fixture("older.json"));
  Settings s = penvik::load_settings();
  EXPECT_FALSE(fs::exists(bad_file()));  // an older file is not a damaged one
  EXPECT_EQ(s.theme, "moerk");
  EXPECT_EQ(s.markMode, "skjul");
  EXPECT_EQ(s.wordClassesOff, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(s.lineLength, 64u);
  // Migration happens in memory only. The file keeps its older form until the next write.
  EXPECT_EQ(read_bytes(file()), fixture("older.json"));

  ASSERT_TRUE(penvik::write_settings(s));
  const auto written = read_bytes(file());
  EXPECT_THAT(written, ::testing::HasSubstr("\"theme\": \"moerk\""));
  EXPECT_THAT(written, ::testing::HasSubstr("\"markMode\": \"skjul\""));
  EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr("hiddenWordClasses")));
  EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr("suggestions")));
  EXPECT_EQ(penvik::load_settings(), s);
}

// A record held from earlier in the run means the file was there, so its absence is treated as
// passing: the loader tries again and then falls back on that record instead of the defaults.
TEST_F(SettingsTest, VanishingFileIsRiddenOutWithTheLastGoodRecord) {
  Settings s;
  s.font = "Literata";
  ASSERT_TRUE(penvik::write_settings(s));
  fs::remove(file());
  int reads = 0;
  penvik::set_settings_reader_for_testing([&](const fs::path&) -> std::expected<std::string, int> {
    ++reads;
    return std::unexpected(ENOENT);
  });
  EXPECT_EQ(penvik::load_settings().font, "Literata");
  // Five is the total number of tries, the first one included.
  EXPECT_EQ(reads, 5);
  // And without the test reader: the real file system gives the same.
  penvik::set_settings_reader_for_testing({});
  EXPECT_EQ(penvik::load_settings().font, "Literata");
  // Answering from the cache must not put the file back on disk.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, BusyFileIsReadAgainThenGivenUp) {
  put_file(R"({"font": "Literata"})");
  int reads = 0;
  int busy_for = 2;
  penvik::set_settings_reader_for_testing(
      [&](const fs::path& p) -> std::expected<std::string, int> {
        ++reads;
        // The value is compared before it is lowered: 2 and 1 report busy, 0 lets the read
        // through. That makes three reads.
        if (busy_for-- > 0) return std::unexpected(EBUSY);
        return read_bytes(p);
      });
  EXPECT_EQ(penvik::load_settings().font, "Literata");
  EXPECT_EQ(reads, 3);

  // Busy for good: the record of the last good read.
  reads = 0;
  // Far more than the five tries, so the reader stays busy throughout. The new font is on disk by
  // then, and the old one in the answer proves that it came from the cache.
  busy_for = 100;
  put_file(R"({"font": "IBM Plex Mono"})");
  EXPECT_EQ(penvik::load_settings().font, "Literata");
  EXPECT_EQ(reads, 5);

  // Busy for good with nothing read in this run: the defaults.
  penvik::clear_settings_cache_for_testing();
  EXPECT_EQ(penvik::load_settings(), penvik::default_settings());
}

// EACCES is not expected to pass, so unlike EBUSY it is not tried again. The fallback order is the
// same: last good record first, then the defaults.
TEST_F(SettingsTest, AccessDeniedGivesUpAtOnce) {
  put_file(R"({"font": "Literata"})");
  ASSERT_EQ(penvik::load_settings().font, "Literata");
  int reads = 0;
  penvik::set_settings_reader_for_testing([&](const fs::path&) -> std::expected<std::string, int> {
    ++reads;
    return std::unexpected(EACCES);
  });
  EXPECT_EQ(penvik::load_settings().font, "Literata");
  EXPECT_EQ(reads, 1);
  penvik::clear_settings_cache_for_testing();
  EXPECT_EQ(penvik::load_settings(), penvik::default_settings());
}

TEST_F(SettingsTest, FailedWriteChangesNothingAndTellsNobody) {
  Settings good;
  good.font = "Literata";
  ASSERT_TRUE(penvik::write_settings(good));
  changed_events();

  // settings.json replaced by a folder: the atomic writer cannot replace it.
  fs::remove(file());
  // The entry inside keeps the folder from being empty, so a plain remove cannot clear it out of
  // the way either.
  fs::create_directories(file() / "x");
  Settings next = good;
  next.font = "IBM Plex Mono";
  auto written = penvik::write_settings(next);
  ASSERT_FALSE(written);
  // Only the start is compared, because the rest of the message depends on the cause. SetUp chose
  // Danish, hence the Danish text.
  EXPECT_THAT(written.error().message,
              ::testing::StartsWith("Indstillingerne kunne ikke gemmes: "));
  EXPECT_EQ(changed_events(), 0);
  // The cache still holds the last good record.
  EXPECT_EQ(penvik::load_settings().font, "Literata");

  // No data folder at all, in English.
  penvik::set_ui_english(true);
  fs::remove_all(root_ / "data");
  // A regular file where the folder belongs makes creating it fail for every user. Withdrawn
  // permissions would not stop root.
  write_bytes(root_ / "data", "not a folder");
  written = penvik::write_settings(next);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message,
              ::testing::StartsWith("The app's data folder could not be created: "));
  EXPECT_EQ(changed_events(), 0);
  // Reading still answers something: the record of the last good read.
  EXPECT_EQ(penvik::load_settings().font, "Literata");
}

// Without one lock around load, change and write, concurrent changes of
// different keys overwrite each other.
TEST_F(SettingsTest, ConcurrentChangesAreNeverLost) {
  // Four threads add starred files and four add library folders, 15 each, so both lists must end
  // with 4 * 15 = 60 entries. The names differ by thread and round, so no entry can be merged as a
  // duplicate.
  constexpr int kThreads = 8;
  constexpr int kChanges = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          // The lock has to be taken before the load and held until the write is done. It is
          // released at the end of this block.
          auto lock = penvik::lock_settings();
          Settings s = penvik::load_settings();
          s.starred.push_back("/srv/" + name + ".md");
          if (!penvik::write_settings(s)) ++failures;
        } else {
          // No lock is taken here: the function has to guard its own load and write with the same
          // lock the other threads use.
          penvik::add_library_folder("/srv/" + name);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Makes the counts below come from the file and not from the cached record.
  penvik::clear_settings_cache_for_testing();
  Settings s = penvik::load_settings();
  EXPECT_EQ(s.starred.size(), static_cast<size_t>(kThreads / 2 * kChanges));
  EXPECT_EQ(s.libraries.size(), static_cast<size_t>(kThreads / 2 * kChanges));
}

// ---- commands ----------------------------------------------------------------------

TEST_F(SettingsTest, GetSettingsAnswersTheRepairedRecord) {
  // The repairs seen in the recovery tests have to reach the page: "Skjul" is unknown and becomes
  // the default, dark becomes a theme, and the older list moves over.
  put_file(R"({"markMode": "Skjul", "dark": true, "hiddenWordClasses": ["a"]})");
  auto reply = call("get_settings");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 42u);
  EXPECT_EQ((*reply)["markMode"], "markoer");
  EXPECT_EQ((*reply)["theme"], "moerk");
  EXPECT_EQ((*reply)["wordClassesOff"], Json::array({"a"}));
  // The reply keeps the declared order of the fields, not an alphabetical one.
  EXPECT_EQ(reply->begin().key(), "libraries");
  EXPECT_EQ(changed_events(), 0);
}

// A settings file that is no file (a FIFO, a link to a device) or that
// nests without end is one that cannot be read: the start goes on with the
// defaults instead of waiting, reading for ever or overflowing the stack.
TEST_F(SettingsTest, HostileSettingsFileGivesTheDefaults) {
  fs::create_directories(data_dir());
  // Runs the command on another thread so that a hanging read fails the test after ten seconds
  // instead of blocking it.
  auto get_in_time = [&](const char* what) {
    auto answer = std::async(std::launch::async, [&] { return call("get_settings"); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      int w = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << what << ": no answer";
      return Json();
    }
    auto reply = answer.get();
    EXPECT_TRUE(reply) << what;
    return reply ? *reply : Json();
  };
  // Taken while no file exists, as the answer the cases below are compared with.
  const Json defaults = get_in_time("no file");

  // A plain open for reading waits on a FIFO until somebody opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(get_in_time("fifo"), defaults);
  fs::remove(file());

  // The device never reports end of file, so reading to the end would not finish. Removing the
  // path afterwards deletes the link, not the device.
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(get_in_time("/dev/zero"), defaults);
  fs::remove(file());

  // The brackets balance, so this is valid JSON and a syntax check alone would not turn it away.
  // The next text is never closed, so that error shows only at its end, after the full depth.
  write_bytes(file(), "{\"libraries\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(get_in_time("nested"), defaults);
  write_bytes(file(), std::string(100000, '['));
  EXPECT_EQ(get_in_time("unclosed"), defaults);
}

// Five keys belong to the backend: libraries, firstStart, greetingShown, audioToolsDir and
// commandsDir. Whatever the page sends for them is ignored and the stored values stay; the other
// keys are taken from the argument.
TEST_F(SettingsTest, SaveSettingsKeepsTheBackendsKeys) {
  Settings stored;
  stored.libraries = {"/srv/Artikler"};
  stored.firstStart = 1000;
  stored.greetingShown = true;
  stored.audioToolsDir = "/opt/ffmpeg";
  stored.commandsDir = "/srv/Kommandoer";
  stored.font = "Literata";
  ASSERT_TRUE(penvik::write_settings(stored));
  changed_events();

  Json sent = *penvik::settings_to_json(penvik::default_settings());
  sent.erase("font");  // takes its default, not the stored value
  sent["libraries"] = Json::array({"/elsewhere"});
  sent["firstStart"] = 5;
  sent["greetingShown"] = false;
  sent["audioToolsDir"] = "/tmp";
  sent["commandsDir"] = nullptr;
  sent["markMode"] = "hemmelig";
  sent["lineLength"] = 80;
  auto reply = call("save_settings", Json{{"settings", sent}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(changed_events(), 1);

  // Read with the strict parser and not with load_settings, whose repairs would hide what was
  // really written.
  const auto on_disk = penvik::parse_settings(read_bytes(file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->libraries, stored.libraries);
  EXPECT_EQ(on_disk->firstStart, 1000);
  EXPECT_TRUE(on_disk->greetingShown);
  EXPECT_EQ(on_disk->audioToolsDir, stored.audioToolsDir);
  EXPECT_EQ(on_disk->commandsDir, stored.commandsDir);
  EXPECT_EQ(on_disk->font, "Recursive Halvmono");
  EXPECT_EQ(on_disk->lineLength, 80u);
  EXPECT_EQ(on_disk->markMode, "hemmelig");  // saved as sent, put right on reading
  EXPECT_EQ((*call("get_settings"))["markMode"], "markoer");
}

TEST_F(SettingsTest, SaveSettingsRefusesAnUnreadableArgument) {
  ASSERT_TRUE(penvik::write_settings(Settings{}));
  changed_events();
  const auto before = read_bytes(file());
  penvik::set_ui_english(false);
  // Three kinds of refusal: no settings at all, a value of the wrong type, and a null font beside
  // a valid language. The last one shows that the whole argument is checked before any part of it
  // takes effect.
  for (const Json& args : {Json::object(), Json{{"settings", Json{{"lineLength", "wide"}}}},
                           Json{{"settings", Json{{"language", "en"}, {"font", nullptr}}}}}) {
    auto reply = call("save_settings", args);
    ASSERT_FALSE(reply) << args.dump();
    EXPECT_THAT(reply.error().message,
                ::testing::StartsWith("invalid args `settings` for command `save_settings`: "));
  }
  EXPECT_FALSE(penvik::ui_english());  // the language did not change either
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(changed_events(), 0);
}

TEST_F(SettingsTest, SaveSettingsSetsTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* env_name;
    const char* env_value;
    bool english;
  };
  // "en" and "da" decide by themselves. Any other value, "DA" included, leaves it to the
  // environment, where a Danish locale gives Danish and everything else, or nothing, gives
  // English. In "da:en" the first entry counts.
  const Case cases[] = {
      {"en", "LANG", "da_DK.UTF-8", true},
      {"da", "LANG", "en_GB.UTF-8", false},
      {"auto", "LANG", "da_DK.UTF-8", false},
      {"auto", "LANG", "nb_NO.UTF-8", true},
      {"auto", "LANG", "en_US.UTF-8", true},
      {"DA", "LANG", "da_DK.UTF-8", false},
      {"DA", "LANG", "C", true},
      {"auto", "LANGUAGE", "da:en", false},
      {"auto", "LC_ALL", "da_DK", false},
      {"auto", "LC_MESSAGES", "de_DE", true},
      {"auto", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
    if (c.env_name) setenv(c.env_name, c.env_value, 1);
    // Starts from the opposite language, so a save that sets nothing fails the row.
    penvik::set_ui_english(!c.english);
    Json sent = *penvik::settings_to_json(Settings{});
    sent["language"] = c.language;
    ASSERT_TRUE(call("save_settings", Json{{"settings", sent}}));
    EXPECT_EQ(penvik::ui_english(), c.english)
        << c.language << " " << (c.env_value ? c.env_value : "");
  }
  // LANGUAGE comes before LANG.
  setenv("LANGUAGE", "en", 1);
  setenv("LANG", "da_DK.UTF-8", 1);
  Json sent = *penvik::settings_to_json(Settings{});
  ASSERT_TRUE(call("save_settings", Json{{"settings", sent}}));
  EXPECT_TRUE(penvik::ui_english());
}

// Pins the order of a save: the language is applied first, then the file is written, and the
// second hook runs only if that worked. The hook gets the record before and after, so it can see
// what changed.
TEST_F(SettingsTest, SaveSettingsFailsInTheNewLanguageAndSkipsTheShellsAfterStep) {
  int language_applied = 0;
  std::vector<std::pair<Settings, Settings>> saved;
  penvik::set_settings_shell_hooks({
      [&] { ++language_applied; },
      [&](const Settings& before, const Settings& after) { saved.emplace_back(before, after); },
  });
  Json sent = *penvik::settings_to_json(Settings{});
  sent["language"] = "en";
  sent["startWithWindows"] = true;
  ASSERT_TRUE(call("save_settings", Json{{"settings", sent}}));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].first.startWithWindows);
  EXPECT_TRUE(saved[0].second.startWithWindows);
  EXPECT_EQ(language_applied, 1);

  fs::remove(file());
  fs::create_directories(file() / "x");
  // Back to Danish, so the English error below proves that the new language was in force before
  // the write failed.
  penvik::set_ui_english(false);
  auto reply = call("save_settings", Json{{"settings", sent}});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message, ::testing::StartsWith("The settings could not be saved: "));
  EXPECT_TRUE(penvik::ui_english());
  EXPECT_EQ(language_applied, 2);
  EXPECT_EQ(saved.size(), 1u);  // autostart and jump list only after a good write
}

TEST_F(SettingsTest, GreetingDueFollowsTheFirstStart) {
  constexpr std::int64_t kDay = 86'400'000;
  // Fourteen days in milliseconds: 14 * 86,400,000 = 1,209,600,000.
  constexpr std::int64_t kDelay = 1'209'600'000;
  const std::int64_t now = 1'750'000'000'000;
  penvik::set_clock_for_testing(now, 0);
  // A failed call is reported and then counts as not due, so the checks below can compare plain
  // booleans.
  auto due = [&](Json first, bool shown) {
    auto reply = call("greeting_due", Json{{"legacyFirst", first}, {"legacyShown", shown}});
    EXPECT_TRUE(reply);
    return reply ? reply->get<bool>() : false;
  };
  auto stored = [] { return penvik::load_settings(); };

  // First call, nothing known: the first start is now, never a greeting.
  EXPECT_FALSE(due(nullptr, false));
  EXPECT_EQ(stored().firstStart, now);
  EXPECT_FALSE(stored().greetingShown);
  EXPECT_EQ(changed_events(), 1);

  // Exactly 14 days later: once true, then false for good.
  penvik::advance_clock_for_testing(kDelay - 1);
  EXPECT_FALSE(due(nullptr, false));
  EXPECT_EQ(changed_events(), 0);  // not due: nothing written
  penvik::advance_clock_for_testing(1);
  EXPECT_TRUE(due(nullptr, false));
  EXPECT_TRUE(stored().greetingShown);
  EXPECT_FALSE(due(nullptr, false));
  EXPECT_EQ(changed_events(), 1);  // the second call wrote nothing

  // An older page's first start 20 days back: taken over, marked shown, not greeted.
  ASSERT_TRUE(penvik::write_settings(Settings{}));
  changed_events();
  EXPECT_FALSE(due(now - 20 * kDay, false));
  EXPECT_EQ(stored().firstStart, now - 20 * kDay);
  EXPECT_TRUE(stored().greetingShown);

  // 3 days back: taken over; greeted 11 days later.
  penvik::set_clock_for_testing(now, 0);
  ASSERT_TRUE(penvik::write_settings(Settings{}));
  EXPECT_FALSE(due(now - 3 * kDay, false));
  EXPECT_FALSE(stored().greetingShown);
  penvik::advance_clock_for_testing(11 * kDay);
  EXPECT_TRUE(due(nullptr, false));

  // Stored first start, page says it was shown: marked, first start kept.
  Settings s;
  s.firstStart = now - kDay;
  ASSERT_TRUE(penvik::write_settings(s));
  // The page's word that the greeting was shown is enough to mark it, while the stored first start
  // beats the page's missing one.
  EXPECT_FALSE(due(nullptr, true));
  EXPECT_EQ(stored().firstStart, now - kDay);
  EXPECT_TRUE(stored().greetingShown);

  // A first start in the future is never due.
  s.firstStart = now + 30 * kDay;
  s.greetingShown = false;
  ASSERT_TRUE(penvik::write_settings(s));
  EXPECT_FALSE(due(nullptr, false));

  // Stored times outside [0, now] are never due, however far off: the
  // difference must not wrap around.
  for (std::int64_t first : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                             std::numeric_limits<std::int64_t>::max()}) {
    s.firstStart = first;
    ASSERT_TRUE(penvik::write_settings(s));
    EXPECT_FALSE(due(nullptr, false)) << first;
    EXPECT_FALSE(stored().greetingShown) << first;
  }
  // An older page's first start at the lowest value is taken over, not greeted.
  ASSERT_TRUE(penvik::write_settings(Settings{}));
  EXPECT_FALSE(due(std::numeric_limits<std::int64_t>::min(), false));
  EXPECT_FALSE(stored().greetingShown);

  // A first start that is neither a number nor null fails the call, and so does a missing
  // legacyShown. Null itself is a valid way to say that the page knows no first start.
  EXPECT_FALSE(call("greeting_due", Json{{"legacyFirst", "x"}, {"legacyShown", false}}));
  EXPECT_FALSE(call("greeting_due", Json{{"legacyFirst", nullptr}}));
}

// The mark has to be stored before the answer is true. If storing fails, the call fails as well,
// and the greeting is still due the next time.
TEST_F(SettingsTest, GreetingDueWriteFailureGreetsAgainNextTime) {
  const std::int64_t now = 1'750'000'000'000;
  penvik::set_clock_for_testing(now, 0);
  Settings s;
  s.firstStart = now - 1'209'600'000;
  ASSERT_TRUE(penvik::write_settings(s));
  // Make the next write fail: a folder where settings.json should be replaced.
  const auto before = read_bytes(file());
  fs::remove(file());
  fs::create_directories(file() / "x");
  auto reply = call("greeting_due", Json{{"legacyFirst", nullptr}, {"legacyShown", false}});
  EXPECT_FALSE(reply);
  fs::remove_all(file());
  write_bytes(file(), before);
  // With the cache empty, the second call must take its state from the restored file, where the
  // greeting is not yet marked as shown.
  penvik::clear_settings_cache_for_testing();
  reply = call("greeting_due", Json{{"legacyFirst", nullptr}, {"legacyShown", false}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->get<bool>());
}

}  // namespace

// The name is the part of the account's comment field before the first comma, with blanks trimmed
// off both ends. If nothing is left, as in " ,Kontor 4", the login name is used, and with that
// empty too the result is empty.
TEST(AuthorName, TheAccountsFullNameStandsInForAnUnsetOne) {
  struct Row {
    std::string gecos;
    std::string login;
    std::string name;
  };
  const Row rows[] = {
      {"Ida Jensen,,,", "ida", "Ida Jensen"},
      {"  Ida Jensen  ,Kontor 4,555,", "ida", "Ida Jensen"},
      {"Søren Ærø", "soeren", "Søren Ærø"},
      {"", "ida", "ida"},
      {" ,Kontor 4", "ida", "ida"},
      {"", "", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(penvik::account_display_name(r.gecos, r.login), r.name) << r.gecos;
}
