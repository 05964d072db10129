// The sync protocol client against the sync test server running as a real
// process on 127.0.0.1: every endpoint, the messages of failed requests in
// both languages, the size caps, redirects, cancelling and the event stream;
// and the strict record readers on their own.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/language.h"
#include "core_env.h"
#include "platform/credentials.h"
#include "platform/credentials_fake.h"
#include "synk/kerne/filter.h"
#include "synk/klient.h"
#include "synk_server_env.h"

namespace penvik::synk {
namespace {

using namespace std::chrono_literals;
using penvik::testing::SynkServer;

// Has the form of a hash, 64 lower-case hex digits, so it passes the readers and reaches the
// server, where no blob goes by that name.
const std::string kHashA(64, 'a');

// The outcome of a call without its value.
template <typename T>
Status outcome(Result<T> r) {
  // Dropping the value lets calls with different result types share one table or one expression,
  // while the error is kept.
  if (!r) return std::unexpected(r.error());
  return {};
}

// --- Readers, without a server -------------------------------------------

TEST(SynkRecords, EntryReaderTakesDeletionsAndRefusesFaultyEntries) {
  struct Case {
    std::string entry;
    bool readable;
    // Compared only where readable is true; the refused rows leave it empty.
    std::optional<std::string> hash;
  };
  const std::string h = R"(")" + kHashA + R"(")";
  // A hash must be 64 lower-case hex digits: capitals, 63 digits, a path or a number are refused.
  // An unknown key such as extra is let through, while a key given twice is not.
  const Case cases[] = {
      {R"({"path":"a.md","rev":1,"hash":)" + h + R"(,"size":3,"device":"Pc","seq":4})", true,
       kHashA},
      // A missing or null hash is a deletion.
      {R"({"path":"a.md","rev":1,"size":0,"device":"Pc","seq":4})", true, std::nullopt},
      {R"({"path":"a.md","rev":1,"hash":null,"size":0,"device":"Pc","seq":4,"extra":[1]})", true,
       std::nullopt},
      // The hash becomes part of a blob URL.
      {R"({"path":"a.md","rev":1,"hash":"../x","size":0,"device":"Pc","seq":4})", false, {}},
      {R"({"path":"a.md","rev":1,"hash":")" + std::string(64, 'A') +
           R"(","size":0,"device":"Pc","seq":4})",
       false,
       {}},
      {R"({"path":"a.md","rev":1,"hash":")" + std::string(63, 'a') +
           R"(","size":0,"device":"Pc","seq":4})",
       false,
       {}},
      {R"({"path":"a.md","rev":1,"hash":7,"size":0,"device":"Pc","seq":4})", false, {}},
      // Missing keys, wrong number kinds, a repeated key.
      {R"({"path":"a.md","rev":1,"size":0,"seq":4})", false, {}},
      {R"({"path":"a.md","rev":1,"size":0,"device":"Pc"})", false, {}},
      {R"({"path":"a.md","rev":-1,"size":0,"device":"Pc","seq":4})", false, {}},
      {R"({"path":"a.md","rev":1,"size":1.5,"device":"Pc","seq":4})", false, {}},
      {R"({"path":"a.md","rev":"1","size":0,"device":"Pc","seq":4})", false, {}},
      {R"({"path":"a.md","rev":1,"rev":1,"size":0,"device":"Pc","seq":4})", false, {}},
  };
  for (const Case& c : cases) {
    // Through the page reader, which is how entries arrive.
    const std::string page = R"({"entries":[)" + c.entry + R"(],"seq":4,"more":false})";
    // One faulty entry makes the whole page unreadable. Dropping just that entry would let the
    // caller's position move past a change it had not seen.
    auto read = read_changes(page);
    ASSERT_EQ(read.has_value(), c.readable) << c.entry;
    if (read) {
      ASSERT_EQ(read->entries.size(), 1u);
      EXPECT_EQ(read->entries[0].hash, c.hash) << c.entry;
      EXPECT_EQ(read->entries[0].path, "a.md");
      EXPECT_EQ(read->entries[0].seq, 4u);
    } else {
      EXPECT_TRUE(read.error().message.starts_with("Uventet svar fra synkroniseringsserveren: "))
          << read.error().message;
    }
  }
}

