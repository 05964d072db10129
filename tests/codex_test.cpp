// The ChatGPT connection, with the fake `codex` as a real child process: the
// strict schema it gets, its arguments and environment, the answer file,
// the error text and the time limit, and the run folders it leaves none of.
#include "ai/codex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/language.h"
#include "fake_cli_env.h"
#include "platform/clock.h"

namespace fs = std::filesystem;
using penvik::Json;
using namespace std::chrono_literals;

namespace {

Json parse(std::string_view text) { return penvik::parse_json(text).value(); }

// Where a schema has properties, additionalProperties becomes false and every property becomes
// required. One that was optional may be null instead: in the worked example b is not required, so
// its type becomes ["integer","null"] and its enum gains null, while a stays as it is. A null
// already present is not added twice.
TEST(StrictSchema, RewritesACopy) {
  struct Row {
    std::string name;
    std::string schema;
    std::string strict;  // written with sorted members
  };
  // The rows also show the limits. A single schema under items is rewritten, but a list of schemas
  // there, the branches of anyOf and a top-level array pass unchanged. The 7 in required is
  // dropped. A property with neither type nor enum, or one that is plain true, is made required
  // and otherwise left alone.
  const Row rows[] = {
      {"the worked example",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","enum":[1,2]}},"required":["a"]})",
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"enum":[1,2,null],"type":["integer","null"]}},"required":["a","b"],"type":"object"})"},
      {"items as an array of schemas",
       R"({"type":"array","items":[{"type":"object","properties":{"x":{"type":"string"}}}]})",
       R"({"items":[{"properties":{"x":{"type":"string"}},"type":"object"}],"type":"array"})"},
      {"items as one schema, nested",
       R"({"type":"array","items":{"type":"object","properties":{"x":{"type":"string"}},"required":[7,"x"]}})",
       R"({"items":{"additionalProperties":false,"properties":{"x":{"type":"string"}},"required":["x"],"type":"object"},"type":"array"})"},
      {"an enum already holding null",
       R"({"properties":{"e":{"enum":["a",null]}},"additionalProperties":true,"required":"e"})",
       R"({"additionalProperties":false,"properties":{"e":{"enum":["a",null]}},"required":["e"]})"},
      {"a type of null", R"({"properties":{"n":{"type":"null"}}})",
       R"({"additionalProperties":false,"properties":{"n":{"type":"null"}},"required":["n"]})"},
      {"a type array holding null and one without",
       R"({"properties":{"t":{"type":["string","null"]},"u":{"type":["string"]},"v":{"description":"fri"}}})",
       R"({"additionalProperties":false,"properties":{"t":{"type":["string","null"]},"u":{"type":["string","null"]},"v":{"description":"fri"}},"required":["t","u","v"]})"},
      {"a non-object value", R"([{"properties":{}}])", R"([{"properties":{}}])"},
      {"a non-object property", R"({"properties":{"z":true},"anyOf":[{"properties":{}}]})",
       R"({"additionalProperties":false,"anyOf":[{"properties":{}}],"properties":{"z":true},"required":["z"]})"},
  };
  for (const Row& r : rows) {
    const Json original = parse(r.schema);
    // Taken before the call, so a strict_schema that changed its argument in place would show up
    // in the second check.
    const Json copy = original;
    EXPECT_EQ(penvik::schema_text(penvik::strict_schema(original)), r.strict) << r.name;
    EXPECT_EQ(original, copy) << r.name;
  }
}

// The counterpart of strict_schema: an optional field that the strict form makes the model send as
// null becomes absent again. This matters to readers such as the one for cleaned text, which
// accepts a left-out uklare but refuses null. Nulls in a list stay, because removing them would
// shift the items after them.
TEST(StripNulls, DropsNullMembersOnly) {
  EXPECT_EQ(
      penvik::to_compact(penvik::strip_nulls(parse(R"({"a":"x","b":null,"c":[{"d":null}]})"))),
      R"({"a":"x","c":[{}]})");
  EXPECT_EQ(penvik::to_compact(penvik::strip_nulls(parse("[null,1]"))), "[null,1]");
}

class CodexTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may remove or replace the installed
  // tool without touching the others.
  void SetUp() override {
    penvik::set_ui_english(false);
    cli_.install("codex");
  }
  // Language and clock are set through free functions and outlive the fixture. Resetting them here
  // works even when an ASSERT has ended the test early.
  void TearDown() override {
    penvik::set_ui_english(false);
    penvik::clear_clock_for_testing();
  }

  void play(const Json& steps, Json extra = Json::object()) {
    extra["steps"] = steps;
    cli_.scenario(Json{{"codex", extra}});
  }
  penvik::AiRequest request(bool web = false, std::chrono::nanoseconds limit = 60s) {
    penvik::AiRequest r;
    r.prompt = "Ryd op i teksten.";
    // uklare is left out of required on purpose for these tests: it is the field that the strict
    // form turns into one that may be null.
    r.schema = parse(
        R"({"type":"object","properties":{"tekst":{"type":"string"},"uklare":{"type":"array"}},"required":["tekst"]})");
    r.web_search = web;
    r.time_limit = limit;
    // The callback holds this, so the request must not outlive the fixture. Records are kept as
    // compact text, which lets a test compare them as strings.
    r.progress.send_fn = [this](const Json& record) {
      sent_.push_back(penvik::to_compact(record));
    };
    return r;
  }
  // Run folders left in the working folder.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception, so "nothing left" also covers a run that never created it.
    for (const auto& e : fs::directory_iterator(cli_.data() / "ai-codex", ec))
      out.push_back(e.path().filename());
    return out;
  }

  penvik::testing::FakeCliEnv cli_;
  std::vector<std::string> sent_;
};

TEST_F(CodexTest, ArgumentsEnvironmentSchemaAndPrompt) {
  // The two keys are set so that their absence from the tool's environment below means they were
  // removed. The base address is set to show that other variables still pass through.
  cli_.env().set("OPENAI_API_KEY", "sk-never-for-the-tool");
  cli_.env().set("CODEX_API_KEY", "never-either");
  cli_.env().set("OPENAI_BASE_URL", "http://127.0.0.1:9");
  play(Json::array({Json{{"answer", R"({"tekst":"Ren.","uklare":null})"}}}));
  const auto r = request(true);
  auto answer = penvik::run_codex(r);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(penvik::to_compact(answer->value), R"({"tekst":"Ren."})");
  EXPECT_EQ(sent_,
            std::vector<std::string>{R"({"kind":"step","text":"Venter på svar fra ChatGPT"})"});

  // The tool recorded its working folder while it ran. The folder itself is deleted by now, but
  // its path is needed to work out the two file arguments.
  const fs::path run = cli_.recorded("codex", "cwd");
  EXPECT_EQ(run.parent_path(), cli_.data() / "ai-codex");
  // Compared as a whole, so a change of order or an extra argument fails. The closing "-" makes
  // codex read the prompt from standard input, which keeps the text out of the argument list.
  const std::vector<std::string> expected{"exec",
                                          "--ignore-user-config",
                                          "--skip-git-repo-check",
                                          "--sandbox",
                                          "read-only",
                                          "--ephemeral",
                                          "-c",
                                          "features.shell_tool=false",
                                          "-c",
                                          "features.unified_exec=false",
                                          "--output-schema",
                                          (run / "skema.json").string(),
                                          "-o",
                                          (run / "svar.json").string(),
                                          "-c",
                                          R"(web_search="live")",
                                          "-"};
  EXPECT_EQ(cli_.recorded_argv("codex"), expected);
  // The newline in front lets the first variable be found like the rest. Searching for a newline,
  // the name and "=" also avoids a hit inside a longer name that ends the same way.
  const std::string env = "\n" + cli_.recorded("codex", "env");
  EXPECT_NE(env.find("\nOPENAI_BASE_URL=http://127.0.0.1:9\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nOPENAI_API_KEY="), std::string::npos) << env;
  EXPECT_EQ(env.find("\nCODEX_API_KEY="), std::string::npos) << env;
  EXPECT_EQ(cli_.recorded("codex", "schema"), penvik::schema_text(penvik::strict_schema(r.schema)));
  EXPECT_EQ(cli_.recorded("codex", "stdin"), "Ryd op i teksten.");
  EXPECT_TRUE(left_behind().empty());

  ASSERT_TRUE(penvik::run_codex(request(false)).has_value());
  // Index 15 is the value after the last -c in the list above. Web search is switched off in so
  // many words, not by leaving the option out.
  EXPECT_EQ(cli_.recorded_argv("codex").at(15), R"(web_search="disabled")");
}

