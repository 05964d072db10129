// The sync service: its status, log and after-work lines; the service thread
// on the program's clock against the sync test server as a real process,
// with real folders and the real inotify watcher; the event listener and the
// owner check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/events.h"
#include "core/states.h"
#include "core_env.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/credentials_fake.h"
#include "synk/db.h"
#include "synk/kerne/runde.h"
#include "synk/kerne/sti.h"
#include "synk/service.h"
#include "synk_round_env.h"

namespace penvik::synk {
namespace {

using penvik::testing::SynkRoundTest;
using penvik::testing::SynkServer;

// Polls `done` for up to `ms` of real time.
template <typename F>
bool eventually(F done, int ms = 20'000) {
  // Measures real time and not the program's clock, so the limit still runs out while a test holds
  // that clock still. The condition is tried before the limit is looked at, so one that already
  // holds succeeds at once. It may run many times, and some callers use that to send a code or
  // move the clock on each try.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Matches the deadline to the millisecond. Seeing it proves that some thread has worked out its
// deadline from the present clock and gone to wait, which makes it right for a test to advance the
// clock.
bool waiting_until(std::int64_t deadline) {
  const auto waits = clock_waits_for_testing();
  return std::find(waits.begin(), waits.end(), deadline) != waits.end();
}

// The messages of log lines, without their time text.
std::vector<std::string> messages(const Json& log) {
  // The time text has one space between date and time and two after it, so the first double space
  // is the border: "2025-03-03 14.05  linje 41" gives "linje 41". A line without a double space is
  // kept whole.
  std::vector<std::string> out;
  for (const Json& line : log) {
    const std::string text = line.get<std::string>();
    const auto at = text.find("  ");
    out.push_back(at == std::string::npos ? text : text.substr(at + 2));
  }
  return out;
}

TEST(ConflictStamp, IsTheLocalDateAndTimeToTheMinute) {
  penvik::testing::ScopedEnv env;
  // Seconds are cut off, not rounded: 13:05:59.999 UTC is 14:05:59.999 in Copenhagen in winter and
  // gives 14.05. The zone can move the date as well: midnight UTC at the start of 2000 is 19.00
  // the evening before in New York.
  const struct {
    const char* tz;
    std::int64_t wall;
    const char* want;
  } cases[] = {
      {"UTC", 1'740'981'900'000, "2025-03-03 06.05"},                // 06:05:00 UTC
      {"Europe/Copenhagen", 1'741'007'159'999, "2025-03-03 14.05"},  // 13:05:59.999 UTC
      {"Europe/Copenhagen", 1'704'067'200'000, "2024-01-01 01.00"},  // new year in UTC
      {"America/New_York", 946'684'800'000, "1999-12-31 19.00"},
  };
  for (const auto& c : cases) {
    // The C library may keep the zone it last read, so a change of TZ is followed by tzset, here
    // and after the unset at the end.
    env.set("TZ", c.tz);
    ::tzset();
    set_clock_for_testing(c.wall, 0);
    EXPECT_EQ(conflict_stamp(), c.want) << c.tz << " " << c.wall;
  }
  // Clock and zone belong to the whole process, so both are put back for the tests that follow.
  clear_clock_for_testing();
  env.unset("TZ");
  ::tzset();
}

TEST(SynkLog, KeepsTheLatestFortyLinesFirstWithTheirLocalTime) {
  penvik::testing::ScopedEnv env;
  env.set("TZ", "Europe/Copenhagen");
  ::tzset();
  set_clock_for_testing(1'741'007'100'000, 0);  // 14.05 in Copenhagen
  SynkState state;
  // One line more than the log holds: "linje 1" falls out, and "linje 2" becomes the oldest one
  // left.
  for (int i = 1; i <= 41; ++i) synk_log(state, "linje " + std::to_string(i));
  // The snapshot is a copy of the status with the log filled in, newest line first.
  const SynkStatus s = synk_status_snapshot(state);
  ASSERT_EQ(s.log.size(), 40u);
  EXPECT_EQ(s.log.front(), "2025-03-03 14.05  linje 41");
  EXPECT_EQ(s.log.back(), "2025-03-03 14.05  linje 2");
  // The status record itself never carries the log.
  EXPECT_TRUE(state.status.log.empty());
  clear_clock_for_testing();
  env.unset("TZ");
  ::tzset();
}

TEST(SynkStatusJson, HasTheInterfaceKeysInOrder) {
  SynkStatus s;
  // A status with nothing set still has each key. Comparing the dumped text fixes the order and
  // shows that values not set are written as null, not left out.
  Json empty = synk_status_json(s);
  std::vector<std::string> keys;
  for (const auto& [key, value] : empty.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "owner", "started", "server", "device",
                                            "root", "running", "lastSync", "last", "error",
                                            "heldDeletes", "log", "twice"}));
  EXPECT_EQ(empty.dump(),
            R"({"connected":false,"owner":false,"started":false,"server":null,"device":null,)"
            R"("root":null,"running":false,"lastSync":null,"last":null,"error":null,)"
            R"("heldDeletes":0,"log":[],"twice":[]})");
  s.connected = true;
  s.server = "https://synk.example";
  // The summary is absent until a round has given one, so it must be set before its fields are
  // reached.
  s.last = PassSummary{};
  s.last->again = true;
  s.held_deletes = 31;
  s.log = {"b", "a"};
  s.twice = {{"Arkiv/a.md", "a.md"}};
  const Json full = synk_status_json(s);
  EXPECT_EQ(full["server"], "https://synk.example");
  EXPECT_EQ(full["last"]["again"], true);
  EXPECT_EQ(full["heldDeletes"], 31);
  EXPECT_EQ(full["log"], Json::array({"b", "a"}));
  EXPECT_EQ(full["twice"], Json::array({Json::array({"Arkiv/a.md", "a.md"})}));
}

TEST(SynkRoundLines, CountThenCopiesRevivalsErrorsAndTheBrake) {
  PassSummary all_zero;
  EXPECT_TRUE(synk_round_lines(all_zero).empty());

  // The deletions of both sides are added up: one local and two remote give "3 slettet". The name
  // b.md stands under both sent and revived and is counted in each. Error texts become lines
  // unchanged, and zero held deletions give no brake line.
  PassSummary s;
  s.uploaded = {"a.md", "b.md"};
  s.merged = {"c.md"};
  s.conflicts = {"d (Pc 2025-03-03 14.05).md"};
  s.deleted_local = {"e.md"};
  s.deleted_remote = {"f.md", "g.md"};
  s.resurrected = {"b.md"};
  s.errors = {"h.md: Adgang nægtet"};
  s.held_deletes = 0;
  EXPECT_EQ(synk_round_lines(s),
            (std::vector<std::string>{
                "2 sendt, 1 flettet, 1 konflikt, 3 slettet, 1 gendannet",
                "To udgaver: din ligger nu i »d (Pc 2025-03-03 14.05).md«",
                "»b.md« var slettet et andet sted, men rettet her. Den er beholdt.",
                "h.md: Adgang nægtet",
            }));

  PassSummary held;
  held.downloaded = {"x.md"};
  held.held_deletes = 31;
  EXPECT_EQ(synk_round_lines(held),
            (std::vector<std::string>{
                "1 hentet",
                "Bremsen holdt 31 sletninger tilbage. Godkend dem i Indstillinger › Synk.",
            }));
}

TEST(SynkWatchHandler, SendsChangedOnceForABatchWithAnOrdinaryName) {
  const struct {
    // One ordinary name among hidden ones is enough for a code, and two in the same batch still
    // give one. A name that is not valid UTF-8 counts for nothing, just like a hidden one.
    std::vector<std::filesystem::path> batch;
    std::size_t codes;
  } cases[] = {
      {{"/d/.penviksynk", "/d/~$rapport.docx", "/d/sub/.x"}, 0},
      {{}, 0},
      {{"/d/.x", "/d/a.md", "/d/b.md"}, 1},
      {{"/d/sub"}, 1},  // a watched folder itself: moved, or events were lost
      {{std::filesystem::path("/d/") / std::string("\xff\xfe.md")}, 0},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = synk_channel();
    synk_watch_handler(sender, c.batch);
    // Taking does not block, so the loop ends when the queue is empty and n is the number of codes
    // the batch gave.
    std::size_t n = 0;
    while (receiver.try_take() == SynkControl::Changed) ++n;
    EXPECT_EQ(n, c.codes) << (c.batch.empty() ? "" : c.batch.front().string());
  }
}

TEST(SynkChannel, StopCancelsAndADroppedReceiverRefusesCodes) {
  auto [sender, receiver] = synk_channel();
  EXPECT_FALSE(receiver.cancel_flag()->load());
  EXPECT_TRUE(sender.send(SynkControl::Now));
  // Stop raises the cancel flag as it is sent, while the code itself queues behind Now. A round
  // under way can therefore see the stop without reading the queue.
  EXPECT_TRUE(sender.send(SynkControl::Stop));
  EXPECT_TRUE(receiver.cancel_flag()->load());
  EXPECT_EQ(receiver.try_take(), SynkControl::Now);
  EXPECT_EQ(receiver.try_take(), SynkControl::Stop);
  {
    // Moving the receiver into this block destroys it at the closing brace, which is what makes
    // the next send return false.
    SynkReceiver gone = std::move(receiver);
  }
  EXPECT_FALSE(sender.send(SynkControl::Now));

  SynkState state;
  // A refused send means that no service thread is there to take the code. The fixture below uses
  // the same answer to learn that a stopped thread has ended.
  EXPECT_FALSE(send_synk_control(state, SynkControl::Now));  // no service
}

TEST(SynkChannel, AWaitEndsWhenTheLastSenderGoes) {
  auto [sender, receiver] = synk_channel();
  // The sender is moved into the thread so that no other is left here; one kept by the test would
  // hold the channel open. The pause lets the wait below begin before the sender goes.
  std::thread drop([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SynkSender gone = std::move(s);
  });
  // The deadline is far beyond the 50 ms pause, so a wait that missed the closing would run out of
  // time and give another kind.
  const auto taken = receiver.wait_until(monotonic_ms() + 20'000);
  drop.join();
  EXPECT_EQ(taken.kind, SynkReceiver::Taken::Kind::closed);
}

// Status events with the program's monotonic clock at the moment of sending.
class TimedSink : public EventSink {
 public:
  // The index counts events of all names together, so two events can be put in order even when the
  // clock stands still and their times are equal.
  struct Seen {
    std::size_t index = 0;
    std::string name;
    Json payload;
    std::int64_t at = 0;
  };
  void emit(std::string_view name, const Json& payload, std::string_view) override {
    // Events come from the service thread while the test thread reads, so both sides take the
    // lock.
    std::lock_guard lock(mutex_);
    seen_.push_back({seen_.size(), std::string(name), payload, monotonic_ms()});
  }
  std::vector<Seen> named(std::string_view name) const {
    // Returns copies, which stay valid while further events are added.
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (s.name == name) out.push_back(s);
    return out;
  }
  // Round starts (running true) or ends (running false).
  std::vector<Seen> status(bool running) const {
    // Takes no lock of its own: named() takes it, and locking the same mutex twice on one thread
    // would hang. Any status event with running false counts as an end, whatever sent it.
    std::vector<Seen> out;
    for (const Seen& s : named("synk-status"))
      if (s.payload["running"] == running) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Runs the real service thread with a fake credential store and a sink that records its events.
// Tests on the program's clock follow one pattern: wait for a round's event, see that the thread
// waits for the expected deadline, then advance the clock. Advancing before the thread waits would
// let it reckon its deadline from the later time.
class SynkServiceTest : public SynkRoundTest {
 protected:
  void SetUp() override {
    SynkRoundTest::SetUp();
    // The base set-up may skip or fail, and the server need not exist then. The test framework
    // still calls TearDown after a skip, hence the null check there.
    if (IsSkipped() || HasFatalFailure()) return;
    set_credential_store_for_testing(&store_);
    // The token is stored under the same name as the device entry below. Token, server address and
    // device are in place before a test starts the service.
    ASSERT_TRUE(store_.write(kCredentialSynk, "Pc", client_.token));
    ASSERT_TRUE(meta_put(db(), "server", server_->base()));
    ASSERT_TRUE(meta_put(db(), "device", "Pc"));
    set_event_sink(&sink_);
  }
  void TearDown() override {
    if (server_ != nullptr && SynkServer::available()) {
      // Order matters here. The service is stopped first and its end seen by a refused send.
      // Closing the streams then makes the listener send, find the channel gone and end. The sink,
      // clock and store are taken away last, because the threads use them.
      send_synk_control(state_, SynkControl::Stop);
      // Each try sends a Now, which does no harm: Stop is already queued ahead of it.
      EXPECT_TRUE(eventually([&] { return !send_synk_control(state_, SynkControl::Now); }));
      // The stopped service's listener ends at its next send.
      server_->control("POST", "close_streams", Json::object());
      eventually([&] { return server_->state()["streams"] == 0; }, 5'000);
    }
    set_synk_pass_hook_for_testing(nullptr);
    set_event_sink(nullptr);
    clear_clock_for_testing();
    set_credential_store_for_testing(nullptr);
    SynkRoundTest::TearDown();
  }

  // Rounds are counted from 1. After a timeout the failure is recorded and an empty record
  // returned, so the caller goes on without reading past the end.
  TimedSink::Seen round_start(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return sink_.status(true).size() >= n; })) << "round " << n;
    const auto all = sink_.status(true);
    return all.size() >= n ? all[n - 1] : TimedSink::Seen{};
  }
  TimedSink::Seen round_end(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return sink_.status(false).size() >= n; })) << "round " << n;
    const auto all = sink_.status(false);
    return all.size() >= n ? all[n - 1] : TimedSink::Seen{};
  }
  void expect_wait_until(std::int64_t deadline) {
    EXPECT_TRUE(eventually([&] { return waiting_until(deadline); }))
        << "no wait until " << deadline;
  }
  // The event stream announces nothing, so only the test starts rounds.
  void quiet_stream() { server_->inject("GET /v1/lyt", Json{{"lines", Json::array()}}, 1000); }
  void stop_during_download(bool replaced);