TEST(SynkRecords, EveryRecordReaderIsStrict) {
  using Reader = std::function<bool(std::string_view)>;
  // Each reader returns a result of its own type; wrapping them as text in, yes or no out lets one
  // table drive all five.
  auto ok = [](auto reader) -> Reader {
    return [reader](std::string_view t) { return reader(t).has_value(); };
  };
  const auto changes = ok(read_changes);
  const auto result = ok(read_commit_result);
  const auto trash = ok(read_trash);
  const auto code = ok(read_pairing_code);
  const auto token = ok(read_device_token);
  const std::string e = R"({"path":"a","rev":2,"size":0,"device":"Pc","seq":9})";
  // The bin's reader takes the hash h as it stands, unlike the entry reader, which demands 64
  // digits.
  const std::string t = R"({"path":"a","rev":3,"device":"Pc","deleted":-5,"hash":"h","size":1})";
  // Each row is a reader's name, the text, and 1 where it must be readable. The refused ones
  // include text after the last value, 1.0 where a whole number is needed, and
  // 9223372036854775808, which is 2^63 and one more than a signed 64-bit number holds.
  const std::string rows[][3] = {
      {"changes", R"({"entries":[],"seq":0,"more":true})", "1"},
      {"changes", R"({"entries":[],"seq":0})", "0"},
      {"changes", R"({"entries":[],"seq":0,"more":1})", "0"},
      {"changes", R"({"entries":{},"seq":0,"more":false})", "0"},
      {"changes", R"([])", "0"},
      {"changes", R"({"entries":[],"seq":0,"more":false} x)", "0"},
      {"result", R"({"result":"ok","entry":)" + e + "}", "1"},
      {"result", R"({"result":"ok"})", "0"},
      {"result", R"({"result":"conflict"})", "1"},
      {"result", R"({"result":"conflict","current":null})", "1"},
      {"result", R"({"result":"conflict","current":)" + e + "}", "1"},
      {"result", R"({"result":"maybe","entry":)" + e + "}", "0"},
      {"result", R"({"result":"ok","result":"ok","entry":)" + e + "}", "0"},
      {"trash", "[" + t + "]", "1"},
      {"trash", "[]", "1"},
      {"trash", R"({"a":1})", "0"},
      {"trash", R"([{"path":"a","rev":3,"device":"Pc","deleted":1.0,"hash":"h","size":1}])", "0"},
      {"trash", R"([{"path":"a","rev":3,"device":"Pc","deleted":1,"size":1}])", "0"},
      {"code", R"({"code":"ABCD-EFGH","expires":1700000000})", "1"},
      {"code", R"({"code":"ABCD-EFGH","expires":9223372036854775808})", "0"},
      {"code", R"({"code":"ABCD-EFGH"})", "0"},
      {"code", R"({"code":1,"expires":1})", "0"},
      {"token", R"({"id":"e1","token":"t"})", "1"},
      {"token", R"({"id":"e1","token":"t","token":"u"})", "0"},
      {"token", R"({"id":"e1"})", "0"},
  };
  for (const auto& row : rows) {
    // A name that is none of the first four falls through to the token reader, so a new kind of
    // record needs a branch here.
    const auto& reader = row[0] == "changes"  ? changes
                         : row[0] == "result" ? result
                         : row[0] == "trash"  ? trash
                         : row[0] == "code"   ? code
                                              : token;
    EXPECT_EQ(reader(row[1]), row[2] == "1") << row[0] << " " << row[1];
  }
  // The tag decides; a conflict without `current` has no entry.
  auto conflict = read_commit_result(R"({"result":"conflict"})");
  ASSERT_TRUE(conflict);
  EXPECT_FALSE(conflict->ok);
  EXPECT_EQ(conflict->entry, std::nullopt);
  // `expires` and `deleted` are passed on as given.
  EXPECT_EQ(read_trash("[" + t + "]").value()[0].deleted, -5);
}

TEST(SynkRecords, CommitBodyKeepsItsKeyOrder) {
  // The hash of a deletion is written as an explicit null and not left out. The whole text is
  // compared, so a change in the order of the keys shows.
  EXPECT_EQ(commit_body({"noter/a.md", 3, kHashA, 12}),
            R"({"path":"noter/a.md","base_rev":3,"hash":")" + kHashA + R"(","size":12})");
  EXPECT_EQ(commit_body({"a.md", 0, std::nullopt, 0}),
            R"({"path":"a.md","base_rev":0,"hash":null,"size":0})");
}

