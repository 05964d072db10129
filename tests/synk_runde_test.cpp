// Sync rounds against the sync test server as a real process: the decision
// table, the delete brake, two devices keeping their folders in step, and
// faults injected through the server's control API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "fs_fault.h"
#include "platform/clock.h"
#include "start/starttext.h"
#include "synk/commands.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/runde.h"
#include "synk/kerne/sti.h"
#include "synk/service.h"
#include "synk_round_env.h"

namespace penvik::synk {
namespace {

namespace stdfs = std::filesystem;
using penvik::testing::ScopedEnv;
using penvik::testing::SynkRoundTest;
using penvik::testing_fs::FaultFs;

TEST(ClassifyKey, FollowsTheDecisionTable) {
  using A = PlanAction;
  using O = std::optional<std::string>;
  const struct {
    O l, b, r;
    A want;
  } rows[] = {
      {{}, {}, {}, A::same},
      {{}, "b", {}, A::same},
      {{}, {}, "r", A::download},
      {{}, "b", "b", A::delete_remote},
      {{}, "b", "r", A::revive_download},
      {"x", "b", "x", A::same},
      {"x", {}, "x", A::same},
      {"x", "x", {}, A::delete_local},
      {"x", "x", "r", A::download},
      {"x", {}, {}, A::upload},
      {"x", "b", {}, A::revive_upload},
      {"x", "b", "b", A::upload},
      {"x", {}, "r", A::merge},
      {"x", "b", "r", A::merge},
  };
  for (const auto& row : rows) {
    std::map<std::string, LocalFile> local;
    std::map<std::string, BaseRow> base;
    std::map<std::string, Entry> remote;
    if (row.l) local["k"] = LocalFile{"k", "/r/k", *row.l};
    if (row.b) base["k"] = BaseRow{"k", 1, row.b};
    if (row.r) remote["k"] = Entry{"k", 2, row.r, 1, "Mac", 3};
    EXPECT_EQ(classify_key("k", base, local, remote), row.want)
        << row.l.value_or("-") << " " << row.b.value_or("-") << " " << row.r.value_or("-");
  }
  // A row whose hash is null counts as absent: a deletion known on both sides.
  const std::map<std::string, BaseRow> base{{"k", BaseRow{"k", 1, std::nullopt}}};
  const std::map<std::string, Entry> remote{{"k", Entry{"k", 2, std::nullopt, 0, "Mac", 3}}};
  EXPECT_EQ(classify_key("k", base, {}, remote), PlanAction::same);
  EXPECT_EQ(classify_key("k", base, {{"k", LocalFile{"k", "/r/k", "x"}}}, remote),
            PlanAction::upload);
}

TEST(DeleteLimit, IsAFifthOfTheBaseRowsButAtLeastTwentyFive) {
  EXPECT_EQ(delete_limit(0), 25u);
  EXPECT_EQ(delete_limit(519), 25u);
  EXPECT_EQ(delete_limit(600), 30u);
  EXPECT_EQ(delete_limit(1000), 50u);
}

// A second device with its own sync root and synk.sqlite on the same server.
struct Device {
  std::string name;
  stdfs::path root;
  SynkDb* db = nullptr;
  SynkClient client;

  Result<PassSummary> pass(bool allow_deletes = false) const {
    return synk_pass(PassContext{root, name, db, client, conflict_stamp, allow_deletes});
  }
  PassSummary ok_pass() const {
    auto s = pass();
    EXPECT_TRUE(s) << name << ": " << s.error().message;
    if (s) {
      EXPECT_EQ(s->errors, std::vector<std::string>{}) << name;
    }
    return s ? *s : PassSummary{};
  }
  stdfs::path write(const std::string& rel, const std::string& content) const {
    const stdfs::path p = root / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool has(const std::string& rel) const { return stdfs::exists(root / rel); }
  // Every synchronised file below the root and its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      const std::string rel = stdfs::relative(e.path(), root).string();
      if (!e.is_regular_file() || rel.starts_with(".")) continue;
      out[rel] = read(rel);
    }
    return out;
  }
};

class RoundTest : public SynkRoundTest {
 protected:
  void SetUp() override {
    SynkRoundTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The clock of the conflict copies' names, fixed and in UTC.
    env_.set("TZ", "UTC");
    ::tzset();
    set_clock_for_testing(1'740'981'900'000, 0);  // 2025-03-03 06.05
    pc_ = Device{"Pc", root_, &db(), client_};

    // The second device: its own root, and its own synk.sqlite in a data
    // folder of its own.
    const stdfs::path other_home = home_->home() / "mac-home";
    stdfs::create_directories(other_home);
    {
      ScopedEnv env;
      env.set("HOME", other_home.string());
      auto db = open_synk_db();
      ASSERT_TRUE(db) << db.error().message;
      mac_db_.emplace(std::move(*db));
    }
    auto token = register_device(synk_agent(server_->base(), testing::SynkServer::kOwnerKey), "Mac",
                                 std::nullopt);
    ASSERT_TRUE(token) << token.error().message;
    mac_ = Device{"Mac", home_->home() / "Mac-dokumenter", &*mac_db_,
                  synk_agent(server_->base(), token->token)};
    mac_.write(".penviksynk", "");
  }
  void TearDown() override {
    mac_db_.reset();
    clear_clock_for_testing();
    SynkRoundTest::TearDown();
    env_.unset("TZ");
    ::tzset();
  }

  // One text synchronised on both devices.
  void shared(const std::string& rel, const std::string& content) {
    pc_.write(rel, content);
    pc_.ok_pass();
    mac_.ok_pass();
    ASSERT_EQ(mac_.read(rel), content);
  }
  std::string copy_name(const std::string& rel, const std::string& device,
                        const std::string& suffix = "") {
    return conflict_name(rel, device, conflict_stamp() + suffix);
  }
  // Files in the trash of the test's HOME, by their content.
  std::multiset<std::string> trashed() {
    std::multiset<std::string> out;
    const stdfs::path files = home_->home() / ".local/share/Trash/files";
    if (!stdfs::exists(files)) return out;
    for (const auto& e : stdfs::directory_iterator(files)) out.insert(read(e.path()));
    return out;
  }

