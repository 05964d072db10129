// The provider status behind "ai_status": tools found on PATH (the fake tool
// as `claude` and `codex`) and asked for their sign-in, keys in the keyring,
// the choice, the cache and the clearing of a key, through the bound commands.
#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "ai/gemini.h"
#include "ai/mistral.h"
#include "ai/providers.h"
#include "core/command.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "fake_cli_env.h"
#include "fake_provider_env.h"
#include "main_loop.h"
#include "own_keyring.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/credentials_fake.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using penvik::Json;

namespace {

using penvik::testing::OwnKeyring;

// Runs the provider code against fake command-line tools and a fake keyring. The credential store,
// status cache, language and clock belong to the process and not to the fixture, so SetUp puts
// them in a known state and TearDown must undo them, or one test would decide the next one's
// answers.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the developer's shell would override the choice the tests set up.
    cli_.env().unset("KX_AI");
    penvik::set_ui_english(false);
    penvik::set_credential_store_for_testing(&store_);
    // A list probed by an earlier test could still be under a minute old and would be reused.
    penvik::forget_provider_statuses_for_testing();
    penvik::register_all_commands();
  }
  void TearDown() override {
    // The process holds a pointer to store_, which is destroyed with the fixture, so it must be
    // taken back first.
    penvik::set_credential_store_for_testing(nullptr);
    penvik::forget_provider_statuses_for_testing();
    penvik::set_ui_english(false);
    penvik::clear_clock_for_testing();
  }

  // The status answer of the fake `role` ("auth status" / "login status").
  void sign_in(const std::string& role, const std::string& text, int code = 0) {
    // Installing is done once per tool, so a test can call sign_in again just to change the
    // answer.
    if (!fs::exists(cli_.bin() / role)) cli_.install(role);
    // Answers gather in scenarios_ and the whole set is handed over each time, so signing in codex
    // does not lose what claude was told to say.
    scenarios_[role] = Json{{"auth", {{"text", text}, {"code", code}}}};
    cli_.scenario(scenarios_);
  }
  int runs(const std::string& role) { return cli_.runs(role); }
  // Calls the bound handler directly, in this process. With refresh false the cached list may be
  // used; tests that have just changed a tool's answer pass true.
  Json status(bool refresh) {
    const auto* handler = penvik::find_bound_command("ai_status");
    EXPECT_NE(handler, nullptr);
    auto reply = (*handler)(penvik::CallContext{}, Json{{"refresh", refresh}});
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : Json();
  }
  // The result is a reference into `answer`, so a temporary passed here lasts only to the end of
  // the statement: read a value from it at once. An unknown id gives a null value, on which
  // get<bool>() throws.
  static const Json& entry(const Json& answer, std::string_view id) {
    for (const auto& p : answer["providers"])
      if (p["id"] == id) return p;
    static const Json none;
    return none;
  }

  penvik::testing::FakeCliEnv cli_;
  // What each fake tool has been told to answer so far, by role.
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
    // The list is compared in order, so it pins both which members the page receives and their
    // sequence.
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ready", "detail", "web"}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "mistral"}));
  // Nothing is ready and the settings name nobody, so the choice is null and not a default.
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
  // Ready takes all three: exit code 0, loggedIn as a real boolean and authMethod "claude.ai". The
  // string "true", an API key sign-in and a right answer with exit code 1 each fail one of them.
  const Case cases[] = {
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", 0, true},
      {R"({"loggedIn":true,"authMethod":"api_key"})", 0, false},
      {R"({"loggedIn":"true","authMethod":"claude.ai"})", 0, false},
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", 1, false},
      {"not json", 0, false},
  };
  for (const auto& c : cases) {
    sign_in("claude", c.claude_out, c.claude_code);
    // Keys in the environment could make the tool sign in with them and not with the subscription.
    // They are set here so that the recorded environment can show they were held back.
    cli_.env().set("ANTHROPIC_API_KEY", "sk-should-not-reach-the-tool");
    cli_.env().set("ANTHROPIC_AUTH_TOKEN", "should-not-either");
    // A forced probe, since the list from the previous row would otherwise be reused.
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
  // Mistral is last in the list but the only one ready, so being chosen shows that readiness
  // counts and not position.
  ASSERT_TRUE(store_.write(penvik::kCredentialMistral, "Mistral API", "m-0123456789abcdefghij").has_value());
  Json answer = status(true);
  EXPECT_TRUE(entry(answer, "mistral")["ready"].get<bool>());
  EXPECT_FALSE(entry(answer, "gemini")["ready"].get<bool>());
  EXPECT_EQ(answer["chosen"], "mistral");

  // A provider named in the settings is chosen even while it is not ready, in any letter case.
  penvik::Settings s = penvik::load_settings();
  s.aiProvider = "Claude";
  ASSERT_TRUE(penvik::write_settings(s).has_value());
  // No refresh is needed: the choice is worked out again on each call, even when the list of
  // statuses comes from the cache.
  EXPECT_EQ(status(false)["chosen"], "claude");
  // Under test KX_AI decides over the settings; a name of no provider does not.
  cli_.env().set("KX_AI", "GEMINI");
  EXPECT_EQ(status(false)["chosen"], "gemini");
  // "chatgpt" is the name shown to users, while the id is codex, so the value is ignored and the
  // settings decide again.
  cli_.env().set("KX_AI", "chatgpt");
  EXPECT_EQ(status(false)["chosen"], "claude");

  // Clearing a key (and one that was never stored) answers null and shows at once.
  for (const char* name : {"mistral_clear_key", "gemini_clear_key"}) {
    auto reply = (*penvik::find_bound_command(name))(penvik::CallContext{}, Json::object());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_FALSE(store_.item(penvik::kCredentialMistral).has_value());
  // Asked without refresh, so this only holds if clearing a key also drops the cached list.
  EXPECT_FALSE(entry(status(false), "mistral")["ready"].get<bool>());
}

TEST_F(ProvidersTest, TheListIsKeptAMinutePerLanguage) {
  // Exit code 0 with the text "ok" is enough for codex to count as ready, unlike claude, whose
  // output is parsed.
  sign_in("codex", "ok");
  status(false);
  status(false);
  EXPECT_EQ(runs("codex"), 1) << "a fresh list is reused";
  status(true);
  EXPECT_EQ(runs("codex"), 2) << "refresh always probes";
  // The detail texts are part of the cached list, so one made in Danish cannot serve an English
  // page.
  penvik::set_ui_english(true);
  const Json english = status(false);
  EXPECT_EQ(runs("codex"), 3) << "another language probes again";
  EXPECT_EQ(entry(english, "codex")["detail"], "Ready, using your own ChatGPT subscription.");
}

TEST_F(ProvidersTest, TheListGoesStaleWhenTheClockPassesAMinute) {
  penvik::set_clock_for_testing(1'700'000'000'000, 5'000'000);
  sign_in("codex", "ok");
  status(false);
  // One millisecond short of the limit. The call that follows reuses the list but does not renew
  // it: with one more millisecond its age is 60,000 and it is probed again.
  penvik::advance_clock_for_testing(59'999);
  status(false);
  EXPECT_EQ(runs("codex"), 1);
  penvik::advance_clock_for_testing(1);
  status(false);
  EXPECT_EQ(runs("codex"), 2) << "sixty seconds old is stale";
}

TEST_F(ProvidersTest, AStatusCommandPastItsLimitIsStoppedWithItsGroup) {
  cli_.install("claude");
  // The tool first starts a process of its own and then hangs, so killing only the tool would
  // leave the other one running.
  cli_.scenario(Json{{"claude", Json{{"steps", Json::array({Json{{"grandchild", true}}, Json{{"hang", true}}})}}}});
  // A limit of one second in place of the default keeps the test short.
  EXPECT_FALSE(penvik::run_status_command({(cli_.bin() / "claude").string(), "probe"}, {}, std::chrono::seconds(1))
                   .has_value());
  for (const char* item : {"pid", "grandchild"}) {
    const std::string text = cli_.recorded("claude", item);
    ASSERT_FALSE(text.empty()) << item;
    const pid_t pid = std::stoi(text);
    // The group was killed; a grandchild may linger as a zombie of init for a moment.
    bool gone = false;
    // Up to 1200 rounds of 50 ms, a minute in all, so that a loaded machine does not fail the
    // test.
    for (int i = 0; i < 1200 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The process name stands in parentheses and may itself contain spaces or a parenthesis, so
      // the last one is searched for. In "412 (claude) Z 1" the state is the character two places
      // after it. An empty line means the process is gone.
      const auto close = line.rfind(')');
      gone = line.empty() || (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << item << " " << pid << " still runs";
  }
}

TEST_F(ProvidersTest, AStatusCommandThatFloodsOrWritesBadBytesCountsAsSignedOut) {
  cli_.install("claude");
  const std::string tool = (cli_.bin() / "claude").string();
  struct Row {
    std::string name;
    Json scenario;
    std::optional<std::string> output;
  };
  // The first row writes about 3 MB, 3000 lines of 999 characters. The last two print the same
  // valid text, and only the exit code separates them.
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
  // A program that cannot be started counts as no answer, just like one that fails.
  EXPECT_FALSE(penvik::run_status_command({(cli_.bin() / "missing").string()}, {}).has_value());
}

// The output lines of the command-line tool that runs the real dispatcher,
// in this test's HOME, data folder, PATH and session bus.
std::vector<Json> invoke_lines(std::vector<std::string> argv_text, std::string* raw = nullptr) {
  // The tool is looked for next to the running test binary, whatever the current folder is.
  const fs::path invoke = fs::read_symlink("/proc/self/exe").parent_path() / "invoke";
  argv_text.insert(argv_text.begin(), invoke.string());
  std::vector<char*> argv;
  // These pointers lead into argv_text, so the program's path has to be inserted before this loop
  // and the strings left alone afterwards.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  // The null environment lets the child inherit this process's own, which is how variables set
  // through cli_.env() reach it. The call blocks until the child ends and collects both streams.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                    nullptr))
    return {};
  const std::string text = out ? out : "";
  // Standard error is included only in the raw text, where a test can search for leaks or print it
  // on failure. The parsed lines come from standard output alone.
  if (raw) *raw = text + (err ? err : "");
  g_free(out);
  g_free(err);
  std::istringstream in(text);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);)
    if (auto parsed = penvik::parse_json(line)) lines.push_back(*parsed);
  return lines;
}

// The answer of one "ai_status" call through the real dispatcher.
Json invoke_ai_status() {
  // The tool prints one JSON line per call along with others, so the line is picked by its call
  // name. A call that failed or is missing gives a value that is not an object, which the callers
  // check first.
  for (const Json& line : invoke_lines({"ai_status", R"({"refresh":true})"}))
    if (line.value("call", "") == "ai_status") return line["ok"];
  return Json();
}

TEST_F(ProvidersTest, TheChoiceReachesThePageAsTheIdText) {
  penvik::Settings s = penvik::load_settings();
  // Written in capitals and expected back in lower case, so the page can compare the choice
  // directly with the ids in the list.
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

TEST_F(ProvidersTest, TheChoiceThroughTheRealDispatcher) {
  struct Row {
    std::optional<std::string> kx_test;
    std::optional<std::string> kx_ai;
    std::optional<std::string> setting;
    Json chosen;
  };
  // KX_AI counts only while KX_TEST is set, and an empty value is enough, as the second row shows.
  // In the fourth it is not set, so "claude" in KX_AI loses to the setting. A name of no provider
  // is skipped in either place, and with nothing ready the result is null.
  const Row rows[] = {
      {"1", "GEMINI", "claude", "gemini"},
      {"", "mistral", std::nullopt, "mistral"},
      {"1", "chatgpt", "claude", "claude"},
      {std::nullopt, "claude", "mistral", "mistral"},
      {std::nullopt, std::nullopt, "Claude", "claude"},
      {std::nullopt, std::nullopt, "ingen", nullptr},
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  for (const Row& r : rows) {
    // Unset and empty are different cases here, hence the optional and the explicit unset.
    if (r.kx_test) cli_.env().set("KX_TEST", *r.kx_test);
    else cli_.env().unset("KX_TEST");
    if (r.kx_ai) cli_.env().set("KX_AI", *r.kx_ai);
    else cli_.env().unset("KX_AI");
    // Loading before changing keeps the other settings as they are; an empty optional clears the
    // provider left by the previous row.
    penvik::Settings s = penvik::load_settings();
    s.aiProvider = r.setting;
    ASSERT_TRUE(penvik::write_settings(s).has_value());
    const Json answer = invoke_ai_status();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["chosen"], r.chosen) << r.kx_test.value_or("-") << " " << r.kx_ai.value_or("-") << " "
                                          << r.setting.value_or("-");
  }
}

TEST_F(ProvidersTest, TheSettingsOnlyChoiceReadsTheIdStrictly) {
  cli_.env().unset("KX_TEST");
  // With one provider ready, a fall back to the first ready one becomes visible: it yields
  // Mistral.
  ASSERT_TRUE(store_.write(penvik::kCredentialMistral, "Mistral API", "m-0123456789abcdefghij").has_value());
  struct Row {
    std::optional<std::string> setting;
    std::optional<penvik::Provider> chosen;
    std::optional<penvik::Provider> configured;
  };
  // The two functions part on two points. chosen_provider takes the id in any letter case and
  // falls back to a ready provider; configured_provider wants the exact lower-case id and
  // otherwise gives nothing, even though Mistral is ready.
  const Row rows[] = {
      {"Claude", penvik::Provider::claude, std::nullopt},
      {"claude", penvik::Provider::claude, penvik::Provider::claude},
      {std::nullopt, penvik::Provider::mistral, std::nullopt},
      {"ingen", penvik::Provider::mistral, std::nullopt},
  };
  for (const Row& r : rows) {
    penvik::Settings s = penvik::load_settings();
    s.aiProvider = r.setting;
    ASSERT_TRUE(penvik::write_settings(s).has_value());
    EXPECT_EQ(penvik::chosen_provider(), r.chosen) << r.setting.value_or("null");
    EXPECT_EQ(penvik::configured_provider(), r.configured) << r.setting.value_or("null");
  }
  // Under test with KX_AI set, both follow it.
  cli_.env().set("KX_TEST", "1");
  cli_.env().set("KX_AI", "Gemini");
  EXPECT_EQ(penvik::configured_provider(), penvik::Provider::gemini);
}

TEST_F(ProvidersTest, RequestsGoToTheChosenProviderOrSayNothingIsSetUp) {
  // Takes KX_AI out of play, so the settings and the readiness of the providers decide.
  cli_.env().unset("KX_TEST");
  penvik::AiRequest request;
  request.prompt = "Svar.";
  request.schema = Json{{"type", "object"}};
  request.time_limit = std::chrono::seconds(60);
  std::vector<Json> sent;
  // Collects what would go to the caller's progress channel. The vector is captured by reference
  // and must outlive the requests.
  request.progress.send_fn = [&sent](const Json& record) { sent.push_back(record); };
  for (const bool english : {false, true}) {
    penvik::set_ui_english(english);
    auto answer = penvik::ask_ai(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message,
              english ? "AI help is not set up. Choose Claude, ChatGPT, Gemini or Mistral in Settings."
                      : "AI-hjælpen er ikke sat op. Vælg Claude, ChatGPT, Gemini eller Mistral under Indstillinger.");
    // Both ways in have to give the same message, so the user is told the same thing whichever
    // command asked.
    EXPECT_EQ(penvik::ask_ai_simple("Svar.", Json{{"type", "object"}}, "main").error().message, answer.error().message);
  }
  EXPECT_TRUE(sent.empty());
  penvik::set_ui_english(false);

  // The fake Claude tool, signed in, reports a step and answers.
  cli_.install("claude");
  // The tool is told to answer the sign-in question and, for a request, to print three lines: a
  // start, a web search, which counts as a progress step, and the result. The scenario is handed
  // over directly because sign_in only sets the first part.
  cli_.scenario(Json{
      {"claude",
       Json{{"auth", {{"text", R"({"loggedIn":true,"authMethod":"claude.ai"})"}, {"code", 0}}},
            {"steps",
             Json::array({Json{{"line", R"({"type":"system","subtype":"init","apiKeySource":"none"})"}},
                          Json{{"line", R"({"type":"assistant","message":{"content":[{"type":"tool_use",)"
                                        R"("name":"WebSearch","input":{"query":"vejret"}}]}})"}},
                          Json{{"line", R"({"type":"result","is_error":false,"structured_output":{"svar":"ja"}})"}}})}}}});
  // The requests above probed while no tool was installed. Without this the cached list could
  // still say so, and Claude would not be picked.
  penvik::forget_provider_statuses_for_testing();
  auto simple = penvik::ask_ai_simple("Svar.", Json{{"type", "object"}}, "main");
  ASSERT_TRUE(simple.has_value()) << simple.error().message;
  EXPECT_EQ(simple->provider, penvik::Provider::claude);
  EXPECT_EQ(penvik::to_compact(simple->answer.value), R"({"svar":"ja"})");
  // One run for the sign-in status and one for the request itself; a third would mean the status
  // was probed twice.
  EXPECT_EQ(cli_.runs("claude"), 2) << "one status probe and one request";
  // ask_ai_simple takes no progress channel, so the search step must not turn up here.
  EXPECT_TRUE(sent.empty());
  // The same tool through ask_ai reports its step on the caller's channel.
  auto full = penvik::ask_ai(request);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_FALSE(sent.empty());
}

// The commands that ask the model without a progress channel, through the
// real dispatcher, started from one window with the tool never answering:
// another window's Stop leaves the request running, the starting window's
// Stop ends it and its process at once.
TEST_F(ProvidersTest, OnlyTheStartingWindowStopsACommandsRequest) {
  struct Row {
    std::string command;
    Json args;
  };
  // One row for each command, with just enough arguments for it to get as far as starting the
  // tool.
  const Row rows[] = {
      {"ai_command",
       Json{{"instruction", "Find gentagelser."}, {"output", "findings"}, {"text", "Vi gik."}, {"builtin", true}}},
      {"ai_design_command", Json{{"description", "Find lange sætninger."}, {"catalog", "find_long_sentences"}}},
      {"structure_suggest",
       Json{{"text", "Først en scene.\n\nSå perspektivet.\n"},
            {"parts", Json::array({Json{{"id", "a"}, {"title", "Scene"}, {"text", "Først en scene."}},
                                   Json{{"id", "b"}, {"title", ""}, {"text", "Så perspektivet."}}})},
            {"model", ""}}},
  };
  cli_.install("claude");
  // Both variables are needed: KX_AI decides only while KX_TEST is set.
  cli_.env().set("KX_TEST", "1");
  cli_.env().set("KX_AI", "claude");
  cli_.scenario(Json{{"claude",
                      {{"steps", Json::array({Json{{"line", R"({"type":"system","subtype":"init","apiKeySource":"none"})"}},
                                              Json{{"hang", true}}})}}}});
  // Sends a Stop as if from the named window and runs the main loop until it is answered.
  // Capturing by reference works because the wait is over before the function returns, unless it
  // times out.
  auto stop_from = [](const std::string& window) {
    penvik::CallContext ctx;
    ctx.window = window;
    bool answered = false;
    EXPECT_TRUE(penvik::dispatch_command("claude_cancel", Json::object(), ctx,
                                         [&](penvik::Reply) { answered = true; }));
    EXPECT_TRUE(penvik::testing::run_until([&] { return answered; }));
  };
  for (const Row& r : rows) {
    // The record of the previous row would otherwise satisfy the wait below at once and give the
    // pid of a process already gone.
    cli_.clear_record();
    penvik::CallContext ctx;
    ctx.window = "tekst-2";
    // Shared with the callback, since a failed ASSERT leaves the test while the request may still
    // be running, and a late answer would then write to a variable that no longer exists.
    auto reply = std::make_shared<std::optional<penvik::Reply>>();
    ASSERT_TRUE(penvik::dispatch_command(r.command, r.args, ctx,
                                         [reply](penvik::Reply answer) { *reply = std::move(answer); }));
    // Once the tool has recorded its input it is running and has been given the request, so there
    // is a process for Stop to end and a pid to read.
    ASSERT_TRUE(cli_.wait_for_record("claude", "stdin")) << r.command;
    const pid_t pid = std::stoi(cli_.recorded("claude", "pid"));

    stop_from("main");
    // Here the wait is meant to run out: 300 ms without an answer shows that the request survived
    // the other window's Stop.
    EXPECT_FALSE(penvik::testing::run_until([&] { return reply->has_value(); }, 300))
        << r.command << ": another window's Stop changes nothing";
    EXPECT_TRUE(penvik::testing::process_running(pid)) << r.command;

    stop_from("tekst-2");
    // Well short of the request's own 180 s limit.
    ASSERT_TRUE(penvik::testing::run_until([&] { return reply->has_value(); }, 30'000)) << r.command;
    ASSERT_FALSE(reply->value().has_value()) << r.command;
    EXPECT_EQ(reply->value().error().message, "Claude stoppede uden at svare. Prøv igen.") << r.command;
    // The answer alone is not enough; the tool's process must be gone as well, or it would go on
    // working for nobody.
    EXPECT_TRUE(penvik::testing::process_gone(pid)) << r.command;
  }
}

TEST_F(ProvidersTest, TheToolsSignInReachesThePage) {
  // The dispatcher runs in a process of its own, where set_ui_english has no effect, so its
  // language is set through the environment.
  cli_.env().set("KX_SPROG", "da");
  sign_in("claude", R"({"loggedIn":true,"authMethod":"claude.ai"})");
  sign_in("codex", "", 1);
  const Json answer = invoke_ai_status();
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_TRUE(entry(answer, "claude")["ready"].get<bool>());
  EXPECT_EQ(entry(answer, "claude")["detail"], "Klar, via dit eget Claude-abonnement.");
  EXPECT_FALSE(entry(answer, "codex")["ready"].get<bool>());
  EXPECT_EQ(answer["chosen"], "claude");
  // Finding the tool, its status and the choice must all come from a single run of it.
  EXPECT_EQ(cli_.runs("claude"), 1);
}

// --- Storing and clearing a key ---------------------------------------------

Json answer_with(int code) {
  Json a{{"status", code}};
  // One body serves both services, so the tests can use the same answer on either route. Any code
  // but 200 carries an error message for the caller to pass on.
  a["json"] = code == 200 ? Json{{"candidates", Json::array()}, {"choices", Json::array()}}
                          : Json{{"error", {{"message", "API key not valid."}}}};
  return a;
}

// The key commands in the process with the fake keyring and the fake services.
class KeyCommandsTest : public ProvidersTest {
 protected:
  void SetUp() override {
    // Checked before anything is started, so a build without the fake service skips these tests.
    // TearDown still runs after a skip.
    if (!penvik::testing::FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    ProvidersTest::SetUp();
    // Held in an optional because it must not start when the test is skipped.
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
    server_->point(cli_.env(), "KX_GEMINI_URL");
    // Both services point to the same server, which tells them apart by route. Requests are
    // therefore counted together.
    cli_.env().set("KX_MISTRAL_URL", server_->base());
    cli_.env().set("KX_SPROG", "da");
  }
  // Returns the reply unopened, unlike status(), because these tests also look at the errors.
  penvik::Reply call(const std::string& name, const Json& args) {
    const auto* handler = penvik::find_bound_command(name);
    EXPECT_NE(handler, nullptr) << name;
    return (*handler)(penvik::CallContext{}, args);
  }
  std::optional<penvik::testing::FakeProvider> server_;
};

TEST_F(KeyCommandsTest, AKeyIsCheckedTestedThenStoredTrimmed) {
  const std::string good = "AIzaSy-0123456789abcdefghij";
  struct Service {
    std::string id;
    std::string_view target;
    std::string user;
    std::string refusal_da;
    std::string refusal_en;
  };
  const Service services[] = {
      {"gemini", penvik::kCredentialGemini, "Gemini API", "Det ligner ikke en nøgle fra Google AI Studio.",
       "That does not look like a key from Google AI Studio."},
      {"mistral", penvik::kCredentialMistral, "Mistral API", "Det ligner ikke en nøgle fra Mistral AI Studio.",
       "That does not look like a key from Mistral AI Studio."},
  };
  // A line break inside would end the header line the key is sent in.
  const std::string refused[] = {std::string(19, 'k'), "AIzaSy-0123 456789abcdefghij", good + "\r\nX-Extra: 1",
                                 "AIzaSy-0123456789\nabcdefghij", "   \t\n", ""};
  // A refusal depends on the key's form alone: too short, a space or line break inside, or nothing
  // left after trimming. It has to come before any request and before any write, which the two
  // checks after the loop confirm.
  for (const Service& sv : services) {
    for (const std::string& key : refused) {
      penvik::set_ui_english(false);
      auto reply = call(sv.id + "_set_key", Json{{"key", key}});
      ASSERT_FALSE(reply.has_value()) << sv.id << " took " << key;
      EXPECT_EQ(reply.error().message, sv.refusal_da);
      penvik::set_ui_english(true);
      EXPECT_EQ(call(sv.id + "_set_key", Json{{"key", key}}).error().message, sv.refusal_en);
    }
    EXPECT_TRUE(server_->requests().empty()) << "a refused key is never sent";
    EXPECT_FALSE(store_.item(sv.target).has_value());
  }
  penvik::set_ui_english(false);

  for (const Service& sv : services) {
    server_->scenario(Json{{sv.id, Json::array({answer_with(200)})}});
    // Requests are not cleared between the two services, so the count is taken as a difference.
    const std::size_t before = server_->requests().size();
    // Also fills the cache with a list that says not ready, so the later check without refresh
    // passes only if storing the key renews it.
    EXPECT_FALSE(entry(status(false), sv.id)["ready"].get<bool>());
    // Space, line break, tab and no-break space around the key are all trimmed, as they easily
    // come along when a key is pasted.
    auto reply = call(sv.id + "_set_key", Json{{"key", " \n" + good + "\t\u00a0"}});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_TRUE(reply->is_null());
    ASSERT_EQ(server_->requests().size(), before + 1);
    const Json sent = server_->requests().back();
    EXPECT_EQ(sent["route"], sv.id);
    // The key travels in a header, which is why a line break inside it has to be refused.
    EXPECT_NE(penvik::to_compact(sent["headers"]).find(good), std::string::npos);
    EXPECT_NE(sent["body"].get<std::string>().find("Svar med ordet ja."), std::string::npos);
    ASSERT_TRUE(store_.item(sv.target).has_value());
    EXPECT_EQ(store_.item(sv.target)->bytes, good);
    EXPECT_EQ(store_.item(sv.target)->user, sv.user);
    EXPECT_TRUE(entry(status(false), sv.id)["ready"].get<bool>()) << "the cache was refreshed";

    // A refused key leaves the stored one alone and answers the service's message.
    server_->scenario(Json{{sv.id, Json::array({answer_with(401)})}});
    reply = call(sv.id + "_set_key", Json{{"key", "another-key-0123456789xyz"}});
    ASSERT_FALSE(reply.has_value());
    const Json body = answer_with(401)["json"];
    // The expected text is built by the service's own error function from the same code and body,
    // so the test does not pin its wording.
    EXPECT_EQ(reply.error().message, sv.id == "gemini" ? penvik::gemini_error(401, body)
                                                       : penvik::mistral_error(401, body));
    EXPECT_EQ(store_.item(sv.target)->bytes, good);
    // An error message may end up on the screen or in a log and must not repeat the key that was
    // tried.
    EXPECT_EQ(reply.error().message.find("another-key"), std::string::npos);
  }

  // A store that will not write answers the keyring's message after a good test.
  store_.set_write_fails(true);
  // The service accepts the key here, so the error can only come from the store. The earlier key
  // has to remain in place.
  server_->scenario(Json{{"mistral", Json::array({answer_with(200)})}});
  auto reply = call("mistral_set_key", Json{{"key", "newer-key-0123456789xyz"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "Nøglen kunne ikke gemmes i systemets nøglering.");
  EXPECT_EQ(store_.item(penvik::kCredentialMistral)->bytes, good);
}

TEST_F(KeyCommandsTest, ClearingAnswersTheStoreThatDidNotAnswer) {
  ASSERT_TRUE(store_.write(penvik::kCredentialGemini, "Gemini API", "AIzaSy-0123456789abcdefghij").has_value());
  // Leaves a cached list with Gemini ready, so the final check needs a new probe to pass.
  EXPECT_TRUE(entry(status(false), "gemini")["ready"].get<bool>());
  store_.set_unavailable(true);
  for (const bool english : {false, true}) {
    penvik::set_ui_english(english);
    auto reply = call("gemini_clear_key", Json::object());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, english ? "The key could not be removed from the system keyring."
                                             : "Nøglen kunne ikke fjernes fra systemets nøglering.");
  }
  // Probed again either way: an unreadable store shows the key as absent.
  EXPECT_FALSE(entry(status(false), "gemini")["ready"].get<bool>());
}

// What secret-tool reads under `target` on the bus, or nothing.
std::optional<std::string> secret_tool_lookup(const std::string& target) {
  std::string tool = "/usr/bin/secret-tool";
  if (!fs::exists(tool)) return std::nullopt;
  std::vector<std::string> argv_text{tool, "lookup", "target", target};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = -1;
  // Standard error is dropped, and since the child inherits the environment it asks the keyring on
  // whatever bus the test has set.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr,
                    &status, nullptr))
    return std::nullopt;
  std::string text = out ? out : "";
  g_free(out);
  // A failing exit code means the lookup gave nothing, so it is reported as no value and not as an
  // empty key.
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

// The answers of one tool run, by call, in order.
std::vector<Json> answers(const std::vector<Json>& lines) {
  // Lines without a call name are left out. Each of the others is reduced to its ok or err member,
  // so that tests can check how many answers there were and in which order.
  std::vector<Json> out;
  for (const Json& line : lines)
    if (line.contains("call")) out.push_back(line.contains("ok") ? Json{{"ok", line["ok"]}} : Json{{"err", line["err"]}});
  return out;
}

TEST_F(KeyCommandsTest, TheRealProgramKeepsKeysInTheSecretService) {
  if (!fs::exists("/usr/bin/secret-tool")) GTEST_SKIP() << "secret-tool is not installed (make deps-test)";
  // A keyring of the test's own, so the developer's real one is neither read nor changed. The
  // address must be set before the first run, because each child takes it from the environment.
  OwnKeyring keyring(cli_.home(), true);
  ASSERT_EQ(keyring.error(), "");
  cli_.env().set("DBUS_SESSION_BUS_ADDRESS", keyring.address());
  const std::string key = "AIzaSy-real-keyring-0123456789";
  // Gathers the output of each run, to be searched for keys at the end together with the log
  // files.
  std::string seen;
  auto add_seen = [&](const std::string& raw) { seen += raw; };

  std::string raw;
  // Two calls in one run, each refused for its form, so the fake service must not have seen a
  // request.
  auto lines = invoke_lines({"gemini_set_key", Json{{"key", std::string(19, 'k')}}.dump(), "gemini_set_key",
                             Json{{"key", "AIzaSy-0123 456789abcdef"}}.dump()},
                            &raw);
  add_seen(raw);
  ASSERT_EQ(answers(lines).size(), 2u) << raw;
  for (const Json& a : answers(lines)) EXPECT_EQ(a["err"], "Det ligner ikke en nøgle fra Google AI Studio.");
  EXPECT_TRUE(server_->requests().empty());

  server_->scenario(Json{{"gemini", Json::array({answer_with(200)})}});
  // Key and status are asked for in the same run without refresh, so the second answer shows what
  // the program knows right after storing.
  lines = invoke_lines({"gemini_set_key", Json{{"key", "  " + key + "\n"}}.dump(), "ai_status", R"({"refresh":false})"},
                       &raw);
  add_seen(raw);
  auto got = answers(lines);
  ASSERT_EQ(got.size(), 2u) << raw;
  EXPECT_TRUE(got[0].contains("ok") && got[0]["ok"].is_null()) << got[0];
  EXPECT_TRUE(entry(got[1]["ok"], "gemini")["ready"].get<bool>());
  // Read back by an independent program, which shows that the key really is in the service,
  // trimmed, and under the name others would look for.
  EXPECT_EQ(secret_tool_lookup("Penvik/Gemini"), key);

  server_->scenario(Json{{"gemini", Json::array({answer_with(401)})}});
  lines = invoke_lines({"gemini_set_key", Json{{"key", "AIzaSy-refused-0123456789"}}.dump()}, &raw);
  add_seen(raw);
  got = answers(lines);
  ASSERT_EQ(got.size(), 1u) << raw;
  EXPECT_TRUE(got[0].contains("err"));
  EXPECT_EQ(secret_tool_lookup("Penvik/Gemini"), key);

  // Cleared twice on purpose: the second call finds nothing and must answer null like the first.
  lines = invoke_lines({"gemini_clear_key", "{}", "gemini_clear_key", "{}", "ai_status", R"({"refresh":false})"}, &raw);
  add_seen(raw);
  got = answers(lines);
  ASSERT_EQ(got.size(), 3u) << raw;
  EXPECT_TRUE(got[0].contains("ok") && got[0]["ok"].is_null()) << got[0];
  EXPECT_TRUE(got[1].contains("ok") && got[1]["ok"].is_null()) << got[1];
  EXPECT_FALSE(entry(got[2]["ok"], "gemini")["ready"].get<bool>());
  EXPECT_EQ(secret_tool_lookup("Penvik/Gemini"), std::nullopt);

  // No answer, output or log line holds a key.
  for (const auto& f : fs::recursive_directory_iterator(cli_.home().parent_path()))
    if (f.is_regular_file() && f.path().string().find("/log/") != std::string::npos) {
      std::ifstream in(f.path());
      seen += std::string(std::istreambuf_iterator<char>(in), {});
    }
  // Refused keys are searched for as well as the stored one, since an error path could write out
  // its input. Shortened forms also catch a key that was cut off.
  for (const std::string& k : {key, std::string("AIzaSy-refused"), std::string("AIzaSy-0123 4")})
    EXPECT_EQ(seen.find(k), std::string::npos) << k;
}

TEST_F(KeyCommandsTest, WithoutAKeyringServiceNothingIsKept) {
  // The same private bus, but without a keyring service on it, so each access to the store fails.
  OwnKeyring bus(cli_.home(), false);
  ASSERT_EQ(bus.error(), "");
  cli_.env().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  server_->scenario(Json{{"mistral", Json::array({answer_with(200)})}});
  std::string raw;
  // The service approves the Mistral key, so the second error shows that a good test is not
  // reported as success when the key could not be kept. Clearing fails too, although no key was
  // ever stored: without a service the program cannot know that.
  const auto got = answers(invoke_lines(
      {"gemini_clear_key", "{}", "mistral_set_key", Json{{"key", "mistral-0123456789abcdefghij"}}.dump()}, &raw));
  ASSERT_EQ(got.size(), 2u) << raw;
  EXPECT_EQ(got[0]["err"], "Nøglen kunne ikke fjernes fra systemets nøglering.");
  EXPECT_EQ(got[1]["err"], "Nøglen kunne ikke gemmes i systemets nøglering.");
}

}  // namespace