TEST_F(CodexTest, OutcomesOfARun) {
  struct Row {
    std::string name;
    Json scenario;
    std::string answer;  // compact JSON, or the Danish message
    std::chrono::nanoseconds limit = 60s;
  };
  const std::string prefix = "ChatGPT svarede med en fejl: ";
  // The limit counts characters, not bytes. 195 e's and the five Danish letters make 200
  // characters but 205 bytes, hence the 195 + 10 in the expected text; a cut at 200 bytes would
  // split the å.
  const std::string long_line = std::string(195, 'e') + "æøåÆØ" + std::string(50, 'z');
  // 200 lines of 100 bytes: the kept 16,384 bytes end 84 bytes into line 163.
  std::string flood;
  for (int i = 100; i < 300; ++i)
    flood += "linje " + std::to_string(i) + " " + std::string(89, '.') + "\n";
  // An answer may stand in a code fence. With a failing exit code the message is the last line of
  // the error text that is not blank, without its CR, and "ukendt fejl" if there is none. A key in
  // that line is replaced by eight stars whatever its length, while the words around it stay.
  const Row rows[] = {
      {"fenced answer",
       Json{{"steps", Json::array({Json{{"answer", "```json\n{\"a\":[null,1]}\n```"}}})}},
       R"({"a":[null,1]})"},
      {"answer not JSON", Json{{"steps", Json::array({Json{{"answer", "Jeg kan ikke."}}})}},
       "Svaret havde ikke den aftalte form."},
      {"an answer beyond the services' cap",
       Json{{"steps", Json::array({Json{{"big", 50'000'000},
                                        {"head", R"({"a":")"},
                                        {"tail", R"("})"},
                                        {"to_answer", true}}})}},
       "Svaret havde ikke den aftalte form."},
      {"a key in the error text",
       Json{{"steps", Json::array({Json{{"stderr", "Fejl: nøglen sk-proj-" + std::string(30, 'K') +
                                                       "12 virker ikke\n"}}})},
            {"exit", 1}},
       prefix + "Fejl: nøglen ******** virker ikke"},
      {"exit 0 without an answer file", Json::object(), prefix + "ChatGPT gav intet svar."},
      {"exit 1 with blank last lines",
       Json{
           {"steps", Json::array({Json{{"stderr", "advarsel\r\nFejl: ingen adgang\r\n\n  \t\n"}}})},
           {"exit", 1}},
       prefix + "Fejl: ingen adgang"},
      {"a long line cut to 200 characters",
       Json{{"steps", Json::array({Json{{"stderr", long_line + "\n"}}})}, {"exit", 2}},
       prefix + long_line.substr(0, 195 + 10)},
      {"only blank lines",
       Json{{"steps", Json::array({Json{{"stderr", " \n\t\n\n"}}})}, {"exit", 1}},
       prefix + "ukendt fejl"},
      {"no error text", Json{{"exit", 3}}, prefix + "ukendt fejl"},
      {"20,000 bytes of error text",
       Json{{"steps", Json::array({Json{{"stderr", flood}}})}, {"exit", 1}},
       prefix + "linje 263 " + std::string(74, '.')},
      {"a limit of zero", Json{{"steps", Json::array({Json{{"hang", true}}})}},
       "ChatGPT svarede ikke i tide.", 0s},
      {"a hanging tool and its grandchild",
       Json{{"steps", Json::array({Json{{"grandchild", true}}, Json{{"hang", true}}})}},
       "ChatGPT svarede ikke i tide.", 1s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one fixture, so without this the checks below could read the process numbers
    // of an earlier row.
    cli_.clear_record();
    cli_.scenario(Json{{"codex", r.scenario}});
    auto answer = penvik::run_codex(request(false, r.limit));
    EXPECT_EQ(answer ? penvik::to_compact(answer->value) : answer.error().message, r.answer);
    // Holds for every outcome: answers, errors and runs stopped by the time limit.
    EXPECT_TRUE(left_behind().empty()) << ::testing::PrintToString(left_behind());
    // A run can be stopped before the tool has recorded its number, above all with a limit of
    // zero, so the check depends on the record being there.
    if (cli_.has_record("codex", "pid")) {
      EXPECT_TRUE(penvik::testing::process_gone(std::stoi(cli_.recorded("codex", "pid"))));
    }
    // The grandchild is not a child of this process and cannot be reaped here, so the test waits
    // for it to end.
    if (cli_.has_record("codex", "grandchild")) {
      EXPECT_TRUE(
          penvik::testing::wait_until_ended(std::stoi(cli_.recorded("codex", "grandchild"))));
    }
  }
}

