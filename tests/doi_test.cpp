// The DOI look-up through the real dispatcher (the `invoke` tool) against the
// fake resolver on loopback: what is sent for which input, the record built
// from the resolver's answers, and the message for each kind of failure.
#include "commands/doi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core_env.h"
#include "fake_provider_env.h"
#include "invoke_env.h"

namespace penvik {
namespace {

using testing::FakeProvider;

// The trailing slash matters: file_answer appends a bare file name straight to this prefix.
const std::string kData = std::string(PENVIK_TEST_DATA) + "/doi/";

// The expected texts are the Danish ones, which hold only because SetUp sets KX_SPROG to "da".
// They are compared whole, so a change of wording or punctuation in the command must be made here
// too.
constexpr const char* kNotDoi =
    "Det ligner ikke en DOI. En DOI begynder med 10., fx 10.1038/nature12373.";
constexpr const char* kOffline = "DOI'en kunne ikke slås op. Er computeren på nettet?";
constexpr const char* kNotFound = "DOI'en findes ikke i registrene.";
constexpr const char* kNotJson = "Registeret svarede ikke med kildeoplysninger.";
constexpr const char* kNoTitle = "Registeret kender DOI'en, men ikke dens titel.";
constexpr const char* kTooLarge = "Svaret fra serveren er for stort.";
constexpr const char* kNotUtf8 = "Svaret fra serveren er ikke UTF-8-tekst.";

// Comparing against this whole object, not just its text, also fails an answer that carries any
// key besides "err".
Json err(const std::string& message) { return Json{{"err", message}}; }
Json file_answer(const std::string& name) { return Json{{"file", kData + name}}; }
Json json_answer(Json value) { return Json{{"json", std::move(value)}}; }
Json status_answer(int status) { return Json{{"status", status}}; }
// The url goes into Location unchanged, so a caller can pass a relative one such as
// "/10.1/relative" as well as an absolute one.
Json redirect_to(const std::string& url) {
  return Json{{"status", 302}, {"headers", Json{{"Location", url}}}};
}

// Objects compared without regard to key order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(to_compact(value)); }

// Each test gets its own home and its own fake resolver. The pattern is to set a scenario, run
// lookup, then compare both the answers and the requests that the resolver recorded.
class DoiLookup : public ::testing::Test {
 protected:
  // The order counts: the server has to be running before its address can be written to the
  // environment, and both settings must be in place before the first lookup starts the tool. A
  // skip or a failed ASSERT here keeps the test body from running, so the bodies may use server_
  // without checking it.
  void SetUp() override {
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
    server_->point(home_.env(), "KX_DOI_URL");
    home_.env().set("KX_SPROG", "da");
  }

  // One run of the tool with a look-up per input; its answers in order.
  std::vector<Json> lookup(const std::vector<std::string>& inputs) {
    // The tool takes its calls as a flat list of pairs, a tool name followed by its arguments as
    // compact JSON. Two inputs therefore give four entries.
    std::vector<std::string> calls;
    for (const std::string& input : inputs) {
      calls.push_back("lookup_doi");
      calls.push_back(to_compact(Json{{"doi", input}}));
    }
    testing::InvokeRun run = testing::run_invoke(calls);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns one. The tool's error output is printed to explain a failure.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Json> out = run.answers();
    EXPECT_EQ(out.size(), inputs.size()) << ::testing::PrintToString(run.lines) << run.err;
    // If the tool gave too few answers, the gap is filled with null values. Callers can then index
    // by input, and the single-input overload can call front(), without reading past the end; the
    // count mismatch has already been reported above.
    out.resize(inputs.size());
    return out;
  }
  // The vector type is spelled out to choose the other overload. A bare {input} could match this
  // one again and recurse without end.
  Json lookup(const std::string& input) { return lookup(std::vector<std::string>{input}).front(); }

  // The paths come in the order the server recorded them and cover all requests since it started,
  // not just those of the latest scenario.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Json& r : server_->requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }

  // Declared before server_, so it is destroyed after it: the environment that points at the
  // server outlives the server.
  testing::TempHome home_;
  // Optional because the fake may not have been built; it is constructed in SetUp only after that
  // check.
  std::optional<FakeProvider> server_;
};

TEST_F(DoiLookup, InputIsNormalisedAndOnlyADoiIsLookedUp) {
  // The longest accepted DOI, measured in bytes: the prefix "10.1234/" is 8 bytes and 146 letters
  // of two bytes each add 292, which makes 300. In characters it is only 154, so a limit that
  // counted characters would also let the 301-byte row below through.
  const std::string accented_300 = "10.1234/" + [] {
    std::string s;
    for (int i = 0; i < 146; ++i) s += "é";
    return s;
  }();
  ASSERT_EQ(accented_300.size(), 300u);
  // The same DOI as it should appear in the request, with each of the two UTF-8 bytes of the
  // letter escaped on its own.
  std::string encoded_300 = "/10.1234/";
  for (int i = 0; i < 146; ++i) encoded_300 += "%C3%A9";

  struct Row {
    std::string input;
    std::optional<std::string> doi;  // nothing: refused before any request
  };
  const std::string n = "10.1038/nature12373";
  // Prefixes match by exact case, so "doi:" and "DOI:" are taken off but "Doi:" is refused. Only
  // one prefix is removed: "doi: doi:10.1038/..." still starts with "doi:" after the first is
  // gone, and is refused. Blanks are trimmed at the ends and after the prefix, while a blank or
  // control character inside the DOI refuses it.
  const Row rows[] = {
      {" doi:10.1038/nature12373 ", n},
      {"https://doi.org/10.1038/nature12373", n},
      {"http://doi.org/10.1038/nature12373", n},
      {"https://dx.doi.org/10.1038/nature12373", n},
      {"http://dx.doi.org/10.1038/nature12373", n},
      {"doi.org/10.1038/nature12373", n},
      {"DOI:10.1038/nature12373", n},
      // Unicode blanks around it, and again between prefix and DOI.
      {"\u00a0\thttps://doi.org/ \u200310.1038/nature12373\n", n},
      {"Doi:10.1038/nature12373", std::nullopt},
      {"HTTPS://DOI.ORG/10.1038/nature12373", std::nullopt},
      {"doi:https://doi.org/10.1038/nature12373", std::nullopt},
      {"doi: doi:10.1038/nature12373", std::nullopt},
      {"10.1038nature12373", std::nullopt},
      {"10.1038/nature 12373", std::nullopt},
      {"10.1038/nature\u00a012373", std::nullopt},
      {"10.1038/nature\u009012373", std::nullopt},
      {"10.1038/nature\u007f", std::nullopt},
      {"11.1038/nature12373", std::nullopt},
      {"   ", std::nullopt},
      {accented_300, accented_300},
      {accented_300 + "a", std::nullopt},
  };
  // A single answer is given for all the accepted rows, so this relies on the fake repeating its
  // last answer when more requests arrive.
  server_->scenario(Json{{"doi", Json::array({file_answer("spaces.json")})}});
  std::vector<std::string> inputs;
  for (const Row& r : rows) inputs.push_back(r.input);
  const std::vector<Json> answers = lookup(inputs);

  std::vector<std::string> expected_paths;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    if (r.doi) {
      // Fatal on purpose: the next line indexes "ok" in a const object, which is not allowed when
      // the key is absent.
      ASSERT_TRUE(answers[i].contains("ok")) << r.input << " " << answers[i];
      EXPECT_EQ(answers[i]["ok"]["DOI"], *r.doi) << r.input;
      // Accepted rows carry one of just two DOIs, so the path is picked by comparing with n.
      // Refused rows add nothing to the list.
      expected_paths.push_back(*r.doi == n ? "/" + n : encoded_300);
    } else {
      EXPECT_EQ(answers[i], err(kNotDoi)) << r.input;
    }
  }
  // Comparing the full list, in order, is what proves that refused inputs sent no request: one
  // extra path would make the lists differ.
  EXPECT_EQ(paths(), expected_paths);
}

TEST_F(DoiLookup, TheDoiOnlyEverFormsThePath) {
  server_->scenario(Json{{"doi", Json::array({file_answer("spaces.json")})}});
  // The characters that could end the path or change its meaning are escaped: # and ? would start
  // a fragment or a query, and an unescaped % could be read as the start of an escape, so "%e"
  // becomes "%25e". The slash stays as it is. The second input checks that "/../" and "/./" arrive
  // untouched, although libcurl by default collapses such segments before sending.
  const std::vector<Json> answers = lookup({
      "10.1000/(x):y;z/a<b#c?d%e&f+g\u00e9~h_i-j.k",
      "10.1000/a/../b/./c",
      "10.1000/@evil.example",
  });
  for (const Json& a : answers) EXPECT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "/10.1000/(x):y;z/a%3Cb%23c%3Fd%25e%26f%2Bg%C3%A9~h_i-j.k",
                         "/10.1000/a/../b/./c",
                         "/10.1000/%40evil.example",
                     }));
  const Json request = server_->requests().front();
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["headers"]["accept"], "application/vnd.citationstyles.csl+json");
  EXPECT_EQ(request["headers"]["user-agent"], "PenVik/0.2.35 (kildeopslag)");
  // The check is an allow-list, so a header added to the request later, such as a cookie or a
  // referrer, fails here until it is listed.
  for (const auto& [name, value] : request["headers"].items()) {
    // What libcurl and the fake add on their own; nothing else of ours.
    static const std::vector<std::string> kKnown = {
        "host", "accept", "user-agent", "remote_addr", "remote_port", "local_addr", "local_port"};
    EXPECT_NE(std::find(kKnown.begin(), kKnown.end(), name), kKnown.end()) << name << ": " << value;
  }
}

