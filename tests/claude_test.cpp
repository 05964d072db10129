// The Claude connection, with the fake tool as a real child process: the
// stream read into answers, steps and usage; the arguments and environment
// the tool gets; time limit, a newer request and "claude_cancel" stopping it.
#include "ai/claude.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <future>
#include <mutex>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "fake_cli_env.h"

namespace fs = std::filesystem;
using penvik::Json;
using namespace std::chrono_literals;

namespace {

const std::string kInit = R"({"type":"system","subtype":"init","apiKeySource":"none"})";

Json lines(std::initializer_list<std::string> texts) {
  Json steps = Json::array();
  for (const auto& t : texts) steps.push_back(Json{{"line", t}});
  return steps;
}

std::string result_line(const Json& structured) {
  return penvik::to_compact(
      Json{{"type", "result"}, {"is_error", false}, {"structured_output", structured}});
}

std::string fetch_line(const std::string& url) {
  return penvik::to_compact(Json{{"type", "assistant"},
                                 {"message",
                                  {{"content", Json::array({Json{{"type", "tool_use"},
                                                                 {"name", "WebFetch"},
                                                                 {"input", {{"url", url}}}}})}}}});
}

class ClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    penvik::set_ui_english(false);
    penvik::register_all_commands();
    cli_.install("claude");
  }
  void TearDown() override { penvik::set_ui_english(false); }

  void play(const Json& steps, Json extra = Json::object()) {
    extra["steps"] = steps;
    cli_.scenario(Json{{"claude", extra}});
  }

  penvik::AiRequest request(bool web = false, std::chrono::nanoseconds limit = 60s) {
    penvik::AiRequest r;
    r.prompt = "Skær i teksten.";
    r.schema = Json{{"type", "object"},
                    {"required", Json::array({"svar"})},
                    {"properties", {{"svar", {{"type", "string"}}}}}};
    r.web_search = web;
    r.time_limit = limit;
    r.window = "tekst-1";
    r.progress.send_fn = [this](const Json& record) {
      std::lock_guard lock(sent_mutex_);
      sent_.push_back(penvik::to_compact(record));
    };
    return r;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(sent_mutex_);
    return sent_;
  }
  pid_t recorded_pid(const std::string& item = "pid") {
    return std::stoi(cli_.recorded("claude", item));
  }

  Json cancel(const std::string& window) {
    penvik::CallContext ctx;
    ctx.window = window;
    std::optional<penvik::Reply> answer;
    EXPECT_TRUE(penvik::dispatch_command("claude_cancel", Json::object(), ctx,
                                         [&](penvik::Reply r) { answer = std::move(r); }));
    EXPECT_TRUE(answer.has_value() && answer->has_value());
    return answer && *answer ? **answer : Json("no answer");
  }

  penvik::testing::FakeCliEnv cli_;
  std::mutex sent_mutex_;
  std::vector<std::string> sent_;
};

TEST_F(ClaudeTest, ASuccessfulRunGivesTheObjectStepsUsageAndTheToolsArguments) {
  cli_.env().set("ANTHROPIC_API_KEY", "sk-never-for-the-tool");
  cli_.env().set("ANTHROPIC_AUTH_TOKEN", "token-never-for-the-tool");
  play(lines(
      {kInit,
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hm"},)"
       R"({"type":"tool_use","name":"WebSearch","input":{"query":"vejret i dag"}},)"
       R"({"type":"tool_use","name":"WebFetch","input":{"url":"https://www.dmi.dk/vejr"}}]}})",
       R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":)"
       R"({"five_hour":{"utilization":0.25},"seven_day":{"utilization":1}}}})",
       R"({"type":"user","message":{}})",
       R"({"type":"result","is_error":false,"result":"x","structured_output":{"svar":"ja"}})"}));
  auto answer = penvik::run_claude(request(true));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(penvik::to_compact(answer->value), R"({"svar":"ja"})");
  EXPECT_EQ(sent(),
            (std::vector<std::string>{R"({"kind":"step","text":"Søger: vejret i dag"})",
                                      R"({"kind":"step","text":"Læser dmi.dk/vejr"})",
                                      R"({"kind":"usage","fiveHour":0.25,"sevenDay":1.0})"}));
  const std::string schema =
      R"({"properties":{"svar":{"type":"string"}},"required":["svar"],"type":"object"})";
  const std::vector<std::string> with_search{"-p",
                                             "--restricted",
                                             "--model",
                                             "sonnet",
                                             "--output-format",
                                             "stream-json",
                                             "--verbose",
                                             "--json-schema",
                                             schema,
                                             "--tools",
                                             "WebSearch,WebFetch",
                                             "--allowedTools",
                                             "WebSearch,WebFetch",
                                             "--permission-mode",
                                             "dontAsk",
                                             "--no-session-persistence",
                                             "--strict-mcp-config",
                                             "--setting-sources",
                                             "",
                                             "--settings",
                                             R"({"disableAllHooks":true})",
                                             "--disable-slash-commands"};
  EXPECT_EQ(cli_.recorded_argv("claude"), with_search);
  const std::string env = "\n" + cli_.recorded("claude", "env");
  EXPECT_NE(env.find("\nCLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nANTHROPIC_"), std::string::npos) << env;
  EXPECT_EQ(cli_.recorded("claude", "cwd"), (cli_.data() / "claude").string());
  EXPECT_EQ(cli_.recorded("claude", "stdin"), "Skær i teksten.");

  // Without web search the two tool lists are passed empty.
  ASSERT_TRUE(penvik::run_claude(request(false)).has_value());
  const auto argv = cli_.recorded_argv("claude");
  ASSERT_EQ(argv.size(), 22u);
  EXPECT_EQ(argv[10], "");
  EXPECT_EQ(argv[12], "");
}

