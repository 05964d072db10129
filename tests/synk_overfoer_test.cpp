// Moving single files against the sync test server as a real process:
// uploads and their records, commits, the checked download, writing over a
// scanned file only while it is unchanged, the hash cache after a write and
// reading content as a text to merge.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "fs_fault.h"
#include "synk/kerne/filter.h"
#include "synk/kerne/overfoer.h"
#include "synk_round_env.h"

namespace penvik::synk {
namespace {

namespace stdfs = std::filesystem;
using penvik::testing::SynkRoundTest;
using penvik::testing_fs::FaultFs;

// Runs the transfer functions one at a time against the server process that SynkRoundTest
// provides, with a reset server and a newly registered device for each TransferTest. local()
// stands in for a scan: it pairs a file on disk with the hash of its content at that moment. The
// tests then change the disk, the server or the file system layer, make the call, and compare its
// outcome with the database, the server's state and the bytes on disk. The MergeText test needs
// none of this and only parses strings.
class TransferTest : public SynkRoundTest {
 protected:
  // The hash is a snapshot: a later write() to the same path leaves this LocalFile stale, which is
  // how the tests imitate an edit after the scan.
  LocalFile local(const std::string& rel, const std::string& content) {
    return LocalFile{rel, write(rel, content), hash_hex(content)};
  }
  int cache_rows() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db().handle(), "SELECT count(*) FROM cache", -1, &st, nullptr);
    sqlite3_step(st);
    const int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }
};

TEST_F(TransferTest, UploadSendsBlobAndCommitAndRecordsBase) {
  const LocalFile file = local("Noter/a.md", "hej");
  // The key is the lower-case path, while file.rel keeps the spelling on disk, and that spelling
  // is what base and server store. Rev 0 means a path not yet agreed with the server; its first
  // commit gives rev 1.
  UploadOutcome up = upload_file(db(), client_, "noter/a.md", file, 0);
  ASSERT_EQ(up.kind, UploadOutcome::Kind::done) << up.message;
  const auto base = load_base(db()).value();
  ASSERT_TRUE(base.contains("noter/a.md"));
  EXPECT_EQ(base.at("noter/a.md"), (BaseRow{"Noter/a.md", 1, hash_hex("hej")}));
  EXPECT_EQ(load_remote(db()).value().at("noter/a.md").rev, 1u);
  const Json state = server_->state();
  EXPECT_EQ(state["blobs"], Json::array({hash_hex("hej")}));
  EXPECT_EQ(state["entries"][0]["path"], "Noter/a.md");
}

TEST_F(TransferTest, FileEditedAfterTheScanIsNotSent) {
  LocalFile file = local("a.md", "skannet");
  write("a.md", "rettet bagefter");
  UploadOutcome up = upload_file(db(), client_, "a.md", file, 0);
  // done does not promise that anything was sent: here both request counts stay 0 and base gets no
  // row.
  EXPECT_EQ(up.kind, UploadOutcome::Kind::done);
  EXPECT_EQ(requests_to("/v1/blob") + requests_to("/v1/commit"), 0);
  EXPECT_TRUE(load_base(db()).value().empty());

  // A file that cannot be read at all fails with the system's text.
  file.abs = root_ / "findes-ikke.md";
  up = upload_file(db(), client_, "a.md", file, 0);
  EXPECT_EQ(up.kind, UploadOutcome::Kind::failed);
  EXPECT_EQ(up.message, "Filen eller mappen findes ikke");
}