TEST_F(DoiLookup, TheRecordIsBuiltFromTheResolversAnswer) {
  // The limit of one hundred counts list entries, not usable names. The 99 blank names yield no
  // author but still use up places, so "Hundredth" is the last entry read and the one after it is
  // dropped.
  Json hundred = Json::array();
  for (int i = 0; i < 99; ++i) hundred.push_back(Json{{"given", " "}});
  hundred.push_back(Json{{"family", "Hundredth"}});
  hundred.push_back(Json{{"family", "Past the hundredth"}});

  // A missing, blank or null type becomes "book", and several registry types are mapped, such as
  // "proceedings-article" to "paper-conference", while "posted-content" passes through. A field
  // whose value gives no text is left out of the record: true, an empty list and [7] give nothing,
  // but the number -4 gives "-4" and the list ["T",1] gives "T".
  struct Row {
    // Used only in failure messages. The rows with an empty label continue the "types" group above
    // them, and the printed index tells them apart.
    std::string what;
    Json answer;
    Json record;  // without "DOI", which is always the input's
  };
  // A date is read part by part and stops at the first unusable one, so [2020,0,17] gives [2020]
  // and [2021,2,29] gives [2021,2]; the 17 is never moved up to be the month. If the year itself
  // is unusable, the next source is tried, from "issued" to "published-print" to
  // "published-online". Text such as " 05" or "+2019" counts as a number, but 2021.0 does not
  // count as a year.
  const Row rows[] = {
      {"a full article", file_answer("article.json"), Json::parse(R"({"type":"article-journal",
         "title":"Nanometre-scale thermometry in a living cell","container-title":"Nature",
         "publisher":"Springer Science and Business Media LLC","volume":"12","issue":"3.0",
         "page":"54-58","edition":"2.5","URL":"https://doi.org/10.1038/nature12373",
         "author":[{"family":"Kucsko","given":"G."},{"literal":"The Thermometry Collaboration"},
                   {"family":"Maurer"},{"family":"Møller Jensen","given":"Åse"}],
         "issued":{"date-parts":[[2013,8]]}})")},
      {"blank runs, no type", file_answer("spaces.json"),
       Json::parse(R"({"type":"book","title":"Runs of blanks and line breaks",
         "publisher-place":"København","issued":{"date-parts":[[2020,5,17]]}})")},
      {"a long title, a preprint", file_answer("long-title.json"),
       Json{{"type", "posted-content"},
            {"title",
             [] {
               std::string s;
               // The expected title is 999 two-byte letters and an "x": 1000 characters in 1999
               // bytes. A limit of 1000 counted in bytes would cut it to about half.
               for (int i = 0; i < 999; ++i) s += "ø";
               return s + "x";
             }()},
            {"page", "7"}}},
      {"types", json_answer(Json{{"type", "book-chapter"}, {"title", "T"}}),
       Json{{"type", "chapter"}, {"title", "T"}}},
      {"", json_answer(Json{{"type", "monograph"}, {"title", "T"}}),
       Json{{"type", "book"}, {"title", "T"}}},
      {"", json_answer(Json{{"type", "edited-book"}, {"title", "T"}}),
       Json{{"type", "book"}, {"title", "T"}}},
      {"", json_answer(Json{{"type", "reference-book"}, {"title", "T"}}),
       Json{{"type", "book"}, {"title", "T"}}},
      {"", json_answer(Json{{"type", "proceedings-article"}, {"title", "T"}}),
       Json{{"type", "paper-conference"}, {"title", "T"}}},
      {"", json_answer(Json{{"type", "  "}, {"title", "T"}}),
       Json{{"type", "book"}, {"title", "T"}}},
      {"", json_answer(Json{{"type", nullptr}, {"title", "T"}}),
       Json{{"type", "book"}, {"title", "T"}}},
      {"text date parts",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[" 2020"," 05"]]}})")),
       Json::parse(R"({"type":"book","title":"T","issued":{"date-parts":[[2020,5]]}})")},
      {"a zero month ends the date at the year",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[2020,0,17]]}})")),
       Json::parse(R"({"type":"book","title":"T","issued":{"date-parts":[[2020]]}})")},
      {"no part moves up a place",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[99999,13,40]]}})")),
       Json::parse(R"({"type":"book","title":"T"})")},
      {"a month out of range keeps the year",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[2020,13,4]]}})")),
       Json::parse(R"({"type":"book","title":"T","issued":{"date-parts":[[2020]]}})")},
      {"a day past the month's end keeps year and month",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[2021,2,29]]}})")),
       Json::parse(R"({"type":"book","title":"T","issued":{"date-parts":[[2021,2]]}})")},
      {"a leap day stands",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[2020,2,29]]}})")),
       Json::parse(R"({"type":"book","title":"T","issued":{"date-parts":[[2020,2,29]]}})")},
      {"controls and direction marks are not shown",
       json_answer(Json{{"title", "T"},
                        {"container-title", std::string("Na\u202Eerut") + std::string(1, '\0') +
                                                " \x07Jour\u2066nal\u0085"}}),
       Json::parse(R"({"type":"book","title":"T","container-title":"Naerut Journal"})")},
      {"null year: published-print",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[null]]},
         "published-print":{"date-parts":[[2019,3]]},"published-online":{"date-parts":[[2018]]}})")),
       Json::parse(R"({"type":"book","title":"T","issued":{"date-parts":[[2019,3]]}})")},
      {"year 10000: published-print",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[[10000]]},
         "published-print":{"date-parts":[["+2019"]]}})")),
       Json::parse(R"({"type":"book","title":"T","issued":{"date-parts":[[2019]]}})")},
      {"unusable dates, a year with a fraction among them",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[]},
         "published-print":{"date-parts":[2019]},
         "published-online":{"date-parts":[[2021.0,"12",-3,31,5]]}})")),
       Json::parse(R"({"type":"book","title":"T"})")},
      {"no usable date",
       json_answer(Json::parse(R"({"title":"T","issued":{"date-parts":[["x","0",true]]}})")),
       Json::parse(R"({"type":"book","title":"T"})")},
      {"authors past the hundredth",
       json_answer(Json{{"title", "T"}, {"author", hundred}, {"editor", "Not a list"}}),
       Json::parse(R"({"type":"book","title":"T","author":[{"family":"Hundredth"}]})")},
      {"values that give no text",
       json_answer(Json::parse(R"({"title":["T",1],"volume":true,"issue":[],"page":[7],
         "edition":{"n":2},"publisher":null,"URL":"   ","container-title":-4})")),
       Json::parse(R"({"type":"book","title":"T","container-title":"-4"})")},
  };
  Json answers = Json::array();
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Answers are matched to inputs by position alone, so each input must cause exactly one
    // request. A row that sent none or two would shift the answers of all the rows after it.
    answers.push_back(rows[i].answer);
    inputs.push_back("10.5555/row" + std::to_string(i));
  }
  server_->scenario(Json{{"doi", answers}});
  const std::vector<Json> got = lookup(inputs);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Json expected = rows[i].record;
    expected["DOI"] = inputs[i];
    ASSERT_TRUE(got[i].contains("ok")) << i << " " << rows[i].what << ": " << got[i];
    // Compared whole, so a field that should have been left out fails the row just as a wrong
    // value does.
    EXPECT_EQ(unordered(got[i]["ok"]), unordered(expected)) << i << " " << rows[i].what;
  }
}