TEST(SynkRecords, EventLinesCarryANumberAfterData) {
  // Blanks around the number and a plus sign are allowed; a minus sign, other text or a second
  // number give nothing. 18446744073709551615 is 2^64 - 1, the largest value, and one more is
  // refused instead of wrapping round to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"data: 42", 42},
      {"data:7", 7},
      {"data:\t +9 ", 9},
      {"data: ", {}},
      {"data: x1", {}},
      {"data: 1 2", {}},
      {"data: -1", {}},
      {"id: 5", {}},
      {": kommentar", {}},
      {"data: 18446744073709551615", 18446744073709551615ull},
      {"data: 18446744073709551616", {}},
  };
  for (const auto& [line, seq] : cases) EXPECT_EQ(event_seq(line), seq) << line;
}

// --- Configuration --------------------------------------------------------

class SynkConfigTest : public ::testing::Test {
 protected:
  // Points the data folder into the temporary home, so the database opened here is not the one of
  // the user running the tests.
  void SetUp() override {
    home_.env().set("XDG_DATA_HOME", (home_.home() / "data").string());
    set_credential_store_for_testing(&store_);
    set_ui_english(false);
  }
  void TearDown() override {
    // The pointer set in SetUp leads into this fixture and must be withdrawn before store_ is
    // destroyed.
    set_credential_store_for_testing(nullptr);
    set_ui_english(false);
  }
  penvik::testing::TempHome home_;
  FakeCredentialStore store_;
};

TEST_F(SynkConfigTest, NeedsTheAddressAndTheTokenAndTrimsSlashes) {
  // The address is looked for before the token: with neither stored the user is told that sync is
  // off, and with the address alone that the device must connect again.
  auto none = synk_client();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "Synkroniseringen er ikke slået til. Slå den til under Indstillinger, "
            "Synkronisering, og prøv igen.");
  {
    auto db = open_synk_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(meta_put(*db, "server", "https://synk.example/base/"));
  }
  set_ui_english(true);
  auto no_token = synk_client();
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message,
            "This device is not connected to the sync server. Connect again under Settings, Sync.");
  ASSERT_TRUE(store_.write(kCredentialSynk, "Pc", "tok-1"));
  auto client = synk_client();
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->server, "https://synk.example/base");
  EXPECT_EQ(client->token, "tok-1");
  EXPECT_EQ(client->agent.user_agent, "PenVik/0.2.35");
  EXPECT_EQ(client->agent.time_limit, 60s);
  EXPECT_EQ(client->agent.max_redirects, 0);
  EXPECT_EQ(client->agent.ca_file, std::nullopt);
}

// --- Against the server ---------------------------------------------------

class SynkKlientTest : public ::testing::Test {
 protected:
  // One server process serves the whole suite; the reset in SetUp, not a new process, keeps the
  // tests apart. Where the server was not built the pointer stays null, and SetUp skips the test
  // before using it.
  static void SetUpTestSuite() {
    if (!SynkServer::available()) return;
    server_ = new SynkServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!SynkServer::available()) GTEST_SKIP() << "synk_testserver not built (cpp-httplib)";
    ASSERT_EQ(server_->error(), "");
    // Clears devices, files and the request log, so a test can count on revisions and feed numbers
    // from 1 and on its own first request being first in the log.
    server_->reset();
    set_ui_english(false);
  }
  void TearDown() override { set_ui_english(false); }

  // A registered owner device's client.
  SynkClient owner(std::string name = "Pc") {
    // The owner key takes the place of a pairing code and is used for this one request; the client
    // returned carries the device's own token. A failed registration gives an empty token, so
    // later calls fail rather than read a missing value.
    auto token =
        register_device(synk_agent(server_->base(), SynkServer::kOwnerKey), name, std::nullopt);
    EXPECT_TRUE(token) << token.error().message;
    return synk_agent(server_->base(), token ? token->token : "");
  }

  // Uploads `text` and commits it on `base`.
  Result<CommitResult> put(const SynkClient& c, std::string path, std::string text,
                           std::uint64_t base) {
    const std::string hash = hash_hex(text);
    // The blob must be on the server before the commit that names its hash, or the commit is
    // refused as an unknown blob.
    if (auto up = upload_blob(c, hash, text); !up) return std::unexpected(up.error());
    return commit(c, {std::move(path), base, hash, text.size()});
  }

  // The event stream, cancelled (and the test failed) should it not end
  // within a generous limit: a test that goes wrong must not hang.
  static Result<StreamEnd> listen(const SynkClient& c,
                                  const std::function<bool(std::uint64_t)>& on_seq) {
    // Declared before pending, so the flag is still alive when the future is destroyed, which
    // waits for the thread that reads the flag.
    std::atomic<bool> cancel{false};
    auto pending =
        std::async(std::launch::async, [&] { return listen_events(c, on_seq, &cancel); });
    if (pending.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the event stream did not end";
      cancel = true;
    }
    return pending.get();
  }

  static SynkServer* server_;
};