  // `n` paths committed on the server as the other device and recorded here
  // as shared, so that each is a deletion made here.
  void shared_on_server_only(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string path = "slettet/" + std::to_string(i) + ".md";
      const Json e = server_->control("POST", "commit",
                                      Json{{"path", path}, {"text", path}, {"device", "Mac"}});
      auto entry = read_entry(e);
      ASSERT_TRUE(entry) << e.dump();
      ASSERT_TRUE(base_put(db(), path_key(path), *entry));
    }
  }
  // Base rows of deletions known on both sides: counted, never acted on.
  void deleted_on_both(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string path = "gammel/" + std::to_string(i) + ".md";
      ASSERT_TRUE(base_put(db(), path_key(path), Entry{path, 2, std::nullopt, 0, "Mac", 1}));
    }
  }
  int live_server_entries() {
    int n = 0;
    const Json state = server_->state();
    for (const Json& e : state["entries"]) n += !e["hash"].is_null();
    return n;
  }

  void check_held(int rows, int deletions);

  ScopedEnv env_;
  Device pc_;
  Device mac_;
  std::optional<SynkDb> mac_db_;
};

TEST_F(RoundTest, BrakeLetsThroughUpToTheLimit) {
  deleted_on_both(570);
  shared_on_server_only(30);  // 600 base rows: the limit is 30
  const PassSummary s = pc_.ok_pass();
  EXPECT_EQ(s.held_deletes, 0u);
  EXPECT_EQ(s.deleted_remote.size(), 30u);
  EXPECT_EQ(live_server_entries(), 0);
}

// Deletions above the limit are all held; uploads and downloads go ahead.
void RoundTest::check_held(int rows, int deletions) {
  deleted_on_both(rows - deletions);
  shared_on_server_only(deletions);
  pc_.write("ny.md", "ny her");
  server_commit("fra-mac.md", "ny der");
  const auto base_before = load_base(db()).value();

  const PassSummary s = pc_.ok_pass();
  EXPECT_EQ(s.held_deletes, static_cast<std::uint64_t>(deletions));
  EXPECT_EQ(s.deleted_remote, std::vector<std::string>{});
  EXPECT_EQ(s.uploaded, std::vector<std::string>{"ny.md"});
  EXPECT_EQ(s.downloaded, std::vector<std::string>{"fra-mac.md"});
  // The held keys leave no trace: base and server as they were.
  auto base_after = load_base(db()).value();
  base_after.erase("ny.md");
  base_after.erase("fra-mac.md");
  EXPECT_EQ(base_after, base_before);
  EXPECT_EQ(live_server_entries(), deletions + 2);
}

TEST_F(RoundTest, BrakeHoldsDeletionsAboveAFifthOfTheBase) { check_held(600, 31); }

TEST_F(RoundTest, BrakeHoldsDeletionsAboveTwentyFive) { check_held(519, 26); }

TEST_F(RoundTest, AllowedDeletionsAllGoAhead) {
  shared_on_server_only(1000);
  EXPECT_EQ(pc_.ok_pass().held_deletes, 1000u);
  auto s = pc_.pass(true);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->held_deletes, 0u);
  EXPECT_EQ(s->deleted_remote.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(s->deleted_remote.begin(), s->deleted_remote.end()));
  EXPECT_EQ(live_server_entries(), 0);
}

TEST_F(RoundTest, DeletionsReachTheOtherDeviceThroughTheTrash) {
  shared("a.md", "en tekst");
  stdfs::remove(root_ / "a.md");
  EXPECT_EQ(pc_.ok_pass().deleted_remote, std::vector<std::string>{"a.md"});
  const PassSummary s = mac_.ok_pass();
  EXPECT_EQ(s.deleted_local, std::vector<std::string>{"a.md"});
  EXPECT_FALSE(mac_.has("a.md"));
  EXPECT_EQ(trashed(), std::multiset<std::string>{"en tekst"});
  // Nothing left to do on either side.
  const PassSummary again = mac_.ok_pass();
  EXPECT_TRUE(again.deleted_local.empty() && again.downloaded.empty() && again.uploaded.empty());
}

TEST_F(RoundTest, SameNewPathOnBothSidesGivesACopy) {
  pc_.write("Plan.md", "fra pc");
  mac_.write("Plan.md", "fra mac");
  EXPECT_EQ(pc_.ok_pass().uploaded, std::vector<std::string>{"Plan.md"});
  const PassSummary s = mac_.ok_pass();
  const std::string copy = copy_name("Plan.md", "Mac");
  EXPECT_EQ(copy, "Plan (konflikt fra Mac 2025-03-03 06.05).md");
  EXPECT_EQ(s.conflicts, std::vector<std::string>{copy});
  EXPECT_TRUE(s.again);
  EXPECT_EQ(mac_.read(copy), "fra mac");
  EXPECT_EQ(mac_.read("Plan.md"), "fra pc");
  EXPECT_EQ(mac_.ok_pass().uploaded, std::vector<std::string>{copy});
  pc_.ok_pass();
  EXPECT_EQ(pc_.files(), mac_.files());
}

TEST_F(RoundTest, DifferentLinesEditedOnBothSidesMergeOnBoth) {
  shared("a.md", "en\nto\ntre\n");
  pc_.write("a.md", "EN\nto\ntre\n");
  mac_.write("a.md", "en\nto\nTRE\n");
  pc_.ok_pass();
  const PassSummary s = mac_.ok_pass();
  EXPECT_EQ(s.merged, std::vector<std::string>{"a.md"});
  EXPECT_EQ(s.conflicts, std::vector<std::string>{});
  EXPECT_EQ(mac_.read("a.md"), "EN\nto\nTRE\n");
  EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{"a.md"});
  EXPECT_EQ(pc_.read("a.md"), "EN\nto\nTRE\n");
  // Agreed: the next rounds have nothing to do.
  EXPECT_TRUE(mac_.ok_pass().merged.empty());
  EXPECT_EQ(pc_.files(), mac_.files());
}