TEST_F(DoiLookup, EachFailureHasItsMessage) {
  const std::string base = server_->base();
  // Ten redirects are followed and the eleventh is not, which is why this list leads to eleven
  // requests and then an error.
  Json eleven = Json::array();
  for (int i = 0; i < 11; ++i)
    eleven.push_back(redirect_to(base + "/10.1/hop" + std::to_string(i)));
  Json ten_then_record = Json::array();
  // Odd hops use a relative Location and even ones an absolute one, so both forms are followed
  // within the same chain. The record is the eleventh answer, reached with the last permitted
  // redirect.
  for (int i = 0; i < 10; ++i)
    ten_then_record.push_back(redirect_to(i % 2 ? "/10.1/relative" : base + "/10.1/hop"));
  ten_then_record.push_back(file_answer("spaces.json"));

  struct Row {
    std::string what;
    Json answers;
    std::string message;  // empty: a record
    // Counts every request that reached the fake, including those made by following redirects. A
    // refused redirect leaves it at 1, because the target is never asked.
    std::size_t requests;
  };
  // The rows also fix the order of the checks on a body. One byte over the cap is reported as too
  // large, while a body of exactly the cap passes the size check and fails only at the JSON step.
  // Valid JSON without a usable title, such as a list, gets the title message instead. A refused
  // redirect or one too many gives the same message as being offline.
  const Row rows[] = {
      {"not found", Json::array({status_answer(404)}), kNotFound, 1},
      {"server error", Json::array({status_answer(500)}), "DOI'en kunne ikke slås op (fejl 500).",
       1},
      {"unfollowed redirect", Json::array({status_answer(303)}),
       "DOI'en kunne ikke slås op (fejl 303).", 1},
      {"redirect to http", Json::array({redirect_to("http://127.0.0.1:1/10.1/plain")}), kOffline,
       1},
      {"redirect to a private address", Json::array({redirect_to("https://10.0.0.1/10.1/x")}),
       kOffline, 1},
      {"eleven redirects", eleven, kOffline, 11},
      {"ten redirects", ten_then_record, "", 11},
      {"a body over the cap", Json::array({Json{{"bodySize", kDoiBodyCap + 1}}}), kTooLarge, 1},
      {"a body at the cap", Json::array({Json{{"bodySize", kDoiBodyCap}}}), kNotJson, 1},
      {"not UTF-8", Json::array({Json{{"bodyHex", "7b 22 74 69 74 6c 65 22 3a 22 e6 22 7d"}}}),
       kNotUtf8, 1},
      {"not JSON", Json::array({Json{{"body", "<html><body>Not here</body></html>"}}}), kNotJson,
       1},
      {"a JSON list", Json::array({json_answer(Json::array({Json{{"title", "T"}}}))}), kNoTitle, 1},
      {"a container title only", Json::array({file_answer("container-only.json")}), kNoTitle, 1},
  };
  for (const Row& r : rows) {
    server_->scenario(Json{{"doi", r.answers}});
    // The server's record is not emptied between rows, so the requests of this row are the
    // difference between the counts before and after it.
    const std::size_t before = server_->requests().size();
    const Json got = lookup("10.1/start");
    if (r.message.empty())
      EXPECT_EQ(got["ok"]["title"], "Runs of blanks and line breaks") << r.what << ": " << got;
    else
      EXPECT_EQ(got, err(r.message)) << r.what;
    EXPECT_EQ(server_->requests().size() - before, r.requests) << r.what;
  }
}