SynkServer* SynkKlientTest::server_ = nullptr;

TEST_F(SynkKlientTest, DevicesRegisterPairAndLeave) {
  const SynkClient pc = owner();
  EXPECT_EQ(is_owner_device(pc), true);

  auto code = new_pairing_code(pc);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_FALSE(code->code.empty());
  EXPECT_GT(code->expires, 0);

  // A new device: no owner key, so no Authorization header at all.
  const SynkClient anonymous = synk_agent(server_->base(), "");
  auto phone_token = register_device(anonymous, "Telefon", code->code);
  ASSERT_TRUE(phone_token) << phone_token.error().message;
  EXPECT_FALSE(phone_token->id.empty());
  const SynkClient phone = synk_agent(server_->base(), phone_token->token);
  EXPECT_EQ(is_owner_device(phone), false);

  // A code works once; a device that is not the owner gets the server's text.
  auto again = register_device(anonymous, "Tablet", code->code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Synkroniseringsserveren: ugyldig parringskode");
  auto phone_code = new_pairing_code(phone);
  ASSERT_FALSE(phone_code);
  EXPECT_EQ(phone_code.error().message,
            "Synkroniseringsserveren: kun ejerenheden kan lave parringskoder");

  // Removes the phone's registration with the phone's own token. The server then answers it with
  // 401, which gets a text of its own and not the server's.
  forget_device(phone);
  auto gone = is_owner_device(phone);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "Synkroniseringsserveren kender ikke denne enhed længere. Forbind igen.");
  EXPECT_EQ(server_->state()["devices"].size(), 1u);
  // A failed forget shows nothing and does not throw.
  forget_device(phone);

  const Json requests = server_->state()["requests"];
  ASSERT_FALSE(requests.empty());
  // The log was cleared in SetUp, so its first request is the owner's registration, the one POST
  // to this address that carries the owner key.
  const Json first = requests[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["target"], "/v1/enheder");
  EXPECT_EQ(first["headers"]["Authorization"], std::string("Bearer ") + SynkServer::kOwnerKey);
  EXPECT_EQ(first["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(first["headers"]["User-Agent"], "PenVik/0.2.35");
  for (const Json& r : requests) {
    // Comparing with first leaves out the owner's registration; the two remaining ones, one with a
    // fresh code and one with a used code, must go without the header.
    if (r["method"] == "POST" && r["target"] == "/v1/enheder" && r != first) {
      EXPECT_FALSE(r["headers"].contains("Authorization")) << r.dump();
    }
    if (r["target"] == "/v1/parringskode") {
      EXPECT_FALSE(r["headers"].contains("Content-Type")) << r.dump();
      EXPECT_TRUE(r["headers"].contains("Authorization"));
    }
  }
}

TEST_F(SynkKlientTest, FilesTravelThroughBlobsCommitsTheFeedAndTheBin) {
  const SynkClient pc = owner();
  auto first = put(pc, "Noter/Plan.md", "første", 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->ok);
  EXPECT_EQ(first->entry->path, "Noter/Plan.md");
  EXPECT_EQ(first->entry->rev, 1u);
  EXPECT_EQ(first->entry->hash, hash_hex("første"));
  // The size counts bytes and not letters: ø takes two in UTF-8, so the six letters of »første«
  // give 7.
  EXPECT_EQ(first->entry->size, std::string("første").size());
  EXPECT_EQ(first->entry->device, "Pc");

  // A stale base (the same key in another case) is a conflict with the present entry.
  auto stale = put(pc, "noter/plan.md", "anden", 0);
  ASSERT_TRUE(stale) << stale.error().message;
  // A conflict is a normal answer with ok false, not an error. The call named base 0 while the
  // server holds revision 1, and the entry returned keeps the spelling Noter/Plan.md.
  EXPECT_FALSE(stale->ok);
  EXPECT_EQ(stale->entry, first->entry);

  auto bytes = download_blob(pc, *first->entry->hash);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, "første");

  // Base 1 matches the present revision, so the deletion goes through and becomes revision 2 of
  // the path.
  auto removed = commit(pc, {"Noter/Plan.md", 1, std::nullopt, 0});
  ASSERT_TRUE(removed) << removed.error().message;
  ASSERT_TRUE(removed->ok);
  EXPECT_EQ(removed->entry->hash, std::nullopt);
  auto other = server_->control("POST", "commit", Json{{"path", "b.txt"}, {"text", "b"}});
  EXPECT_EQ(other["device"], "Anden enhed");

  auto feed = fetch_changes(pc, 0);
  ASSERT_TRUE(feed) << feed.error().message;
  // Three commits give two entries, since the feed holds the newest state of each path: the
  // deletion has replaced the first upload. The position is still 3, one for each commit.
  ASSERT_EQ(feed->entries.size(), 2u);
  EXPECT_EQ(feed->entries[0].path, "Noter/Plan.md");
  EXPECT_EQ(feed->entries[0].hash, std::nullopt);
  EXPECT_EQ(feed->entries[1].path, "b.txt");
  EXPECT_EQ(feed->seq, 3u);
  EXPECT_FALSE(feed->more);

  auto bin = fetch_trash(pc);
  ASSERT_TRUE(bin) << bin.error().message;
  ASSERT_EQ(bin->size(), 1u);
  EXPECT_EQ((*bin)[0].path, "Noter/Plan.md");
  // The revision is that of the deletion, while the hash names the content that was deleted, which
  // is what a restore would need.
  EXPECT_EQ((*bin)[0].rev, 2u);
  EXPECT_EQ((*bin)[0].hash, hash_hex("første"));
  EXPECT_GT((*bin)[0].deleted, 1'600'000'000);  // seconds, not milliseconds
  EXPECT_LT((*bin)[0].deleted, 100'000'000'000);

  // A blob whose name is not its hash is refused by the server.
  auto wrong = upload_blob(pc, kHashA, "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Synkroniseringsserveren: indholdet passer ikke til sin hash");
  auto unknown = commit(pc, {"c.md", 0, kHashA, 1});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Synkroniseringsserveren: ukendt blob");

  const Json requests = server_->state()["requests"];
  // Without these flags the loop would pass on a log with no such requests, having checked
  // nothing.
  bool saw_put = false, saw_commit = false;
  for (const Json& r : requests) {
    if (r["method"] == "PUT") {
      saw_put = true;
      EXPECT_EQ(r["headers"]["Content-Type"], "application/octet-stream");
    }
    if (r["target"] == "/v1/commit") {
      saw_commit = true;
      EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    }
    if (r["target"] == "/v1/aendringer?siden=0") {
      EXPECT_TRUE(r["headers"].contains("Authorization"));
    }
  }
  EXPECT_TRUE(saw_put);
  EXPECT_TRUE(saw_commit);
}

TEST_F(SynkKlientTest, TheFeedComesInPages) {
  const SynkClient pc = owner();
  for (const char* path : {"a.md", "b.md", "c.md"})
    server_->control("POST", "commit", Json{{"path", path}, {"text", path}});
  // Three entries at two a page: the first page ends at 2 with more to come, and its position is
  // what the next call passes on.
  server_->control("POST", "page_size", Json{{"size", 2}});
  auto page = fetch_changes(pc, 0);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->entries.size(), 2u);
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->seq, 2u);
  page = fetch_changes(pc, page->seq);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].path, "c.md");
  EXPECT_FALSE(page->more);
  EXPECT_EQ(page->seq, 3u);

  // The server's faulty pages, for the callers' tests.
  server_->inject("GET /v1/aendringer", Json{{"feed", "reversed"}});
  page = fetch_changes(pc, 0);
  ASSERT_TRUE(page);
  EXPECT_GT(page->entries[0].seq, page->entries[1].seq);
  // The client hands on a page that says more without moving past 1. Noticing the lack of progress
  // is left to the code that loops over the pages.
  server_->inject("GET /v1/aendringer", Json{{"feed", "stuck"}});
  page = fetch_changes(pc, 1);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->seq, 1u);
}

