#include "synk/commands.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/datafolder.h"
#include "core/events.h"
#include "core/language.h"
#include "core/states.h"
#include "core_env.h"
#include "invoke_env.h"
#include "own_keyring.h"
#include "synk/db.h"
#include "synk/kerne/overfoer.h"
#include "synk/kerne/runde.h"
#include "synk/kerne/sti.h"
#include "synk/klient.h"
#include "synk/service.h"
#include "synk_server_env.h"

namespace penvik::synk {
namespace {

namespace fs = std::filesystem;
using penvik::testing::OwnKeyring;
using penvik::testing::SynkServer;
using penvik::testing::TempHome;

const std::string kAddressDa = "Serverens adresse skal begynde med https://";

// --- Rules without a server ---------------------------------------------------

TEST(SynkConnectRules, AddressesAreTrimmedAndOnlyHttpsOrThisComputerPass) {
  set_ui_english(false);
  const std::pair<std::string, std::string> accepted[] = {
      {"  https://synk.example.dk//  ", "https://synk.example.dk"},
      {"\thttps://synk.example.dk/sti/\n", "https://synk.example.dk/sti"},
      {"http://localhost:8080/x", "http://localhost:8080/x"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://localhost?x=1", "http://localhost?x=1"},
      {"https://a", "https://a"},
  };
  for (const auto& [typed, stored] : accepted) {
    auto checked = check_server_address(typed);
    ASSERT_TRUE(checked) << typed;
    EXPECT_EQ(*checked, stored) << typed;
  }
  const std::string refused[] = {
      "",
      "https://",  // "https:" once the slashes are gone
      "http://",
      "http:/",
      "http://localhost:",
      "http://localhost:80a",
      "http://LOCALHOST",
      "HTTP://localhost",
      "Https://synk.example.dk",
      "http://synk.example.dk",
      "http://127.0.0.2",
      "http://localhost.evil.dk",
      "http://user@localhost",
      "ftp://synk.example.dk",
      "synk.example.dk",
      "https://name:secret@synk.example.dk",
      "https://name@synk.example.dk/sti",
  };
  for (const std::string& typed : refused) {
    auto checked = check_server_address(typed);
    ASSERT_FALSE(checked) << typed << " -> " << *checked;
    EXPECT_EQ(checked.error().message, kAddressDa) << typed;
  }
  set_ui_english(true);
  EXPECT_EQ(check_server_address("http://").error().message,
            "The server address must begin with https://");
  set_ui_english(false);
}

TEST(SynkConnectRules, NamesAndTheOwnerWhenTheServerWouldNotSay) {
  EXPECT_EQ(device_name_or_default("   "), "Pc");
  EXPECT_EQ(device_name_or_default(""), "Pc");
  EXPECT_EQ(device_name_or_default("  Bærbar \n"), "Bærbar");
  struct Case {
    bool code;
    bool key;
    bool owner;
  };
  for (const Case c : {Case{false, true, true}, Case{true, true, false}, Case{true, false, false},
                       Case{false, false, false}})
    EXPECT_EQ(owner_when_unknown(c.code, c.key), c.owner) << c.code << c.key;
}

TEST(SynkRestoreItem, EverySixKeysAreRequiredAndOthersIgnored) {
  set_ui_english(false);
  // Numbers as a page's JSON reads: unsigned when not negative.
  const Json item = parse_json(
      R"({"path":"a.md","rev":3,"device":"Mac","deleted":17,"hash":"abc","size":4,"extra":true})")
                        .value();
  auto read = trashed_from_page(item);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->path, "a.md");
  EXPECT_EQ(read->rev, 3u);
  EXPECT_EQ(read->hash, "abc");
  EXPECT_EQ(trashed_json(*read).dump(),
            R"({"path":"a.md","rev":3,"device":"Mac","deleted":17,"hash":"abc","size":4})");
  for (const char* key : {"path", "rev", "device", "deleted", "hash", "size"}) {
    Json without = item;
    without.erase(key);
    auto refused = trashed_from_page(without);
    ASSERT_FALSE(refused) << key;
    EXPECT_TRUE(refused.error().message.starts_with("invalid args `item` for command `synk_restore`"))
        << refused.error().message;
    EXPECT_NE(refused.error().message.find(key), std::string::npos) << refused.error().message;
  }
  Json negative = item;
  negative["rev"] = -1;
  EXPECT_FALSE(trashed_from_page(negative));
}

// --- The commands through the real dispatcher ---------------------------------

// One HOME with its own keyring and XDG folders for the suite, the sync test
// server as a real process; every test starts without synk.sqlite, without a
// Documents folder and with an empty server.
class SynkCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SynkServer::available() || !fs::exists("/usr/bin/secret-tool")) return;
    home_ = new TempHome();
    keyring_ = new OwnKeyring(home_->home(), true);
    home_->env().set("DBUS_SESSION_BUS_ADDRESS", keyring_->address());
    home_->env().set("XDG_CONFIG_HOME", (home_->home() / ".config").string());
    home_->env().set("XDG_DATA_HOME", (home_->home() / ".local" / "share").string());
    server_ = new SynkServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete keyring_;
    delete home_;
    server_ = nullptr;
    keyring_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "synk_testserver or secret-tool missing (make deps-test)";
    ASSERT_EQ(keyring_->error(), "");
    ASSERT_EQ(server_->error(), "");
    server_->reset();
    set_ui_english(false);
    std::error_code ec;
    fs::remove(home_->data() / "synk.sqlite", ec);
    fs::remove_all(docs(), ec);
    fs::remove_all(home_->home() / ".config", ec);
    fs::create_directories(home_->data());
    std::ofstream(home_->data() / "settings.json") << R"({"language":"da"})";
    secret_tool({"clear", "target", "Penvik/Synk"});
  }

  static fs::path docs() { return home_->home() / "Documents"; }
  static std::string base() { return server_->base(); }

  struct Run {
    std::vector<Json> answers;
    std::vector<Json> statuses;  // payloads of "synk-status", in order
    // For each status, how many answers had been printed before it.
    std::vector<std::size_t> answered_before;
  };
  static Run run(const std::vector<std::pair<std::string, Json>>& calls, int wait_ms = 0) {
    std::vector<std::string> args;
    if (wait_ms > 0) args = {"--wait", std::to_string(wait_ms)};
    for (const auto& [name, value] : calls) {
      args.push_back(name);
      args.push_back(value.dump());
    }
    auto r = penvik::testing::run_invoke(args);
    EXPECT_EQ(r.status, 0) << r.err;
    Run out;
    out.answers = r.answers();
    EXPECT_EQ(out.answers.size(), calls.size()) << r.err;
    out.answers.resize(calls.size());
    std::size_t answered = 0;
    for (const Json& line : r.lines) {
      answered += line.contains("call");
      if (line.value("event", "") != "synk-status") continue;
      out.statuses.push_back(line["payload"]);
      out.answered_before.push_back(answered);
    }
    return out;
  }
  static Json one(const std::string& name, const Json& args = Json::object()) {
    return run({{name, args}}).answers[0];
  }
  static Json connect_args(const std::string& name = "Pc") {
    return Json{{"server", base()}, {"name", name}, {"code", nullptr},
                {"admin", SynkServer::kOwnerKey}};
  }
  // Connects as the owner; the status answered.
  static Json connect_owner() {
    const Json answer = one("synk_connect", connect_args());
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", Json());
  }

  // Rows of a query on synk.sqlite, each row's columns joined with "|".
  static std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* conn = nullptr;
    if (sqlite3_open((home_->data() / "synk.sqlite").c_str(), &conn) != SQLITE_OK) {
      sqlite3_close(conn);
      return {"(no database)"};
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          if (i > 0) row += "|";
          const auto* text = sqlite3_column_text(st, i);
          row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        out.push_back(row);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
  static std::size_t table_rows() {
    std::size_t n = 0;
    for (const char* t : {"base", "remote", "cache", "meta"})
      n += rows(std::string("SELECT * FROM ") + t).size();
    return n;
  }

  // What `secret-tool lookup target Penvik/Synk` prints, or nothing.
  static std::optional<std::string> stored_token() {
    return secret_tool({"lookup", "target", "Penvik/Synk"});
  }
  // secret-tool on the suite's keyring: what it printed, or nothing when it failed.
  static std::optional<std::string> secret_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/secret-tool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** envp =
        g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), TRUE);
    gchar* out = nullptr;
    gint status = -1;
    const bool ran = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                  nullptr, &out, nullptr, &status, nullptr);
    g_strfreev(envp);
    std::optional<std::string> printed;
    if (ran && g_spawn_check_wait_status(status, nullptr) && out && *out) printed = out;
    g_free(out);
    return printed;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& rel, const std::string& content) {
    const fs::path p = docs() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::vector<Json> requests(const std::string& method, const std::string& target_prefix) {
    std::vector<Json> out;
    const Json state = server_->state();
    for (const Json& r : state["requests"])
      if (r["method"] == method && r["target"].get<std::string>().starts_with(target_prefix))
        out.push_back(r);
    return out;
  }
  static Json server_entry(const std::string& path) {
    const Json state = server_->state();
    for (const Json& e : state["entries"])
      if (e["path"] == path) return e;
    return nullptr;
  }
  // A second owner device's client, for changes made "elsewhere".
  static SynkClient other_device() {
    auto token = register_device(synk_agent(base(), SynkServer::kOwnerKey), "Mac", std::nullopt);
    EXPECT_TRUE(token) << token.error().message;
    return synk_agent(base(), token ? token->token : "");
  }
  static void delete_on_server(const SynkClient& client, const std::string& path) {
    const Json e = server_entry(path);
    ASSERT_TRUE(e.is_object()) << path;
    const CommitOutcome done =
        commit_entry(client, {path, e["rev"].get<std::uint64_t>(), std::nullopt, 0});
    ASSERT_EQ(done.kind, CommitOutcome::Kind::ok) << done.message;
  }
  // One round in this process, as the service runs it.
  static void sync_once() {
    auto db = open_synk_db();
    ASSERT_TRUE(db) << db.error().message;
    auto config = synk_config(*db);
    ASSERT_TRUE(config) << config.error().message;
    auto done = synk_pass(PassContext{docs(), "Pc", &*db, synk_agent(config->server, config->token),
                                      [] { return std::string("2025-01-01 10.00"); }, false});
    ASSERT_TRUE(done) << done.error().message;
  }
  static std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }

  static inline TempHome* home_ = nullptr;
  static inline OwnKeyring* keyring_ = nullptr;
  static inline SynkServer* server_ = nullptr;
};