TEST_F(RoundTest, MergeKeepsTheLocalLineEndingsAndEncoding) {
  shared("a.txt",
         "\xEF\xBB\xBF"
         "en\r\nto\r\ntre\r\n");
  pc_.write("a.txt",
            "\xEF\xBB\xBF"
            "EN\r\nto\r\ntre\r\n");
  mac_.write("a.txt",
             "\xEF\xBB\xBF"
             "en\r\nto\r\nTRE\r\n");
  pc_.ok_pass();
  EXPECT_EQ(mac_.ok_pass().merged, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(mac_.read("a.txt"),
            "\xEF\xBB\xBF"
            "EN\r\nto\r\nTRE\r\n");
}

TEST_F(RoundTest, SameLineEditedOnBothSidesKeepsBothVersions) {
  shared("a.md", "en\nto\n");
  pc_.write("a.md", "pc\nto\n");
  mac_.write("a.md", "mac\nto\n");
  pc_.ok_pass();
  const PassSummary s = mac_.ok_pass();
  const std::string copy = copy_name("a.md", "Mac");
  EXPECT_EQ(s.conflicts, std::vector<std::string>{copy});
  EXPECT_TRUE(s.again);
  EXPECT_EQ(mac_.read("a.md"), "pc\nto\n");
  EXPECT_EQ(mac_.read(copy), "mac\nto\n");
  mac_.ok_pass();
  pc_.ok_pass();
  EXPECT_EQ(pc_.read(copy), "mac\nto\n");
  EXPECT_EQ(pc_.files(), mac_.files());

  // A second conflict within the same minute: " 2" after the stamp.
  pc_.write("a.md", "pc igen\nto\n");
  mac_.write("a.md", "mac igen\nto\n");
  pc_.ok_pass();
  const std::string second = copy_name("a.md", "Mac", " 2");
  EXPECT_EQ(mac_.ok_pass().conflicts, std::vector<std::string>{second});
  EXPECT_EQ(second, "a (konflikt fra Mac 2025-03-03 06.05 2).md");
  EXPECT_EQ(mac_.read(second), "mac igen\nto\n");
  EXPECT_EQ(mac_.read(copy), "mac\nto\n");
}

// A window keeps its own word over one that came from the other device: the
// other word goes to a copy first, and the device that wrote it gets the
// copy and is told, as of a conflict of its own.
TEST_F(RoundTest, AWordKeptOverTheOtherDevicesLeavesItInACopyThatDeviceIsToldOf) {
  const std::string dawn = "since dawn.\n", five = "since five.\n", sunrise = "since sunrise.\n";
  shared("a.md", dawn);
  pc_.write("a.md", five);
  pc_.ok_pass();
  mac_.ok_pass();
  ASSERT_EQ(mac_.read("a.md"), five);

  auto kept = keep_shared_version(mac_.root, *mac_.db, mac_.root / "a.md", "Mac", conflict_stamp());
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_TRUE(*kept);
  const std::string copy = copy_name("a.md", "Mac");
  EXPECT_EQ(**kept, copy);
  EXPECT_EQ(mac_.read(copy), five);
  mac_.write("a.md", sunrise);
  // A file whose content the devices do not share gets no copy.
  auto none = keep_shared_version(mac_.root, *mac_.db, mac_.root / "a.md", "Mac", conflict_stamp());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  // Nor does a file outside the sync root.
  const stdfs::path outside = home_->home() / "ude.md";
  std::ofstream(outside) << five;
  auto away = keep_shared_version(mac_.root, *mac_.db, outside, "Mac", conflict_stamp());
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_FALSE(*away);

  const PassSummary sent = mac_.ok_pass();
  EXPECT_EQ(sent.conflicts, std::vector<std::string>{});
  const PassSummary told = pc_.ok_pass();
  EXPECT_EQ(told.conflicts, std::vector<std::string>{copy});
  EXPECT_FALSE(told.again);
  EXPECT_EQ(pc_.read("a.md"), sunrise);
  EXPECT_EQ(pc_.read(copy), five);
  EXPECT_EQ(mac_.ok_pass().conflicts, std::vector<std::string>{});
  EXPECT_EQ(pc_.files(), mac_.files());
}

// The server's text changed after this round read the feed: the upload is
// refused as a conflict, the key's next run keeps the local text in a copy,
// and the pass run again sends that copy and makes no second one.
TEST_F(RoundTest, UploadRefusedAsAConflictGivesOneCopy) {
  shared("a.md", "en\n");
  pc_.write("a.md", "pc\n");
  mac_.write("a.md", "mac\n");
  EXPECT_EQ(mac_.ok_pass().uploaded, std::vector<std::string>{"a.md"});
  const auto seq = meta_get(db(), "seq");
  ASSERT_TRUE(seq && *seq);
  const Json stale{{"entries", Json::array()}, {"seq", std::stoull(**seq)}, {"more", false}};
  server_->inject("GET /v1/aendringer", Json{{"status", 200}, {"body", to_compact(stale)}});
  const int commits = requests_to("/v1/commit");

  const PassSummary s = pc_.ok_pass();
  EXPECT_EQ(requests_to("/v1/commit"), commits + 1);  // the refused upload
  const std::string copy = copy_name("a.md", "Pc");
  EXPECT_EQ(s.conflicts, std::vector<std::string>{copy});
  EXPECT_EQ(s.uploaded, std::vector<std::string>{});
  EXPECT_TRUE(s.again);
  EXPECT_EQ(pc_.read(copy), "pc\n");
  EXPECT_EQ(pc_.read("a.md"), "mac\n");

  const PassSummary again = pc_.ok_pass();
  EXPECT_EQ(again.uploaded, std::vector<std::string>{copy});
  EXPECT_EQ(again.conflicts, std::vector<std::string>{});
  EXPECT_FALSE(again.again);
  mac_.ok_pass();
  const std::map<std::string, std::string> both{{"a.md", "mac\n"}, {copy, "pc\n"}};
  EXPECT_EQ(pc_.files(), both);
  EXPECT_EQ(mac_.files(), both);
}

TEST_F(RoundTest, DeletedOnOneSideAndEditedOnTheOtherIsRevived) {
  shared("a.md", "a");
  shared("b.md", "b");
  // a: deleted on the pc, edited on the mac.
  stdfs::remove(root_ / "a.md");
  mac_.write("a.md", "a rettet");
  // b: edited on the pc, deleted on the mac.
  pc_.write("b.md", "b rettet");
  stdfs::remove(mac_.root / "b.md");
  const PassSummary m = mac_.ok_pass();
  EXPECT_EQ(m.uploaded, std::vector<std::string>{"a.md"});
  EXPECT_EQ(m.deleted_remote, std::vector<std::string>{"b.md"});
  const PassSummary p = pc_.ok_pass();
  EXPECT_EQ(p.resurrected, (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(p.downloaded, std::vector<std::string>{"a.md"});
  EXPECT_EQ(p.uploaded, std::vector<std::string>{"b.md"});
  EXPECT_EQ(p.deleted_remote, std::vector<std::string>{});
  mac_.ok_pass();
  EXPECT_EQ(mac_.read("b.md"), "b rettet");
  EXPECT_EQ(pc_.read("a.md"), "a rettet");
  EXPECT_EQ(pc_.files(), mac_.files());
}

TEST_F(RoundTest, CaseOnlyRenamesTravelBothWays) {
  shared("plan.md", "p");
  stdfs::rename(root_ / "plan.md", root_ / "Plan.md");
  EXPECT_EQ(pc_.ok_pass().uploaded, std::vector<std::string>{"Plan.md"});
  EXPECT_EQ(mac_.ok_pass().downloaded, std::vector<std::string>{"Plan.md"});
  EXPECT_TRUE(mac_.has("Plan.md"));
  EXPECT_FALSE(mac_.has("plan.md"));

  stdfs::rename(mac_.root / "Plan.md", mac_.root / "PLAN.md");
  EXPECT_EQ(mac_.ok_pass().uploaded, std::vector<std::string>{"PLAN.md"});
  EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{"PLAN.md"});
  EXPECT_EQ(pc_.files(), (std::map<std::string, std::string>{{"PLAN.md", "p"}}));
  EXPECT_EQ(mac_.files(), pc_.files());
}

// A case-only rename on one device while the other edits the text: both
// the new name and the edit stay, whichever device syncs first.
TEST_F(RoundTest, ACaseOnlyRenameAndAnEditElsewhereAreBothKept) {
  for (const bool rename_first : {true, false}) {
    SCOPED_TRACE(rename_first ? "the rename syncs first" : "the edit syncs first");
    const std::string name = rename_first ? "plan.md" : "note.md";
    const std::string renamed = rename_first ? "Plan.md" : "Note.md";
    shared(name, "p\n");
    stdfs::rename(root_ / name, root_ / renamed);
    mac_.write(name, "p\nrettet\n");
    if (rename_first) pc_.ok_pass();
    mac_.ok_pass();
    // Each device's next passes (as the service runs them while `again`).
    for (int i = 0; i < 2; ++i) {
      pc_.ok_pass();
      mac_.ok_pass();
    }
    EXPECT_EQ(pc_.read(renamed), "p\nrettet\n");
    EXPECT_EQ(mac_.read(renamed), "p\nrettet\n");
    EXPECT_FALSE(mac_.has(name));
    EXPECT_EQ(pc_.files(), mac_.files());
    const Json entries = server_->state()["entries"];
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const Json& e) { return e["path"] == renamed; }))
        << entries.dump();
  }
}

