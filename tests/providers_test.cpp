// The provider status behind "ai_status": tools found on PATH (the fake tool
// as `claude` and `codex`) and asked for their sign-in, keys in the keyring,
// the choice, the cache and the clearing of a key, through the bound commands.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command.h"
#include "dispatch.h"
#include "fake_cli_env.h"
#include "language.h"
#include "platform/credentials.h"
#include "platform/credentials_fake.h"
#include "providers.h"
#include "settings.h"

namespace fs = std::filesystem;
using penvik::Json;

namespace {

class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.env().unset("KX_AI");
    penvik::set_ui_english(false);
    penvik::set_credential_store_for_testing(&store_);
    penvik::forget_provider_statuses_for_testing();
    penvik::register_all_commands();
  }
  void TearDown() override {
    penvik::set_credential_store_for_testing(nullptr);
    penvik::forget_provider_statuses_for_testing();
    penvik::set_ui_english(false);
  }

  // The status answer of the fake `role` ("auth status" / "login status").
  void sign_in(const std::string& role, const std::string& text, int code = 0) {
    if (!fs::exists(cli_.bin() / role)) cli_.install(role);
    scenarios_[role] = Json{{"auth", {{"text", text}, {"code", code}}}};
    cli_.scenario(scenarios_);
  }
  int runs(const std::string& role) { return cli_.runs(role); }
  Json status(bool refresh) {
    const auto* handler = penvik::find_bound_command("ai_status");
    EXPECT_NE(handler, nullptr);
    auto reply = (*handler)(penvik::CallContext{}, Json{{"refresh", refresh}});
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : Json();
  }
  static const Json& entry(const Json& answer, std::string_view id) {
    for (const auto& p : answer["providers"])
      if (p["id"] == id) return p;
    static const Json none;
    return none;
  }

  penvik::testing::FakeCliEnv cli_;
  Json scenarios_ = Json::object();
  penvik::FakeCredentialStore store_;
};