TEST_F(SynkCommandsTest, RefusedAddressesReachNoServerAndAcceptedOnesDo) {
  const std::vector<std::string> refused{"http://localhost:", "http://LOCALHOST",
                                         "HTTP://localhost",  "http://",
                                         "https://",          "https://ane:hemmelig@" + base().substr(7)};
  std::vector<std::pair<std::string, Json>> calls;
  for (const std::string& address : refused)
    calls.push_back({"synk_connect", Json{{"server", address}, {"name", "Pc"}, {"admin", "k"}}});
  const Run r = run(calls);
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(r.answers[i], Json({{"err", kAddressDa}})) << refused[i];
  EXPECT_TRUE(server_->state()["requests"].empty());
  EXPECT_FALSE(fs::exists(home_->data() / "synk.sqlite") && table_rows() > 0);

  // Accepted over http: they are sent (here to a path the server lacks, and
  // to a port where nothing listens).
  const std::string port = std::to_string(server_->port());
  const Run accepted = run({{"synk_connect", Json{{"server", "http://localhost:" + port + "/x"},
                                                  {"name", "Pc"},
                                                  {"admin", SynkServer::kOwnerKey}}},
                            {"synk_connect", Json{{"server", "http://[::1]:9"}, {"name", "Pc"}}}});
  for (const Json& a : accepted.answers) {
    ASSERT_TRUE(a.contains("err")) << a;
    EXPECT_NE(a["err"], kAddressDa);
  }
  EXPECT_TRUE(accepted.answers[1]["err"].get<std::string>().starts_with(
      "Ingen forbindelse til synkroniseringsserveren: "))
      << accepted.answers[1];
}