TEST_F(SynkKlientTest, FailedRequestsGiveTheirMessageInBothLanguages) {
  const SynkClient pc = owner();
  struct Row {
    int status;
    std::string body;
    std::string danish;
    std::string english;
  };
  // The text under fejl is shown as the server wrote it, in either language and even when empty. A
  // body that is not an object with such a text gives only the status number. 401 has a fixed text
  // whatever the body says.
  const Row rows[] = {
      {401, R"({"fejl":"ukendt"})",
       "Synkroniseringsserveren kender ikke denne enhed længere. Forbind igen.",
       "The sync server no longer knows this device. Connect again."},
      {403, R"({"fejl":"nej tak"})", "Synkroniseringsserveren: nej tak",
       "The sync server: nej tak"},
      {404, R"({"fejl":""})", "Synkroniseringsserveren: ", "The sync server: "},
      {500, "<html>fejl</html>", "Synkroniseringsserveren svarede 500.",
       "The sync server answered 500."},
      {500, R"({"fejl":7})", "Synkroniseringsserveren svarede 500.",
       "The sync server answered 500."},
      {502, R"(["fejl"])", "Synkroniseringsserveren svarede 502.", "The sync server answered 502."},
      // An expected status of another endpoint is not this one's.
      {201, "{}", "Synkroniseringsserveren svarede 201.", "The sync server answered 201."},
  };
  for (const Row& r : rows) {
    // Injected for two requests, one for each language in the loop below.
    server_->inject("GET /v1/papirkurv", Json{{"status", r.status}, {"body", r.body}}, 2);
    for (bool english : {false, true}) {
      set_ui_english(english);
      auto bin = fetch_trash(pc);
      ASSERT_FALSE(bin) << r.status << r.body;
      EXPECT_EQ(bin.error().message, english ? r.english : r.danish) << r.status << r.body;
    }
  }
  set_ui_english(false);

  // Unexpected records and no connection at all.
  server_->inject("GET /v1/papirkurv", Json{{"nonJson", true}});
  auto html = fetch_trash(pc);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().message.starts_with("Uventet svar fra synkroniseringsserveren: "))
      << html.error().message;
  server_->inject("GET /v1/enheder", Json{{"status", 500}, {"body", "{}"}});
  auto role = is_owner_device(pc);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message, "Synkroniseringsserveren svarede 500.");
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no status
  // to report.
  auto nowhere = fetch_trash(synk_agent("http://127.0.0.1:1", "t"));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(
      nowhere.error().message.starts_with("Ingen forbindelse til synkroniseringsserveren: "))
      << nowhere.error().message;
}