TEST_F(TransferTest, ConflictsAreRecordedByTheirCurrentEntry) {
  // The server already holds this content under another rev: agreed.
  server_commit("Same.md", "ens");
  // Rev 0 is out of date, since the server is already at rev 1. Equal hashes settle it, and base
  // takes the server's rev and its spelling Same.md, not the local same.md.
  UploadOutcome same = upload_file(db(), client_, "same.md", local("same.md", "ens"), 0);
  ASSERT_EQ(same.kind, UploadOutcome::Kind::done) << same.message;
  EXPECT_EQ(load_base(db()).value().at("same.md"), (BaseRow{"Same.md", 1, hash_hex("ens")}));

  // Other content: a conflict, the server's entry in remote and not in base.
  server_commit("b.md", "deres");
  UploadOutcome other = upload_file(db(), client_, "b.md", local("b.md", "mine"), 0);
  ASSERT_EQ(other.kind, UploadOutcome::Kind::conflict);
  ASSERT_TRUE(other.entry);
  EXPECT_EQ(other.entry->hash, hash_hex("deres"));
  EXPECT_EQ(load_remote(db()).value().at("b.md").hash, hash_hex("deres"));
  // A base row with the server's hash would make classify_key choose upload for the next round and
  // overwrite "deres". Without a base row, it chooses merge.
  EXPECT_FALSE(load_base(db()).value().contains("b.md"));

  // A rev the server does not have for a path it does not know.
  UploadOutcome none = upload_bytes(db(), client_, "c.md", "c.md", "flettet", 4);
  EXPECT_EQ(none.kind, UploadOutcome::Kind::conflict);
  // A conflict can come without a current entry, so callers must test entry before reading it.
  EXPECT_FALSE(none.entry);
}

TEST_F(TransferTest, CommitTagDecidesNotTheStatus) {
  const std::string text = "x";
  ASSERT_TRUE(upload_blob(client_, hash_hex(text), text));
  server_->inject("POST /v1/commit", Json{{"conflictOk", true}});
  CommitOutcome ok = commit_entry(client_, {"x.md", 0, hash_hex(text), 1});
  EXPECT_EQ(ok.kind, CommitOutcome::Kind::ok) << ok.message;
  ASSERT_TRUE(ok.entry);
  EXPECT_EQ(ok.entry->rev, 1u);

  server_->inject("POST /v1/commit", Json{{"nonJson", true}});
  // A missing hash with size 0 commits a deletion, here on top of rev 1 from the commit above.
  CommitOutcome bad = commit_entry(client_, {"x.md", 1, std::nullopt, 0});
  EXPECT_EQ(bad.kind, CommitOutcome::Kind::failed);
  EXPECT_TRUE(bad.message.starts_with("Uventet svar fra synkroniseringsserveren: ")) << bad.message;
}

TEST_F(TransferTest, DownloadChecksTheHash) {
  server_commit("a.md", "original");
  // The status is 200, so only hashing the received body can reveal the change.
  server_->inject("GET /v1/blob", Json{{"status", 200}, {"body", "ændret på vejen"}});
  auto altered = download_blob(client_, hash_hex("original"));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message,
            "Indholdet fra synkroniseringsserveren passede ikke til sin hash.");
  set_ui_english(true);
  // An injection is used up by one request, so it is queued again here; the last download below
  // then gets the real blob.
  server_->inject("GET /v1/blob", Json{{"status", 200}, {"body", "changed"}});
  EXPECT_EQ(download_blob(client_, hash_hex("original")).error().message,
            "The content from the sync server did not match its hash.");
  EXPECT_EQ(download_blob(client_, hash_hex("original")).value(), "original");
}

TEST_F(TransferTest, WriteReplacesOnlyTheFileTheScanSaw) {
  const LocalFile file = local("Noter/a.md", "skannet");
  // The result has two layers: an error when writing failed, otherwise true for replaced and false
  // for a file that no longer matches the scan.
  auto written = write_synced_file(file, "fra serveren");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(*written);
  EXPECT_EQ(read(file.abs), "fra serveren");

  // Changed since the scan, then deleted since the scan.
  written = write_synced_file(file, "igen");
  ASSERT_TRUE(written);
  // The first write itself made the snapshot stale: file.hash is still that of "skannet", while
  // the disk holds "fra serveren".
  EXPECT_FALSE(*written);
  EXPECT_EQ(read(file.abs), "fra serveren");
  const LocalFile gone = local("b.md", "b");
  stdfs::remove(gone.abs);
  written = write_synced_file(gone, "ny");
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_FALSE(stdfs::exists(gone.abs));
}