TEST_F(SynkCommandsTest, ConnectingTheOwnerStoresEverythingInOrder) {
  // The Documents folder is the XDG one, created when missing.
  fs::create_directories(home_->home() / ".config");
  std::ofstream(home_->home() / ".config" / "user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumenter\"\n";
  const fs::path root = home_->home() / "Dokumenter";

  const Run r = run({{"synk_connect", Json{{"server", "  " + base() + "//  "},
                                           {"name", " \t "},
                                           {"code", nullptr},
                                           {"admin", SynkServer::kOwnerKey}}}});
  ASSERT_TRUE(r.answers[0].contains("ok")) << r.answers[0];
  const Json& status = r.answers[0]["ok"];
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["owner"], true);
  EXPECT_EQ(status["started"], false);
  EXPECT_EQ(status["server"], base());
  EXPECT_EQ(status["device"], "Pc");
  EXPECT_EQ(status["root"], root.string());
  EXPECT_TRUE(status["error"].is_null());
  ASSERT_FALSE(status["log"].empty());
  EXPECT_TRUE(status["log"][0].get<std::string>().ends_with("  Forbundet til " + base() +
                                                            " som »Pc«"))
      << status["log"][0];
  ASSERT_FALSE(r.statuses.empty());
  EXPECT_EQ(r.statuses.back()["connected"], true);

  // The registration: the owner key once, as a bearer, with the name and a null code.
  const auto posted = requests("POST", "/v1/enheder");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["headers"].value("Authorization", ""),
            std::string("Bearer ") + SynkServer::kOwnerKey);
  EXPECT_EQ(posted[0]["headers"].value("Content-Type", ""), "application/json");
  const Json devices = server_->state()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Pc");

  EXPECT_EQ(rows("SELECT k, v FROM meta ORDER BY rowid"),
            (std::vector<std::string>{"server|" + base(), "device|Pc",
                                      "device_id|" + devices[0]["id"].get<std::string>(),
                                      "owner|1", "started|0"}));
  const auto token = stored_token();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->empty());
  // The token works, and the owner key is stored nowhere.
  EXPECT_TRUE(is_owner_device(synk_agent(base(), *token)).value_or(false));
  EXPECT_NE(*token, SynkServer::kOwnerKey);
  EXPECT_EQ(read(root / ".penviksynk"), "Penvik synkroniserer denne mappe.\n");
  EXPECT_FALSE(fs::exists(docs()));
}

