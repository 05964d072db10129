// Feedback, crash reports and the feedback mail through the real dispatcher
// (the `invoke` tool): what reaches the fake service on loopback, which
// message the user gets, and how the log and the crash marker are read.
#include "update/feedback.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core_env.h"
#include "fake_provider_env.h"
#include "invoke_env.h"
#include "start/app.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;

// A file that cannot be opened gives an empty string, because its closed buffer puts nothing into
// `s`. A caller cannot tell a missing file from an empty one this way, but a comparison with
// expected text still fails.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "<time> line <i>" lines, each ended by `eol`.
std::string log_lines(int from, int to, const std::string& eol = "\n") {
  std::string out;
  for (int i = from; i < to; ++i)
    out += std::to_string(1'700'000'000'000LL + i) + " linje " + std::to_string(i) + eol;
  return out;
}

// A newline at the very end adds no empty last line: "a\nb\n" and "a\nb" both give two lines. That
// is why expect_tail has to test for the final newline separately.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The tool logs lines of its own after the fixture's: `text` must be the
// last `count` lines and hold the fixture's line `last` somewhere.
void expect_tail(const std::string& text, std::size_t count, int last) {
  const auto lines = split_lines(text);
  // A failed ASSERT here returns from this helper only; the test that called it goes on.
  ASSERT_EQ(lines.size(), count);
  EXPECT_FALSE(text.ends_with('\n'));
  const std::string mine =
      std::to_string(1'700'000'000'000LL + last) + " linje " + std::to_string(last);
  const auto at = std::find(lines.begin(), lines.end(), mine);
  ASSERT_NE(at, lines.end()) << text;
  const auto first = last - (at - lines.begin());
  EXPECT_EQ(lines.front(),
            std::to_string(1'700'000'000'000LL + first) + " linje " + std::to_string(first));
}

class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test reaches `server_` while it is
    // empty. The same holds when the ASSERT below fails.
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
    server_->point(home_.env(), "KX_SERVICE_URL");
    home_.env().set("KX_SPROG", "da");
    // An output stream does not create folders, so write_log_file needs this one to exist.
    fs::create_directories(log_dir());
  }

  fs::path log_dir() const { return home_.data() / "log"; }
  void write_log_file(const std::string& name, std::string_view bytes) {
    std::ofstream(log_dir() / name, std::ios::binary) << bytes;
  }

  // One command per call; the answers in order.
  std::vector<Json> call(const std::vector<std::pair<std::string, Json>>& calls) {
    // The tool takes its commands as pairs of arguments: a name, then that command's arguments as
    // compact JSON. All pairs go into a single run, so commands in one list follow each other in
    // the same process.
    std::vector<std::string> args;
    for (const auto& [name, value] : calls) {
      args.push_back(name);
      args.push_back(to_compact(value));
    }
    testing::InvokeRun run = testing::run_invoke(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Json> out = run.answers();
    EXPECT_EQ(out.size(), calls.size()) << ::testing::PrintToString(run.lines) << run.err;
    // Callers index the answers directly. Should the tool answer too few commands, the count above
    // is reported and the gaps are filled with default values, so the indexing stays within
    // bounds.
    out.resize(calls.size());
    return out;
  }
  // Each use starts a run of its own, so the tool sees log files and variables that the test
  // changed in between. What one such run leaves for the next has to lie in the test's home.
  Json call(const std::string& name, const Json& args = Json::object()) {
    return call({{name, args}}).front();
  }
  static Json feedback(const std::string& message, const std::string& reply = "",
                       bool include_log = false) {
    return Json{{"message", message}, {"replyTo", reply}, {"includeLog", include_log}};
  }

  // The fake writes both routes to one record, which is read afresh here. Requests count from the
  // start of the test, not from the latest call.
  std::vector<Json> requests_of(const std::string& route) const {
    std::vector<Json> out;
    for (const Json& r : server_->requests())
      if (r["route"] == route) out.push_back(r);
    return out;
  }

  // Members go in reverse order: the fake service is stopped first, while the home and its
  // variables still stand.
  testing::TempHome home_;
  std::optional<FakeProvider> server_;
};

