// Shares: the local store delinger.json, merging a guest's version back into
// the writer's text, and the share commands through the real dispatcher
// (`invoke`) against the sync test server running as a real process.
#include "synk/delinger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/language.h"
#include "core_env.h"
#include "files/diff.h"
#include "files/merge.h"
#include "invoke_env.h"
#include "own_keyring.h"
#include "synk/db.h"
#include "synk_server_env.h"

namespace penvik::synk {
namespace {

namespace fs = std::filesystem;
using penvik::testing::OwnKeyring;
using penvik::testing::SynkServer;
using penvik::testing::TempHome;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// --- The store --------------------------------------------------------------

// Two shares; the first has text outside the Basic Multilingual Plane before
// and inside its range, so its positions differ from byte and character counts.
std::vector<LocalShare> sample_shares() {
  // Positions are UTF-16 code units. The emoji and " Start." with its two line breaks are 2 + 9 =
  // 11 units, the start of the range; the part after them is 26 units, so it ends at 37. In the
  // base, which lacks the note, "Delt 𝄞 " is 4 + 1 + 2 + 1 = 8 units, the place where the removed
  // piece belongs.
  LocalShare first{"del-1",
                   "/home/ane/Dokumenter/Kapitel 1.md",
                   "Kapitel 1",
                   1765000000,
                   "😀 Start.\n\nDelt 𝄞 {>>note<<} tekst.\n",
                   11,
                   37,
                   "Delt 𝄞 tekst.\n",
                   {{8, "{>>note<<} "}},
                   {{"link-1", "Bo", "http://127.0.0.1:1/del#TOKEN1",
                     "😀 Start.\n\nDelt 𝄞 {>>note<<} tekst.\n", 1},
                    {"link-2", "Ea \"E\"", "http://127.0.0.1:1/del#", "skygge\n", 7}}};
  LocalShare second{"del-2", "/tmp/b.md", "B", -5, "", 0, 0, "", {}, {}};
  return {first, second};
}

// Every test has a home of its own through home_, so the share list starts out missing. The
// interface language is process-wide and is reset on both sides, since a test may end while
// English is still on.
class SharesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ui_english(false); }
  void TearDown() override { set_ui_english(false); }
  fs::path file() const { return home_.data() / "delinger.json"; }
  TempHome home_;
};

TEST_F(SharesStoreTest, WritesTheGoldenFileWithMode0600AndReadsItBack) {
  ASSERT_TRUE(write_shares(sample_shares()));
  // Compared byte for byte, which pins the order of keys, the layout and the escaping; reading
  // back alone would accept a format changed on both sides.
  EXPECT_EQ(slurp(file()), slurp(fs::path(PENVIK_TEST_DATA) / "delinger" / "delinger.json"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = read_shares();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample_shares());
  EXPECT_EQ(utf16_length("😀 Start.\n\n"), 11u);  // the fixture's `from`

  // An empty list is an empty array.
  ASSERT_TRUE(write_shares({}));
  EXPECT_EQ(slurp(file()), "[]");
  auto none = read_shares();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SharesStoreTest, AMissingFileIsAnEmptyListAndIsNotCreated) {
  auto read = read_shares();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(home_.data()));
}

TEST_F(SharesStoreTest, AFaultyFileIsUnreadableWholeAndKeptAsItIs) {
  const std::string good = shares_text(sample_shares());
  std::string no_removed = good;
  // Cuts the first share's whole "removed" entry, up to the line where "links" begins, so what is
  // left is well-formed JSON with a key missing. The search relies on the four-space indent of the
  // written file.
  const std::size_t cut = no_removed.find("    \"removed\": [");
  no_removed.erase(cut, no_removed.find("    \"links\"", cut) - cut);
  std::string negative = good;
  // The 15 characters replaced are "fetchedRev": 7 in full, found in the second link; the result
  // is a number of the right type but below zero.
  negative.replace(negative.find("\"fetchedRev\": 7"), 15, "\"fetchedRev\": -7");
  std::string twice = good;
  // A second "title" in the same object: many JSON readers keep the last one without a word, but
  // here a repeated key makes the file faulty.
  twice.insert(twice.find("\"title\""), "\"title\": \"igen\",\n    ");
  const std::string faulty[] = {no_removed, negative,          twice, good + " x",
                                "{}",       R"([{"id":"a"}])", "[1]"};
  // One fault makes the whole list unreadable, even where the other share is intact, and the file
  // must hold the same bytes afterwards. A caller that took the failure for an empty list would
  // write over the records still in it.
  for (const std::string& text : faulty) {
    put(file(), text);
    auto read = read_shares();
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().message.starts_with("Listen over delinger kunne ikke læses: "))
        << read.error().message;
    EXPECT_EQ(slurp(file()), text);
  }
  put(file(), good);
  ASSERT_TRUE(read_shares());

  set_ui_english(true);
  put(file(), "[");
  auto english = read_shares();
  ASSERT_FALSE(english);
  EXPECT_TRUE(english.error().message.starts_with("The list of shares could not be read: "))
      << english.error().message;
}