TEST_F(SynkCommandsTest, ReconnectingEmptiesTheTablesAndLeavesAMarkerAlone) {
  write(".penviksynk", "min egen tekst");
  connect_owner();
  write("a.md", "a");
  sync_once();
  ASSERT_GT(rows("SELECT * FROM base").size(), 0u);
  const Json second = connect_owner();
  EXPECT_EQ(second["owner"], true);
  EXPECT_TRUE(rows("SELECT * FROM base").empty());
  EXPECT_TRUE(rows("SELECT * FROM remote").empty());
  EXPECT_TRUE(rows("SELECT * FROM cache").empty());
  EXPECT_EQ(rows("SELECT k FROM meta ORDER BY rowid"),
            (std::vector<std::string>{"server", "device", "device_id", "owner", "started"}));
  EXPECT_EQ(read(docs() / ".penviksynk"), "min egen tekst");
  // A dangling link in the marker's place is not followed.
  fs::remove(docs() / ".penviksynk");
  fs::create_symlink(home_->home() / "udenfor", docs() / ".penviksynk");
  connect_owner();
  EXPECT_FALSE(fs::exists(home_->home() / "udenfor"));
}

TEST_F(SynkCommandsTest, RegistrationFailuresChangeNothingHere) {
  server_->inject("POST /v1/enheder", Json{{"status", 200}, {"body", R"({"id":"d","token":"t"})"}});
  const Json ok200 = one("synk_connect", connect_args());
  EXPECT_EQ(ok200, Json({{"err", "Synkroniseringsserveren svarede 200."}}));
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(fs::exists(docs() / ".penviksynk"));

  // A wrong owner key: the server's own text.
  Json wrong = connect_args();
  wrong["admin"] = "forkert";
  const Json refused = one("synk_connect", wrong);
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("Synkroniseringsserveren")) << refused;
  EXPECT_EQ(table_rows(), 0u);
}

TEST_F(SynkCommandsTest, AKeyringThatWillNotStoreEndsTheConnectAfterTheTablesWereEmptied) {
  connect_owner();
  ASSERT_GT(table_rows(), 0u);
  fs::remove(docs() / ".penviksynk");
  {
    penvik::testing::ScopedEnv no_bus;
    no_bus.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_->home() / "no-bus").string());
    const Json answer = one("synk_connect", connect_args("Bærbar"));
    EXPECT_EQ(answer, Json({{"err", "Nøglen kunne ikke gemmes i systemets nøglering."}}));
  }
  // The earlier connection is gone; nothing of the new one was stored.
  EXPECT_EQ(table_rows(), 0u);
  EXPECT_FALSE(fs::exists(docs() / ".penviksynk"));
  EXPECT_EQ(server_->state()["devices"].size(), 2u);
}