// A text renamed or moved on one device while the other edits it ends as two
// texts (the other device's edit is no deletion to follow); each device is
// told which text stands twice and which is the newer.
TEST_F(RoundTest, ARenameOrMoveWhileEditedElsewhereSaysWhichTextStandsTwice) {
  const struct {
    std::string from, to, line;
  } cases[] = {
      {"a.md", "b.md",
       "»a.md« blev omdøbt til »b.md« på én enhed og rettet på en anden, så teksten står nu to "
       "steder. »a.md« er den nyeste udgave."},
      {"noter/c.md", "arkiv/c.md",
       "»noter/c.md« blev flyttet til »arkiv/c.md« på én enhed og rettet på en anden, så teksten "
       "står nu to steder. »noter/c.md« er den nyeste udgave."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string first = "Første udgave af " + c.from + ".\n";
    const std::string edited = first + "Rettet.\n";
    shared(c.from, first);
    stdfs::create_directories((root_ / c.to).parent_path());
    stdfs::rename(root_ / c.from, root_ / c.to);
    pc_.ok_pass();
    mac_.write(c.from, edited);
    const PassSummary m = mac_.ok_pass();
    const std::vector<std::pair<std::string, std::string>> twice{{c.to, c.from}};
    EXPECT_EQ(m.twice, twice);
    const std::vector<std::string> lines = synk_round_lines(m);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << lines.back();
    // The device that renamed it gets the edited text back and is told too.
    const PassSummary p = pc_.ok_pass();
    EXPECT_EQ(p.twice, twice);
    EXPECT_EQ(pc_.read(c.from), edited);
    EXPECT_EQ(pc_.read(c.to), first);
    EXPECT_EQ(pc_.files(), mac_.files());
  }
  // A text deleted (not renamed) on one side and edited on the other is only
  // brought back.
  shared("d.md", "d\n");
  stdfs::remove(root_ / "d.md");
  pc_.ok_pass();
  mac_.write("d.md", "d rettet\n");
  EXPECT_TRUE(mac_.ok_pass().twice.empty());
  EXPECT_TRUE(pc_.ok_pass().twice.empty());
}

TEST_F(RoundTest, CaseOnlyRenameNeverReplacesAnotherFile) {
  shared("plan.md", "p");
  stdfs::rename(root_ / "plan.md", root_ / "Plan.md");
  pc_.ok_pass();
  // Another program saves "Plan.md" beside "plan.md" between the mac's scan
  // and its rename: the rename must not replace it.
  FaultFs fs;
  fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    if (op == "rename_noreplace" && p.filename() == "Plan.md") mac_.write("Plan.md", "andet");
    return std::nullopt;
  };
  ScopedFileSystemForTesting use(fs);
  auto s = mac_.pass();
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->errors.size(), 1u);
  EXPECT_EQ(s->errors[0], "plan.md: Der findes allerede noget med det navn");
  EXPECT_EQ(mac_.read("Plan.md"), "andet");
  EXPECT_EQ(mac_.read("plan.md"), "p");
}

