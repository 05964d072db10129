// Preparing a sync round against the sync test server as a real process:
// the marker, the change feed page by page, the scan with its hash cache,
// skipped names and case twins, ignored folders, links below the root and
// the keys the round gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fs_fault.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/forbered.h"
#include "synk/kerne/overfoer.h"
#include "synk/kerne/sti.h"
#include "synk_round_env.h"

namespace penvik::synk {
namespace {

namespace stdfs = std::filesystem;
using penvik::testing::SynkRoundTest;
using penvik::testing_fs::FaultFs;
using penvik::testing_fs::TempDir;

// The binary search relies on keys being sorted in ascending byte order; in an unsorted list it
// could miss a key that is there.
bool has_key(const PreparedRound& r, const std::string& key) {
  return std::binary_search(r.keys.begin(), r.keys.end(), key);
}

// Builds the entry a device would hold for this text, with hash and size taken from the text
// itself. rev also fills the last field, so the two numbers agree.
Entry entry(const std::string& path, std::uint64_t rev, const std::string& text) {
  return Entry{path, rev, hash_hex(text), text.size(), "Mac", rev};
}

class PrepareTest : public SynkRoundTest {
 protected:
  Result<PreparedRound> prepare() { return prepare_pass(root_, db(), client_); }
};

TEST_F(PrepareTest, WithoutMarkerFileNothingIsReadOrAsked) {
  write("Noter/a.md", "a");
  ASSERT_TRUE(meta_put(db(), "seq", "5"));
  server_commit("b.md", "b");
  const std::string expected = "Synkmappen " + root_.string() +
                               " mangler sin markørfil (.penviksynk). Synken venter, så en mappe, "
                               "der ikke er tilgængelig, ikke bliver læst som slettet.";
  // Missing, then a folder by that name.
  stdfs::remove(root_ / ".penviksynk");
  // The first turn runs without the marker and then creates a folder by its name for the second.
  // Creating it again at the end of the second turn does nothing, as it already exists.
  for (int round = 0; round < 2; ++round) {
    auto r = prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, expected);
    stdfs::create_directory(root_ / ".penviksynk");
  }
  EXPECT_EQ(requests_to("/v1/aendringer"), 0);
  EXPECT_EQ(meta_get(db(), "seq").value(), "5");
  EXPECT_TRUE(load_remote(db()).value().empty());
}

TEST_F(PrepareTest, FeedIsReadPageByPageAndStoredAfterEachPage) {
  server_->control("POST", "page_size", Json{{"size", 1}});
  for (const char* p : {"a.md", "b.md", "c.md"}) server_commit(p, p);
  // The first two pages as the server makes them, then a failure.
  server_->inject("GET /v1/aendringer", Json::object(), 2);
  // Injected answers are used in order: two requests get real pages, the third gets status 500.
  // With one entry a page, a.md and b.md are stored and the position stays at 2.
  server_->inject("GET /v1/aendringer", Json{{"status", 500}, {"body", R"({"fejl":"nede"})"}});
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(requests_to("/v1/aendringer"), 3);
  EXPECT_EQ(meta_get(db(), "seq").value(), "2");
  EXPECT_EQ(load_remote(db()).value().size(), 2u);

  // The next round goes on from the stored position.
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(meta_get(db(), "seq").value(), "3");
  EXPECT_EQ(r->remote.size(), 3u);
  EXPECT_EQ(r->keys, (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  const Json requests = server_->state()["requests"];
  std::vector<std::string> feed;
  for (const Json& q : requests)
    if (q["target"].get<std::string>().starts_with("/v1/aendringer"))
      feed.push_back(q["target"].get<std::string>());
  // The failed request asked from 2 and did not move the position, so the next round asks from 2
  // again and the pages already stored are not fetched a second time.
  EXPECT_EQ(feed, (std::vector<std::string>{"/v1/aendringer?siden=0", "/v1/aendringer?siden=1",
                                            "/v1/aendringer?siden=2", "/v1/aendringer?siden=2"}));
}

TEST_F(PrepareTest, FeedEntriesWithPathsOtherDevicesCannotHoldAreNotStored) {
  // The first three paths are refused for a backslash, for a decomposed letter and for a device
  // name reserved by Windows. Only the last one reaches the remote map.
  server_commit("Noter\\a.md", "1");
  server_commit("Cafe\xCC\x81.md", "2");  // decomposed é
  server_commit("con.md", "3");
  server_commit("Café.md", "4");
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->remote.size(), 1u);
  EXPECT_EQ(r->remote.begin()->first, "café.md");
  EXPECT_EQ(r->remote.begin()->second.path, "Café.md");
}

TEST_F(PrepareTest, FeedThatMakesNoProgressEndsWithUnexpectedAnswer) {
  server_commit("a.md", "a");
  server_->inject("GET /v1/aendringer", Json{{"feed", "stuck"}});
  auto r = prepare();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Uventet svar fra synkroniseringsserveren: "))
      << r.error().message;
  // One request is enough to see that the position did not advance; asking on could repeat the
  // same page without end.
  EXPECT_EQ(requests_to("/v1/aendringer"), 1);
}

TEST_F(PrepareTest, OutOfOrderPageKeepsNewestRevisionOfEachKey) {
  server_commit("a.md", "one");
  server_commit("b.md", "b");
  server_commit("A.md", "two");  // rev 2 of the same key, renamed in case
  server_->inject("GET /v1/aendringer", Json{{"feed", "history"}});
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->remote.count("a.md"), 1u);
  // The highest revision must win, whatever order the entries are read in. Its path and hash come
  // along with it, so the key a.md now stands for the spelling A.md.
  EXPECT_EQ(r->remote.at("a.md").rev, 2u);
  EXPECT_EQ(r->remote.at("a.md").path, "A.md");
  EXPECT_EQ(r->remote.at("a.md").hash, hash_hex("two"));
  EXPECT_EQ(meta_get(db(), "seq").value(), "3");
}

TEST_F(PrepareTest, NamesWindowsCannotHoldAreSkippedOrLeftOut) {
  write("Plan?.md", "plan");
  write("medier/Foto?.png", "png");
  write("medier/ok.png", "png");
  write("a\\b.md", "slash");
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->local.size(), 1u);
  EXPECT_TRUE(r->local.contains("medier/ok.png"));
  using Pair = std::pair<std::string, std::string>;
  // The test does not rely on the order of the scan, so the pairs are sorted before the
  // comparison. In byte order capital P comes before a and m.
  std::vector<Pair> skipped = r->summary.skipped;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<Pair>{
                         {"Plan?.md", "Windows tillader ikke tegnet »?« i et navn."},
                         {"a\\b.md", "Windows tillader ikke tegnet »\\« i et navn."},
                         {"medier/Foto?.png", "Windows tillader ikke tegnet »?« i et navn."}}));
}

