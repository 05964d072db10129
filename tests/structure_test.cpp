// Structure help: the embedded catalogue, and "structure_suggest" through the
// built `invoke` tool (the real dispatcher) with the fake `claude` as the
// provider: the request checks, the answer checks and the exact prompt.
#include "commands/structure.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_cli_env.h"
#include "invoke_env.h"

namespace fs = std::filesystem;
using penvik::Json;
using penvik::to_compact;

namespace {

const std::string kMismatch = "AI gav et strukturforslag, der ikke passer til teksten. Prøv igen.";
const std::string kSize = "Vælg en tekst på højst 400.000 tegn til strukturhjælpen.";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

Json part(const std::string& id, const std::string& title, const std::string& text) {
  return Json{{"id", id}, {"title", title}, {"text", text}};
}

Json request(const std::string& text, Json parts, const std::string& model = "") {
  return Json{{"text", text}, {"parts", std::move(parts)}, {"model", model}};
}

// ---- The catalogue -----------------------------------------------------------------------

TEST(StructureCatalog, TwelveModelsInOrderWrittenInItsOwnForm) {
  auto catalog = penvik::structure_catalog();
  ASSERT_TRUE(catalog.has_value());
  // Pretty-printed with two-space indentation and the keys in declared order.
  EXPECT_EQ(penvik::structure_catalog_text(), penvik::to_pretty(*catalog) + "\n");

  std::vector<std::string> keys;
  for (const auto& [key, value] : catalog->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"groups", "models"}));
  const Json& groups = (*catalog)["groups"];
  EXPECT_EQ(groups,
            Json::array({"Journalistik og nonfiktion", "Fiktion og erindring",
                         "Videnskab og faglig formidling", "Præsentationer og argumentation"}));

  std::vector<std::string> ids;
  for (const Json& model : (*catalog)["models"]) {
    ids.push_back(model["id"]);
    std::vector<std::string> model_keys;
    for (const auto& [key, value] : model.items()) model_keys.push_back(key);
    EXPECT_EQ(model_keys,
              (std::vector<std::string>{"id", "name", "groups", "description", "source", "roles"}));
    EXPECT_TRUE(model["source"].get<std::string>().starts_with("https://")) << model["id"];
    EXPECT_FALSE(model["roles"].empty());
    for (const Json& group : model["groups"])
      EXPECT_NE(std::ranges::find(groups, group), groups.end()) << model["id"];
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"news", "hey-you-see-so", "feature", "drawers", "fish",
                                           "apus", "hourglass", "three-acts", "dramatic", "imrad",
                                           "toulmin", "assertion-evidence"}));
  // En dashes, as the writer sees the names.
  EXPECT_EQ(penvik::catalog_model(*catalog, "hey-you-see-so")->at("name"),
            "Hey\u2013You\u2013See\u2013So");
  EXPECT_NE(penvik::catalog_model(*catalog, "assertion-evidence")
                ->at("description")
                .get<std::string>()
                .find("assertion\u2013evidence"),
            std::string::npos);
  EXPECT_EQ((*catalog)["models"][10]["groups"],
            Json::array({"Videnskab og faglig formidling", "Præsentationer og argumentation"}));
}

TEST(StructureCatalog, ModelsAndRolesCompareExactly) {
  auto catalog = penvik::structure_catalog();
  ASSERT_TRUE(catalog.has_value());
  const Json& models = (*catalog)["models"];
  struct Row {
    std::string id;
    bool found;
  };
  for (const Row& r : {Row{"news", true}, Row{"assertion-evidence", true}, Row{"News", false},
                       Row{" news", false}, Row{"news ", false}, Row{"", false}}) {
    EXPECT_EQ(penvik::find_model(models, r.id), r.found) << "'" << r.id << "'";
  }
  // Elements that are not objects, or whose id is not a text, never match.
  EXPECT_FALSE(penvik::find_model(Json::array({"news", Json{{"id", 1}}}), "news"));
  EXPECT_FALSE(penvik::find_model(Json{{"id", "news"}}, "news"));

  struct RoleRow {
    std::string model;
    std::string role;
    bool found;
  };
  for (const RoleRow& r : {RoleRow{"feature", "ending", true}, RoleRow{"drawers", "ending", true},
                           RoleRow{"apus", "ending", true}, RoleRow{"dramatic", "ending", true},
                           RoleRow{"news", "ending", false}, RoleRow{"hourglass", "news", true},
                           RoleRow{"fish", "tail", true}, RoleRow{"fish", "ending", false},
                           RoleRow{"fish", "Tail", false}, RoleRow{"toulmin", "claim", true}}) {
    const Json* model = penvik::catalog_model(*catalog, r.model);
    ASSERT_NE(model, nullptr) << r.model;
    EXPECT_EQ(penvik::model_has_role(*model, r.role), r.found) << r.model << " " << r.role;
  }
  EXPECT_FALSE(penvik::model_has_role(Json{{"id", "x"}}, "ending"));
  // "ending" has a name of its own in each model.
  EXPECT_EQ(penvik::catalog_model(*catalog, "feature")->at("roles")[3]["name"], "Afrunding");
  EXPECT_EQ(penvik::catalog_model(*catalog, "dramatic")->at("roles")[6]["name"], "Udtoning");
}