TEST_F(RoundTest, UnchangedWelcomeFileIsReplacedSilently) {
  const StartText welcome = welcome_text(false);
  std::string crlf;
  for (char c : welcome.text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string name(welcome.file_name);
  pc_.write(name, "Velkommen fra Mac");
  pc_.ok_pass();
  mac_.write(name, crlf);
  const PassSummary s = mac_.ok_pass();
  EXPECT_EQ(mac_.read(name), "Velkommen fra Mac");
  EXPECT_TRUE(s.conflicts.empty() && s.downloaded.empty() && s.merged.empty());
  EXPECT_FALSE(s.again);

  // An English welcome file counts in a Danish interface too; edited, it is kept.
  const StartText guide = guide_text(true);
  const std::string guide_name(guide.file_name);
  pc_.write(guide_name, "The server's guide");
  pc_.ok_pass();
  mac_.write(guide_name, std::string(guide.text) + "Mine egne noter\n");
  const PassSummary edited = mac_.ok_pass();
  EXPECT_EQ(edited.conflicts, std::vector<std::string>{copy_name(guide_name, "Mac")});
  EXPECT_EQ(mac_.read(copy_name(guide_name, "Mac")), std::string(guide.text) + "Mine egne noter\n");
}

TEST_F(RoundTest, Windows1252AndMixedLineEndingsAreNeverMerged) {
  for (const auto& [rel, base, mine, theirs] :
       {std::tuple<std::string, std::string, std::string, std::string>{
            "cp.md", "bl\xE5\nto\ntre\n", "BL\xC5\nto\ntre\n", "bl\xE5\nto\nTRE\n"},
        {"blandet.md", "en\r\nto\ntre\n", "EN\r\nto\ntre\n", "en\r\nto\nTRE\n"}}) {
    SCOPED_TRACE(rel);
    shared(rel, base);
    mac_.write(rel, mine);
    pc_.write(rel, theirs);
    pc_.ok_pass();
    const PassSummary s = mac_.ok_pass();
    EXPECT_EQ(s.merged, std::vector<std::string>{});
    EXPECT_EQ(s.conflicts, std::vector<std::string>{copy_name(rel, "Mac")});
    EXPECT_EQ(mac_.read(copy_name(rel, "Mac")), mine);
    EXPECT_EQ(mac_.read(rel), theirs);
  }
}

// --- Faults ---

TEST_F(RoundTest, BrokenMergeUploadLeavesTheFileAndMergesNextRound) {
  shared("a.md", "en\nto\ntre\n");
  pc_.write("a.md", "EN\nto\ntre\n");
  mac_.write("a.md", "en\nto\nTRE\n");
  pc_.ok_pass();
  // The blob's answer is wrong and breaks off: the commit is never sent.
  server_->inject("PUT /v1/blob", Json{{"status", 200}, {"body", "{}"}, {"cutAfter", 0}});
  auto broken = mac_.pass();
  ASSERT_TRUE(broken) << broken.error().message;
  ASSERT_EQ(broken->errors.size(), 1u);
  EXPECT_TRUE(broken->errors[0].starts_with("a.md: ")) << broken->errors[0];
  EXPECT_EQ(broken->merged, std::vector<std::string>{});
  EXPECT_EQ(mac_.read("a.md"), "en\nto\nTRE\n");
  const PassSummary s = mac_.ok_pass();
  EXPECT_EQ(s.merged, std::vector<std::string>{"a.md"});
  EXPECT_EQ(s.conflicts, std::vector<std::string>{});
  EXPECT_EQ(mac_.read("a.md"), "EN\nto\nTRE\n");
}

TEST_F(RoundTest, DamagedDownloadFailsItsKeyOnly) {
  server_commit("a.md", "a");
  server_commit("b.md", "b");
  server_->inject("GET /v1/blob", Json{{"status", 200}, {"body", "noget andet"}});
  auto s = pc_.pass();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->errors,
            std::vector<std::string>{
                "a.md: Indholdet fra synkroniseringsserveren passede ikke til sin hash."});
  EXPECT_EQ(s->downloaded, std::vector<std::string>{"b.md"});
  EXPECT_FALSE(pc_.has("a.md"));
  EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{"a.md"});
}

TEST_F(RoundTest, LostConnectionEndsTheRoundInEitherLanguage) {
  for (const bool english : {false, true}) {
    SCOPED_TRACE(english);
    set_ui_english(english);
    const std::string n = english ? "2" : "1";
    pc_.write("a" + n + ".md", "her");
    server_commit("b" + n + ".md", "der");
    server_commit("c" + n + ".md", "der");
    server_->inject("GET /v1/blob", Json{{"cutAfter", 1}});
    auto s = pc_.pass();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with(english ? "No connection to the sync server: "
                                                      : "Ingen forbindelse til "
                                                        "synkroniseringsserveren: "))
        << s.error().message;
    // The key before the cut keeps its new state; nothing after it ran.
    EXPECT_TRUE(load_base(db()).value().contains("a" + n + ".md"));
    EXPECT_FALSE(pc_.has("c" + n + ".md"));
    const PassSummary next = pc_.ok_pass();
    EXPECT_EQ(next.downloaded, (std::vector<std::string>{"b" + n + ".md", "c" + n + ".md"}));
  }
}

TEST_F(RoundTest, ThreeCommitConflictsInARowLeaveTheKeyUntouched) {
  pc_.write("a.md", "ny");
  const Json deleted{{"path", "a.md"}, {"rev", 5},        {"hash", nullptr},
                     {"size", 0},      {"device", "Mac"}, {"seq", 9}};
  server_->inject("POST /v1/commit",
                  Json{{"status", 409},
                       {"body", to_compact(Json{{"result", "conflict"}, {"current", deleted}})}},
                  3);
  const PassSummary s = pc_.ok_pass();
  EXPECT_EQ(requests_to("/v1/commit"), 3);
  EXPECT_TRUE(s.uploaded.empty() && s.merged.empty() && s.conflicts.empty());
  EXPECT_FALSE(load_base(db()).value().contains("a.md"));
  EXPECT_EQ(pc_.read("a.md"), "ny");
  // The next round sends it.
  EXPECT_EQ(pc_.ok_pass().uploaded, std::vector<std::string>{"a.md"});
}