TEST_F(SynkCommandsTest, ASecondDeviceJoinsWithAPairingCodeThatWorksOnce) {
  EXPECT_TRUE(one("synk_pairing_code").contains("err"));  // not connected
  connect_owner();
  const Json made = one("synk_pairing_code");
  ASSERT_TRUE(made.contains("ok")) << made;
  EXPECT_EQ(keys_of(made["ok"]), (std::vector<std::string>{"code", "expires"}));
  const std::string code = made["ok"]["code"];

  const Json with_code{{"server", base()}, {"name", "Bærbar"}, {"code", code}, {"admin", nullptr}};
  const Json joined = one("synk_connect", with_code);
  ASSERT_TRUE(joined.contains("ok")) << joined;
  EXPECT_EQ(joined["ok"]["owner"], false);
  EXPECT_EQ(joined["ok"]["device"], "Bærbar");
  EXPECT_EQ(rows("SELECT v FROM meta WHERE k = 'owner'"), std::vector<std::string>{"0"});
  const auto posted = requests("POST", "/v1/enheder");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_FALSE(posted[1]["headers"].contains("Authorization")) << posted[1];

  // A device that is not the owner may not make codes; the code works once.
  const Json not_owner = one("synk_pairing_code");
  ASSERT_TRUE(not_owner.contains("err")) << not_owner;
  const Json again = one("synk_connect", with_code);
  ASSERT_TRUE(again.contains("err")) << again;
  EXPECT_TRUE(again["err"].get<std::string>().starts_with("Synkroniseringsserveren: ")) << again;
  EXPECT_EQ(server_->state()["devices"].size(), 2u);
}

TEST_F(SynkCommandsTest, TheRoleFallsBackOnWhatWasGivenWhenTheServerWillNotSay) {
  connect_owner();
  struct Case {
    bool code;
    bool key;
    bool owner;
  };
  for (const Case c : {Case{false, true, true}, Case{true, true, false}, Case{true, false, false}}) {
    std::optional<std::string> code;
    if (c.code) {
      // Codes come from the owner device made first in this test.
      auto owner = register_device(synk_agent(base(), SynkServer::kOwnerKey), "Ejer", std::nullopt);
      ASSERT_TRUE(owner);
      auto made = new_pairing_code(synk_agent(base(), owner->token));
      ASSERT_TRUE(made) << made.error().message;
      code = made->code;
    }
    server_->inject("GET /v1/enheder", Json{{"status", 500}});
    const Json args{{"server", base()},
                    {"name", "Pc"},
                    {"code", code ? Json(*code) : Json(nullptr)},
                    {"admin", c.key ? Json(SynkServer::kOwnerKey) : Json(nullptr)}};
    const Json answer = one("synk_connect", args);
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["owner"], c.owner) << c.code << c.key;
    EXPECT_EQ(rows("SELECT v FROM meta WHERE k = 'owner'"),
              std::vector<std::string>{c.owner ? "1" : "0"});
  }
}

TEST_F(SynkCommandsTest, ThePreviewCountsWhatARoundWouldDoAndDoesNothing) {
  connect_owner();
  for (const char* name : {"same.md", "both.md", "gone-here.md", "gone-there.md", "revive.md"})
    write(name, std::string("først ") + name + "\n");
  sync_once();

  const SynkClient mac = other_device();
  write("up.md", "ny her");
  write("CON.md", "et navn, der ikke kan synkroniseres");
  write("both.md", "her\nførst both.md\n");
  fs::remove(docs() / "gone-here.md");
  write("revive.md", "rettet her");
  server_->control("POST", "commit", Json{{"path", "down.md"}, {"text", "ny der"}});
  server_->control("POST", "commit", Json{{"path", "both.md"}, {"text", "først both.md\nder\n"}});
  delete_on_server(mac, "gone-there.md");
  delete_on_server(mac, "revive.md");
  const Json before = server_->state();

  const Json preview = one("synk_preview");
  ASSERT_TRUE(preview.contains("ok")) << preview;
  const std::string reason = check_rel_path("CON.md").error().message();
  EXPECT_EQ(preview["ok"].dump(),
            Json({{"same", 1},
                  {"upload", 2},
                  {"download", 1},
                  {"merge", 1},
                  {"deleteLocal", 1},
                  {"deleteRemote", 1},
                  {"skipped", Json::array({Json::array({"CON.md", reason})})}})
                .dump());
  // Nothing was sent or written in the folder.
  const Json after = server_->state();
  EXPECT_EQ(after["seq"], before["seq"]);
  EXPECT_EQ(after["blobs"], before["blobs"]);
  EXPECT_EQ(read(docs() / "revive.md"), "rettet her");
  EXPECT_TRUE(fs::exists(docs() / "gone-there.md"));
  EXPECT_FALSE(fs::exists(docs() / "down.md"));

  fs::remove(docs() / ".penviksynk");
  const Json unmarked = one("synk_preview");
  ASSERT_TRUE(unmarked.contains("err")) << unmarked;
  EXPECT_EQ(unmarked["err"], "Synkmappen " + docs().string() +
                                 " mangler sin markørfil (.penviksynk). Synken venter, så en "
                                 "mappe, der ikke er tilgængelig, ikke bliver læst som slettet.");
}