TEST_F(PrepareTest, CaseTwinsGiveOneLocalFileAndOneSkippedPair) {
  write("Plan.md", "stor");
  write("plan.md", "lille");
  write("Café.md", "sammensat");
  write("Cafe\xCC\x81.md", "adskilt");
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  // Four files make two keys, so each pair leaves one file and one skipped name. The file system
  // must tell Plan.md from plan.md for this to hold.
  ASSERT_EQ(r->local.size(), 2u);
  ASSERT_EQ(r->summary.skipped.size(), 2u);
  for (const auto& [path, reason] : r->summary.skipped) {
    // Which twin is kept may depend on the order of the scan, so the kept one is looked up by the
    // skipped name's key and the expected text is built from it.
    const LocalFile& kept = r->local.at(lower_path(path));
    if (path.starts_with("Caf"))
      EXPECT_EQ(reason, "Hedder det samme som »" + kept.path +
                            "«; navnene er kun forskellige i, hvordan bogstaverne er sat sammen.");
    else
      EXPECT_EQ(reason,
                "Hedder det samme som »" + kept.path + "« bortset fra store og små bogstaver.");
  }
  EXPECT_EQ(r->local.at("café.md").path, "Café.md");  // NFC either way
}

TEST_F(PrepareTest, IgnoredFolderIsNotEnteredAndItsKeysAreLeftOut) {
  write(".penviksynk-ignorer", "# mine egne\n/Privat/\nKladder\n");
  write("Kladder/x.md", "x");
  write("Noter/a.md", "a");
  // Known to both sides and deleted here: the round must not delete it on
  // the server.
  ASSERT_TRUE(base_put(db(), "privat/dagbog.md", entry("Privat/dagbog.md", 1, "d")));
  server_commit("Privat/dagbog.md", "d");
  server_commit("Kladder/y.md", "y");
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  // Ignoring acts on the keys alone: the base and remote maps still hold such entries, but their
  // keys are not handed to the round.
  EXPECT_EQ(r->keys, (std::vector<std::string>{"noter/a.md"}));
  EXPECT_TRUE(r->base.contains("privat/dagbog.md"));
  EXPECT_TRUE(r->remote.contains("kladder/y.md"));
}