TEST_F(SynkKlientTest, RepeatedKeysAndBadHashesFromTheServerAreUnreadable) {
  const SynkClient pc = owner();
  // Gives the feed an entry, so that the page with a repeated key is otherwise an ordinary one.
  ASSERT_TRUE(put(pc, "a.md", "a", 0));
  const struct {
    const char* route;
    Json inject;
    std::function<Status()> call;
  } rows[] = {
      {"GET /v1/aendringer", Json{{"repeatKey", true}},
       [&] { return outcome(fetch_changes(pc, 0)); }},
      {"POST /v1/commit", Json{{"repeatKey", true}},
       [&] {
         return outcome(commit(pc, {"b.md", 0, std::nullopt, 0}));
       }},
      {"POST /v1/parringskode", Json{{"repeatKey", true}},
       [&] { return outcome(new_pairing_code(pc)); }},
      {"GET /v1/aendringer",
       Json{{"status", 200},
            {"body", R"({"entries":[{"path":"a","rev":1,"hash":"../x","size":0,"device":"Pc",)"
                     R"("seq":1}],"seq":1,"more":false})"}},
       [&] { return outcome(fetch_changes(pc, 0)); }},
  };
  for (const auto& row : rows) {
    server_->inject(row.route, row.inject);
    const Status s = row.call();
    ASSERT_FALSE(s) << row.route;
    EXPECT_TRUE(s.error().message.starts_with("Uventet svar fra synkroniseringsserveren: "))
        << s.error().message;
  }
}

TEST_F(SynkKlientTest, ACommitAnswered409WithOkIsOk) {
  const SynkClient pc = owner();
  ASSERT_TRUE(upload_blob(pc, hash_hex("x"), "x"));
  // The status says conflict while the body says ok. The body's result decides, so the commit
  // counts as done and its revision 1 is taken over.
  server_->inject("POST /v1/commit", Json{{"conflictOk", true}});
  auto done = commit(pc, {"x.md", 0, hash_hex("x"), 1});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->ok);
  EXPECT_EQ(done->entry->rev, 1u);
}

