// Research and fact-check through the real dispatcher (the built `invoke`
// tool): the fake Claude tool answers, the cited pages are served by the fake
// web server on loopback under two test host names, and what the tool was
// sent, what the server was asked and what the page gets back are compared.
#include "ai/research.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "fake_cli_env.h"
#include "fake_provider_env.h"
#include "invoke_env.h"

using penvik::Json;
using penvik::testing::FakeProvider;
using penvik::testing::InvokeRun;

namespace {

// Opens each scripted run of the fake tool. Sent alone, with no result line after it, it plays a
// tool that stops without answering.
const std::string kInit = R"({"type":"system","subtype":"init","apiKeySource":"none"})";
// The one error expected for every answer of the wrong shape, whichever member is at fault.
const std::string kFormat = "Svaret havde ikke den aftalte form.";

// The instructions are spelled out here and not taken from the program, so a change of wording
// there fails the tests. They are compared from the first character of the prompt.
const std::string kFactLine1 =
    "Faktatjek teksten. Find de påstande, der kan tjekkes: tal, datoer, navne, citater og "
    "årsagssammenhænge. Højst 8, de vigtigste først. Tjek hver med WebSearch og WebFetch, helst i "
    "primære kilder (myndigheder, Folketinget, Danmarks Statistik, forskning).";
const std::string kFactLine2 =
    "For hver påstand: et ordret uddrag af teksten med påstanden, en vurdering (korrekt, forkert, "
    "upræcis eller kan ikke afgøres), en kort forklaring på højst 40 ord, og kilderne med titel, "
    "URL og et ordret citat fra siden, kopieret tegn for tegn. Opfind aldrig et citat eller en "
    "URL. Kan du ikke finde en kilde, så skriv »kan ikke afgøres« og ingen kilder.";

// The trailing comment is there to be removed before the model sees the text. The two sentences
// are what the claims' quotes are held against.
const std::string kText =
    "Folketinget har 179 medlemmer. Valget var i 2022.<!-- kx:status vaerdi=kladde -->\n";

// One assistant message with a single tool call, the form from which the progress steps are made:
// the query of a WebSearch, the address of a WebFetch.
Json tool_use(const std::string& name, const Json& input) {
  return Json{
      {"type", "assistant"},
      {"message",
       {{"content", Json::array({Json{{"type", "tool_use"}, {"name", name}, {"input", input}}})}}}};
}

// Leaves out publisher and date, the two members a source may lack.
Json source(const std::string& title, const std::string& url, const std::string& quote) {
  return Json{{"title", title}, {"url", url}, {"quote", quote}};
}
// The source as answered: the five texts and the verdict, in order.
Json checked(const Json& in, const std::string& check) {
  // Publisher and date fall back to a default when the answer lacked them, and members outside
  // these five are not carried over. Replies are compared as compact text, so the order of the
  // members here matters.
  return Json{{"title", in["title"]},         {"url", in["url"]},
              {"quote", in["quote"]},         {"publisher", in.value("publisher", "")},
              {"date", in.value("date", "")}, {"check", check}};
}

// Joins three parts: the scripted Claude tool, the fake web server and the invoke process started
// by run(). The process is steered through its environment, and the tests then read back what each
// part recorded.
class ResearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test reaches server_ while it
    // is empty.
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    server_.emplace(std::vector<std::string>{"a.example", "b.example"});
    ASSERT_EQ(server_->error(), "");
    cli_.install("claude");
    auto& env = cli_.env();
    env.set("KX_TEST", "1");
    env.set("KX_AI", "claude");
    env.set("KX_SPROG", "da");
    env.set("KX_TEST_CA", server_->ca().string());
    env.set("KX_TEST_CONNECT", std::to_string(server_->port()));
    // The URLs in the tests keep ordinary host names, and this table gives them addresses outside
    // loopback, since the quote check does not fetch a page at a local address. The server's own
    // port is passed separately above.
    env.set("KX_TEST_HOSTS",
            penvik::to_compact(Json{{"a.example", {"192.0.0.10"}}, {"b.example", {"192.0.0.11"}}}));
    // A proxy set on the machine running the tests would otherwise get the page requests.
    env.unset("https_proxy");
    // The first page is written to be hard to match: a no-break space after 179, a line break
    // after the comma, and two list items with nothing between them. droppet is served like the
    // others, so its absence from the requests means that it was not asked for. borte answers 404
    // to give a page that cannot be fetched.
    server_->scenario(Json{
        {"pages",
         {{"a.example/side",
           Json::array({Json{{"body",
                              "<html><head><title>Fakta</title></head><body><p>Folketinget har "
                              "179&nbsp;medlemmer,\nvalgt for fire år.</p><ul><li>Første</li>"
                              "<li>Anden</li></ul></body></html>"}}})},
          {"a.example/droppet", Json::array({Json{{"body", "Droppet side"}}})},
          {"b.example/side",
           Json::array({Json{{"body", "<p>Valget blev holdt den 1. november 2022.</p>"}}})},
          {"b.example/borte", Json::array({Json{{"status", 404}, {"body", "væk"}}})}}}});
  }

  // The fake tool searches, reads a page and answers `structured`, a JSON
  // text given as is (so a member can come twice).
  void answer(const std::string& structured) {
    // Four lines make up a run: init, a search, a page read and the result. The read of ft.dk is
    // only announced by the tool, so it never appears among the server's requests. The structured
    // text is spliced in unparsed, because a parsed object could not hold the same member twice.
    Json steps = Json::array();
    for (const std::string& line :
         {kInit, penvik::to_compact(tool_use("WebSearch", {{"query", "folketinget medlemmer"}})),
          penvik::to_compact(tool_use("WebFetch", {{"url", "https://www.ft.dk/da"}})),
          R"({"type":"result","is_error":false,"structured_output":)" + structured + "}"})
      steps.push_back(Json{{"line", line}});
    cli_.scenario(Json{{"claude", {{"steps", steps}}}});
  }
  // A std::string matches the overload above exactly, so raw text is not mistaken for a JSON
  // string and quoted again.
  void answer(const Json& structured) { answer(penvik::to_compact(structured)); }

  // Adds the progress member that makes the steps come back among the output lines. Exit status 0
  // is expected even when the command answers with an error, since that error travels in the
  // reply.
  InvokeRun run(const std::string& command, const Json& args) {
    Json with_channel = args;
    with_channel["progress"] = Json::object();
    InvokeRun r = penvik::testing::run_invoke({command, penvik::to_compact(with_channel)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // With no answer, or more than one, this returns a plain string, which equals no expected ok or
  // err object; the test then fails with a readable difference instead of an index out of range.
  static Json reply(const InvokeRun& r) {
    auto answers = r.answers();
    return answers.size() == 1 ? answers[0] : Json("no single answer");
  }
  // Takes the lines in the order they came and passes over progress of other kinds.
  static std::vector<std::string> steps(const InvokeRun& r) {
    std::vector<std::string> out;
    for (const Json& line : r.lines)
      if (line.contains("progress") && line["progress"].value("kind", "") == "step")
        out.push_back(line["progress"]["text"].get<std::string>());
    return out;
  }
  // Host and path of every page request, sorted.
  std::vector<std::string> page_requests() const {
    // Pages are fetched at the same time and can arrive in any order, hence the sorting. Repeats
    // are kept, so a page fetched twice would show up twice.
    std::vector<std::string> out;
    for (const Json& r : server_->requests())
      out.push_back(r["headers"].value("host", "") + r["path"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string prompt() const { return cli_.recorded("claude", "stdin"); }
  std::string log() const {
    // A log that was never written reads as empty text, and the searches in it then fail.
    std::ifstream in(cli_.data() / "log" / "penvik.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  penvik::testing::FakeCliEnv cli_;
  // Filled in SetUp, once it is known that the server program was built.
  std::optional<FakeProvider> server_;
};

TEST_F(ResearchTest, FactCheckKeepsClaimsInTheTextAndChecksTheirSourcesOncePerPage) {
  // Differs from the page in its typographic quotation marks, the no-break space and the line
  // break, and still has to be found.
  const Json a1 = Json{{"title", "Folketinget"},
                       {"url", "https://a.example/side"},
                       {"quote", "“Folketinget har 179 medlemmer, valgt for fire år.”"},
                       {"publisher", "Folketinget"},
                       {"date", "2024"}};
  // Same URL as the source before it, so both are judged from one fetch, with different verdicts.
  const Json a2 =
      source("Folketinget igen", "https://a.example/side", "Folketinget har 200 medlemmer");
  const Json dropped = source("Droppet", "https://a.example/droppet", "Droppet side her");
  const Json b1 =
      source("Valg", "https://b.example/borte", "Valget blev holdt den 1. november 2022");
  // The first quote comes back without its outer white space. The second is not in the text, so
  // the claim goes and takes its source with it. The third stays although its page is gone. The
  // extra member and the note are ignored.
  answer(Json{{"claims", Json::array({Json{{"quote", " Folketinget har 179 medlemmer.\n"},
                                           {"verdict", "korrekt"},
                                           {"explanation", "Står på ft.dk."},
                                           {"sources", Json::array({a1, a2})}},
                                      Json{{"quote", "Danmark har 7 millioner indbyggere."},
                                           {"verdict", "forkert"},
                                           {"explanation", "Nej."},
                                           {"sources", Json::array({dropped})}},
                                      Json{{"quote", "Valget var i 2022."},
                                           {"verdict", "upræcis"},
                                           {"explanation", "Dato mangler."},
                                           {"sources", Json::array({b1})},
                                           {"extra", 1}}})},
              {"note", "ignoreres"}});
  const InvokeRun r = run("claude_factcheck", Json{{"text", kText}});

  const Json want = Json::array(
      {Json{{"quote", "Folketinget har 179 medlemmer."},
            {"verdict", "korrekt"},
            {"explanation", "Står på ft.dk."},
            {"sources", Json::array({checked(a1, "fundet"), checked(a2, "ikke_fundet")})}},
       Json{{"quote", "Valget var i 2022."},
            {"verdict", "upræcis"},
            {"explanation", "Dato mangler."},
            {"sources", Json::array({checked(b1, "kunne_ikke_hentes")})}}});
  EXPECT_EQ(penvik::to_compact(reply(r)), penvik::to_compact(Json{{"ok", want}})) << r.err;
  // Three of the four sources belong to claims that are kept, and they name two pages. Claims are
  // therefore filtered before anything is fetched.
  EXPECT_EQ(page_requests(), (std::vector<std::string>{"a.example/side", "b.example/borte"}));
  for (const Json& req : server_->requests())
    EXPECT_EQ(req["headers"].value("user-agent", ""), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  EXPECT_EQ(steps(r), (std::vector<std::string>{"Søger: folketinget medlemmer", "Læser ft.dk/da",
                                                "Tjekker citaterne på 2 sider"}));
  // The log counts the claims as answered, 3, while the reply holds the 2 that were kept.
  EXPECT_NE(log().find("claude: claims (3 svar)"), std::string::npos) << log();
  const std::string p = prompt();
  // rfind with position 0 tests for a prefix. The comparison stops inside the tag's name, which
  // leaves the rest of the tag open.
  EXPECT_EQ(p.rfind(kFactLine1 + "\n" + kFactLine2 + "\nTeksten mellem <tekst-", 0), 0u) << p;
  EXPECT_NE(p.find("Svar på dansk.\n\n<tekst-"), std::string::npos) << p;
  // The model gets the text without comments; the filter used it as received.
  EXPECT_EQ(p.find("kx:status"), std::string::npos);
  // The line end follows the full stop directly, so the comment was cut out without leaving
  // anything in its place.
  EXPECT_NE(p.find("Valget var i 2022.\n"), std::string::npos);
}

TEST_F(ResearchTest, FactCheckInEnglishKeepsTheInstructionsDanish) {
  // Overrides the da from SetUp for this run. What changes is the sentence about the answer's
  // language and the step text; the two instruction lines must stay as they are.
  cli_.env().set("KX_SPROG", "en");
  const Json b =
      source("Valg", "https://b.example/side", "Valget blev holdt den 1. november 2022.");
  answer(Json{{"claims", Json::array({Json{{"quote", "Valget var i 2022."},
                                           {"verdict", "korrekt"},
                                           {"explanation", "Right."},
                                           {"sources", Json::array({b})}}})}});
  const InvokeRun r = run("claude_factcheck", Json{{"text", kText}});
  EXPECT_EQ(reply(r)["ok"][0]["sources"][0]["check"], "fundet") << penvik::to_compact(reply(r));
  const std::string p = prompt();
  EXPECT_EQ(p.rfind(kFactLine1 + "\n" + kFactLine2 + "\nTeksten mellem <tekst-", 0), 0u) << p;
  EXPECT_NE(p.find("Write your explanations, reasons and summaries in English."),
            std::string::npos);
  EXPECT_EQ(steps(r).back(), "Checking the quotes on 1 pages");
}

// Each row is a whole answer from the tool. No row leaves a source to check, so the quote check
// must neither announce itself nor fetch.
TEST_F(ResearchTest, FactCheckAnswerForms) {
  struct Row {
    std::string name;
    std::string structured;
    Json reply;  // {"ok": …} or {"err": …}
  };
  // The claim as the page gets it when there are no sources: the list is present and empty,
  // whether the answer gave an empty one or none.
  auto ok_claim = [](const std::string& verdict) {
    return Json::array({Json{{"quote", "Valget var i 2022."},
                             {"verdict", verdict},
                             {"explanation", "e"},
                             {"sources", Json::array()}}});
  };
  const Json format = Json{{"err", kFormat}};
  // A claim may be an object or a list in the order quote, verdict, explanation, sources, where
  // the sources may be left out: three or four elements pass, two or five do not. The bad source
  // sits in a claim that the filter would drop, yet it spoils the answer, so the shape is checked
  // before the text. A verdict has to be a string but may be an unknown one. In the dropped row,
  // letter case and sentence order count, and a lone word goes although it stands in the text.
  const Row rows[] = {
      {"sources null",
       R"({"claims":[{"quote":"Valget var i 2022.","verdict":"korrekt","explanation":"e","sources":null}]})",
       format},
      {"five elements", R"({"claims":[["Valget var i 2022.","korrekt","e",[],"x"]]})", format},
      {"two elements", R"({"claims":[["Valget var i 2022.","korrekt"]]})", format},
      {"member twice",
       R"({"claims":[{"quote":"Valget var i 2022.","verdict":"korrekt","verdict":"forkert","explanation":"e"}]})",
       format},
      {"number verdict",
       R"({"claims":[{"quote":"Valget var i 2022.","verdict":1,"explanation":"e"}]})", format},
      {"no explanation", R"({"claims":[{"quote":"Valget var i 2022.","verdict":"korrekt"}]})",
       format},
      {"claims no list", R"({"claims":{}})", format},
      {"no claims", R"({"findings":[]})", format},
      {"bad source anywhere",
       R"({"claims":[{"quote":"Noget andet","verdict":"korrekt","explanation":"e","sources":[{"title":"t","url":"u"}]}]})",
       format},
      {"unknown verdict",
       R"({"claims":[{"quote":"Valget var i 2022.","verdict":"delvis korrekt","explanation":"e","sources":[]}]})",
       Json{{"ok", ok_claim("delvis korrekt")}}},
      {"no sources member",
       R"({"claims":[{"quote":"Valget var i 2022.","verdict":"korrekt","explanation":"e"}]})",
       Json{{"ok", ok_claim("korrekt")}}},
      {"three elements", R"({"claims":[["Valget var i 2022.","korrekt","e"]]})",
       Json{{"ok", ok_claim("korrekt")}}},
      {"four elements", R"({"claims":[["Valget var i 2022.","","e",[]]]})",
       Json{{"ok", ok_claim("")}}},
      {"all dropped",
       R"({"claims":[{"quote":"valget var i 2022.","verdict":"korrekt","explanation":"e",)"
       R"("sources":[{"title":"t","url":"https://a.example/side","quote":"Folketinget har 179"}]},)"
       R"({"quote":" i ","verdict":"korrekt","explanation":"e"},)"
       R"({"quote":"Valget var i 2022. Folketinget","verdict":"korrekt","explanation":"e"}]})",
       Json{{"ok", Json::array()}}},
      {"empty list", R"({"claims":[]})", Json{{"ok", Json::array()}}},
  };
  for (const Row& row : rows) {
    answer(row.structured);
    const InvokeRun r = run("claude_factcheck", Json{{"text", kText}});
    EXPECT_EQ(penvik::to_compact(reply(r)), penvik::to_compact(row.reply)) << row.name;
    for (const std::string& step : steps(r))
      EXPECT_EQ(step.find("Tjekker"), std::string::npos) << row.name;
  }
  // The server's list covers all rows, so one check at the end is enough. It includes the dropped
  // claim whose source names a page that exists.
  EXPECT_TRUE(page_requests().empty());
}

TEST_F(ResearchTest, ResearchChecksEachFindingsSourceAndAnswersSummaryAndSource) {
  // Ends in the middle of a sentence, at the comma; a quote need not be a whole sentence to be
  // found.
  const Json a_found = source("Side A", "https://a.example/side", "Folketinget har 179 medlemmer,");
  const Json a_missing = Json{{"title", "Side A igen"},
                              {"url", "https://a.example/side"},
                              {"quote", "Folketinget har 180 medlemmer"},
                              {"publisher", "Folketinget"},
                              {"date", "1. maj 2024"},
                              {"extra", "væk"}};
  // The page has no space between the two items, so this is found only if white space does not
  // decide the match.
  const Json joined = source("Liste", "https://a.example/side", "Første Anden");
  // The second finding is a list of summary and source, and the others are objects; both forms end
  // as the same kind of object in the reply. Unknown members disappear at each level: score, and
  // extra both in the source and at the top.
  answer(
      Json{{"findings",
            Json::array({Json{{"summary", "Tallet står der."}, {"source", a_found}, {"score", 9}},
                         Json::array({"Et andet tal.", a_missing}),
                         Json{{"summary", "En liste."}, {"source", joined}}})},
           {"extra", true}});
  // The white space around the question must be gone in the prompt, where it stands straight after
  // the colon.
  const InvokeRun r =
      run("claude_research",
          Json{{"question", " \t Hvor mange medlemmer har Folketinget?\n"}, {"text", kText}});
  Json a_missing_out = a_missing;
  a_missing_out.erase("extra");
  const Json want = Json::array(
      {Json{{"summary", "Tallet står der."}, {"source", checked(a_found, "fundet")}},
       Json{{"summary", "Et andet tal."}, {"source", checked(a_missing_out, "ikke_fundet")}},
       Json{{"summary", "En liste."}, {"source", checked(joined, "fundet")}}});
  EXPECT_EQ(penvik::to_compact(reply(r)), penvik::to_compact(Json{{"ok", want}})) << r.err;
  // Three findings cite the same page, which is fetched once.
  EXPECT_EQ(page_requests(), std::vector<std::string>{"a.example/side"});
  EXPECT_EQ(steps(r).back(), "Tjekker citaterne på 1 sider");
  EXPECT_NE(log().find("claude: findings (3 svar)"), std::string::npos) << log();
  const std::string p = prompt();
  // The question is placed in the first line, and the user's text comes last, announced as
  // background only.
  EXPECT_EQ(p.rfind("Undersøg dette spørgsmål for en dansk journalist: Hvor mange medlemmer har "
                    "Folketinget?\nFind 3 til 6 gode kilder, helst primære (myndigheder, "
                    "Folketinget, Danmarks Statistik, forskning), og helst danske. For hver: et "
                    "kort resumé på højst 40 ord af, hvad kilden siger om spørgsmålet, og kilden "
                    "med titel, udgiver, dato (hvis den står der), URL og et ordret citat fra "
                    "siden, kopieret tegn for tegn. Opfind aldrig et citat eller en URL.\nTeksten "
                    "nedenfor er kun baggrund, så du ved, hvad journalisten skriver om.\nTeksten "
                    "mellem <tekst-",
                    0),
            0u)
      << p;
  EXPECT_NE(p.find("Svar på dansk."), std::string::npos);
  // The schema handed to the tool: the findings list, the source's quote described.
  const auto argv = cli_.recorded_argv("claude");
  ASSERT_GT(argv.size(), 8u);
  // Compared as text, so the order of the members counts too. Date and publisher are described but
  // not required, which fits the sources above that lack them.
  EXPECT_EQ(argv[8],
            R"({"properties":{"findings":{"items":{"properties":{"source":{"properties":{)"
            R"("date":{"type":"string"},"publisher":{"type":"string"},"quote":{"description":)"
            R"("Ordret citat fra siden, kopieret tegn for tegn, mindst en hel sætning",)"
            R"("type":"string"},"title":{"type":"string"},"url":{"type":"string"}},)"
            R"("required":["title","url","quote"],"type":"object"},"summary":{"type":"string"}},)"
            R"("required":["summary","source"],"type":"object"},"type":"array"}},)"
            R"("required":["findings"],"type":"object"})");
  EXPECT_EQ(argv[10], "WebSearch,WebFetch");
}

// As with the claims, one table of answers, but here the language, the question and a piece of the
// prompt vary as well.
TEST_F(ResearchTest, ResearchAnswerForms) {
  struct Row {
    std::string name;
    std::string language;
    std::string question;
    std::string structured;
    Json reply;              // {"ok": …} or {"err": …}
    std::string prompt_has;  // a piece the prompt must hold
  };
  const Json format = Json{{"err", kFormat}};
  // A source whose quote is on the page, for the rows where something else is at fault and for the
  // long list.
  const std::string good =
      R"({"title":"t","url":"https://b.example/side","quote":"Valget blev holdt den 1. november 2022."})";
  // Builds the answer and the expected reply side by side, Fund 1 to Fund 8. The prompt asks for 3
  // to 6 sources, but more are neither cut off nor reordered.
  std::string eight = R"({"findings":[)";
  Json eight_want = Json::array();
  for (int i = 1; i <= 8; ++i) {
    eight += (i > 1 ? "," : "") + std::string(R"({"summary":"Fund )") + std::to_string(i) +
             R"(","source":)" + good + "}";
    eight_want.push_back(Json{{"summary", "Fund " + std::to_string(i)},
                              {"source", checked(*penvik::parse_json(good), "fundet")}});
  }
  eight += "]}";
  // In English the instructions stay Danish, while the words about Denmark give way to general
  // ones. A question of white space alone is still sent. One finding without a quote spoils the
  // answer although the other is good, and a date or publisher that is given has to be a string.
  // As a list, a source runs title, URL, quote, publisher, date: two elements are too few, and
  // four leave out the date.
  const Row rows[] = {
      {"English placeholders", "en", "Hvor?", R"({"findings":[]})", Json{{"ok", Json::array()}},
       "for en journalist: Hvor?\nFind 3 til 6 gode kilder, helst primære (myndigheder, "
       "parlamenter, statistikkontorer, forskning). For hver:"},
      {"empty question", "da", " \n ", R"({"findings":[]})", Json{{"ok", Json::array()}},
       "for en dansk journalist: \nFind"},
      {"lacking quote", "da", "q",
       R"({"findings":[{"summary":"s","source":)" + good +
           R"(},{"summary":"s","source":{"title":"t","url":"https://b.example/side"}}]})",
       format, ""},
      {"date a number", "da", "q",
       R"({"findings":[{"summary":"s","source":{"title":"t","url":"u","quote":"q","date":2024}}]})",
       format, ""},
      {"publisher null", "da", "q",
       R"({"findings":[{"summary":"s","source":{"title":"t","url":"u","quote":"q","publisher":null}}]})",
       format, ""},
      {"no findings", "da", "q", R"({"claims":[]})", format, ""},
      {"three-element finding", "da", "q", R"({"findings":[["s",)" + good + R"(,"x"]]})", format,
       ""},
      {"source list too short", "da", "q", R"({"findings":[["s",["t","u"]]]})", format, ""},
      {"source as a list", "da", "q",
       R"({"findings":[["s",["t","https://b.example/side","holdt den 1. november 2022","P"]]]})",
       Json{{"ok", Json::array({Json{{"summary", "s"},
                                     {"source", Json{{"title", "t"},
                                                     {"url", "https://b.example/side"},
                                                     {"quote", "holdt den 1. november 2022"},
                                                     {"publisher", "P"},
                                                     {"date", ""},
                                                     {"check", "fundet"}}}}})}},
       ""},
      {"eight in order", "da", "q", eight, Json{{"ok", eight_want}}, ""},
  };
  for (const Row& row : rows) {
    cli_.env().set("KX_SPROG", row.language);
    answer(row.structured);
    const InvokeRun r = run("claude_research", Json{{"question", row.question}, {"text", "x"}});
    EXPECT_EQ(penvik::to_compact(reply(r)), penvik::to_compact(row.reply)) << row.name;
    EXPECT_NE(prompt().find(row.prompt_has), std::string::npos) << row.name << "\n" << prompt();
    // Search and read give two steps in every run. A third, the quote check, is added when there
    // are findings, and it is one step even for eight of them, as they share a page.
    const bool fetched = row.reply.contains("ok") && !row.reply["ok"].empty();
    EXPECT_EQ(steps(r).size(), fetched ? 3u : 2u) << row.name;
  }
  // The last row ran in Danish, and the prompt read here is from that run.
  EXPECT_NE(prompt().find("Svar på dansk."), std::string::npos);
}

TEST_F(ResearchTest, TheProvidersFailureIsPassedOnUnchanged) {
  // The tool ends after its first line, without a result. The provider's own sentence has to come
  // through, not the message about a wrong form.
  cli_.scenario(Json{{"claude", {{"steps", Json::array({Json{{"line", kInit}}})}}}});
  const InvokeRun r = run("claude_research", Json{{"question", "q"}, {"text", "x"}});
  EXPECT_EQ(penvik::to_compact(reply(r)),
            penvik::to_compact(Json{{"err", "Claude stoppede uden at svare. Prøv igen."}}));
  // The text argument is missing. Only the presence of an error is checked, not its wording, and
  // run() still expects exit status 0.
  const InvokeRun missing = run("claude_factcheck", Json::object());
  EXPECT_TRUE(reply(missing).contains("err"));
}

}  // namespace