TEST_F(PrepareTest, TooLargeTextKnownToServerIsLeftAlone) {
  // 25'000'000 bytes is above the limit of 20'971'520. Were the key kept, the file would look
  // absent here and present on the server, as if it should be fetched over the large one.
  write("Stor.md", std::string(25'000'000, 'x'));
  server_commit("Stor.md", "lille");
  write("Lille.md", "y");
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->local.contains("stor.md"));
  EXPECT_FALSE(has_key(*r, "stor.md"));
  EXPECT_TRUE(has_key(*r, "lille.md"));
}

TEST_F(PrepareTest, UnreadableFilesAreListedAndOldTimesAreOnlyTimes) {
  write("Gammel.md", "1960");
  // 1 January 1960 as seconds before 1970: 3653 days of 86'400 seconds give 315'619'200. A
  // negative time must still let the file be hashed.
  const struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "Gammel.md").c_str(), times, 0), 0);
  write("Noter/a.md", "a");
  write("Noter/b.md", "b");
  ASSERT_TRUE(base_put(db(), "gammel.md", entry("Gammel.md", 1, "old")));
  // b.md is in the base, so leaving it out of the local files alone would make it look deleted
  // here; its key must go as well.
  ASSERT_TRUE(base_put(db(), "noter/b.md", entry("Noter/b.md", 1, "b")));
  FaultFs fs;
  fs.fail = [](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    if (op == "openat" && p.filename() == "b.md") return EACCES;
    return std::nullopt;
  };
  const ScopedFileSystemForTesting use(fs);
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->keys, (std::vector<std::string>{"gammel.md", "noter/a.md"}));
  EXPECT_EQ(r->local.at("gammel.md").hash, hash_hex("1960"));
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(r->summary.skipped,
            (std::vector<Pair>{{"Noter/b.md", "Filen kunne ikke læses: " + errno_text(EACCES)}}));
}

TEST_F(PrepareTest, UnreadableSubfolderIsUnwalkedAndUnreadableRootFails) {
  write("Noter/a.md", "a");
  write("Andet/b.md", "b");
  ASSERT_TRUE(base_put(db(), "noter/gone.md", entry("Noter/gone.md", 1, "g")));
  FaultFs fs;
  // The lambda holds this by reference, so setting it later makes the same fake fail on the root
  // in the second call.
  bool root_fails = false;
  const stdfs::path root = root_;
  fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    if (op == "opendirat" && p.filename() == "Noter") return EACCES;
    if (op == "list_dir" && root_fails && p == root) return EIO;
    return std::nullopt;
  };
  const ScopedFileSystemForTesting use(fs);
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  // What lies in Noter is unknown once the folder cannot be opened, so noter/gone.md must not be
  // taken as deleted. The rest of the tree goes on.
  EXPECT_EQ(r->keys, (std::vector<std::string>{"andet/b.md"}));
  root_fails = true;
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Synkmappen kunne ikke læses helt. Synken prøver igen.");
}