  FakeCredentialStore store_;
  TimedSink sink_;
  SynkState state_;
};

TEST_F(SynkServiceTest, RoundsComeAMinuteApartAndChangesWaitFifteenSeconds) {
  // With the clock set, program time moves when the test advances it and not otherwise. Times can
  // thus be compared exactly, although the rounds take real time.
  const std::int64_t t0 = 10'000'000;
  set_clock_for_testing(1'741'000'000'000, t0);
  start_synk_service(state_);

  const std::int64_t end1 = round_end(1).at;
  EXPECT_EQ(end1, t0);
  // Nothing happens: the next round a minute after the end of the last.
  expect_wait_until(end1 + 60'000);
  // Lands exactly on the deadline, which must be enough to end the wait.
  advance_clock_for_testing(60'000);
  EXPECT_EQ(round_start(2).at, end1 + 60'000);
  const std::int64_t end2 = round_end(2).at;

  // Ten changes within the fifteen seconds: one round, fifteen seconds after.
  for (int i = 0; i < 10; ++i) {
    // The ten steps bring the clock to end2 + 10'000. The deadline stays at end2 + 15'000, so
    // later changes do not push it back, and the five seconds below reach it.
    advance_clock_for_testing(1'000);
    EXPECT_TRUE(send_synk_control(state_, SynkControl::Changed));
  }
  expect_wait_until(end2 + 15'000);
  // Guards against a round started by one of the changes before the time was up.
  EXPECT_EQ(sink_.status(true).size(), 2u);
  advance_clock_for_testing(5'000);
  EXPECT_EQ(round_start(3).at, end2 + 15'000);
  const std::int64_t end3 = round_end(3).at;
  expect_wait_until(end3 + 60'000);
  EXPECT_EQ(sink_.status(true).size(), 3u);

  // A change twenty seconds after a round starts one at once.
  advance_clock_for_testing(20'000);
  EXPECT_TRUE(send_synk_control(state_, SynkControl::Changed));
  EXPECT_EQ(round_start(4).at, end3 + 20'000);
  round_end(4);
  EXPECT_EQ(sink_.status(true).size(), 4u);
}

TEST_F(SynkServiceTest, AllowDeletesGivesOnePermissiveRoundAndStopEndsTheThread) {
  quiet_stream();
  const std::int64_t t0 = 20'000'000;
  set_clock_for_testing(1'741'000'000'000, t0);
  std::mutex mutex;
  std::vector<bool> allowed;  // per round
  // Passes are counted from 1 within each round, so looking at pass 1 alone gives one entry per
  // round.
  set_synk_pass_hook_for_testing([&](int pass, const PassContext& ctx) {
    if (pass != 1) return;
    std::size_t round = 0;
    {
      std::lock_guard lock(mutex);
      allowed.push_back(ctx.allow_deletes);
      round = allowed.size();
    }
    // Codes queued while a round runs, as synk_allow_deletes sends them.
    if (round == 1) {
      // The running round has its permission fixed already and stays without it. The permission
      // goes to the round that Now starts and is used up there, which gives false, true, false
      // over the three rounds.
      send_synk_control(state_, SynkControl::AllowDeletes);
      send_synk_control(state_, SynkControl::Now);
    }
    if (round == 3) {
      // Now is queued first, but Stop raises the cancel flag at once, so the thread ends without
      // running another round.
      send_synk_control(state_, SynkControl::Now);
      send_synk_control(state_, SynkControl::Stop);
    }
  });
  start_synk_service(state_);

  round_end(1);
  const auto end2 = round_end(2);
  EXPECT_EQ(end2.at, t0);  // at once, not after a minute
  expect_wait_until(t0 + 60'000);
  EXPECT_EQ(sink_.status(true).size(), 2u);
  const Json last_sync = end2.payload["lastSync"];
  ASSERT_TRUE(last_sync.is_string());

  // The third round is stopped under way: it reports nothing and the thread
  // ends without the queued Now.
  advance_clock_for_testing(60'000);
  const auto end3 = round_end(3);
  EXPECT_TRUE(eventually([&] { return !send_synk_control(state_, SynkControl::Now); }));
  // Real time for a wrong fourth round to show itself before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink_.status(true).size(), 3u);
  EXPECT_EQ(end3.payload["lastSync"], last_sync);
  EXPECT_TRUE(end3.payload["error"].is_null());
  EXPECT_TRUE(end3.payload["log"].empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(allowed, (std::vector<bool>{false, true, false}));
}

TEST_F(SynkServiceTest, HeldDeletionsGoThroughWhenAllowed) {
  quiet_stream();
  // The files are sent by a pass outside the service, so the base knows all 26. Removing them
  // afterwards makes the service's first round see 26 local deletions.
  for (int i = 0; i < 26; ++i) write("slet" + std::to_string(i) + ".md", "tekst " + std::to_string(i));
  PassContext ctx{root_, "Pc", &db(), client_, conflict_stamp, false};
  auto first = synk_pass(ctx);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->uploaded.size(), 26u);
  for (int i = 0; i < 26; ++i) std::filesystem::remove(root_ / ("slet" + std::to_string(i) + ".md"));

  start_synk_service(state_);
  const Json held = round_end(1).payload;
  // Deletions held back are not counted as done, so the log has the brake line and no count line.
  EXPECT_EQ(held["heldDeletes"], 26);
  EXPECT_EQ(messages(held["log"]),
            (std::vector<std::string>{
                "Bremsen holdt 26 sletninger tilbage. Godkend dem i Indstillinger › Synk."}));

  // The permission is sent before Now so that it is there when the round begins.
  EXPECT_TRUE(send_synk_control(state_, SynkControl::AllowDeletes));
  EXPECT_TRUE(send_synk_control(state_, SynkControl::Now));
  const Json allowed = round_end(2).payload;
  EXPECT_EQ(allowed["heldDeletes"], 0);
  EXPECT_EQ(allowed["last"]["deletedRemote"].size(), 26u);
  // The newest line comes first. With nothing held any longer, the count line is the last one this
  // round wrote.
  EXPECT_EQ(messages(allowed["log"]).front(), "26 slettet");
}

TEST_F(SynkServiceTest, ARoundOfFourPassesAnnouncesTheCopiesOfEveryPass) {
  // Both sides have a k1.md of their own before the first pass, which gives the first conflict.
  // The hook makes a new pair before each of passes 2 to 4, so each pass has one to settle.
  write("k1.md", "lokal 1\n");
  server_commit("k1.md", "server 1\n");
  std::atomic<int> passes{0};
  set_synk_pass_hook_for_testing([&](int pass, const PassContext&) {
    passes = std::max(passes.load(), pass);
    if (pass == 1) return;
    // Edited on both sides again before each further pass.
    const std::string n = std::to_string(pass);
    write("k" + n + ".md", "lokal " + n + "\n");
    server_commit("k" + n + ".md", "server " + n + "\n");
  });
  start_synk_service(state_);
  const Json end = round_end(1).payload;
  // Work is still left after this round, so the hook is removed to keep later rounds from making
  // new conflicts.
  set_synk_pass_hook_for_testing(nullptr);
  // Four passes are the limit for a round, even when the last one asks for another; "again" then
  // stays true in the summary.
  EXPECT_EQ(passes.load(), 4);
  ASSERT_TRUE(end["last"].is_object()) << end.dump();
  EXPECT_EQ(end["last"]["again"], true);
  const Json copies = end["last"]["conflicts"];
  // The summary joins the copies of the four passes in order. The fourth copy has no later pass to
  // send it, hence 3 sent against 4 conflicts.
  ASSERT_EQ(copies.size(), 4u) << end.dump();
  for (int i = 0; i < 4; ++i) {
    const std::string copy = copies[i].get<std::string>();
    EXPECT_TRUE(copy.starts_with("k" + std::to_string(i + 1))) << copy;
    EXPECT_EQ(read(root_ / copy), "lokal " + std::to_string(i + 1) + "\n");
  }
  // The copies of passes 1 to 3 were sent by the passes after them.
  std::vector<std::string> want = {"3 sendt, 4 konflikt"};
  for (const Json& copy : copies)
    want.push_back("To udgaver: din ligger nu i »" + copy.get<std::string>() + "«");
  std::vector<std::string> log = messages(end["log"]);
  // The log has the newest line first; turned round, it reads in the order the lines were written.
  std::reverse(log.begin(), log.end());
  EXPECT_EQ(log, want);
  const auto announced = sink_.named("synk-konflikt");
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.front().payload, copies);
}

TEST_F(SynkServiceTest, AFailedFurtherPassKeepsTheLastSuccessfulRound) {
  quiet_stream();
  const std::int64_t t0 = 30'000'000;
  set_clock_for_testing(1'741'000'000'000, t0);
  // The first round has nothing to do and stops after one pass, so the fault first strikes in the
  // second round.
  set_synk_pass_hook_for_testing([&](int pass, const PassContext&) {
    // The connection breaks in the middle of the second pass's feed.
    if (pass == 2) server_->inject("GET /v1/aendringer", Json{{"cutAfter", 3}});
  });
  start_synk_service(state_);
  const Json first = round_end(1).payload;
  // Nothing to do: no count line, no brake line.
  EXPECT_TRUE(first["log"].empty());
  ASSERT_TRUE(first["lastSync"].is_string());
  ASSERT_TRUE(first["last"].is_object());

  // The clock stands still, so no round can begin between these two edits, and the next one meets
  // both.
  write("k1.md", "lokal\n");
  server_commit("k1.md", "server\n");
  advance_clock_for_testing(120'000);  // past the minute, into another
  const Json failed = round_end(2).payload;
  ASSERT_TRUE(failed["error"].is_string()) << failed.dump();
  const std::string error = failed["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Ingen forbindelse til synkroniseringsserveren: ")) << error;
  // A round counts as successful as a whole. The first pass succeeded and its copy is kept, but
  // time and summary stay those of the round before.
  EXPECT_EQ(failed["lastSync"], first["lastSync"]);
  EXPECT_EQ(failed["last"], first["last"]);
  // The copy the first pass made is announced all the same.
  const std::string copy = conflict_name("k1.md", "Pc", conflict_stamp());
  EXPECT_EQ(read(root_ / copy), "lokal\n");
  std::vector<std::string> log = messages(failed["log"]);
  std::reverse(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"1 konflikt",
                                           "To udgaver: din ligger nu i »" + copy + "«", error}));
  const auto announced = sink_.named("synk-konflikt");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced.front().payload, Json::array({copy}));
}

TEST_F(SynkServiceTest, AStopDuringAFurtherPassStillAnnouncesItsCopies) {
  quiet_stream();
  write("k1.md", "lokal\n");
  server_commit("k1.md", "server\n");
  set_synk_pass_hook_for_testing([&](int pass, const PassContext&) {
    // The first pass is complete when the stop comes, and its copy lies in the folder. Its lines
    // and announcement must therefore come out, unlike those of a round stopped in its first pass.
    if (pass == 2) send_synk_control(state_, SynkControl::Stop);
  });
  start_synk_service(state_);
  const Json ended = round_end(1).payload;
  const std::string copy = conflict_name("k1.md", "Pc", conflict_stamp());
  EXPECT_EQ(read(root_ / copy), "lokal\n");
  EXPECT_TRUE(ended["error"].is_null()) << ended.dump();
  std::vector<std::string> log = messages(ended["log"]);
  std::reverse(log.begin(), log.end());
  EXPECT_EQ(log,
            (std::vector<std::string>{"1 konflikt", "To udgaver: din ligger nu i »" + copy + "«"}));
  const auto announced = sink_.named("synk-konflikt");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced.front().payload, Json::array({copy}));
}

TEST_F(SynkServiceTest, AnnouncementsDuringRoundsGiveOneFurtherRoundNotAFlood) {
  const std::int64_t t0 = 35'000'000;
  set_clock_for_testing(1'741'000'000'000, t0);
  // Every round's first pass makes the server announce a change: a stream
  // that never stops.
  std::atomic<int> commits{0};
  set_synk_pass_hook_for_testing([&](int pass, const PassContext&) {
    if (pass != 1) return;
    // The listener is connected, so it hears this commit.
    eventually([&] { return server_->state()["streams"] == 1; });
    server_commit("flod" + std::to_string(++commits) + ".md", "x");
  });
  start_synk_service(state_);
  // Round 2 follows at t0 itself because round 1 was not started by an announcement. Round 2 was,
  // so the next one waits: round 3 starts at t0 + 15'000 and round 4 at t0 + 30'000.
  const std::int64_t end1 = round_end(1).at;
  // The announcement of the first round's commit: one further round at once.
  EXPECT_EQ(round_start(2).at, end1);
  const std::int64_t end2 = round_end(2).at;
  // The next announcement waits fifteen seconds instead of starting a third.
  expect_wait_until(end2 + 15'000);
  EXPECT_EQ(sink_.status(true).size(), 2u);
  advance_clock_for_testing(15'000);
  EXPECT_EQ(round_start(3).at, end2 + 15'000);
  const std::int64_t end3 = round_end(3).at;
  expect_wait_until(end3 + 15'000);
  EXPECT_EQ(sink_.status(true).size(), 3u);

  // Once the stream is quiet, an announcement starts a round at once again.
  set_synk_pass_hook_for_testing(nullptr);
  // The announcement from round 3 is still waiting and starts round 4. That round commits nothing,
  // so the ordinary minute follows.
  advance_clock_for_testing(15'000);
  const std::int64_t end4 = round_end(4).at;
  expect_wait_until(end4 + 60'000);
  // Twenty seconds are more than the fifteen that an announcement may have to wait, so the commit
  // starts round 5 without a further advance.
  advance_clock_for_testing(20'000);
  server_commit("stille.md", "x");
  EXPECT_EQ(round_start(5).at, end4 + 20'000);
  round_end(5);
}

// A round that hangs on a download for half a minute, stopped or replaced
// by a new start while it waits.
void SynkServiceTest::stop_during_download(bool replaced) {
  server_commit("b.md", "fra mac\n");
  // The delay is for one call, so the download of a replacing round is answered at once.
  server_->inject("GET /v1/blob", Json{{"delayMs", 30'000}});
  start_synk_service(state_);
  // The request must have reached the server first; otherwise the stop could come before the
  // download and test something else.
  ASSERT_TRUE(eventually([&] { return requests_to("/v1/blob/") >= 1; }));
  const auto asked = std::chrono::steady_clock::now();
  if (replaced)
    start_synk_service(state_);
  else
    send_synk_control(state_, SynkControl::Stop);
  // Waits at most twenty seconds, less than the server's delay, so an end seen here cannot come
  // from the answer arriving.
  const Json ended = round_end(1).payload;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  // Nothing of the stopped round is reported.
  EXPECT_TRUE(ended["error"].is_null()) << ended.dump();
  EXPECT_TRUE(ended["last"].is_null());
  EXPECT_TRUE(ended["log"].empty());
}

TEST_F(SynkServiceTest, AStoppedRoundEndsAtOnceAndWritesNothingAfter) {
  stop_during_download(false);
  EXPECT_TRUE(eventually([&] { return !send_synk_control(state_, SynkControl::Now); }));
  // Gives a late write time to show up before base and folder are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto base = load_base(db());
  ASSERT_TRUE(base);
  // Base and folder must agree: an entry in the base without its file would look like a local
  // deletion to the next round.
  EXPECT_FALSE(base->contains("b.md"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "b.md"));
  EXPECT_EQ(sink_.status(true).size(), 1u);
}

TEST_F(SynkServiceTest, ANewStartWaitsForTheStoppedRound) {
  stop_during_download(true);
  const auto second = round_start(2);
  // The order of the events shows that the new service began its round after the stopped one had
  // ended, so the two never worked in the folder together.
  EXPECT_GT(second.index, sink_.status(false).front().index);
  const Json fetched = round_end(2).payload;
  EXPECT_EQ(fetched["last"]["downloaded"], Json::array({"b.md"}));
  EXPECT_EQ(read(root_ / "b.md"), "fra mac\n");
}

TEST_F(SynkServiceTest, AFileWrittenIntoTheFolderStartsARoundButHiddenNamesDoNot) {
  quiet_stream();
  // The folders are made before the service starts, so the watcher has to find them by itself.
  std::filesystem::create_directories(root_ / "sub" / "dybere");
  const std::int64_t t0 = 40'000'000;
  set_clock_for_testing(1'741'000'000'000, t0);
  start_synk_service(state_);
  round_end(1);
  // Without this step a change would wait for end + 15'000 on a clock that stands still, and no
  // round would come. The same advance follows each of the later rounds because the time counts
  // from their ends.
  advance_clock_for_testing(20'000);  // changes now start a round at once

  write(".x", "skjult");
  write("~$x.docx", "lås");
  write("sub/dybere/.y", "skjult");
  // The watcher works in real time, so this pause gives a wrong code the chance to start a round.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  EXPECT_EQ(sink_.status(true).size(), 1u);

  write("a.md", "tekst");
  EXPECT_EQ(round_start(2).payload["running"], true);
  round_end(2);
  advance_clock_for_testing(20'000);

  // Deep below the root, in a folder that was there at the start.
  write("sub/dybere/b.md", "tekst");
  round_end(3);
  advance_clock_for_testing(20'000);

  // A folder that appears is watched too.
  std::filesystem::create_directories(root_ / "ny");
  // The folder's own round is over before the file is written, so the fifth round can be put down
  // to the file.
  round_end(4);
  advance_clock_for_testing(20'000);
  write("ny/c.md", "tekst");
  round_end(5);
  EXPECT_EQ(sink_.status(true).size(), 5u);
}

// The listener against the server's event stream, on a channel of the test's.
class SynkListenTest : public SynkServiceTest {
 protected:
  // Runs the listener until the test's check is done; `check` gets the receiver.
  void listen(const std::function<void(SynkReceiver&)>& check) {
    // The receiver stays with the test thread and outlives the listener, so codes are refused at
    // no point while it runs.
    auto [sender, receiver] = synk_channel();
    std::atomic<bool> ended{false};
    std::thread listener([s = std::move(sender), &ended] {
      synk_listen(s);
      ended = true;
    });
    check(receiver);
    // Without a server address the next attempt ends the thread.
    ASSERT_TRUE(clear_synk_db(db()));
    EXPECT_TRUE(eventually([&] {
      // The step is as long as the longest wait between attempts, so one advance is enough however
      // far the waits have grown. It is repeated because the listener may not have begun its wait
      // yet.
      advance_clock_for_testing(300'000);
      return ended.load();
    }));
    listener.join();
    ASSERT_TRUE(meta_put(db(), "server", server_->base()));
  }
  static std::size_t take_all(SynkReceiver& receiver) {
    std::size_t n = 0;
    // Empties the queue without blocking, so a caller must first know that the listener has sent
    // what it is going to send.
    while (auto code = receiver.try_take()) {
      EXPECT_EQ(*code, SynkControl::Announced);
      ++n;
    }
    return n;
  }
};

TEST_F(SynkListenTest, SendsNowForEveryNumberAboveTheLastAndAtACleanEnd) {
  set_clock_for_testing(1'741'000'000'000, 50'000'000);
  // The first number on a stream sets the level and gives no code: 17 then 18 gives one, 1, 2, 3
  // gives two. Equal or lower numbers give none. In the fourth case 5 is the level, the malformed
  // and foreign lines are passed over, and "+6" with a carriage return counts as 6.
  const struct {
    std::vector<std::string> lines;
    std::size_t nows;  // for the lines, before the one of the stream's end
  } cases[] = {
      {{"data: 17", "", "data: 18", ""}, 1},
      {{"data: 18", "data: 18"}, 0},
      {{"data: 18", "data: 9"}, 0},
      {{"data: 5", "data:", "data: ", "data: abc", "data: 7x", "event: data: 9", "id: 9",
        ": data 9", "retry: 9", "", "data:+6\r"},
       1},
      {{"data: 1", "data: 2", "data: 3"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    server_->inject("GET /v1/lyt", Json{{"lines", c.lines}});
    listen([&](SynkReceiver& receiver) {
      // Once the stream counts, its lines are on their way.
      ASSERT_TRUE(eventually([&] { return server_->state()["streams"] == 1; }));
      // A clean end gives one more Now, then the first wait of five seconds.
      server_->control("POST", "close_streams", Json::object());
      // The wait begins after the stream's lines and its end are dealt with. Seeing it means the
      // codes are all queued and can be counted.
      EXPECT_TRUE(eventually([&] { return waiting_until(monotonic_ms() + 5'000); }));
      EXPECT_EQ(take_all(receiver), c.nows + 1);
    });
  }
}

TEST_F(SynkListenTest, RefusedConnectionsWaitLongerEachTimeUpToFiveMinutes) {
  set_clock_for_testing(1'741'000'000'000, 60'000'000);
  // A port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With port 0 the system picks a free port. The socket is closed after its number is read, so
  // connections to it are refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  ASSERT_TRUE(meta_put(db(), "server", "http://127.0.0.1:" + std::to_string(port)));

  listen([&](SynkReceiver& receiver) {
    // The wait doubles from five seconds: 160 would become 320 but is cut to 300 and stays there.
    for (std::int64_t seconds : {5, 10, 20, 40, 80, 160, 300, 300}) {
      // Reckoned before the advance, from the same clock value that the listener uses for its
      // wait.
      const std::int64_t deadline = monotonic_ms() + seconds * 1'000;
      EXPECT_TRUE(eventually([&] { return waiting_until(deadline); })) << seconds;
      advance_clock_for_testing(seconds * 1'000);
    }
    // A refused connection gives no code, unlike a stream that was open and ended cleanly.
    EXPECT_EQ(take_all(receiver), 0u);
  });
}

TEST_F(SynkServiceTest, TheOwnerCheckStoresAndShowsTheAnswer) {
  // The cases build on each other: stored value and status carry over from one to the next, so
  // their order matters.
  const struct {
    const char* name;
    std::optional<int> status;  // injected; none: the server's own (owner device)
    std::optional<std::string> stored;
    bool event;
    bool owner;
  } cases[] = {
      {"server error", 500, std::nullopt, false, true},
      {"not the owner", 403, "0", true, false},
      {"owner", std::nullopt, "1", true, true},
  };
  // Starts as true so that the server error is seen to leave the value alone; with false, a wrong
  // reset would go unnoticed.
  state_.status.owner = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) server_->inject("GET /v1/enheder", Json{{"status", *c.status}});
    const std::size_t before = sink_.named("synk-status").size();
    refresh_owner(state_);
    EXPECT_EQ(meta_get(db(), "owner").value_or(std::nullopt), c.stored);
    const auto events = sink_.named("synk-status");
    // Must stop the test on failure, since back() below needs an event to be there.
    ASSERT_EQ(events.size(), before + (c.event ? 1 : 0));
    if (c.event) {
      EXPECT_EQ(events.back().payload["owner"], c.owner);
    }
    EXPECT_EQ(synk_status_snapshot(state_).owner, c.owner);
  }
}

}  // namespace
}  // namespace penvik::synk