// ---- The command through the real dispatcher --------------------------------------------

const std::string kInit = R"({"type":"system","subtype":"init","apiKeySource":"none"})";

class StructureSuggest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.install("claude");
    cli_.env().set("KX_TEST", "1");
    cli_.env().set("KX_AI", "claude");
    cli_.env().set("KX_SPROG", "da");
  }

  // The fake tool answers `structured` as the model's structured answer.
  void answer_with(const Json& structured) {
    const std::string result = to_compact(
        Json{{"type", "result"}, {"is_error", false}, {"structured_output", structured}});
    cli_.scenario(Json{
        {"claude", {{"steps", Json::array({Json{{"line", kInit}}, Json{{"line", result}}})}}}});
  }

  // One run of the tool with a call per request, each written to a file (a
  // command line holds at most 128 KiB per argument); the answers in order.
  std::vector<Json> suggest(const std::vector<Json>& requests) {
    std::vector<std::string> argv;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const fs::path file = cli_.root() / ("args-" + std::to_string(calls_++) + ".json");
      std::ofstream(file, std::ios::binary) << to_compact(requests[i]);
      argv.push_back("structure_suggest");
      argv.push_back("@" + file.string());
    }
    penvik::testing::InvokeRun run = penvik::testing::run_invoke(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.answers();
  }
  Json suggest_one(const Json& req) {
    auto answers = suggest({req});
    return answers.size() == 1 ? answers[0] : Json("no answer");
  }

  penvik::testing::FakeCliEnv cli_;
  int calls_ = 0;
};

// Three parts of a small text, for the answer checks.
Json three_parts(const std::string& model) {
  return request("Først en scene.\n\nSå perspektivet.\n\nTil sidst en efterklang.\n",
                 Json::array({part("a", "Scene", "Først en scene."),
                              part("b", "Perspektiv", "Så perspektivet."),
                              part("c", "", "Til sidst en efterklang.")}),
                 model);
}

Json advice(const std::string& id, const std::string& role, const std::string& note = "ok") {
  return Json{{"id", id}, {"role", role}, {"note", note}};
}

Json suggestion(const std::string& model, Json items, const std::string& reason = "Passer.") {
  return Json{{"model", model}, {"reason", reason}, {"parts", std::move(items)}};
}

TEST_F(StructureSuggest, RefusedRequestsNeverReachTheModel) {
  const std::string big = repeat("æ", 200'000);  // 400,000 bytes
  const std::string id80 = repeat("ø", 40);
  const std::string title960 = repeat("å", 480);
  Json many = Json::array();
  for (int i = 0; i <= 300; ++i) many.push_back(part("p" + std::to_string(i), "", ""));
  const std::string half = repeat("x", 200'001);

  struct Row {
    std::string what;
    Json req;
    Json expected;
  };
  const Row rows[] = {
      {"400,001 bytes of text", request(big + "x", Json::array()), kSize},
      {"part texts together over the limit",
       request("x", Json::array({part("a", "", half), part("b", "", half)})), kSize},
      {"301 parts", request("x", many), kSize},
      {"only comments and white space, untitled parts",
       request("<!-- kx:struktur {} -->\n \t\n<!-- note -->", Json::array({part("a", "  ", "")})),
       kSize},
      {"an id of 81 bytes", request("x", Json::array({part(id80 + "x", "", "")})), kMismatch},
      {"a title of 961 bytes", request("x", Json::array({part("a", title960 + "x", "")})),
       kMismatch},
      {"a repeated id",
       request("x y", Json::array({part("a", "", "x"), part("b", "", ""), part("a", "", "y")})),
       kMismatch},
      {"a repeated empty id", request("x", Json::array({part("", "", ""), part("", "", "")})),
       kMismatch},
      {"a part text not in the text",
       request("Første afsnit.\n\nAndet afsnit.",
               Json::array({part("a", "", "Første afsnit. Andet")})),
       kMismatch},
      {"a model that is not in the catalogue", request("x", Json::array(), "sonnet"), kMismatch},
      {"a model with a blank before it", request("x", Json::array(), " news"), kMismatch},
      {"a fourth key in a part",
       request("x", Json::array({Json{{"id", "a"}, {"title", ""}, {"text", ""}, {"role", "x"}}})),
       "invalid args `parts` for command `structure_suggest`: unknown field `role`, expected one "
       "of `id`, `title`, `text`"},
      {"a part without its title", request("x", Json::array({Json{{"id", "a"}, {"text", ""}}})),
       "invalid args `parts` for command `structure_suggest`: missing field `title`"},
      {"a number for a text",
       request("x", Json::array({Json{{"id", 1}, {"title", ""}, {"text", ""}}})),
       "invalid args `parts` for command `structure_suggest`: invalid type: integer `1`, expected "
       "a string"},
      {"a part that is not an object", request("x", Json::array({"a"})),
       "invalid args `parts` for command `structure_suggest`: invalid type: string \"a\", "
       "expected struct Part"},
  };
  answer_with(suggestion("news", Json::array()));
  std::vector<Json> requests;
  for (const Row& r : rows) requests.push_back(r.req);
  const auto answers = suggest(requests);
  ASSERT_EQ(answers.size(), std::size(rows));
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], (Json{{"err", rows[i].expected}})) << rows[i].what;
  EXPECT_FALSE(cli_.has_record("claude", "runs"));
}