TEST_F(Feedback, TheMessageIsTrimmedCutAndSentWithTheVersions) {
  server_->scenario({{"feedback", Json::array({Json{{"status", 200}}})}});
  write_log_file("penvik.log", log_lines(0, 5));

  // The message is nothing but white space, so trimming leaves it empty. It is refused before
  // anything goes out, even with a reply address given and the log allowed.
  EXPECT_EQ(call("send_feedback", feedback(" \n\t \r\n ", "a@b.dk", true)),
            Json({{"err", "Skriv først en besked."}}));
  EXPECT_TRUE(server_->requests().empty());

  // 4,999 characters, an astral one at the cut, then more.
  const std::string astral = "\U0001F600";
  // The emoji is character number 5,000, the last one kept. It takes four bytes in UTF-8 and two
  // units in UTF-16, so a limit counted in either of those would split it or drop it.
  const std::string message = std::string(4'999, 'a') + astral + std::string(1'000, 'b');
  // Two spaces are put before this below. They must be trimmed before the cut, or they would take
  // two of the 200 places.
  const std::string reply(300, 'r');
  const auto answers =
      call({{"send_feedback", feedback("\n  " + message + " \n", "  " + reply, false)},
            {"send_feedback", feedback("Hej", "", true)}});
  EXPECT_EQ(answers[0], Json({{"ok", nullptr}}));
  EXPECT_EQ(answers[1], Json({{"ok", nullptr}}));

  const auto sent = requests_of("feedback");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/feedback");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "PenVik/0.2.35");
  const std::string body = sent[0]["body"].get<std::string>();
  auto parsed = parse_json(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(body, to_compact(*parsed)) << "compact JSON";
  // The order of the keys is compared too. The expected list is not alphabetical, so a body with
  // sorted keys would fail.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"besked", "svar", "version", "windows", "log"}));
  EXPECT_EQ((*parsed)["besked"], std::string(4'999, 'a') + astral);
  EXPECT_EQ((*parsed)["svar"], std::string(200, 'r'));
  EXPECT_EQ((*parsed)["version"], "0.2.35");
  EXPECT_EQ((*parsed)["windows"], system_version_text());
  EXPECT_EQ((*parsed)["log"], "") << "not allowed, although a log exists";

  auto second = parse_json(sent[1]["body"].get<std::string>());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["besked"], "Hej");
  EXPECT_EQ((*second)["svar"], "");
  // The tool adds log lines of its own after the fixture's, so only the beginning can be compared.
  EXPECT_TRUE((*second)["log"].get<std::string>().starts_with(log_lines(0, 5)));
}

TEST_F(Feedback, EachFailureToSendHasItsMessageInBothLanguages) {
  struct Case {
    Json answer;
    const char* da;
    const char* en;
  } cases[] = {
      {Json{{"status", 429}}, "Der er sendt mange beskeder på kort tid. Prøv igen om lidt.",
       "Many messages were sent in a short time. Try again in a moment."},
      {Json{{"status", 503}}, "Beskeden kunne ikke sendes (fejl 503).",
       "The message could not be sent (error 503)."},
      {Json{{"status", 302}, {"headers", {{"Location", server_->base() + "/feedback"}}}},
       "Beskeden kunne ikke sendes (fejl 302).", "The message could not be sent (error 302)."},
  };
  // The redirect points back at the fake's own feedback route, so following it would show up as
  // extra requests. Three cases in two languages must leave exactly six.
  for (const Case& c : cases) {
    server_->scenario({{"feedback", Json::array({c.answer})}, {"fejl", Json::array({c.answer})}});
    home_.env().set("KX_SPROG", "da");
    EXPECT_EQ(call("send_feedback", feedback("Hej")), Json({{"err", c.da}}));
    home_.env().set("KX_SPROG", "en");
    EXPECT_EQ(call("send_feedback", feedback("Hej")), Json({{"err", c.en}}));
  }
  // A redirect is never followed.
  EXPECT_EQ(requests_of("feedback").size(), 2 * std::size(cases));

  // No answer at all: the service's port is closed.
  home_.env().set("KX_SERVICE_URL", "https://127.0.0.1:1");
  home_.env().set("KX_SPROG", "da");
  EXPECT_EQ(call("send_feedback", feedback("Hej")),
            Json({{"err", "Beskeden kunne ikke sendes. Er computeren på nettet?"}}));
  // Sending a crash report fails with the same sentence as sending a message, so this one check
  // covers the other command and the other language together.
  home_.env().set("KX_SPROG", "en");
  EXPECT_EQ(call("answer_crash", Json{{"send", true}}),
            Json({{"err", "The message could not be sent. Is the computer online?"}}));
}

TEST_F(Feedback, TheLogIsReadAcrossBothFilesLossilyAndWithoutCarriageReturns) {
  // The older file in CR LF with a byte that is not UTF-8, then the current one.
  write_log_file("penvik.1.log", log_lines(0, 150, "\r\n") + "1700000000150 fil caf\xe9.md\r\n");
  write_log_file("penvik.log", log_lines(151, 260));
  const Json answer = call("feedback_log");
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const std::string text = answer["ok"].get<std::string>();
  expect_tail(text, 200, 259);
  const auto lines = split_lines(text);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1700000000150 fil caf\uFFFD.md"), lines.end());
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // No log left: nothing of the old files comes back. The run's own start
  // may log a line of its own (the history thinning) before it answers.
  fs::remove_all(log_dir());
  const Json fresh = call("feedback_log");
  ASSERT_TRUE(fresh.contains("ok")) << fresh;
  // The times of all the fixture's lines begin with these ten digits, so one search rules out the
  // lot, whatever the tool logged itself.
  EXPECT_EQ(fresh["ok"].get<std::string>().find("1700000000"), std::string::npos) << fresh;
}

TEST_F(Feedback, ACrashIsAskedAboutUntilItIsAnswered) {
  server_->scenario({{"fejl", Json::array({Json{{"status", 200}}})}});
  const std::string crash = "1700000000500 FEJL panic (src/x.cpp:1): boom\n";
  const fs::path marker = log_dir() / "fejl-besvaret.txt";

  write_log_file("penvik.log", log_lines(0, 10));
  // With no panic line in the log there is nothing to ask about, although no marker exists yet.
  EXPECT_EQ(call("crash_pending"), Json({{"ok", false}}));

  write_log_file("penvik.log", log_lines(0, 10) + crash + log_lines(11, 20));
  const auto answers = call({{"crash_pending", Json::object()},
                             {"answer_crash", Json{{"send", false}}},
                             {"crash_pending", Json::object()}});
  EXPECT_EQ(answers, (std::vector<Json>{Json({{"ok", true}}), Json({{"ok", nullptr}}),
                                        Json({{"ok", false}})}));
  // The marker holds the time of the crash itself, not the time of the answer. A later crash has a
  // higher time and is asked about again.
  EXPECT_EQ(read_all(marker), "1700000000500");
  EXPECT_TRUE(server_->requests().empty());

  // A marker that is no number counts as 0.
  std::ofstream(marker) << "abc";
  // The crash's time is above 0, so an unreadable marker leads to one question too many rather
  // than to a crash that is passed over.
  EXPECT_EQ(call("crash_pending"), Json({{"ok", true}}));

  // A crash 1,000 lines back: asked about, and the answer records it; the
  // report carries the last 300 lines.
  std::ofstream(marker) << " 1700000000400\n";
  // The crash lies 1,000 lines before the end, outside the 300 lines the report carries. The
  // search for a crash must therefore reach further back than the report does.
  write_log_file("penvik.log", crash + log_lines(1'000, 2'000));
  EXPECT_EQ(
      call({{"crash_pending", Json::object()},
            {"answer_crash", Json{{"send", true}}},
            {"crash_pending", Json::object()}}),
      (std::vector<Json>{Json({{"ok", true}}), Json({{"ok", nullptr}}), Json({{"ok", false}})}));
  EXPECT_EQ(read_all(marker), "1700000000500");
  const auto reports = requests_of("fejl");
  // One report in the whole test: the earlier answer with send = false left only the marker.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["path"], "/fejl");
  auto report = parse_json(reports[0]["body"].get<std::string>());
  ASSERT_TRUE(report);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "windows", "log"}));
  expect_tail((*report)["log"].get<std::string>(), 300, 1'999);
}