TEST_F(DoiLookup, MessagesFollowTheInterfaceLanguage) {
  // Replaces the "da" from SetUp. It has to be set before lookup, which starts the tool with this
  // environment.
  home_.env().set("KX_SPROG", "en");
  // Five answers for six inputs: the last input, "Doi:10.1/a", is refused before any request and
  // uses none. The empty list is valid JSON, so it leads to the missing-title message and not the
  // one about source details.
  server_->scenario(Json{{"doi", Json::array({status_answer(404), status_answer(502),
                                              Json{{"bodySize", kDoiBodyCap + 1}},
                                              Json{{"body", "x"}}, json_answer(Json::array())})}});
  EXPECT_EQ(lookup({"doi:10.1/a", "10.1/a", "10.1/a", "10.1/a", "10.1/a", "Doi:10.1/a"}),
            (std::vector<Json>{
                Json{{"err", "The DOI was not found in the registries."}},
                Json{{"err", "The DOI could not be looked up (error 502)."}},
                Json{{"err", "The server's answer is too large."}},
                Json{{"err", "The registry did not answer with source details."}},
                Json{{"err", "The registry knows the DOI but not its title."}},
                Json{{"err",
                      "That does not look like a DOI. A DOI starts with 10., e.g. "
                      "10.1038/nature12373."}},
            }));
  // This failure needs a scenario and a run of its own, since it comes from a refused redirect and
  // not from an answer's status or body.
  server_->scenario(Json{{"doi", Json::array({redirect_to("http://127.0.0.1:1/10.1/x")})}});
  EXPECT_EQ(lookup("10.1/a"),
            (Json{{"err", "The DOI could not be looked up. Is the computer online?"}}));
}