TEST_F(RoundTest, FailedWriteAfterTheCopyKeepsTheCopyAndListsTheError) {
  server_commit("a.md", "deres");
  pc_.write("a.md", "mine");
  FaultFs fs;
  // The temporary file that would take a.md's place cannot be made.
  fs.fail = [](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    const std::string name = p.filename().string();
    if (op == "create" && name.starts_with(".a.md.") && name.ends_with(".kx.tmp")) return EACCES;
    return std::nullopt;
  };
  PassSummary s;
  {
    ScopedFileSystemForTesting use(fs);
    auto r = pc_.pass();
    ASSERT_TRUE(r) << r.error().message;
    s = *r;
  }
  const std::string copy = copy_name("a.md", "Pc");
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_TRUE(s.errors[0].starts_with("a.md: ")) << s.errors[0];
  EXPECT_EQ(s.conflicts, std::vector<std::string>{});
  EXPECT_FALSE(s.again);
  EXPECT_EQ(pc_.read(copy), "mine");
  EXPECT_EQ(pc_.read("a.md"), "mine");
  // The next round sends the copy and makes one more copy of the file.
  const PassSummary next = pc_.ok_pass();
  EXPECT_EQ(pc_.read("a.md"), "deres");
  EXPECT_NE(std::find(next.uploaded.begin(), next.uploaded.end(), copy), next.uploaded.end());
}

// --- What the writer meets: edits the hash cache could miss, files left
// out and why, case twins across devices, and cuts after a commit. ---

// The names in a folder as they are spelt on disk.
std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder))
    if (!e.path().filename().string().starts_with(".")) out.insert(e.path().filename().string());
  return out;
}

struct timespec change_time(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ctim;
}

TEST_F(RoundTest, AnEditThatKeepsSizeAndTimeIsSyncedAndMerged) {
  shared("a.md", "Linje et.\nLinje to.\n");
  const stdfs::path file = mac_.root / "a.md";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The file system's clock moves on past the moment the round read the file.
  const stdfs::path probe = home_->home() / "ur";
  for (bool moved = false; !moved;) {
    std::ofstream(probe) << "x";
    const struct timespec now = change_time(probe);
    moved = now.tv_sec != before.st_ctim.tv_sec || now.tv_nsec != before.st_ctim.tv_nsec;
  }
  // The same size, the old time put back, as cp -p, tar or a restored backup
  // leave a file; the same inode.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(6);
    f << '1';
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(mac_.read("a.md"), "Linje 1t.\nLinje to.\n");

  pc_.write("a.md", "Linje et.\nLinje to.\nLinje tre.\n");
  pc_.ok_pass();
  EXPECT_EQ(mac_.ok_pass().merged, std::vector<std::string>{"a.md"});
  EXPECT_EQ(mac_.read("a.md"), "Linje 1t.\nLinje to.\nLinje tre.\n");
  pc_.ok_pass();
  EXPECT_EQ(pc_.read("a.md"), "Linje 1t.\nLinje to.\nLinje tre.\n");

  // A file replaced by one of the same size and times is another inode.
  const stdfs::path other = mac_.root / "ny.tmp";
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::ofstream(other, std::ios::binary) << "Linje 1t.\nLinje 2o.\nLinje tre.\n";
  const struct timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), same, 0), 0);
  stdfs::rename(other, file);
  EXPECT_EQ(mac_.ok_pass().uploaded, std::vector<std::string>{"a.md"});
  pc_.ok_pass();
  EXPECT_EQ(pc_.read("a.md"), "Linje 1t.\nLinje 2o.\nLinje tre.\n");
}