TEST_F(SynkCommandsTest, ThePreviewNamesEveryFileLeftOutOnEitherSideWithItsReason) {
  connect_owner();
  // The size limit is 20 MiB, as the reason says: one byte over is left out.
  write("for stor.md", std::string(20 * 1024 * 1024 + 1, 'x'));
  write("lige til.md", std::string(20 * 1024 * 1024, 'x'));
  // Links to folders, outside the sync folder and inside it, with and
  // without server files below them.
  const fs::path elsewhere = docs().parent_path() / "andetsteds";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, docs() / "Noter");
  fs::create_symlink(elsewhere, docs() / "Ude");
  write("Arkiv/gammel.md", "g");
  fs::create_symlink(docs() / "Arkiv", docs() / "Genvej");
  server_->control("POST", "commit", Json{{"path", "Noter/a.md"}, {"text", "fra mac"}});
  // Server entries under names no device can hold.
  const std::string long_name(296, 'n');
  for (const std::string& bad :
       {std::string("../ude.md"), std::string("/etc/rod.md"), std::string("a\0b.md", 6),
        long_name + ".md"})
    server_->control("POST", "commit", Json{{"path", bad}, {"text", "mærkelig"}});
  server_->control("POST", "commit", Json{{"path", "../slettet.md"}, {"text", "s"}});
  // ... one of them deleted again there: no longer named.
  server_->control("POST", "commit", Json{{"path", "../slettet.md"}, {"delete", true}});
  const std::string link = "« er et symbolsk link her, og synken følger ikke links.";
  const std::string there = "Findes på serveren, men kan ikke hentes hertil: ";
  std::vector<std::string> want{
      Json::array({"Noter/a.md", "»Noter" + link}).dump(),
      Json::array({"Noter", "»Noter" + link}).dump(),
      Json::array({"Ude", "»Ude" + link}).dump(),
      Json::array({"Genvej", "»Genvej" + link}).dump(),
      Json::array({"for stor.md", "Filen er større end 20 MiB (20.971.520 byte)."}).dump(),
      Json::array({"../ude.md", there + check_rel_path("../ude.md").error().message()}).dump(),
      Json::array({"/etc/rod.md", there + check_rel_path("/etc/rod.md").error().message()})
          .dump(),
      Json::array({"a\xE2\x90\x80" "b.md", there + "Navnet indeholder et usynligt tegn."}).dump(),
      Json::array({long_name + ".md", there + check_rel_path(long_name + ".md").error().message()})
          .dump(),
  };
  std::sort(want.begin(), want.end());
  // Twice: the server's names are still named once the feed has passed them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Json preview = one("synk_preview");
    ASSERT_TRUE(preview.contains("ok")) << preview;
    std::vector<std::string> skipped;
    for (const Json& pair : preview["ok"]["skipped"]) skipped.push_back(pair.dump());
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, want);
    EXPECT_EQ(preview["ok"]["upload"], 2) << preview;  // lige til.md, Arkiv/gammel.md
  }

  // A change-feed page too large to read says so, and blames no connection.
  fs::remove(home_->data() / "synk.sqlite");
  connect_owner();
  server_->inject("GET /v1/aendringer", Json{{"status", 200}, {"bodyBytes", 10 * 1024 * 1024 + 1}});
  const Json big = one("synk_preview");
  ASSERT_TRUE(big.contains("err")) << big;
  EXPECT_EQ(big["err"],
            "Synkroniseringsserveren sendte en side af ændringslisten på over 10 MiB, og så meget "
            "kan synken ikke læse på én gang. Serveren skal dele listen i mindre sider.");
}