TEST_F(ClaudeTest, StreamsAndTheirOutcomes) {
  struct Row {
    std::string name;
    Json steps;
    std::string answer;  // compact JSON, or the Danish message
    std::vector<std::string> sent = {};
  };
  const std::string api_key =
      "Claude ville bruge en API-nøgle i stedet for dit abonnement, så kaldet er stoppet.";
  const std::string stopped = "Claude stoppede uden at svare. Prøv igen.";
  // The same words for an answer of the wrong form as every provider's.
  const std::string unread = "Svaret havde ikke den aftalte form.";
  const std::string host = std::string(60, 'a') + ".dk/" + std::string(26, 'b');  // 90 characters
  const Row rows[] = {
      {"api key source x",
       lines({R"({"type":"system","subtype":"init","apiKeySource":"x"})", result_line({{"a", 1}})}),
       api_key},
      {"api key source missing",
       lines({R"({"type":"system","subtype":"init"})", result_line({{"a", 1}})}), api_key},
      {"result without init", lines({result_line({{"a", 1}})}),
       "Claude svarede uden at sige, hvilket login det brugte, så svaret er kasseret."},
      {"error without result", lines({kInit, R"({"type":"result","is_error":true})"}),
       "Claude svarede med en fejl: ukendt fejl"},
      {"error with result",
       lines({kInit, R"({"type":"result","is_error":true,"result":"Rate limit"})"}),
       "Claude svarede med en fejl: Rate limit"},
      {"an error text is cut and holds no key",
       lines({kInit, R"({"type":"result","is_error":true,"result":"Bad key sk-ant-api03-)" +
                         std::string(40, 'Q') + "7 " + std::string(300, 'x') + "\"}"}),
       "Claude svarede med en fejl: Bad key ******** " + std::string(183, 'x')},
      {"an answer beyond the services' cap is refused",
       Json::array({Json{{"line", kInit}},
                    Json{{"big", 50'000'000},
                         {"head", R"({"type":"result","is_error":false,"structured_output":{"a":")"},
                         {"tail", R"("}})"}}}),
       "Svaret havde ikke den aftalte form."},
      {"array in result", lines({kInit, R"({"type":"result","result":"[1,2]"})"}), unread},
      {"no answer at all", lines({kInit, R"({"type":"result","is_error":false})"}), unread},
      {"fenced result text",
       lines({kInit, R"({"type":"result","result":"  ```json\n{\"a\":1}\n```\n"})"}), R"({"a":1})"},
      {"other lines skipped",
       lines({"ikke json", R"({"type":7})", R"({"type":"system","subtype":"hook"})", kInit,
              result_line({{"a", 2}})}),
       R"({"a":2})"},
      {"invalid UTF-8 ends reading: the answer had the wrong form",
       Json::array({Json{{"line", kInit}}, Json{{"hex", "7b 22 61 22 3a 22 ff 22 7d 0a"}},
                    Json{{"line", result_line({{"a", 1}})}}}),
       unread},
      {"carriage returns dropped",
       Json::array({Json{{"line", kInit + "\r"}}, Json{{"line", result_line({{"a", 3}}) + "\r"}}}),
       R"({"a":3})"},
      {"last line without line feed",
       Json::array(
           {Json{{"line", kInit}},
            Json{{"hex", "7b2274797065223a22726573756c74222c22726573756c74223a227b7d227d"}}}),
       "{}"},
      {"exit without result", lines({kInit}), stopped},
      {"usage without utilization",
       lines(
           {kInit, R"({"type":"rate_limit_event","rate_limit_info":{}})", result_line({{"a", 1}})}),
       R"({"a":1})",
       {R"({"kind":"usage","fiveHour":0.0,"sevenDay":0.0})"}},
      {"a long address",
       lines({kInit, fetch_line("http://www.www." + host), result_line({{"a", 1}})}),
       R"({"a":1})",
       {R"({"kind":"step","text":"Læser )" + host.substr(0, 70) + " \u2026\"}"}},
      {"61 bytes after the question mark",
       lines(
           {kInit, fetch_line("https://x.dk/s?" + std::string(61, 'q')), result_line({{"a", 1}})}),
       R"({"a":1})",
       {R"({"kind":"step","text":"Læser x.dk/s?)" + std::string(61, 'q') +
        " (lang adresse med data i)\"}"}},
      {"60 bytes after the question mark",
       lines(
           {kInit, fetch_line("https://x.dk/s?" + std::string(60, 'q')), result_line({{"a", 1}})}),
       R"({"a":1})",
       {R"({"kind":"step","text":"Læser x.dk/s?)" + std::string(60, 'q') + "\"}"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lock(sent_mutex_);
      sent_.clear();
    }
    play(r.steps);
    auto answer = penvik::run_claude(request());
    EXPECT_EQ(answer ? penvik::to_compact(answer->value) : answer.error().message, r.answer);
    EXPECT_EQ(sent(), r.sent);
  }
}