TEST_F(SharesStoreTest, AnExtraKeyIsReadAndDroppedAtTheNextWrite) {
  std::string text = shares_text(sample_shares());
  text.insert(text.find("\"title\""), "\"senere\": {\"x\": [1]},\n    ");
  put(file(), text);
  auto read = read_shares();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, sample_shares());
  ASSERT_TRUE(write_shares(*read));
  EXPECT_EQ(slurp(file()), shares_text(sample_shares()));
}

TEST_F(SharesStoreTest, ReadAndWriteFailuresCarryTheirPrefixes) {
  // Unlike a missing file, which counts as an empty list, something that is there but cannot be
  // read is an error. The same folder also stops the write, and it must still be there afterwards.
  fs::create_directories(file());  // a folder where the file belongs
  auto read = read_shares();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("Listen over delinger kunne ikke læses: "))
      << read.error().message;
  auto written = write_shares(sample_shares());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("Listen over delinger kunne ikke gemmes: "))
      << written.error().message;
  EXPECT_TRUE(fs::is_directory(file()));
}

// --- Merging a guest's version ----------------------------------------------

TEST(GuestTags, EveryProgramTagOfAGuestBecomesAGuestComment) {
  // A tag counts when the comment opening is followed by white space or nothing, then kx in either
  // case and a colon. Tab, line break and no-break space are all accepted, and the rewritten tag
  // gets one plain space. In "<!--<!-- kx:e" the first opening fails at the next "<", so the
  // search has to go on from there to find the second. Without the colon nothing changes.
  const std::pair<std::string, std::string> cases[] = {
      {"a <!-- kx:x --> b <!-- kx:y -->", "a <!-- gæst:x --> b <!-- gæst:y -->"},
      {"<!--kx:b-->", "<!-- gæst:b-->"},
      {"<!--\n\tKX:c -->", "<!-- gæst:c -->"},
      {"<!--\u00a0Kx:d -->", "<!-- gæst:d -->"},
      {"<!--<!-- kx:e", "<!--<!-- gæst:e"},
      {"<!-- note --> <!-- kx <!-- xk: -->", "<!-- note --> <!-- kx <!-- xk: -->"},
      {"<!-- k", "<!-- k"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_guest_tags(in), out) << in;
}

TEST(GuestPart, PiecesKeptAtHomeGoBackByTheGuestsEdits) {
  LocalShare share;
  share.base = "0123456789abcdef";
  share.removed = {{10, "[P]"}};
  // In the third row the guest replaced 89ab, positions 8 to 12, with QQ. Position 10 is gone, so
  // the piece goes after the replacement, at 8 + 2 = 10. Text inserted exactly at the piece ends
  // up before it, and when the guest deletes the text around it, the piece itself stays.
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcdef", "0123456789[P]abcdef"},        // unchanged
      {"0123xyz456789abcdef", "0123xyz456789[P]abcdef"},  // 3 inserted at 4: 10 → 13
      {"01234567QQcdef", "01234567QQ[P]cdef"},            // inside a replaced stretch
      {"0123456789Nabcdef", "0123456789N[P]abcdef"},      // inserted right at the piece
      {"0123456789", "0123456789[P]"},                    // the rest deleted
      {"", "[P]"},                                        // everything deleted
  };
  for (const auto& [guest, part] : cases) EXPECT_EQ(guest_part(share, guest), part) << guest;

  // Several pieces keep their order, also at one position.
  share.removed = {{0, "<"}, {4, "|"}, {4, "!"}};
  // Positions refer to the base alone: the "<" put in at 0 does not move the two pieces at 4, and
  // these follow the order of the list.
  EXPECT_EQ(guest_part(share, "0123456789abcdef"), "<0123|!456789abcdef");
}

// A shared middle with a note kept at home, astral characters before it and
// a program tag of the writer's after it.
struct Document {
  std::string prefix = "😀😀 Indledning.\n\n";
  std::string part = "Første linje {>>husk<<} her.\nAnden linje.\n";
  std::string suffix = "\nSlut <!-- kx:status vaerdi=klar -->.\n";

  std::string snapshot() const { return prefix + part + suffix; }
  LocalShare share() const {
    LocalShare s;
    s.snapshot = snapshot();
    s.from = utf16_length(prefix);
    s.to = s.from + utf16_length(part);
    // The part without the note. Putting the piece below back at 13, the length of "Første linje
    // ", gives the part again; ø is one UTF-16 unit though it is two bytes.
    s.base = "Første linje her.\nAnden linje.\n";
    s.removed = {{13, "{>>husk<<} "}};
    return s;
  }
};