TEST_F(ProvidersTest, NothingInstalledNothingChosen) {
  const Json answer = status(false);
  ASSERT_EQ(answer["providers"].size(), 4u);
  std::vector<std::string> ids;
  for (const auto& p : answer["providers"]) {
    ids.push_back(p["id"]);
    EXPECT_FALSE(p["ready"].get<bool>());
    EXPECT_TRUE(p["web"].get<bool>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ready", "detail", "web"}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "mistral"}));
  EXPECT_TRUE(answer["chosen"].is_null());
  EXPECT_EQ(entry(answer, "codex")["name"], "ChatGPT");
  EXPECT_EQ(entry(answer, "claude")["detail"],
            "Ikke fundet. Kræver Claude-programmet og et Claude Pro- eller Max-abonnement.");
}

TEST_F(ProvidersTest, ToolsAreAskedForTheirSignIn) {
  struct Case {
    std::string claude_out;
    int claude_code;
    bool ready;
  };
  const Case cases[] = {
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", 0, true},
      {R"({"loggedIn":true,"authMethod":"api_key"})", 0, false},
      {R"({"loggedIn":"true","authMethod":"claude.ai"})", 0, false},
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", 1, false},
      {"not json", 0, false},
  };
  for (const auto& c : cases) {
    sign_in("claude", c.claude_out, c.claude_code);
    cli_.env().set("ANTHROPIC_API_KEY", "sk-should-not-reach-the-tool");
    cli_.env().set("ANTHROPIC_AUTH_TOKEN", "should-not-either");
    const Json answer = status(true);
    EXPECT_EQ(entry(answer, "claude")["ready"].get<bool>(), c.ready) << c.claude_out << " exit " << c.claude_code;
    if (!c.ready) {
      EXPECT_EQ(entry(answer, "claude")["detail"],
                "Fundet, men ikke logget ind på et Pro- eller Max-abonnement. Log ind i Claude-programmet.");
    }
    EXPECT_EQ(cli_.recorded_argv("claude"), (std::vector<std::string>{"auth", "status"}));
    EXPECT_EQ(cli_.recorded("claude", "env").find("ANTHROPIC_"), std::string::npos);
  }
  cli_.env().set("OPENAI_API_KEY", "sk-should-not-reach-the-tool");
  sign_in("codex", "Logged in using ChatGPT");
  EXPECT_TRUE(entry(status(true), "codex")["ready"].get<bool>());
  EXPECT_EQ(cli_.recorded_argv("codex"), (std::vector<std::string>{"login", "status"}));
  EXPECT_EQ(cli_.recorded("codex", "env").find("OPENAI_API_KEY"), std::string::npos);
  sign_in("codex", "Not logged in", 1);
  EXPECT_FALSE(entry(status(true), "codex")["ready"].get<bool>());
}

TEST_F(ProvidersTest, KeysMakeWebProvidersReadyAndTheFirstReadyIsChosen) {
  ASSERT_TRUE(store_.write(penvik::kCredentialMistral, "Mistral API", "m-0123456789abcdefghij").has_value());
  Json answer = status(true);
  EXPECT_TRUE(entry(answer, "mistral")["ready"].get<bool>());
  EXPECT_FALSE(entry(answer, "gemini")["ready"].get<bool>());
  EXPECT_EQ(answer["chosen"], "mistral");

  // A provider named in the settings is chosen even while it is not ready, in any letter case.
  penvik::Settings s = penvik::load_settings();
  s.aiProvider = "Claude";
  ASSERT_TRUE(penvik::write_settings(s).has_value());
  EXPECT_EQ(status(false)["chosen"], "claude");
  // Under test KX_AI decides over the settings; a name of no provider does not.
  cli_.env().set("KX_AI", "GEMINI");
  EXPECT_EQ(status(false)["chosen"], "gemini");
  cli_.env().set("KX_AI", "chatgpt");
  EXPECT_EQ(status(false)["chosen"], "claude");

  // Clearing a key (and one that was never stored) answers null and shows at once.
  for (const char* name : {"mistral_clear_key", "gemini_clear_key"}) {
    auto reply = (*penvik::find_bound_command(name))(penvik::CallContext{}, Json::object());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_FALSE(store_.item(penvik::kCredentialMistral).has_value());
  EXPECT_FALSE(entry(status(false), "mistral")["ready"].get<bool>());
}

TEST_F(ProvidersTest, TheListIsKeptAMinutePerLanguage) {
  sign_in("codex", "ok");
  status(false);
  status(false);
  EXPECT_EQ(runs("codex"), 1) << "a fresh list is reused";
  status(true);
  EXPECT_EQ(runs("codex"), 2) << "refresh always probes";
  penvik::set_ui_english(true);
  const Json english = status(false);
  EXPECT_EQ(runs("codex"), 3) << "another language probes again";
  EXPECT_EQ(entry(english, "codex")["detail"], "Ready, using your own ChatGPT subscription.");
}

TEST_F(ProvidersTest, AStatusCommandThatFloodsOrWritesBadBytesCountsAsSignedOut) {
  cli_.install("claude");
  const std::string tool = (cli_.bin() / "claude").string();
  struct Row {
    std::string name;
    Json scenario;
    std::optional<std::string> output;
  };
  const Row rows[] = {
      {"far more than a status line", Json{{"steps", Json::array({Json{{"line", std::string(999, 'x')}, {"times", 3000}}})}},
       std::nullopt},
      {"bytes that are not UTF-8", Json{{"steps", Json::array({Json{{"hex", "ff fe"}}})}}, std::nullopt},
      {"a failing exit", Json{{"steps", Json::array({Json{{"hex", "6a61"}}})}, {"exit", 1}}, std::nullopt},
      {"a clean answer", Json{{"steps", Json::array({Json{{"hex", "6a61"}}})}}, "ja"},
  };
  for (const Row& r : rows) {
    cli_.scenario(Json{{"claude", r.scenario}});
    EXPECT_EQ(penvik::run_status_command({tool, "probe"}, {}), r.output) << r.name;
  }
  EXPECT_FALSE(penvik::run_status_command({(cli_.bin() / "missing").string()}, {}).has_value());
}

// The answer of one "ai_status" call through the command-line tool that runs
// the real dispatcher, in this test's HOME, data folder and PATH.
Json invoke_ai_status() {
  const fs::path invoke = fs::read_symlink("/proc/self/exe").parent_path() / "invoke";
  std::vector<std::string> argv_text{invoke.string(), "ai_status", R"({"refresh":true})"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = -1;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr,
                    &status, nullptr))
    return Json();
  std::istringstream in(out ? out : "");
  g_free(out);
  for (std::string line; std::getline(in, line);) {
    auto parsed = penvik::parse_json(line);
    if (parsed && parsed->value("call", "") == "ai_status") return (*parsed)["ok"];
  }
  return Json();
}

TEST_F(ProvidersTest, TheChoiceReachesThePageAsTheIdText) {
  penvik::Settings s = penvik::load_settings();
  s.aiProvider = "MISTRAL";
  ASSERT_TRUE(penvik::write_settings(s).has_value());
  Json answer = invoke_ai_status();
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["chosen"], "mistral");
  ASSERT_EQ(answer["providers"].size(), 4u);
  EXPECT_EQ(answer["providers"][1]["id"], "codex");
  EXPECT_EQ(answer["providers"][1]["name"], "ChatGPT");
  cli_.env().set("KX_AI", "Codex");
  EXPECT_EQ(invoke_ai_status()["chosen"], "codex");
}

TEST_F(ProvidersTest, TheToolsSignInReachesThePage) {
  cli_.env().set("KX_SPROG", "da");
  sign_in("claude", R"({"loggedIn":true,"authMethod":"claude.ai"})");
  sign_in("codex", "", 1);
  const Json answer = invoke_ai_status();
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_TRUE(entry(answer, "claude")["ready"].get<bool>());
  EXPECT_EQ(entry(answer, "claude")["detail"], "Klar, via dit eget Claude-abonnement.");
  EXPECT_FALSE(entry(answer, "codex")["ready"].get<bool>());
  EXPECT_EQ(answer["chosen"], "claude");
  EXPECT_EQ(cli_.runs("claude"), 1);
}

}  // namespace
