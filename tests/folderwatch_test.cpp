/*
 * Drives a folder watcher against real temporary folders and checks which paths it hands to its
 * handler. The handler pushes every batch into a Collector from the watcher's side while the test
 * thread makes changes on disk and then blocks in wait_for. That an event did not come is shown by
 * order: the change under test is written first, a second file after it, and once the second has
 * been delivered the count of the first is read. The fixture starts the watcher and watches one
 * fresh folder; the last test builds its own watcher so that its handler can throw.
 */
#include "platform/folderwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects delivered batches; waits for a condition with a generous limit.
struct Collector {
  // Guards batches, which the handler fills while the test thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<fs::path>> batches;

  void add(std::vector<fs::path> batch) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
    cv.notify_all();
  }
  // Counts deliveries over all batches so far, so a path reported in two batches gives 2. It does
  // not wait, so call it after wait_for has seen a later marker.
  size_t count(const fs::path& p) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& b : batches) n += std::count(b.begin(), b.end(), p);
    return n;
  }
  // The condition is tested before any waiting, so a batch that came before the call satisfies it
  // at once. It cannot tell a second delivery from the first; count does that.
  bool wait_for(const fs::path& p, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& b : batches)
        if (std::find(b.begin(), b.end(), p) != b.end()) return true;
      return false;
    });
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/penvik-watch-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file when
  // write returns. An existing file is truncated.
  std::ofstream(p, std::ios::binary) << text;
}

class FolderWatcherTest : public ::testing::Test {
 protected:
  TempDir dir;
  Collector got;
  // Declared last and so destroyed first: the handler refers to got, which must outlive the
  // watcher.
  std::unique_ptr<penvik::FolderWatcher> watcher;

  void SetUp() override {
    auto w = penvik::FolderWatcher::start([this](auto batch) { got.add(std::move(batch)); });
    ASSERT_TRUE(w) << w.error().message;
    watcher = std::move(*w);
    ASSERT_TRUE(watcher->watch(dir.path));
  }
};

TEST_F(FolderWatcherTest, BurstOfWritesInPlaceIsOneEvent) {
  const auto text = dir.path / "kapitel.md";
  write(text, "a");
  // The creation has to be delivered before the baseline is taken, or it could melt into the burst
  // and leave the count one short.
  ASSERT_TRUE(got.wait_for(text));
  const size_t before = got.count(text);
  {
    std::ofstream out(text, std::ios::binary | std::ios::app);
    // The flush turns each line into a write of its own, 20 in all.
    for (int i = 0; i < 20; ++i) out << "mere tekst " << i << '\n' << std::flush;
  }
  // A later marker file shows the burst has been delivered by then.
  ASSERT_TRUE(got.wait_for(text, 10s));
  write(dir.path / "marker", "x");
  ASSERT_TRUE(got.wait_for(dir.path / "marker"));
  EXPECT_EQ(got.count(text), before + 1);
}

TEST_F(FolderWatcherTest, SeesSavesByRenameDeleteRecreateAndMoveAway) {
  const auto text = dir.path / "tekst.md";
  const auto tmp = dir.path / ".tekst.md.swp";
  // Saving by rename: the text appears under its final name without ever being written there.
  write(tmp, "ny version");
  fs::rename(tmp, text);
  EXPECT_TRUE(got.wait_for(text));

  const auto other = dir.path / "andet.md";
  write(other, "1");
  ASSERT_TRUE(got.wait_for(other));
  fs::remove(other);
  write(other, "2");
  // Delete and recreate inside the debounce window: one more delivery.
  write(dir.path / "m1", "");
  ASSERT_TRUE(got.wait_for(dir.path / "m1"));
  // One delivery for the creation and at least one for the delete and recreate, which may also be
  // split over two batches.
  EXPECT_GE(got.count(other), 2u);

  const auto away = dir.path / "flyttes.md";
  write(away, "x");
  ASSERT_TRUE(got.wait_for(away));
  const size_t before = got.count(away);
  // The target lies outside the watched folder, so only the departure can be seen. The process id
  // keeps parallel runs apart.
  fs::rename(away, fs::temp_directory_path() / ("penvik-moved-" + std::to_string(::getpid())));
  write(dir.path / "m2", "");
  ASSERT_TRUE(got.wait_for(dir.path / "m2"));
  EXPECT_EQ(got.count(away), before + 1);
  fs::remove(fs::temp_directory_path() / ("penvik-moved-" + std::to_string(::getpid())));
}