TEST(MergeGuestText, TheOutcomesFollowWhatEachSideChanged) {
  const Document d;
  ASSERT_EQ(d.share().from, 18u);
  const std::string s = d.snapshot();
  auto replace = [](std::string text, std::string_view what, std::string_view with) {
    // Changes the first match only; text that isn't there makes find return npos, and
    // std::string::replace then throws out_of_range.
    return text.replace(text.find(what), what.size(), with);
  };
  const std::string writer_outside = replace(s, "Slut", "Slut nu");

  struct Case {
    const char* what;
    std::string guest;
    std::string current;
    MergeOutcome::Kind kind;
    std::string expected;  // changes: the merged text; conflict: the part
  };
  // Merging is three-way, with the snapshot as what both sides started from. The guest's untouched
  // text gives nothing even when the writer has edited. Edits in different places are combined,
  // while "der." against "her!" on one line is a conflict, which carries the guest's part with the
  // note put back. An empty guest text deletes the part but leaves the note.
  const Case cases[] = {
      {"guest unchanged", d.share().base, s, MergeOutcome::Kind::nothing, ""},
      {"guest unchanged, writer edited", d.share().base, writer_outside,
       MergeOutcome::Kind::nothing, ""},
      {"writer outside, guest inside", "Første linje her.\nAnden linje, rettet.\n", writer_outside,
       MergeOutcome::Kind::changes,
       replace(writer_outside, "Anden linje.", "Anden linje, rettet.")},
      {"guest inside only, after the astral prefix", "Første linje der.\nAnden linje.\n", s,
       MergeOutcome::Kind::changes, replace(s, "} her.", "} der.")},
      {"the same line", "Første linje der.\nAnden linje.\n", replace(s, "her.", "her!"),
       MergeOutcome::Kind::conflict, "Første linje {>>husk<<} der.\nAnden linje.\n"},
      {"no guest text", "", s, MergeOutcome::Kind::changes, d.prefix + "{>>husk<<} " + d.suffix},
  };
  for (const Case& c : cases) {
    // The snapshot is passed as the shadow, which is the state of a link nothing has been fetched
    // from.
    const MergeOutcome out = merge_guest_text(d.share(), s, c.guest, c.current);
    ASSERT_EQ(out.kind, c.kind) << c.what;
    if (c.kind == MergeOutcome::Kind::changes) {
      EXPECT_EQ(apply_changes(c.current, out.changes), c.expected) << c.what;
      // The changes apply to the writer's current text, but the shadow is made from the snapshot's
      // surroundings: the writer's "Slut nu" is not in it.
      EXPECT_EQ(out.shadow, d.prefix + guest_part(d.share(), c.guest) + d.suffix) << c.what;
    }
    if (c.kind == MergeOutcome::Kind::conflict) {
      EXPECT_EQ(out.part, c.expected) << c.what;
    }
  }

  // After a fetch the shadow holds the guest's edit: only what is new since
  // then comes back.
  const std::string guest1 = "Første linje her.\nAnden linje, rettet.\n";
  // The two merges below take the shadow from this one and the text its changes give. The same
  // guest text still differs from the snapshot then, but not from the shadow, which is what
  // decides.
  const MergeOutcome first = merge_guest_text(d.share(), s, guest1, s);
  ASSERT_EQ(first.kind, MergeOutcome::Kind::changes);
  const std::string fetched = apply_changes(s, first.changes);
  EXPECT_EQ(merge_guest_text(d.share(), first.shadow, guest1, fetched).kind,
            MergeOutcome::Kind::nothing);
  const MergeOutcome second = merge_guest_text(
      d.share(), first.shadow, "Første linje her.\nAnden linje, rettet igen.\n", fetched);
  ASSERT_EQ(second.kind, MergeOutcome::Kind::changes);
  EXPECT_EQ(apply_changes(fetched, second.changes), replace(fetched, "rettet.", "rettet igen."));
}

TEST(MergeGuestText, RangeEndsInsideASurrogatePairMoveToTheNextBoundary) {
  LocalShare share;
  // In UTF-16 units a is 0, the first 😀 1 and 2, b 3, the second 😀 4 and 5, c 6. An offset of 2
  // splits the first pair and moves to 3; 5 splits the second and moves to 6. The part is then
  // "b😀", the same as the base. Cutting at the raw offsets would leave half a character on each
  // side.
  share.snapshot = "a😀b😀c";
  share.from = 2;  // inside the first 😀: the part starts after it
  share.to = 5;    // inside the second: the part ends after it
  share.base = "b😀";
  const MergeOutcome out = merge_guest_text(share, share.snapshot, "B😀", share.snapshot);
  ASSERT_EQ(out.kind, MergeOutcome::Kind::changes);
  EXPECT_EQ(out.shadow, "a😀B😀c");
}

TEST(MergeOutcomeJson, KeysInTheirOrder) {
  // A fresh outcome is "nothing"; the fields are then filled one after another without being
  // cleared. In the conflict case the changes and the shadow are still set, so their absence from
  // the JSON shows that the kind alone decides which keys are written.
  MergeOutcome out;
  EXPECT_EQ(to_compact(merge_outcome_json(out)), R"({"kind":"nothing"})");
  out.kind = MergeOutcome::Kind::changes;
  out.changes = {{1, 2, "x\""}};
  out.shadow = "s";
  EXPECT_EQ(to_compact(merge_outcome_json(out)),
            R"({"kind":"changes","changes":[{"from":1,"to":2,"insert":"x\""}],"shadow":"s"})");
  out.kind = MergeOutcome::Kind::conflict;
  out.part = "p";
  EXPECT_EQ(to_compact(merge_outcome_json(out)), R"({"kind":"conflict","part":"p"})");
}