TEST(LogTimes, TimesReadAsUnsignedDecimalsOfUpTo128Bits) {
  struct Case {
    const char* line;
    // The expected time is text because C++ has no 128-bit literals. The fourth case is 2^128 - 1,
    // the largest value that fits; the fifth is one more and must give nothing instead of wrapping
    // to 0.
    std::optional<std::string> time;
  } cases[] = {
      {"1700000000000 FEJL panic (a:1): x", "1700000000000"},
      {"+42 x", "42"},
      {"7", "7"},
      {"340282366920938463463374607431768211455 x", "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456 x", std::nullopt},
      {"-1 x", std::nullopt},
      {"12a x", std::nullopt},
      {" 12 x", std::nullopt},
      {"+ x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto time = parse_log_time(c.line);
    EXPECT_EQ(time ? std::optional(log_time_text(*time)) : std::nullopt, c.time) << c.line;
  }
  const auto latest = last_panic_time(
      "5 FEJL panic (a:1): x\n9 FEJL panicky\nx FEJL panic (b:2): y\n7 FEJL panic (c:3): z\n"
      "11 FEJL andet\n8FEJL panic\n");
  ASSERT_TRUE(latest);
  EXPECT_EQ(log_time_text(*latest), "9");
}

// The mail link, and the mail program registered in the test HOME.
TEST(FeedbackMail, TheLinkIsBuiltAndHandedToTheMailProgram) {
  struct Case {
    std::string subject;
    std::string encoded;
  } cases[] = {
      {"Penvik", "Penvik"},
      {"", ""},
      {"æ", "%C3%A6"},
      {std::string(150, 's'), std::string(120, 's')},
  };
  // The 6 is the length of "&body=". The body does not depend on the subject, so it is taken once
  // from a link with an empty subject and reused in each case.
  const std::string body = feedback_mail_link("").substr(feedback_mail_link("").find("&body=") + 6);
  EXPECT_TRUE(body.starts_with("%0A%0A%0A---%0APenvik%20")) << body;
  EXPECT_TRUE(body.ends_with(percent_encode(system_version_text()) + "%0A")) << body;
  for (const Case& c : cases)
    EXPECT_EQ(feedback_mail_link(c.subject),
              "mailto:feedback@penvik.dk?subject=" + c.encoded + "&body=" + body);

  testing::TempHome home;
  home.env().set("KX_SPROG", "da");
  const fs::path data = home.home() / "data";
  const fs::path config = home.home() / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  home.env().set("XDG_DATA_HOME", data.string());
  home.env().set("XDG_CONFIG_HOME", config.string());
  // No mail program of the system's may answer.
  home.env().set("XDG_DATA_DIRS", (home.home() / "none").string());
  home.env().set("XDG_CONFIG_DIRS", (home.home() / "none").string());

  testing::InvokeRun none = testing::run_invoke({"write_feedback_mail", R"({"subject":"Hej"})"});
  ASSERT_EQ(none.lines.size(), 1u) << ::testing::PrintToString(none.lines) << none.err;
  const std::string message = none.lines[0].value("err", std::string());
  EXPECT_TRUE(
      message.starts_with("Mailprogrammet kunne ikke åbnes. Skriv til feedback@penvik.dk. ("))
      << message;
  // The fixed text takes 66 bytes with both brackets, the "å" counting as two. More than 70 means
  // that a reason of at least five bytes stands between them.
  EXPECT_TRUE(message.ends_with(")") && message.size() > 70) << message;

  const fs::path seen = home.home() / "seen.txt";
  const fs::path mailer = home.home() / "mailer.sh";
  // The script writes to a ".part" file and then renames it. The wait below looks only for the
  // file's existence, so the name must not appear before the whole link is there.
  std::ofstream(mailer) << "#!/bin/sh\nprintf '%s' \"$1\" > " << seen.string() << ".part && mv "
                        << seen.string() << ".part " << seen.string() << "\n";
  fs::permissions(mailer, fs::perms::owner_all);
  std::ofstream(data / "applications" / "fakemail.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake mail\nExec=" << mailer.string()
      << " %u\nMimeType=x-scheme-handler/mailto;\n";
  // This names the desktop file above as the default for mailto links; its "%u" is where the link
  // is put in as the script's first argument.
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=fakemail.desktop\n";

  testing::InvokeRun run = testing::run_invoke({"write_feedback_mail", R"({"subject":"Penvik"})"});
  ASSERT_EQ(run.lines.size(), 1u) << ::testing::PrintToString(run.lines) << run.err;
  EXPECT_EQ(to_compact(run.lines[0]), R"({"call":"write_feedback_mail","ok":null})");
  // The mail program runs on its own; give it a generous while to write.
  for (int i = 0; i < 600 && !fs::exists(seen); ++i) g_usleep(50 * 1000);
  // The wait ends after 600 × 50 ms = 30 seconds at most. If nothing was written by then, read_all
  // gives an empty string and this check fails.
  EXPECT_EQ(read_all(seen), feedback_mail_link("Penvik"));
}

}  // namespace
}  // namespace penvik