// The guard of every connection, as libcurl is about to open it.
SocketAddress v4_peer(const char* text) {
  SocketAddress peer;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  inet_pton(AF_INET, text, &a.sin_addr);
  // Copied as bytes into the general address field, with the length telling how many of them are
  // in use. The guard has to read the family first to know which kind of address it holds.
  std::memcpy(&peer.address, &a, sizeof a);
  peer.length = sizeof a;
  return peer;
}
SocketAddress v6_peer(const char* text) {
  SocketAddress peer;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(443);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  std::memcpy(&peer.address, &a, sizeof a);
  peer.length = sizeof a;
  return peer;
}

TEST(DoiConnections, PublicAddressesOnlyAndUnderTestLoopbackOnly) {
  struct Row {
    SocketAddress peer;
    const char* what;
    // The expected result when the second argument is false: only the two public addresses pass.
    bool normal;
    // The expected result under test, where the rule turns round: loopback passes and public
    // addresses are refused, so a test run that lost its redirection to the fake could not reach
    // the real resolver.
    bool test;
  };
  const Row rows[] = {
      {v4_peer("104.18.34.1"), "public v4", true, false},
      {v6_peer("2606:4700::6812:2201"), "public v6", true, false},
      {v4_peer("127.0.0.1"), "loopback", false, true},
      {v4_peer("127.8.9.10"), "loopback net", false, true},
      {v6_peer("::1"), "v6 loopback", false, true},
      {v6_peer("::ffff:127.0.0.1"), "mapped loopback", false, true},
      {v4_peer("10.0.0.1"), "private", false, false},
      {v4_peer("192.168.1.1"), "home network", false, false},
      {v4_peer("169.254.169.254"), "link-local", false, false},
      {v6_peer("fe80::1"), "v6 link-local", false, false},
      {v6_peer("fd00::1"), "v6 unique local", false, false},
      {v6_peer("::ffff:10.0.0.1"), "mapped private", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(doi_connection_allowed(r.peer, false), r.normal) << r.what;
    EXPECT_EQ(doi_connection_allowed(r.peer, true), r.test) << r.what;
  }
}

TEST_F(DoiLookup, ARedirectToAPrivateAddressIsRefusedBeforeItsConnection) {
  server_->scenario(Json{{"doi", Json::array({redirect_to("https://10.0.0.1/10.1/x")})}});
  // Built and sent within this process instead of through the tool, because the guard has to be
  // wrapped to see what it is asked.
  HttpRequest request = doi_request("10.1/start");
  std::vector<std::pair<std::string, bool>> asked;
  // The capture copies the real guard before the assignment replaces it. Were the wrapper to look
  // it up in request when called, it would find itself and recurse without end.
  request.connection_guard = [&asked, guard = request.connection_guard](SocketAddress& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    // Reading the peer as IPv4 is enough, since both hosts in this test are IPv4 addresses.
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer.address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    const bool allowed = guard(peer);
    asked.emplace_back(text, allowed);
    return allowed;
  };
  EXPECT_FALSE(http_exchange(request));
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true}, {"10.0.0.1", false}}));
  EXPECT_EQ(paths(), std::vector<std::string>{"/10.1/start"});
}

}  // namespace
}  // namespace penvik