// --- The server's records ---------------------------------------------------

TEST(ShareRecords, TheServersShareIsReadStrictlyAndTheCreationBodyIsCompact) {
  const std::string link = R"({"id":"l1","name":"Bo","rev":1})";
  auto share = [&](const std::string& fields) {
    return R"({"id":"d1","title":"T","created":1,)" + fields + R"(,"links":[)" + link + "]}";
  };
  // No base, no token, no text: read, with a link that ends in "/del#".
  auto read = read_share_info(share(R"("expires":2,"revoked":false)"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->base, std::nullopt);
  EXPECT_EQ(read->links[0].text, std::nullopt);
  // The agent's address ends in a slash and the link still has just one before del; with no token
  // the link stops at the "#".
  EXPECT_EQ(guest_link(synk_agent("http://h:1/", ""), read->links[0]), "http://h:1/del#");
  // In turn: expires missing, revoked missing, a base of the wrong type, a number for revoked,
  // text after the object, and an array for an object. A base may be left out, but a number in its
  // place is refused.
  for (const std::string& faulty :
       {share(R"("revoked":false)"), share(R"("expires":2)"),
        share(R"("expires":2,"revoked":false,"base":3)"), share(R"("expires":2,"revoked":0)"),
        share(R"("expires":2,"revoked":false)") + " {}", std::string("[]")}) {
    auto refused = read_share_info(faulty);
    ASSERT_FALSE(refused) << faulty;
    EXPECT_TRUE(refused.error().message.starts_with("Uventet svar fra synkroniseringsserveren: "))
        << refused.error().message;
  }
  EXPECT_FALSE(read_share_list(share(R"("expires":2,"revoked":false)")));

  // Values not given are sent as null instead of being left out, and no names as an empty array,
  // so both bodies have the same five keys.
  EXPECT_EQ(share_create_body({"T", "x\n", {"Bo", "Ea"}, std::nullopt, std::nullopt}),
            R"({"title":"T","text":"x\n","names":["Bo","Ea"],"days":null,"from":null})");
  EXPECT_EQ(share_create_body({"T", "", {}, 30, "Ane"}),
            R"({"title":"T","text":"","names":[],"days":30,"from":"Ane"})");
}

// The running account's name as `getent` prints its entry: the full name
// before the first comma of the fifth field, trimmed, else the login name.
std::string account_name_from_getent() {
  FILE* out = ::popen("getent passwd \"$(id -u)\"", "r");
  if (out == nullptr) return {};
  std::string line;
  for (int c = std::fgetc(out); c != EOF && c != '\n'; c = std::fgetc(out)) line += static_cast<char>(c);
  ::pclose(out);
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
  if (fields.size() < 5) return {};
  std::string full = fields[4].substr(0, fields[4].find(','));
  // For a name of blanks alone the first erase gets npos and empties the string; in the second
  // npos + 1 wraps to 0, which is valid on an empty string. The login name is then used. "Bo,,,"
  // gives "Bo".
  full.erase(0, full.find_first_not_of(" \t"));
  full.erase(full.find_last_not_of(" \t") + 1);
  return full.empty() ? fields[0] : full;
}

// --- The commands through the real dispatcher --------------------------------

// One HOME for the suite, with a keyring of its own holding the device token
// of a device registered on the server, as a connected device has them.
class ShareCommandsTest : public ::testing::Test {
 protected:
  // Without the server or the tool the pointers stay null, and SetUp reads that as the sign to
  // skip. The order matters: the keyring is set up in the temporary home, and its bus address must
  // be in the environment before a command looks for the device token.
  static void SetUpTestSuite() {
    if (!SynkServer::available() || !fs::exists("/usr/bin/secret-tool")) return;
    home_ = new TempHome();
    keyring_ = new OwnKeyring(home_->home(), true);
    home_->env().set("DBUS_SESSION_BUS_ADDRESS", keyring_->address());
    server_ = new SynkServer();
  }
  static void TearDownTestSuite() {
    // In the reverse order of creation, so the home goes last, after the keyring that was set up
    // in it. Deleting null does nothing, so a skipped suite passes through here too.
    delete server_;
    delete keyring_;
    delete home_;
    server_ = nullptr;
    keyring_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr)
      GTEST_SKIP() << "synk_testserver or secret-tool missing (make deps-test)";
    ASSERT_EQ(keyring_->error(), "");
    ASSERT_EQ(server_->error(), "");
    // Connects once for the suite. connected_ is set at the end of connect, so when a step there
    // fails the next test tries again.
    if (!connected_) connect();
    // The local list is cleared between tests, but the server is shared by the suite and may still
    // hold shares from earlier ones. That is why the tests look shares up by id instead of
    // counting them on the server.
    fs::remove(file());
    settings({});
  }

  void connect() {
    auto device =
        register_device(synk_agent(server_->base(), SynkServer::kOwnerKey), "Pc", std::nullopt);
    ASSERT_TRUE(device) << device.error().message;
    token_ = device->token;
    auto db = open_synk_db();
    ASSERT_TRUE(db) << db.error().message;
    // Being connected takes two things: the server's address in the database and the token in the
    // keyring. The address is stored with a slash at its end, yet the links expected later have
    // just one before del.
    ASSERT_TRUE(meta_put(*db, "server", server_->base() + "/"));
    ASSERT_TRUE(
        penvik::testing::secret_tool_store(keyring_->address(), "Penvik/Synk", device->token));
    connected_ = true;
  }

  static fs::path file() { return home_->data() / "delinger.json"; }
  static void settings(Json values) {
    // The expected error texts are Danish, so the language is fixed whatever a test passes in. The
    // file is replaced whole: settings from an earlier call, such as authorName, are gone.
    values["language"] = "da";
    put(home_->data() / "settings.json", values.dump());
  }
  // The answers of one run of `invoke` with NAME ARGS pairs.
  static std::vector<Json> run(const std::vector<std::pair<std::string, Json>>& calls) {
    std::vector<std::string> args;
    for (const auto& [name, value] : calls) {
      args.push_back(name);
      args.push_back(value.dump());
    }
    auto r = penvik::testing::run_invoke(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto answers = r.answers();
    EXPECT_EQ(answers.size(), calls.size()) << r.err;
    // Fills up with null when answers are missing, so that callers may index by call number even
    // after the expectation above has failed.
    answers.resize(calls.size());
    return answers;
  }
  static Json one(const std::string& name, const Json& args) { return run({{name, args}})[0]; }

  static Json request(Json overrides = Json::object()) {
    Json req{{"path", "/home/ane/Kapitel.md"},
             {"title", "Kapitel"},
             {"snapshot", Document().snapshot()},
             {"from", Document().share().from},
             {"to", Document().share().to},
             {"base", Document().share().base},
             {"removed", Json::array({Json{{"at", 13}, {"text", "{>>husk<<} "}}})},
             {"names", Json::array({"Bo", "Ea"})}};
    for (auto& [k, v] : overrides.items()) req[k] = v;
    return Json{{"req", req}};
  }
  // The server's own record of a share, with the days and name it was given.
  static Json server_share(const std::string& id) {
    // Asks the server itself, not the commands under test. Null means the server has no such
    // share, which the deletion test relies on.
    for (const Json& s : server_->control("GET", "shares"))
      if (s["id"] == id) return s;
    return nullptr;
  }
  static Json entry_of(const Json& list, const std::string& id) {
    for (const Json& s : list)
      if (s["id"] == id) return s;
    return nullptr;
  }

  static inline TempHome* home_ = nullptr;
  static inline OwnKeyring* keyring_ = nullptr;
  static inline SynkServer* server_ = nullptr;
  static inline bool connected_ = false;
  static inline std::string token_;
};

TEST_F(ShareCommandsTest, CreatingSendsTheBodyAndRecordsTheShareHere) {
  settings({{"authorName", "  Ane  "}});
  const Json created = one("share_create", request());
  ASSERT_TRUE(created.contains("ok")) << created;
  const Json& entry = created["ok"];
  const std::string id = entry["id"];
  const Json kept = server_share(id);
  ASSERT_TRUE(kept.is_object()) << id;
  EXPECT_TRUE(kept["days"].is_null());
  EXPECT_EQ(kept["from"], "Ane");
  EXPECT_EQ(kept["base"], Document().share().base);

  const std::vector<std::string> keys{"id",      "title",   "path", "created",
                                      "expires", "revoked", "links"};
  std::vector<std::string> got;
  for (auto& [k, v] : entry.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(entry["path"], "/home/ane/Kapitel.md");
  ASSERT_EQ(entry["links"].size(), 2u);
  const Json& link = entry["links"][0];
  // Compared as text, which pins the key order too. The url is put together from the server's
  // address and the token in the server's record. Both revisions start at 1: what the guest was
  // sent counts as fetched.
  EXPECT_EQ(link.dump(),
            Json({{"id", kept["links"][0]["id"]},
                  {"name", "Bo"},
                  {"url", server_->base() + "/del#" + kept["links"][0]["token"].get<std::string>()},
                  {"rev", 1},
                  {"fetchedRev", 1},
                  {"updated", nullptr},
                  {"lastSeen", nullptr}})
                .dump());

  auto local = read_shares();
  ASSERT_TRUE(local) << local.error().message;
  ASSERT_EQ(local->size(), 1u);
  const LocalShare& record = (*local)[0];
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.created, kept["created"].get<std::int64_t>());
  EXPECT_EQ(record.removed, (std::vector<Removed>{{13, "{>>husk<<} "}}));
  // A new link's shadow is the whole snapshot, notes included, not only the shared part; the first
  // merge is measured against it.
  EXPECT_EQ(record.links[1].shadow, Document().snapshot());
  EXPECT_EQ(record.links[1].url, entry["links"][1]["url"]);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A blank name is the account's name, as no name is; days are passed on.
  const std::string account = account_name_from_getent();
  ASSERT_FALSE(account.empty());
  settings({{"authorName", "  "}});
  const Json second = one("share_create", request({{"days", 14}}));
  ASSERT_TRUE(second.contains("ok")) << second;
  const Json kept2 = server_share(second["ok"]["id"]);
  EXPECT_EQ(kept2["from"], account);
  EXPECT_EQ(kept2["days"], 14);
  ASSERT_TRUE((local = read_shares()));
  EXPECT_EQ(local->size(), 2u);

  // No name in the settings at all: the account's, as the system knows it.
  settings(Json::object());
  const Json third = one("share_create", request());
  ASSERT_TRUE(third.contains("ok")) << third;
  EXPECT_EQ(server_share(third["ok"]["id"])["from"], account);

  // The request's form is checked before anything is sent.
  Json bad = request();
  bad["req"].erase("base");
  const Json refused = one("share_create", bad);
  ASSERT_TRUE(refused.contains("err"));
  EXPECT_NE(refused["err"].get<std::string>().find("base"), std::string::npos) << refused;
}

TEST_F(ShareCommandsTest, ACreationAnsweredWithTheWrongStatusRecordsNothing) {
  // The injected answer takes the place of the real one. A 200 is not accepted for a creation even
  // though it is a success code, and no local record may be left behind.
  server_->inject("POST /v1/delinger", {{"status", 200}, {"body", "{}"}});
  EXPECT_EQ(one("share_create", request()),
            Json({{"err", "Synkroniseringsserveren svarede 200."}}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ShareCommandsTest, ListingJoinsTheServersSharesWithTheLocalRecords) {
  const Json mine = one("share_create", request());
  ASSERT_TRUE(mine.contains("ok")) << mine;
  const std::string id = mine["ok"]["id"];
  const std::string bo = mine["ok"]["links"][0]["id"];
  const std::string ea = mine["ok"]["links"][1]["id"];
  // A link starts at revision 1 and gets one more for each new text: Bo's ends at 2 and Ea's at 3.
  server_->control("POST", "share_text", {{"share", id}, {"link", bo}, {"text", "nyt"}});
  server_->control("POST", "share_text", {{"share", id}, {"link", ea}, {"text", "nyt"}});
  server_->control("POST", "share_text", {{"share", id}, {"link", ea}, {"text", "nyere"}});
  // This computer forgets Ea's link, as if it came after the creation.
  auto local = read_shares();
  ASSERT_TRUE(local);
  (*local)[0].links.pop_back();
  ASSERT_TRUE(write_shares(*local));

  // A share made on another computer of the account.
  auto other =
      register_device(synk_agent(server_->base(), SynkServer::kOwnerKey), "Anden", std::nullopt);
  ASSERT_TRUE(other);
  auto elsewhere = create_share(synk_agent(server_->base(), other->token),
                                {"Andet", "tekst", {"Cy"}, 3, std::nullopt});
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;

  const std::string before = slurp(file());
  const Json listed = one("share_list", Json::object());
  ASSERT_TRUE(listed.contains("ok")) << listed;
  const Json here = entry_of(listed["ok"], id);
  ASSERT_TRUE(here.is_object());
  EXPECT_EQ(here["path"], "/home/ane/Kapitel.md");
  EXPECT_EQ(here["links"][0]["rev"], 2);
  EXPECT_EQ(here["links"][0]["fetchedRev"], 1);
  EXPECT_TRUE(here["links"][0]["updated"].is_number_integer());
  EXPECT_TRUE(here["links"][0]["lastSeen"].is_number_integer());
  EXPECT_TRUE(here["links"][0]["url"].is_string());
  // Ea's link has no local record now, so its url is null. With nothing recorded as fetched,
  // fetchedRev takes the server's revision, 3, and the link does not look as if it had news.
  EXPECT_TRUE(here["links"][1]["url"].is_null());
  EXPECT_EQ(here["links"][1]["rev"], 3);
  EXPECT_EQ(here["links"][1]["fetchedRev"], 3);

  const Json there = entry_of(listed["ok"], elsewhere->id);
  ASSERT_TRUE(there.is_object());
  EXPECT_TRUE(there["path"].is_null());
  EXPECT_TRUE(there["links"][0]["url"].is_null());
  EXPECT_EQ(there["links"][0]["fetchedRev"], there["links"][0]["rev"]);
  EXPECT_EQ(slurp(file()), before);

  // Merging is only for the computer that made the share.
  EXPECT_EQ(
      one("share_merge",
          {{"id", elsewhere->id}, {"link", elsewhere->links[0].id}, {"current", ""}}),
      Json({{"err", "Delingen er lavet på en anden pc. Forslagene kan kun hentes ind dér."}}));
}

TEST_F(ShareCommandsTest, EndingStopsOrDeletesAndFailuresChangeNothingHere) {
  const Json a = one("share_create", request());
  const Json b = one("share_create", request({{"title", "B"}}));
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a << b;
  const std::string id = a["ok"]["id"];
  // A second record of the same id, as nothing in the file forbids.
  auto local = read_shares();
  ASSERT_TRUE(local);
  // The file now holds the records a, b, a. Deleting must take out both with this id, which leaves
  // one.
  local->push_back((*local)[0]);
  ASSERT_TRUE(write_shares(*local));
  const std::string before = slurp(file());

  auto answers = run({{"share_end", {{"id", id}, {"delete", false}}}});
  EXPECT_TRUE(answers[0].contains("ok") && answers[0]["ok"].is_null()) << answers[0];
  EXPECT_EQ(server_share(id)["revoked"], true);
  EXPECT_EQ(slurp(file()), before);

  // Injected answers are used in the order given: the 404 goes to the first of the two calls in
  // one run, the 401 to the second.
  server_->inject("DELETE /v1/delinger/ID",
                  {{"status", 404}, {"body", R"({"fejl":"findes ikke"})"}});
  server_->inject("DELETE /v1/delinger/ID", {{"status", 401}, {"body", R"({"fejl":"nej"})"}});
  answers = run({{"share_end", {{"id", id}, {"delete", true}}},
                 {"share_end", {{"id", id}, {"delete", true}}}});
  // A 404 passes on the server's own words, while a 401 gets a fixed text that asks the writer to
  // connect again; the server's "nej" is dropped.
  EXPECT_EQ(answers[0], Json({{"err", "Synkroniseringsserveren: findes ikke"}}));
  EXPECT_EQ(
      answers[1],
      Json({{"err", "Synkroniseringsserveren kender ikke denne enhed længere. Forbind igen."}}));
  // A refused deletion must leave the records: without them a share that still exists on the
  // server could no longer be merged here.
  EXPECT_EQ(slurp(file()), before);

  answers = run({{"share_end", {{"id", id}, {"delete", true}}}});
  EXPECT_TRUE(answers[0].contains("ok")) << answers[0];
  EXPECT_TRUE(server_share(id).is_null());
  ASSERT_TRUE((local = read_shares()));
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].id, b["ok"]["id"]);

  // A record of a share not made here is deleted on the server; the file is
  // written again with the same records.
  auto elsewhere = create_share(synk_agent(server_->base(), token_),
                                {"Andet", "tekst", {"Cy"}, std::nullopt, std::nullopt});
  ASSERT_TRUE(elsewhere);
  const std::string kept = slurp(file());
  answers = run({{"share_end", {{"id", elsewhere->id}, {"delete", true}}}});
  EXPECT_TRUE(answers[0].contains("ok")) << answers[0];
  EXPECT_EQ(slurp(file()), kept);
}

TEST_F(ShareCommandsTest, AShareIdIsOnePathSegment) {
  // Put into the path as it is, this id would give /v1/delinger/../enheder/mig, which resolves to
  // /v1/enheder/mig and so names something other than a share.
  const Json answer = one("share_end", {{"id", "../enheder/mig"}, {"delete", true}});
  EXPECT_EQ(answer, Json({{"err", "Synkroniseringsserveren: ukendt deling"}}));
  const Json state = server_->state();
  EXPECT_EQ(state["requests"].back()["method"], "DELETE");
  // Encoding the slashes as %2F keeps the id in one segment; the dots may stay, since without a
  // slash they are no step to the parent.
  EXPECT_EQ(state["requests"].back()["target"], "/v1/delinger/..%2Fenheder%2Fmig");
  bool device_left = false;
  for (const Json& d : state["devices"]) device_left = device_left || d["name"] == "Pc";
  EXPECT_TRUE(device_left);
  // The device still works.
  EXPECT_TRUE(one("share_list", Json::object()).contains("ok"));
  // Ordinary ids go unchanged.
  EXPECT_EQ(share_path("del-7_a.b~"), "/v1/delinger/del-7_a.b~");
}

TEST_F(ShareCommandsTest, MergingAndRecordingAFetch) {
  const Json created = one("share_create", request());
  ASSERT_TRUE(created.contains("ok")) << created;
  const std::string id = created["ok"]["id"];
  const std::string bo = created["ok"]["links"][0]["id"];
  const std::string ea = created["ok"]["links"][1]["id"];
  const Document d;
  const std::string s = d.snapshot();
  auto replace = [](std::string text, std::string_view what, std::string_view with) {
    return text.replace(text.find(what), what.size(), with);
  };
  const std::string current = replace(s, "Slut", "Slut nu");

  // Nothing new yet.
  Json merged = one("share_merge", {{"id", id}, {"link", bo}, {"current", current}});
  ASSERT_TRUE(merged.contains("ok")) << merged;
  EXPECT_EQ(merged["ok"]["outcome"], Json({{"kind", "nothing"}}));

  // The guest writes two program tags of their own.
  const std::string guest_text = "Første linje her.\nAnden <!-- kx:x --> linje <!--KX:y-->.\n";
  server_->control("POST", "share_text", {{"share", id}, {"link", bo}, {"text", guest_text}});
  merged = one("share_merge", {{"id", id}, {"link", bo}, {"current", current}});
  ASSERT_TRUE(merged.contains("ok")) << merged;
  const Json& answer = merged["ok"];
  std::vector<std::string> keys;
  for (auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "base", "guest", "rev", "path"}));
  // Both tags come back as gæst tags, also the one written in capitals and without a space. Left
  // as kx, they would count as program tags in the writer's text.
  const std::string guest = "Første linje her.\nAnden <!-- gæst:x --> linje <!-- gæst:y-->.\n";
  EXPECT_EQ(answer["guest"], guest);
  EXPECT_EQ(answer["base"], d.share().base);
  EXPECT_EQ(answer["rev"], 2);
  EXPECT_EQ(answer["path"], "/home/ane/Kapitel.md");
  ASSERT_EQ(answer["outcome"]["kind"], "changes");
  std::vector<TextChange> changes;
  for (const Json& c : answer["outcome"]["changes"])
    changes.push_back({c["from"].get<std::uint64_t>(), c["to"].get<std::uint64_t>(),
                       c["insert"].get<std::string>()});
  const std::string after = apply_changes(current, changes);
  // The writer's own tag outside the part stays as it was.
  EXPECT_EQ(after, replace(current, "Anden linje.", "Anden <!-- gæst:x --> linje <!-- gæst:y-->."));

  // The fetch is recorded; the same version then brings nothing.
  const std::string shadow = answer["outcome"]["shadow"];
  // The calls build on each other: the first stores the shadow and revision from the merge, the
  // second is measured against them with the text the changes gave, and the listing shows revision
  // 2 as fetched. The writer's text and the shadow have to move on together.
  auto answers = run({{"share_fetched", {{"id", id}, {"link", bo}, {"shadow", shadow}, {"rev", 2}}},
                      {"share_merge", {{"id", id}, {"link", bo}, {"current", after}}},
                      {"share_list", Json::object()}});
  EXPECT_TRUE(answers[0].contains("ok") && answers[0]["ok"].is_null()) << answers[0];
  EXPECT_EQ(answers[1]["ok"]["outcome"], Json({{"kind", "nothing"}})) << answers[1];
  EXPECT_EQ(entry_of(answers[2]["ok"], id)["links"][0]["fetchedRev"], 2);
  auto local = read_shares();
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)[0].links[0].shadow, shadow);
  // The shadow belongs to the link: Ea's is still the snapshot after the fetch from Bo's.
  EXPECT_EQ((*local)[0].links[1].shadow, s);

  // The writer and the guest change the same line.
  server_->control("POST", "share_text",
                   {{"share", id}, {"link", ea}, {"text", "Første linje der.\nAnden linje.\n"}});
  merged = one("share_merge", {{"id", id}, {"link", ea}, {"current", replace(s, "her.", "her!")}});
  EXPECT_EQ(merged["ok"]["outcome"],
            Json({{"kind", "conflict"}, {"part", "Første linje {>>husk<<} der.\nAnden linje.\n"}}))
      << merged;

  // A link without text: the guest deleted everything.
  server_->control("POST", "share_text", {{"share", id}, {"link", ea}, {"text", nullptr}});
  // A null text counts as an empty one, so the part is deleted except for the note kept at home.
  merged = one("share_merge", {{"id", id}, {"link", ea}, {"current", s}});
  ASSERT_EQ(merged["ok"]["outcome"]["kind"], "changes") << merged;
  EXPECT_EQ(merged["ok"]["guest"], "");
  EXPECT_EQ(merged["ok"]["outcome"]["shadow"], d.prefix + "{>>husk<<} " + d.suffix);

  // Unknown links, here and on the server.
  answers = run({{"share_merge", {{"id", id}, {"link", "link-x"}, {"current", s}}},
                 {"share_fetched", {{"id", id}, {"link", "link-x"}, {"shadow", ""}, {"rev", 1}}},
                 {"share_fetched", {{"id", "del-x"}, {"link", bo}, {"shadow", ""}, {"rev", 1}}}});
  // share_merge tells an unknown link apart, while share_fetched gives the same answer for an
  // unknown link as for an unknown share.
  EXPECT_EQ(answers[0], Json({{"err", "Linket findes ikke længere på denne pc."}}));
  EXPECT_EQ(answers[1], Json({{"err", "Delingen findes ikke længere på denne pc."}}));
  EXPECT_EQ(answers[2], Json({{"err", "Delingen findes ikke længere på denne pc."}}));
  ASSERT_TRUE((local = read_shares()));
  // The reverse case: the link is in the local record but not on the server, which is where the
  // guest's text comes from.
  local->front().links.push_back({"link-lokal", "Gæst", "", s, 1});
  ASSERT_TRUE(write_shares(*local));
  EXPECT_EQ(one("share_merge", {{"id", id}, {"link", "link-lokal"}, {"current", s}}),
            Json({{"err", "Linket findes ikke længere på serveren."}}));

  // A share whose record was deleted here, though the server still has it.
  ASSERT_TRUE(write_shares({}));
  EXPECT_EQ(
      one("share_merge", {{"id", id}, {"link", bo}, {"current", s}}),
      Json({{"err", "Delingen er lavet på en anden pc. Forslagene kan kun hentes ind dér."}}));
}

}  // namespace
}  // namespace penvik::synk