TEST_F(CodexTest, RunsInTheSameMillisecondUseTheirOwnFolders) {
  // With the clock stopped, the process number and the milliseconds in the folder name are the
  // same for both runs, so only the last part can keep them apart.
  penvik::set_clock_for_testing(1'765'000'000'000, 0);
  play(Json::array({Json{{"answer", "{}"}}}));
  std::vector<std::string> folders;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(penvik::run_codex(request()).has_value());
    // Read after each run, before the next one records its own folder.
    folders.push_back(fs::path(cli_.recorded("codex", "cwd")).filename());
  }
  const std::string stem = std::to_string(getpid()) + "-1765000000000-";
  EXPECT_TRUE(folders[0].starts_with(stem)) << folders[0];
  EXPECT_TRUE(folders[1].starts_with(stem)) << folders[1];
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(left_behind().empty());
}

TEST_F(CodexTest, FindingTheTool) {
  fs::remove(cli_.bin() / "codex");
  auto missing = penvik::run_codex(request());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "ChatGPT-hjælpen kræver OpenAIs Codex-program og et ChatGPT-abonnement.");
  penvik::set_ui_english(true);
  EXPECT_EQ(penvik::find_codex_exe().error().message,
            "ChatGPT help needs OpenAI's Codex app and a ChatGPT subscription.");
  // The copy in bin was removed above, so this one can be found only if the search goes on to
  // ~/.local/bin.
  cli_.install("codex", cli_.home() / ".local" / "bin");
  EXPECT_EQ(penvik::find_codex_exe().value(), cli_.home() / ".local" / "bin" / "codex");

  // A file that cannot be started.
  penvik::set_ui_english(false);
  // A file written this way has no execute permission, which gives the "Permission denied" below.
  // The working copy in ~/.local/bin is still there, so the failure also shows that bin is
  // searched first and that a file there is taken without falling back to the other.
  std::ofstream(cli_.bin() / "codex") << "ikke et program\n";
  auto failed = penvik::run_codex(request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "ChatGPT svarede med en fejl: ChatGPT-hjælpen kunne ikke startes: Permission denied");
  // The run folder is removed even when the tool never started.
  EXPECT_TRUE(left_behind().empty());
}

}  // namespace