TEST_F(SynkCommandsTest, TheBinListsDeletedTextsAndARestoreCommitsTheOldContent) {
  connect_owner();
  EXPECT_EQ(one("synk_trash"), Json({{"ok", Json::array()}}));

  const SynkClient mac = other_device();
  server_->control("POST", "commit", Json{{"path", "noter/Plan.md"}, {"text", "gammel plan"}});
  server_->control("POST", "commit", Json{{"path", "b.md"}, {"text", "b"}});
  delete_on_server(mac, "noter/Plan.md");
  delete_on_server(mac, "b.md");
  const Json listed = one("synk_trash");
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_EQ(listed["ok"].size(), 2u);
  const Json& plan = listed["ok"][0]["path"] == "noter/Plan.md" ? listed["ok"][0] : listed["ok"][1];
  const Json& b = listed["ok"][0]["path"] == "b.md" ? listed["ok"][0] : listed["ok"][1];
  EXPECT_EQ(keys_of(plan),
            (std::vector<std::string>{"path", "rev", "device", "deleted", "hash", "size"}));
  EXPECT_EQ(plan["device"], "Mac");

  // The service is not running: the restore still answers null.
  EXPECT_EQ(one("synk_restore", Json{{"item", plan}}), Json({{"ok", nullptr}}));
  const Json restored = server_entry("noter/Plan.md");
  EXPECT_EQ(restored["hash"], plan["hash"]);
  EXPECT_EQ(restored["rev"], plan["rev"].get<std::uint64_t>() + 1);

  // Changed on the server since the list: the conflict message, and no round
  // is asked for from the running service.
  server_->control("POST", "commit", Json{{"path", "b.md"}, {"text", "b igen"}});
  const Json b_now = server_entry("b.md");
  const Run r = run({{"synk_start", Json::object()}, {"synk_restore", Json{{"item", b}}}}, 3000);
  EXPECT_EQ(r.answers[1], Json({{"err", "Filen er ændret, siden listen blev hentet. Se papirkurven igen."}}));
  EXPECT_EQ(server_entry("b.md"), b_now);
  int rounds = 0;
  for (const Json& s : r.statuses) rounds += s["running"] == true;
  EXPECT_EQ(rounds, 1);
}

TEST_F(SynkCommandsTest, ServiceControlsAnswerWhetherTheServiceHeardThem) {
  const Run idle = run({{"synk_now", Json::object()}, {"synk_allow_deletes", Json::object()}});
  EXPECT_EQ(idle.answers[0], Json({{"ok", false}}));
  EXPECT_EQ(idle.answers[1], Json({{"ok", false}}));
  EXPECT_TRUE(idle.statuses.empty());

  connect_owner();
  // The bin's delayed answer is a pause: the first rounds are over by then.
  server_->inject("GET /v1/papirkurv", Json{{"delayMs", 1500}});
  const Run started = run({{"synk_start", Json::object()},
                           {"synk_start", Json::object()},
                           {"synk_trash", Json::object()},
                           {"synk_now", Json::object()},
                           {"synk_allow_deletes", Json::object()},
                           {"synk_status", Json::object()}},
                          2500);
  EXPECT_EQ(started.answers[0]["ok"]["started"], true);
  EXPECT_EQ(started.answers[1]["ok"]["started"], true);
  EXPECT_EQ(started.answers[3], Json({{"ok", true}}));
  EXPECT_EQ(started.answers[4], Json({{"ok", true}}));
  // synk_status is the status of this process: started, but connected is
  // only known after set-up or connecting.
  EXPECT_EQ(started.answers[5]["ok"]["started"], true);
  EXPECT_EQ(rows("SELECT v FROM meta WHERE k = 'started'"), std::vector<std::string>{"1"});
  // One service thread hears the codes after the pause: the second start
  // replaced the first. The two codes sent at once make one or two rounds.
  int before_pause = 0;
  int after_pause = 0;
  for (std::size_t i = 0; i < started.statuses.size(); ++i) {
    if (started.statuses[i]["running"] != true) continue;
    (started.answered_before[i] >= 3 ? after_pause : before_pause) += 1;
  }
  EXPECT_GE(before_pause, 1);
  EXPECT_GE(after_pause, 1);
  EXPECT_LE(after_pause, 2);
  EXPECT_TRUE(started.statuses.back()["running"] == false) << started.statuses.back();
}