TEST_F(SynkKlientTest, BodiesPastTheCapOrCutOffAreNoConnection) {
  const SynkClient pc = owner();
  // Exactly the cap is allowed both ways; one byte more, in the table below, is not.
  const std::string exact(kSynkBlobCap, 'b');
  ASSERT_TRUE(upload_blob(pc, hash_hex(exact), exact));
  auto whole = download_blob(pc, hash_hex(exact));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), kSynkBlobCap);

  // cutAfter ends the answer before the whole body has come. Both this and a body one byte too
  // long must fail, so that half a file is not taken for a whole one.
  const struct {
    const char* route;
    Json inject;
  } rows[] = {
      {"GET /v1/blob", Json{{"status", 200}, {"bodyBytes", kSynkBlobCap + 1}}},
      {"GET /v1/blob", Json{{"cutAfter", 1000}}},
      {"GET /v1/aendringer", Json{{"status", 200}, {"bodyBytes", kSynkJsonCap + 1}}},
      {"GET /v1/aendringer", Json{{"cutAfter", 10}}},
  };
  for (const auto& row : rows) {
    server_->inject(row.route, row.inject);
    const Status s = std::string(row.route) == "GET /v1/blob"
                         ? outcome(download_blob(pc, hash_hex(exact)))
                         : outcome(fetch_changes(pc, 0));
    ASSERT_FALSE(s) << row.inject.dump();
    EXPECT_TRUE(s.error().message.starts_with("Ingen forbindelse til synkroniseringsserveren: "))
        << s.error().message;
  }

  // Bytes that are not what their hash names.
  server_->inject("GET /v1/blob", Json{{"status", 200}, {"body", "andet"}});
  // This answer arrives whole with status 200, so only hashing the bytes and comparing with the
  // name asked for can tell that they are wrong.
  auto mismatch = download_blob(pc, hash_hex(exact));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "Indholdet fra synkroniseringsserveren passede ikke til sin hash.");
}

TEST_F(SynkKlientTest, ARedirectIsNotFollowed) {
  const SynkClient pc = owner();
  server_->reset();  // forget the registration's request
  // The redirect leads back to this same server, so following it would show up as a second request
  // in the log.
  server_->inject("GET /v1/papirkurv", Json{{"redirectPort", server_->port()}});
  auto bin = fetch_trash(pc);
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().message, "Synkroniseringsserveren svarede 302.");
  EXPECT_EQ(server_->state()["requests"].size(), 1u);
}

TEST_F(SynkKlientTest, TrailingSlashesGiveOneSlashBeforeThePath) {
  const std::string token = owner().token;
  server_->reset();
  // The registration is gone with the reset: 401 still shows the request.
  const SynkClient c = synk_agent(server_->base() + "///", token);
  EXPECT_EQ(c.server, server_->base());
  (void)is_owner_device(c);
  (void)fetch_changes(c, 5);
  const Json requests = server_->state()["requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "/v1/enheder");
  EXPECT_EQ(requests[1]["target"], "/v1/aendringer?siden=5");
}

TEST_F(SynkKlientTest, TheCancelFlagEndsARequestInFlight) {
  SynkClient pc = owner();
  server_->inject("GET /v1/papirkurv", Json{{"delayMs", 30'000}});
  std::atomic<bool> cancel{false};
  // The flag is set on the client before the thread starts, as the thread reads the client by
  // reference.
  pc.agent.cancel = &cancel;
  auto pending = std::async(std::launch::async, [&] { return fetch_trash(pc); });
  // Once the server holds the request, cancel it.
  for (int i = 0; i < 600; ++i) {
    // Cancelling too early would end the call before it was in flight. The wait is at most 600
    // turns of 50 ms, or about 30 seconds.
    const Json requests = server_->state()["requests"];
    if (!requests.empty() && requests.back()["target"] == "/v1/papirkurv") break;
    std::this_thread::sleep_for(50ms);
  }
  cancel = true;
  // Far inside the server's 30 s: the flag, not the delay, ended it.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto bin = pending.get();
  ASSERT_FALSE(bin);
  // A cancelled request gets the same message as a lost connection.
  EXPECT_TRUE(bin.error().message.starts_with("Ingen forbindelse til synkroniseringsserveren: "))
      << bin.error().message;
}

TEST_F(SynkKlientTest, TheEventStreamAnnouncesChanges) {
  const SynkClient pc = owner();
  // Made before listening: the stream starts by announcing the present position, so the first
  // number seen is 1.
  server_->control("POST", "commit", Json{{"path", "a.md"}, {"text", "a"}});
  std::vector<std::uint64_t> seen;
  auto end = listen(pc, [&](std::uint64_t seq) {
    seen.push_back(seq);
    // The second commit is made from inside the callback, when the stream is known to be open, and
    // must arrive as 2. Returning false then ends the stream from this side.
    if (seen.size() == 1) server_->control("POST", "commit", Json{{"path", "b.md"}, {"text", "b"}});
    return seen.size() < 2;
  });
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, StreamEnd::stopped);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));

  // The server closing the stream is a clean end.
  auto closed = listen(pc, [&](std::uint64_t) {
    server_->control("POST", "close_streams", Json::object());
    // True asks for more, so the end that follows comes from the server.
    return true;
  });
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, StreamEnd::ended);

  const Json requests = server_->state()["requests"];
  const Json& last = requests.back();
  EXPECT_EQ(last["target"], "/v1/lyt");
  EXPECT_EQ(last["headers"]["Accept"], "text/event-stream");
  EXPECT_EQ(last["headers"]["Authorization"], "Bearer " + pc.token);
  EXPECT_FALSE(last["headers"].contains("User-Agent"));
}