TEST_F(PrepareTest, SecondPassTakesEveryHashFromTheCache) {
  for (int i = 0; i < 20; ++i) write("Noter/" + std::to_string(i) + ".md", std::to_string(i));
  write("medier/Foto.png", "png");
  // Every call has a fake file system of its own, so its counts start at zero and cover one pass.
  auto count_reads = [&](int& opened, int& read) -> std::map<std::string, LocalFile> {
    FaultFs fs;
    const ScopedFileSystemForTesting use(fs);
    auto r = prepare();
    EXPECT_TRUE(r) << r.error().message;
    opened = fs.count("openat");
    read = fs.count("read");
    return r ? r->local : std::map<std::string, LocalFile>{};
  };
  int opened = 0, read = 0;
  const auto first = count_reads(opened, read);
  // Twenty texts and one picture. The number of reads is only a lower bound, as a file may take
  // more than one.
  EXPECT_EQ(opened, 21);
  EXPECT_GE(read, 21);
  const auto second = count_reads(opened, read);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second.at("noter/7.md").hash, hash_hex("7"));
  EXPECT_EQ(second.at("noter/7.md").abs, root_ / "Noter" / "7.md");
}

TEST_F(PrepareTest, LinkedFolderIsNotFollowedAndKeysBelowItAreLeftOut) {
  TempDir outside;
  std::ofstream(outside / "hemmelig.md") << "ude";
  stdfs::create_directory_symlink(outside.path(), root_ / "Link");
  std::ofstream(outside / "fil.md") << "f";
  stdfs::create_symlink(outside / "fil.md", root_ / "Fil.md");
  write("Noter/a.md", "a");
  // Both sides are covered: a key only in the base would look like a deletion, and one only on the
  // server would look like a file to write through the link.
  ASSERT_TRUE(base_put(db(), "link/hemmelig.md", entry("Link/hemmelig.md", 1, "ude")));
  server_commit("Link/ny.md", "ny");
  server_commit("Fil.md", "f");
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->keys, (std::vector<std::string>{"noter/a.md"}));
  EXPECT_EQ(r->local.size(), 1u);
}

TEST_F(PrepareTest, LinkSwappedInAfterTheScanGetsNoWrite) {
  write("Noter/a.md", "gammel");
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message;
  const LocalFile scanned = r->local.at("noter/a.md");

  // The folder becomes a link to a folder outside holding the same content.
  TempDir outside;
  std::ofstream(outside / "a.md") << "gammel";
  stdfs::remove_all(root_ / "Noter");
  stdfs::create_directory_symlink(outside.path(), root_ / "Noter");
  // Opening by path follows the new link and finds the same bytes, so a comparison of hashes
  // cannot notice the swap. The write has to check the path itself.
  ASSERT_TRUE(file_has_hash(scanned.abs, scanned.hash));

  auto written = write_synced_file(scanned, "fra serveren");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Synken skriver ikke gennem symbolske links: »Noter/a.md«");
  EXPECT_EQ(read(outside / "a.md"), "gammel");
  // Listing the folder also shows that no temporary file was left on the other side of the link.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(outside.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.md"});
}

TEST(PassSummaryJson, KeysInOrderWithSkippedPairs) {
  PassSummary s;
  s.uploaded = {"a.md"};
  s.skipped = {{"Plan?.md", "grund"}};
  s.held_deletes = 3;
  s.again = true;
  s.twice = {{"b.md", "a.md"}};
  // Empty lists are written too, pairs become arrays of two, and comparing the exact text pins the
  // order of the keys.
  EXPECT_EQ(penvik::to_compact(pass_summary_json(s)),
            R"({"uploaded":["a.md"],"downloaded":[],"deletedLocal":[],"deletedRemote":[],)"
            R"("merged":[],"conflicts":[],"resurrected":[],"skipped":[["Plan?.md","grund"]],)"
            R"("heldDeletes":3,"errors":[],"again":true,"twice":[["b.md","a.md"]]})");
}

}  // namespace
}  // namespace penvik::synk