TEST_F(SynkCommandsTest, DisconnectingTwiceLeavesNothingButTheFiles) {
  connect_owner();
  write("a.md", "a");
  sync_once();
  const Run r = run({{"synk_start", Json::object()},
                     {"synk_disconnect", Json::object()},
                     {"synk_disconnect", Json::object()},
                     {"synk_now", Json::object()}});
  const Json& last = r.answers[2]["ok"];
  const std::string line = "  Koblet fra. Filerne er ikke rørt.";
  ASSERT_GE(last["log"].size(), 2u) << last;
  EXPECT_TRUE(last["log"][0].get<std::string>().ends_with(line));
  EXPECT_TRUE(last["log"][1].get<std::string>().ends_with(line));
  Json empty = last;
  empty.erase("log");
  EXPECT_EQ(empty.dump(), Json({{"connected", false},
                                {"owner", false},
                                {"started", false},
                                {"server", nullptr},
                                {"device", nullptr},
                                {"root", nullptr},
                                {"running", false},
                                {"lastSync", nullptr},
                                {"last", nullptr},
                                {"error", nullptr},
                                {"heldDeletes", 0},
                                {"twice", Json::array()}})
                              .dump());
  EXPECT_EQ(r.answers[3], Json({{"ok", false}}));
  EXPECT_EQ(table_rows(), 0u);
  EXPECT_FALSE(fs::exists(docs() / ".penviksynk"));
  EXPECT_EQ(read(docs() / "a.md"), "a");
  EXPECT_FALSE(stored_token());
  // The worker tells the server to forget the device, in its own time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->state()["devices"].empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server_->state()["devices"].empty());
  EXPECT_EQ(requests("DELETE", "/v1/enheder/mig").size(), 1u);
}

TEST_F(SynkCommandsTest, ARoundHeldByTheServerWritesNothingAfterTheDisconnect) {
  connect_owner();
  write("a.md", "a");
  for (int i = 0; i < 5; ++i)
    server_->control("POST", "commit", Json{{"path", "fra-mac-" + std::to_string(i) + ".md"},
                                            {"text", "x"}});
  // The round's first request waits at the server; the bin's call (delayed
  // too) lets the round reach it before the disconnect.
  server_->inject("GET /v1/aendringer", Json{{"delayMs", 2500}});
  server_->inject("GET /v1/papirkurv", Json{{"delayMs", 700}});
  const Run r = run({{"synk_start", Json::object()},
                     {"synk_trash", Json::object()},
                     {"synk_disconnect", Json::object()}},
                    4000);
  ASSERT_TRUE(r.answers[2].contains("ok")) << r.answers[2];
  EXPECT_EQ(requests("GET", "/v1/aendringer").size(), 1u);
  EXPECT_EQ(table_rows(), 0u) << rows("SELECT k, v FROM meta").size();
  ASSERT_FALSE(r.statuses.empty());
  const Json& final_status = r.statuses.back();
  EXPECT_EQ(final_status["connected"], false);
  EXPECT_TRUE(final_status["error"].is_null()) << final_status;
  EXPECT_TRUE(final_status["lastSync"].is_null()) << final_status;
  EXPECT_EQ(final_status["running"], false);
}

// --- The start-up step ----------------------------------------------------------

TEST_F(SynkCommandsTest, StartUpShowsTheStoredConnectionAndAsksForTheRole) {
  EventRecorder events;
  set_event_sink(&events);
  restore_synk_at_start();  // nothing stored: no status, and no database made
  EXPECT_TRUE(events.take().empty());
  auto folder = data_folder();
  ASSERT_TRUE(folder);
  EXPECT_FALSE(std::filesystem::exists(*folder / "synk.sqlite"));

  connect_owner();
  {
    auto db = open_synk_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(meta_put(*db, "owner", "0"));
  }
  // The role on the server is looked up only when it is not stored.
  restore_synk_at_start();
  auto first = events.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "synk-status");
  EXPECT_EQ(first[0].payload["connected"], true);
  EXPECT_EQ(first[0].payload["owner"], false);
  EXPECT_EQ(first[0].payload["started"], false);
  EXPECT_EQ(first[0].payload["server"], base());
  EXPECT_EQ(first[0].payload["root"], docs().string());

  {
    auto db = open_synk_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(sqlite3_exec(db->handle(), "DELETE FROM meta WHERE k = 'owner'", nullptr, nullptr,
                             nullptr) == SQLITE_OK);
  }
  restore_synk_at_start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rows("SELECT v FROM meta WHERE k = 'owner'").empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rows("SELECT v FROM meta WHERE k = 'owner'"), std::vector<std::string>{"1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto later = events.take();
  ASSERT_GE(later.size(), 2u);
  EXPECT_EQ(later.back().payload["owner"], true);
  EXPECT_EQ(requests("GET", "/v1/aendringer").size(), 0u);  // not started: no round
  set_event_sink(nullptr);
}

}  // namespace
}  // namespace penvik::synk