TEST_F(SynkKlientTest, AnEventLinePast64KiBIsAReadFailure) {
  const SynkClient pc = owner();
  // The limit is on the line without its CRLF: a line of exactly kSynkEventLineCap colons passes
  // and one more fails. The colon makes it a comment, so it gives no number of its own.
  for (std::size_t length : {kSynkEventLineCap, kSynkEventLineCap + 1}) {
    const std::string body = "data: 1\r\n" + std::string(length, ':') + "\r\ndata: 2\n\n";
    server_->inject("GET /v1/lyt", Json{{"status", 200}, {"body", body}});
    std::vector<std::uint64_t> seen;
    auto end = listen(pc, [&](std::uint64_t seq) {
      seen.push_back(seq);
      return true;
    });
    if (length == kSynkEventLineCap) {
      ASSERT_TRUE(end) << end.error().message;
      EXPECT_EQ(*end, StreamEnd::ended);
      EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    } else {
      ASSERT_FALSE(end);
      EXPECT_TRUE(
          end.error().message.starts_with("Ingen forbindelse til synkroniseringsserveren: "))
          << end.error().message;
      // The number handed over before the long line stays handed over; data: 2 after it is not
      // reached.
      EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
    }
  }
  // A status other than 200: its body is no stream.
  server_->inject("GET /v1/lyt", Json{{"status", 503}, {"body", "data: 1\n"}});
  std::vector<std::uint64_t> none;
  auto refused = listen(pc, [&](std::uint64_t seq) {
    none.push_back(seq);
    return true;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Synkroniseringsserveren svarede 503.");
  EXPECT_TRUE(none.empty());
}

// A server that floods the stream ("data: 1" as fast as it can, the same
// number or a rising one) costs a burst of lines, then is left: the lines
// handled are counted, not the time.
TEST_F(SynkKlientTest, AFloodedEventStreamIsLeftAfterItsBurst) {
  const SynkClient pc = owner();
  // Far more lines than the client may take, so a stream read to its end would be told apart by
  // the count the server keeps.
  constexpr std::uint64_t kFlood = 2'000'000;
  // The second line is a comment and does not reach the callback. It must use up the allowance as
  // a number does, or the stream could be kept going with comments alone.
  for (const std::string line : {"data: 1", ": keep-alive"}) {
    server_->inject("GET /v1/lyt", Json{{"flood", line}, {"times", kFlood}});
    std::uint64_t handled = 0;
    auto end = listen(pc, [&](std::uint64_t) {
      ++handled;
      return true;
    });
    ASSERT_FALSE(end) << line;
    EXPECT_EQ(end.error().message,
              "Ingen forbindelse til synkroniseringsserveren: Serveren sendte flere meldinger om "
              "ændringer, end synken tager imod.");
    // The burst, and what the rate refilled meanwhile: a few hundred lines.
    EXPECT_LE(handled, static_cast<std::uint64_t>(kSynkEventBurst) * 5) << line;
    // For the comment line handled stays 0, so this count, kept by the server, is what shows that
    // the client left early.
    EXPECT_LT(server_->state()["flooded"].get<std::uint64_t>(), kFlood) << line;
  }
}

}  // namespace
}  // namespace penvik::synk