TEST_F(StructureSuggest, RequestsAtTheLimitsReachTheModel) {
  const std::string big = repeat("æ", 200'000);
  Json three_hundred = Json::array();
  for (int i = 0; i < 300; ++i) three_hundred.push_back(part("p" + std::to_string(i), "", ""));
  const Json rows[] = {
      // Comments do not count toward the size.
      request("<!-- " + repeat("k", 5'000) + " -->" + big, Json::array({part("a", "", big)})),
      request("x", three_hundred),
      request("x", Json::array({part(repeat("ø", 40), repeat("å", 480), "")})),
      // Surrounding blank lines and a comment inside do not break containment.
      request(
          "# Indledning\n\nFørste afsnit.\nAndet afsnit.\n\nSlut.",
          Json::array({part("a", "", "\n\nFørste <!-- kx:del x -->afsnit.\nAndet afsnit.\n\n\n")})),
      // Nothing but comments, yet a titled part to work on.
      request("<!-- kx:struktur {} -->\n \n<!-- note -->",
              Json::array({part("a", "Indledning", "")})),
      request("x", Json::array(), "news"),
  };
  answer_with(suggestion("news", Json::array()));
  const auto answers = suggest(std::vector<Json>(std::begin(rows), std::end(rows)));
  ASSERT_EQ(answers.size(), std::size(rows));
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], (Json{{"ok", suggestion("news", Json::array())}})) << "row " << i;
  EXPECT_EQ(cli_.runs("claude"), static_cast<int>(std::size(rows)));
}

TEST_F(StructureSuggest, TheAnswerIsCheckedAgainstTheCatalogueAndTheParts) {
  const std::string note4000 = repeat("æ", 2'000);
  struct Row {
    std::string what;
    Json req;
    Json answer;
    bool accepted;
  };
  const Row rows[] = {
      {"the requested model changed", three_parts("imrad"),
       suggestion("toulmin", Json::array({advice("a", "claim")})), false},
      {"no request, the answer's model decides", three_parts(""),
       suggestion("toulmin", Json::array({advice("a", "claim"), advice("b", "grounds")})), true},
      {"fish with its tail", three_parts("fish"),
       suggestion("fish", Json::array({advice("c", "tail")})), true},
      {"fish has no ending", three_parts("fish"),
       suggestion("fish", Json::array({advice("c", "ending")})), false},
      {"news has no ending", three_parts(""),
       suggestion("news", Json::array({advice("c", "ending")})), false},
      {"a model that is not in the catalogue", three_parts(""), suggestion("sonnet", Json::array()),
       false},
      {"an extra key", three_parts(""),
       Json{{"model", "news"}, {"reason", "r"}, {"parts", Json::array()}, {"confidence", 0.9}},
       false},
      {"an extra key in an item", three_parts(""),
       suggestion("news", Json::array({Json{
                              {"id", "a"}, {"role", "point"}, {"note", ""}, {"confidence", 1}}})),
       false},
      {"a role that is not a text", three_parts(""),
       suggestion("news", Json::array({Json{{"id", "a"}, {"role", 1}, {"note", ""}}})), false},
      {"no parts list", three_parts(""), Json{{"model", "news"}, {"reason", "r"}, {"parts", {}}},
       false},
      {"two items for one part", three_parts(""),
       suggestion("news", Json::array({advice("a", "point"), advice("a", "context")})), false},
      {"an unknown id", three_parts(""), suggestion("news", Json::array({advice("d", "point")})),
       false},
      {"more items than parts", request("x", Json::array({part("a", "", "x")})),
       suggestion("news", Json::array({advice("a", "point"), advice("b", "context")})), false},
      {"a note of 4,000 bytes", three_parts(""),
       suggestion("news", Json::array({advice("a", "point", note4000)})), true},
      {"a note of 4,001 bytes", three_parts(""),
       suggestion("news", Json::array({advice("a", "point", note4000 + "x")})), false},
      {"a reason of 4,000 bytes", three_parts(""), suggestion("news", Json::array(), note4000),
       true},
      {"a reason of 4,001 bytes", three_parts(""),
       suggestion("news", Json::array(), note4000 + "x"), false},
      {"fewer items than parts, in the answer's order", three_parts(""),
       suggestion("news", Json::array({advice("c", "context"), advice("a", "point")})), true},
      {"no items at all", request("", Json::array({part("a", "Indledning", "")})),
       suggestion("drawers", Json::array(), "Saml afsnittene i tre dele."), true},
  };
  for (const Row& r : rows) {
    answer_with(r.answer);
    const Json got = suggest_one(r.req);
    if (r.accepted) {
      EXPECT_EQ(got, (Json{{"ok", r.answer}})) << r.what;
    } else {
      EXPECT_EQ(got, (Json{{"err", kMismatch}})) << r.what;
    }
  }
}

TEST_F(StructureSuggest, TheResultKeepsItsOwnKeyOrder) {
  answer_with(Json{{"parts", Json::array({Json{{"note", "n"}, {"role", "point"}, {"id", "a"}}})},
                   {"reason", "r"},
                   {"model", "news"}});
  EXPECT_EQ(
      to_compact(suggest_one(three_parts(""))),
      R"({"ok":{"model":"news","reason":"r","parts":[{"id":"a","role":"point","note":"n"}]}})");
}

TEST_F(StructureSuggest, AFailedRequestAnswersItsOwnMessage) {
  cli_.scenario(Json{
      {"claude",
       {{"steps",
         Json::array(
             {Json{{"line", kInit}},
              Json{{"line", R"({"type":"result","is_error":true,"result":"Rate limit"})"}}})}}}});
  EXPECT_EQ(suggest_one(three_parts("")),
            (Json{{"err", "Claude svarede med en fejl: Rate limit"}}));
}

TEST_F(StructureSuggest, MessagesFollowTheInterfaceLanguage) {
  cli_.env().set("KX_SPROG", "en");
  const auto answers = suggest({request("", Json::array()), request("x", Json::array(), "sonnet")});
  EXPECT_EQ(answers,
            (std::vector<Json>{
                Json{{"err", "Choose a text up to 400,000 characters for structure help."}},
                Json{{"err",
                      "AI returned a structure suggestion that does not match the "
                      "text. Try again."}}}));
}

// The prompt as the tool read it on its input, byte for byte: the catalogue
// and DATA compact with their keys in byte order and letters unescaped.
TEST_F(StructureSuggest, ThePromptIsTheFixture) {
  std::ifstream in(fs::path(PENVIK_TEST_DATA) / "structure" / "prompt-da.txt", std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string danish = read.str();
  ASSERT_FALSE(danish.empty());
  std::string english = danish;
  english.replace(english.find("in Danish."), 10, "in English.");

  struct Row {
    std::string language;
    std::string prompt;
  };
  for (const Row& r : {Row{"da", danish}, Row{"en", english}}) {
    cli_.env().set("KX_SPROG", r.language);
    cli_.clear_record();
    answer_with(suggestion("news", Json::array()));
    const Json req = request(
        "<!-- kx:struktur {\"version\":1,\"model\":\"\"} -->\nRøde æbler på træet.\n\n"
        "Hvad så? \"Øl\" <og> å.\n",
        Json::array({part("a", "Åbning", "Røde æbler på træet."),
                     part("b", "", "<!-- note -->Hvad så? \"Øl\" <og> å.")}));
    ASSERT_TRUE(suggest_one(req).contains("ok"));
    EXPECT_EQ(cli_.recorded("claude", "stdin"), r.prompt) << r.language;
  }
}

}  // namespace