TEST_F(ClaudeTest, AStoppedToolLeavesNothingBehind) {
  play(Json::array({Json{{"line", kInit}}, Json{{"grandchild", true}}, Json{{"hang", true}}}));
  const auto started = std::chrono::steady_clock::now();
  auto answer = penvik::run_claude(request(false, 1s));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Claude stoppede uden at svare. Prøv igen.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(penvik::testing::process_gone(recorded_pid())) << "the tool is reaped";
  EXPECT_TRUE(penvik::testing::wait_until_ended(recorded_pid("grandchild")))
      << "its grandchild is stopped too";
}

TEST_F(ClaudeTest, ANewerRequestStopsTheOlderAndTheOlderSaysWhy) {
  struct Row {
    std::string newer_window;
    std::string message;
  };
  const Row rows[] = {
      {"tekst-2",
       "Claude stoppede, fordi et nyere kald fra et andet vindue tog over. Claude kører ét kald "
       "ad gangen. Prøv igen, når det er færdigt."},
      {"tekst-1", "Claude stoppede, fordi et nyere kald tog over. Prøv igen."},
  };
  for (const Row& row : rows) {
    cli_.clear_record();
    play(Json::array({Json{{"line", kInit}}, Json{{"hang", true}}}));
    auto first = std::async(std::launch::async, [this] { return penvik::run_claude(request()); });
    ASSERT_TRUE(cli_.wait_for_record("claude", "stdin"));
    const pid_t first_pid = recorded_pid();
    cli_.clear_record();
    play(lines({kInit, result_line({{"a", 1}})}));
    auto newer = request();
    newer.window = row.newer_window;
    auto second = penvik::run_claude(newer);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    auto older = first.get();
    ASSERT_FALSE(older.has_value());
    EXPECT_EQ(older.error().message, row.message);
    EXPECT_TRUE(penvik::testing::process_gone(first_pid));
  }
}

TEST_F(ClaudeTest, CancelStopsOnlyARequestOfTheCallingWindow) {
  EXPECT_TRUE(cancel("tekst-1").is_null()) << "nothing running";
  play(Json::array({Json{{"line", kInit}}, Json{{"hang", true}}}));
  auto running = std::async(std::launch::async, [this] { return penvik::run_claude(request()); });
  ASSERT_TRUE(cli_.wait_for_record("claude", "stdin"));
  const pid_t pid = recorded_pid();

  EXPECT_TRUE(cancel("tekst-2").is_null());
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout)
      << "another window's cancel changes nothing";
  EXPECT_TRUE(penvik::testing::process_running(pid));

  EXPECT_TRUE(cancel("tekst-1").is_null());
  auto answer = running.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Claude stoppede uden at svare. Prøv igen.");
  EXPECT_TRUE(penvik::testing::process_gone(pid));
  EXPECT_TRUE(cancel("tekst-1").is_null()) << "after the end";
}

TEST_F(ClaudeTest, AToolThatNeverReadsItsPromptLeavesTheProgramAlive) {
  // The program ignores SIGPIPE; the connection must not rely on it.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  play(lines({kInit, result_line({{"a", 1}})}), Json{{"skip_stdin", true}});
  auto r = request();
  r.prompt = std::string(4 << 20, 'x');
  auto answer = penvik::run_claude(r);
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(penvik::to_compact(answer->value), R"({"a":1})");
}

TEST_F(ClaudeTest, FindingTheTool) {
  fs::remove(cli_.bin() / "claude");
  auto missing = penvik::run_claude(request());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Claude er ikke installeret på pc'en. Det kræver Claude-programmet og et Claude Pro- "
            "eller Max-abonnement.");
  penvik::set_ui_english(true);
  EXPECT_EQ(penvik::find_claude_exe().error().message,
            "Claude is not installed on this PC. It needs the Claude app and a Claude Pro or Max "
            "subscription.");

  // A `claude` in the current folder is never found through an empty or relative PATH entry.
  const fs::path here = cli_.root() / "here";
  cli_.install("claude", here);
  cli_.install("claude", here / "bin");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(here);
  for (const char* path : {"", ":", ".", "bin", "./bin", ":/nonexistent:"}) {
    cli_.env().set("PATH", path);
    EXPECT_FALSE(penvik::find_in_path("claude").has_value()) << '"' << path << '"';
    EXPECT_FALSE(penvik::find_claude_exe().has_value()) << '"' << path << '"';
  }
  fs::current_path(old_cwd);

  // One only in ~/.local/bin is found.
  cli_.install("claude", cli_.home() / ".local" / "bin");
  EXPECT_EQ(penvik::find_claude_exe().value(), cli_.home() / ".local" / "bin" / "claude");
}

}  // namespace