TEST_F(TransferTest, FileChangedJustBeforeTheReplaceIsLeftAsItIs) {
  const LocalFile file = local("a.md", "skannet");
  // Another program saves the file while the download is being written: the
  // second read of the file is the guard's, just before the replace.
  FaultFs fs;
  int reads_of_target = 0;
  fs.fail = [&](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    // The name is tested before the counter moves, so opening the temporary file does not count.
    // The hook returns no error; it only uses the moment to save other content.
    if (op == "open" && p.filename() == "a.md" && ++reads_of_target == 2)
      std::ofstream(file.abs, std::ios::binary) << "brugerens nye tekst";
    return std::nullopt;
  };
  // Declared after fs and therefore destroyed before it, so the replaced file system never
  // outlives the object it points to.
  const ScopedFileSystemForTesting use(fs);
  auto written = write_synced_file(file, "fra serveren");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_FALSE(*written);
  EXPECT_EQ(reads_of_target, 2);
  EXPECT_EQ(read(file.abs), "brugerens nye tekst");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The exact list also shows that no temporary file is left behind when the replace is given up.
  EXPECT_EQ(names, (std::vector<std::string>{".penviksynk", "a.md"}));
}

TEST_F(TransferTest, WriteFailureOnUnchangedFileGivesTheWritersMessage) {
  const LocalFile file = local("a.md", "skannet");
  FaultFs fs;
  fs.fail = [](const std::string& op, const stdfs::path& p) -> std::optional<int> {
    // Only the final rename fails. The file still matches the scan, so the result must be an error
    // and not false, which would mean that somebody had changed it.
    if (op == "rename" && p.filename() == "a.md") return EBUSY;
    return std::nullopt;
  };
  const ScopedFileSystemForTesting use(fs);
  auto written = write_synced_file(file, "fra serveren");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, SaveError::io(EBUSY).message());
  EXPECT_EQ(read(file.abs), "skannet");
}

TEST_F(TransferTest, RememberedFileSkipsTheNextRead) {
  const LocalFile file = local("a.md", "indhold");
  ASSERT_TRUE(remember_file(db(), "a.md", file.abs, file.hash));
  struct stat st {};
  ASSERT_EQ(::stat(file.abs.c_str(), &st), 0);
  EXPECT_EQ(cache_get(db(), "a.md", *file_stamp(st)).value(), file.hash);

  // Written, and dated before 1970: a row all the same.
  const LocalFile old = local("gammel.md", "1960");
  ASSERT_TRUE(write_synced_file(old, "ny tekst").value());
  // 1960-01-01 in UTC: 3653 days before 1970, times 86,400 seconds, is 315,619,200. The time is
  // set before remember_file because the cache row is looked up by the file's stamp, and a later
  // change would miss it.
  const struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.abs.c_str(), times, 0), 0);
  ASSERT_TRUE(remember_file(db(), "gammel.md", old.abs, hash_hex("ny tekst")));
  // A file that does not exist is no error but leaves no row, so the count below is 2: a.md and
  // gammel.md.
  ASSERT_TRUE(remember_file(db(), "borte.md", root_ / "borte.md", hash_hex("x")));
  EXPECT_EQ(cache_rows(), 2);
  ASSERT_EQ(::stat(old.abs.c_str(), &st), 0);
  EXPECT_EQ(file_stamp(st)->mtime_ns, -315'619'200'000'000'000);
  EXPECT_EQ(cache_get(db(), "gammel.md", *file_stamp(st)).value(), hash_hex("ny tekst"));
  EXPECT_EQ(read(old.abs), "ny tekst");
}

TEST(MergeText, ReadsTextsAndRefusesWhatIsNotText) {
  auto crlf = read_merge_text("a\r\nb\r\nc\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->text, "a\nb\nc\n");
  EXPECT_EQ(crlf->line_ending, LineEnding::CrLf);
  // Two CRLF endings and one bare LF: the text is normalised to LF, and mixed records that the
  // original endings cannot be restored from line_ending alone.
  EXPECT_TRUE(crlf->mixed);
  EXPECT_EQ(crlf->encoding, TextEncoding::Utf8);

  // The literal is split because a hex escape takes every hex digit after it, and the b of "ble"
  // is one. The lone byte E6 is not valid UTF-8 here; it is read as æ and counted as one repair.
  auto repaired = read_merge_text("blå \xE6" "ble");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->text, "blå æble");
  EXPECT_EQ(repaired->repaired, 1u);
  EXPECT_EQ(repaired->encoding, TextEncoding::Utf8);

  // The text opens with a UTF-8 byte order mark, and FF can never occur in UTF-8. Here the bad
  // bytes lead to refusal, not to repair as above.
  EXPECT_FALSE(read_merge_text("\xEF\xBB\xBF\xFF\xFE broken"));
}

}  // namespace
}  // namespace penvik::synk