TEST_F(RoundTest, EveryFileLeftOutIsListedWithItsReasonInBothLanguages) {
  // Left out here: a name that is not UTF-8, a text over the size limit, a
  // link named as a text, and a link where the server has a folder.
  pc_.write("d\xE5rlig.md", "latin-1");
  pc_.write("for stor.md", std::string(kMaxSyncedSize + 1, 'x'));
  stdfs::create_directories(home_->home() / "andetsteds");
  std::ofstream(home_->home() / "andetsteds" / "mål.md") << "udenfor";
  stdfs::create_symlink(home_->home() / "andetsteds" / "mål.md", root_ / "peger.md");
  stdfs::create_symlink(home_->home() / "andetsteds", root_ / "Noter");
  // Files the sync leaves alone on purpose are not listed.
  pc_.write("billede.png", "png");
  pc_.write(".skjult.md", "skjult");
  pc_.write("ignoreret/a.md", "a");
  pc_.write(".penviksynk-ignorer", "ignoreret\n");
  // A time before 1970 is only a time: that text is synced.
  const stdfs::path old = pc_.write("gammel.md", "1960");
  const struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  // On the server: a text where the pc has a link, and one below it.
  server_commit("Peger.md", "fra mac");
  server_commit("Noter/plan.md", "fra mac");

  for (const bool english : {false, true}) {
    SCOPED_TRACE(english);
    set_ui_english(english);
    const std::vector<std::pair<std::string, std::string>> want =
        english ? std::vector<std::pair<std::string, std::string>>{
                      {"d\xEF\xBF\xBDrlig.md",
                       "The name is not valid UTF-8, so the other devices cannot read it."},
                      {"for stor.md", "The file is larger than 20 MiB (20,971,520 bytes)."},
                      {"Noter", "»Noter« is a symbolic link here, and sync does not follow links."},
                      {"peger.md",
                       "»peger.md« is a symbolic link here, and sync does not follow links."},
                      {"Noter/plan.md",
                       "»Noter« is a symbolic link here, and sync does not follow links."},
                  }
                : std::vector<std::pair<std::string, std::string>>{
                      {"d\xEF\xBF\xBDrlig.md",
                       "Navnet er ikke gyldig UTF-8, så de andre enheder kan ikke læse det."},
                      {"for stor.md", "Filen er større end 20 MiB (20.971.520 byte)."},
                      {"Noter", "»Noter« er et symbolsk link her, og synken følger ikke links."},
                      {"peger.md",
                       "»peger.md« er et symbolsk link her, og synken følger ikke links."},
                      {"Noter/plan.md",
                       "»Noter« er et symbolsk link her, og synken følger ikke links."},
                  };
    auto sorted = [](std::vector<std::pair<std::string, std::string>> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    auto preview = preview_round(root_, db(), client_);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(sorted(preview->skipped), sorted(want));
    EXPECT_EQ(preview_counts_json(*preview)["skipped"].size(), want.size());
    const PassSummary s = pc_.ok_pass();
    EXPECT_EQ(sorted(s.skipped), sorted(want));
  }
  mac_.ok_pass();
  EXPECT_EQ(mac_.read("gammel.md"), "1960");
  EXPECT_EQ(read(home_->home() / "andetsteds" / "mål.md"), "udenfor");
  EXPECT_FALSE(mac_.has("peger.md"));
  EXPECT_FALSE(mac_.has("for stor.md"));
}

TEST_F(RoundTest, CaseTwinsKeepTheNameEachDeviceGaveThem) {
  pc_.write("Plan.md", "fra pc\n");
  pc_.ok_pass();
  mac_.write("plan.md", "fra mac\n");
  // The mac's round with its further pass, as the service runs them.
  const PassSummary m = mac_.ok_pass();
  const std::string copy = copy_name("plan.md", "Mac");
  EXPECT_EQ(m.conflicts, std::vector<std::string>{copy});
  // The same name made with the same text on both.
  pc_.write("Samme.md", "ens\n");
  mac_.write("SAMME.md", "ens\n");
  for (int i = 0; i < 2; ++i) {
    mac_.ok_pass();
    pc_.ok_pass();
  }
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"Plan.md", "Samme.md", copy}));
  EXPECT_EQ(names_in(mac_.root), (std::set<std::string>{"plan.md", "SAMME.md", copy}));
  EXPECT_EQ(pc_.read("Plan.md"), "fra pc\n");
  EXPECT_EQ(pc_.read(copy), "fra mac\n");
  EXPECT_EQ(mac_.read("plan.md"), "fra pc\n");

  // Edits travel both ways and leave each name as it is.
  mac_.write("plan.md", "rettet på mac\n");
  EXPECT_EQ(mac_.ok_pass().uploaded, std::vector<std::string>{"plan.md"});
  EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{"Plan.md"});
  EXPECT_EQ(pc_.read("Plan.md"), "rettet på mac\n");
  pc_.write("Plan.md", "rettet på pc\n");
  pc_.ok_pass();
  mac_.ok_pass();
  EXPECT_EQ(mac_.read("plan.md"), "rettet på pc\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(mac_.ok_pass().downloaded, std::vector<std::string>{});
    EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{});
  }
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"Plan.md", "Samme.md", copy}));
  EXPECT_EQ(names_in(mac_.root), (std::set<std::string>{"plan.md", "SAMME.md", copy}));

  // A rename made later is a rename: it travels.
  stdfs::rename(root_ / "Plan.md", root_ / "PLAN.md");
  pc_.ok_pass();
  EXPECT_EQ(mac_.ok_pass().downloaded, std::vector<std::string>{"PLAN.md"});
  EXPECT_EQ(names_in(mac_.root), (std::set<std::string>{"PLAN.md", "SAMME.md", copy}));
  stdfs::rename(mac_.root / "SAMME.md", mac_.root / "samme.md");
  mac_.ok_pass();
  EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{"samme.md"});
  EXPECT_EQ(pc_.files(), mac_.files());
}

TEST_F(RoundTest, MessagesSayWhichSideDidWhatAndNameFilesAsSpelt) {
  shared("a.md", "a");
  shared("b.md", "b");
  stdfs::remove(root_ / "a.md");
  mac_.write("a.md", "a rettet");
  pc_.write("b.md", "b rettet");
  stdfs::remove(mac_.root / "b.md");
  mac_.ok_pass();
  const std::vector<std::string> lines = synk_round_lines(pc_.ok_pass());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{
                "»a.md« var slettet her, men rettet et andet sted. Den er hentet tilbage.",
                "»b.md« var slettet et andet sted, men rettet her. Den er beholdt.",
            }));

  // Twins whose names differ only in how their letters are composed.
  pc_.write("Caf\xC3\xA9.md", "nfc");
  pc_.write("Cafe\xCC\x81.md", "nfd");
  pc_.write("noter/Plan.md", "p");
  pc_.write("noter/PLAN.md", "P");
  const PassSummary twins = pc_.ok_pass();
  ASSERT_EQ(twins.skipped.size(), 2u);
  for (const auto& [path, reason] : twins.skipped) {
    if (path.starts_with("Caf"))
      EXPECT_EQ(reason,
                "Hedder det samme som »Caf\xC3\xA9.md«; navnene er kun forskellige i, hvordan "
                "bogstaverne er sat sammen.");
    else
      EXPECT_TRUE(reason.ends_with("« bortset fra store og små bogstaver.")) << reason;
  }

  // An error names the file as the writer spells it, not by its key.
  server_commit("Grund/Tekst 005.md", "t");
  server_->inject("GET /v1/blob", Json{{"status", 200}, {"body", "noget andet"}});
  auto s = pc_.pass();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->errors,
            std::vector<std::string>{"Grund/Tekst 005.md: Indholdet fra synkroniseringsserveren "
                                     "passede ikke til sin hash."});
}