TEST_F(FolderWatcherTest, WatchIsNotRecursive) {
  fs::create_directory(dir.path / "under");
  write(dir.path / "under" / "dyb.md", "x");
  // Written after the nested file, so its arrival shows that an event for the nested one would
  // have come by now.
  write(dir.path / "top.md", "x");
  ASSERT_TRUE(got.wait_for(dir.path / "top.md"));
  EXPECT_EQ(got.count(dir.path / "under" / "dyb.md"), 0u);
}

TEST_F(FolderWatcherTest, FollowsAFolderThatIsReplaced) {
  const auto sub = dir.path / "bog";
  fs::create_directory(sub);
  ASSERT_TRUE(watcher->watch(sub));
  const auto staged = dir.path / "bog.ny";
  fs::create_directory(staged);
  // Filled before it takes the watched name, so the watcher has to look into the new folder to
  // report this file.
  write(staged / "kapitel.md", "fra synk");
  fs::remove_all(sub);
  fs::rename(staged, sub);
  // The new folder's entries are reported, and later changes in it too.
  EXPECT_TRUE(got.wait_for(sub / "kapitel.md"));
  write(sub / "efter.md", "x");
  EXPECT_TRUE(got.wait_for(sub / "efter.md"));
}

TEST_F(FolderWatcherTest, UnwatchStopsEvents) {
  watcher->unwatch(dir.path);
  EXPECT_TRUE(watcher->watched().empty());
  // The first folder can no longer supply a marker, so a second watched folder does.
  TempDir other;
  ASSERT_TRUE(watcher->watch(other.path));
  write(dir.path / "ignored.md", "x");
  write(other.path / "seen.md", "x");
  ASSERT_TRUE(got.wait_for(other.path / "seen.md"));
  EXPECT_EQ(got.count(dir.path / "ignored.md"), 0u);
}

}  // namespace

namespace {

TEST_F(FolderWatcherTest, TwoSpellingsOfOneFolderShareAWatchUntilTheLastIsDropped) {
  const auto alias = dir.path.parent_path() / (dir.path.filename().string() + "-link");
  fs::create_directory_symlink(dir.path, alias);
  ASSERT_TRUE(watcher->watch(alias));

  write(dir.path / "begge.md", "x");
  EXPECT_TRUE(got.wait_for(dir.path / "begge.md"));
  EXPECT_TRUE(got.wait_for(alias / "begge.md"));

  // Dropping one spelling keeps the kernel's watch for the other.
  watcher->unwatch(dir.path);
  write(dir.path / "efter.md", "x");
  EXPECT_TRUE(got.wait_for(alias / "efter.md"));
  EXPECT_EQ(got.count(dir.path / "efter.md"), 0u);
  // The link lies beside the temporary folder, not in it, so TempDir would leave it behind.
  fs::remove(alias);
}

TEST_F(FolderWatcherTest, AFolderThatGoesAwayIsReportedByItsOwnPath) {
  const auto sub = dir.path / "bog";
  fs::create_directory(sub);
  write(sub / "kapitel.md", "x");
  ASSERT_TRUE(watcher->watch(sub));
  // Moved away whole: its texts vanish without an event of their own.
  fs::rename(sub, dir.path / "bog-flyttet");
  EXPECT_TRUE(got.wait_for(sub));
}

}  // namespace

namespace {

// A handler that throws loses that batch only: the process goes on and the
// watcher keeps reporting.
TEST(FolderWatcherGuard, AHandlerThatThrowsDoesNotEndTheProcessOrTheWatcher) {
  TempDir dir;
  Collector got;
  std::atomic<int> calls{0};
  auto w = penvik::FolderWatcher::start([&](auto batch) {
    // fetch_add returns the value before the addition, so only the first batch meets 0 and throws.
    if (calls.fetch_add(1) == 0) throw std::runtime_error("handler failed");
    got.add(std::move(batch));
  });
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE((*w)->watch(dir.path));
  write(dir.path / "first.md", "x");
  ASSERT_TRUE([&] {
    // Polls for up to 200 × 50 ms = 10 s. The Collector cannot be used here, as the first batch
    // throws before it is added. Waiting keeps the second file out of the lost batch.
    for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(50ms);
    return calls.load() > 0;
  }());
  write(dir.path / "second.md", "y");
  EXPECT_TRUE(got.wait_for(dir.path / "second.md"));
}

}  // namespace