TEST_F(RoundTest, ACaseRenameFromTheServerWithItsFolderInAnotherCaseArrives) {
  shared("Noter/Plan.md", "p");
  stdfs::rename(mac_.root / "Noter", mac_.root / "noter");
  stdfs::rename(mac_.root / "noter" / "Plan.md", mac_.root / "noter" / "plan.md");
  EXPECT_EQ(mac_.ok_pass().uploaded, std::vector<std::string>{"noter/plan.md"});
  // The file takes its new name; its folder keeps the spelling it has here.
  EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{"Noter/plan.md"});
  EXPECT_EQ(names_in(root_ / "Noter"), std::set<std::string>{"plan.md"});
  for (int i = 0; i < 2; ++i) {
    const PassSummary p = pc_.ok_pass();
    EXPECT_EQ(p.downloaded, std::vector<std::string>{});
    EXPECT_EQ(p.uploaded, std::vector<std::string>{});
    const PassSummary m = mac_.ok_pass();
    EXPECT_EQ(m.downloaded, std::vector<std::string>{});
    EXPECT_EQ(m.uploaded, std::vector<std::string>{});
  }
  EXPECT_EQ(mac_.read("noter/plan.md"), "p");
  EXPECT_EQ(pc_.read("Noter/plan.md"), "p");

  // A new file in that folder joins it rather than a second one beside it.
  mac_.write("noter/ny.md", "n");
  mac_.ok_pass();
  pc_.ok_pass();
  EXPECT_EQ(names_in(root_), std::set<std::string>{"Noter"});
  EXPECT_EQ(pc_.read("Noter/ny.md"), "n");
  EXPECT_EQ(pc_.ok_pass().downloaded, std::vector<std::string>{});
}

TEST_F(RoundTest, AnAnswerCutAfterAMergesCommitGivesNoCopy) {
  shared("a.md", "en\nto\ntre\n");
  pc_.write("a.md", "EN\nto\ntre\n");
  mac_.write("a.md", "en\nto\nTRE\n");
  mac_.ok_pass();
  server_->inject("POST /v1/commit", Json{{"cutAfter", 0}});
  auto cut = pc_.pass();
  ASSERT_FALSE(cut);
  // The server took the merge; the pc never heard.
  EXPECT_EQ(pc_.read("a.md"), "EN\nto\ntre\n");
  const PassSummary again = pc_.ok_pass();
  EXPECT_EQ(again.conflicts, std::vector<std::string>{});
  EXPECT_EQ(again.merged, std::vector<std::string>{"a.md"});
  EXPECT_EQ(pc_.read("a.md"), "EN\nto\nTRE\n");
  EXPECT_EQ(names_in(root_), std::set<std::string>{"a.md"});
  mac_.ok_pass();
  EXPECT_EQ(mac_.files(), pc_.files());
}

// --- A seeded scenario: random edits, creations, case renames and deletions
// on both devices, rounds between them with random cuts; afterwards both
// folders are equal and nothing either device wrote last is lost. ---

class ScenarioTest : public RoundTest {
 protected:
  // The name on disk of `name`'s key in `d`'s root, if any.
  static std::optional<std::string> on_disk(const Device& d, const std::string& name) {
    for (const auto& [rel, content] : d.files())
      if (path_key(rel) == path_key(name)) return rel;
    return std::nullopt;
  }
  // A change of the file at `rel` no longer keeps what it held.
  void supersede(const Device& d, const std::string& rel) { live_.erase(d.read(rel)); }
  void step(std::mt19937& rng, const Device& d) {
    static const char* kNames[] = {"a.md", "b.md", "c.txt", "Noter/d.md"};
    const std::string name = kNames[rng() % 4];
    const auto found = on_disk(d, name);
    const int what = static_cast<int>(rng() % 4);
    // One line each, so that edits on both sides always meet in a copy.
    const std::string text = d.name + " " + std::to_string(++writes_) + "\n";
    if (!found || what == 0) {
      if (found) supersede(d, *found);
      d.write(found.value_or(name), text);
      live_.insert(text);
    } else if (what == 1) {
      supersede(d, *found);
      d.write(*found, text);
      live_.insert(text);
    } else if (what == 2) {
      const stdfs::path p = d.root / *found;
      std::string leaf = p.filename().string();
      leaf[0] =
          static_cast<char>(std::isupper(leaf[0]) ? std::tolower(leaf[0]) : std::toupper(leaf[0]));
      stdfs::rename(p, p.parent_path() / leaf);
    } else {
      supersede(d, *found);
      stdfs::remove(d.root / *found);
    }
  }
  // Takes a pending injection, if the round left one, with a harmless call.
  void drain(const std::string& route) {
    if (route == "GET /v1/blob") (void)download_blob(client_, hash_hex("ingen"));
    if (route == "PUT /v1/blob") (void)upload_blob(client_, hash_hex("tom"), "tom");
    if (route == "POST /v1/commit") (void)commit(client_, {"ingen.md", 99, std::nullopt, 0});
    if (route == "GET /v1/aendringer") (void)fetch_changes(client_, 0);
  }

  std::set<std::string> live_;
  int writes_ = 0;
};

TEST_F(ScenarioTest, FoldersEndEqualAndKeepEveryLastWrite) {
  static const char* kRoutes[] = {"GET /v1/blob", "PUT /v1/blob", "POST /v1/commit",
                                  "GET /v1/aendringer"};
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 12; ++round) {
      const Device& d = rng() % 2 ? pc_ : mac_;
      for (int n = static_cast<int>(rng() % 3); n >= 0; --n) step(rng, d);
      const std::string route = kRoutes[rng() % 4];
      const bool cut = rng() % 3 == 0;
      if (cut) server_->inject(route, Json{{"cutAfter", static_cast<int>(rng() % 3)}});
      auto s = d.pass();
      if (s) {
        EXPECT_EQ(s->errors, std::vector<std::string>{}) << d.name;
      }
      if (cut) drain(route);
      // Time moves on: copies of later rounds get later names too.
      advance_clock_for_testing(60'000);
    }
    for (int i = 0; i < 4; ++i) {
      pc_.ok_pass();
      mac_.ok_pass();
    }
    EXPECT_EQ(pc_.files(), mac_.files());
    std::multiset<std::string> found = trashed();
    for (const auto& [rel, content] : pc_.files()) found.insert(content);
    for (const std::string& text : live_) EXPECT_TRUE(found.contains(text)) << text;
  }
}

}  // namespace
}  // namespace penvik::synk
