#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/dispatch.h"
#include "core_env.h"
#include "platform/clock.h"

namespace fs = std::filesystem;
using penvik::Json;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { penvik::set_clock_for_testing(1'700'000'000'123, 5); }
  void TearDown() override { penvik::clear_clock_for_testing(); }
  fs::path log_dir() const { return home_.data() / "log"; }
  fs::path current() const { return log_dir() / "penvik.log"; }
  fs::path previous() const { return log_dir() / "penvik.1.log"; }

  penvik::testing::TempHome home_;
};

TEST_F(LogTest, LineIsMillisecondsBlankMessageLineFeedInAFolderMadeOnFirstUse) {
  ASSERT_FALSE(fs::exists(home_.data()));
  penvik::write_log("start");
  penvik::advance_clock_for_testing(7);
  penvik::write_log("søgeindeks: FEJL ved åbning");
  EXPECT_EQ(slurp(current()), "1700000000123 start\n1700000000130 søgeindeks: FEJL ved åbning\n");
}

TEST_F(LogTest, ClockBefore1970WritesZero) {
  penvik::set_clock_for_testing(-5000, 0);
  penvik::write_log("x");
  EXPECT_EQ(slurp(current()), "0 x\n");
}

TEST_F(LogTest, ControlCharactersAreEscapedSoEveryWriteIsOneLine) {
  penvik::write_log("a\nb");
  EXPECT_EQ(slurp(current()), "1700000000123 a\\nb\n");
}

TEST(LogEscape, ControlsBecomeVisibleOtherTextStays) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("x\x1b[2J\0y", 7), "x\\u001b[2J\\u0000y"},
      {"del\x7f", "del\\u007f"},
      {"nel\xc2\x85 c1\xc2\x9f", "nel\\u0085 c1\\u009f"},
      // The direction marks a model's text may hold, as the model cleaning names them.
      {"Kommunen\u202Egpj.exe \u2066x\u2069 \u200Fog\u061C", "Kommunen\\u202egpj.exe \\u2066x\\u2069 \\u200fog\\u061c"},
      // The other invisible format characters alike: a zero-width space, a
      // soft hyphen, a byte order mark, a tag beyond the first plane.
      {"a\u200Bb\u00ADc\uFEFF d\U000E0041", "a\\u200bb\\u00adc\\ufeff d\\U000e0041"},
      {"bad \xff\xfe bytes \xc2", "bad \xff\xfe bytes \xc2"},  // not UTF-8: kept as it is
      {"æøå \xc2\xa0 😀 C:\\x", "æøå \xc2\xa0 😀 C:\\x"},  // no-break space and backslash stay
  };
  for (const auto& c : cases) EXPECT_EQ(penvik::escape_controls(c.in), c.out) << c.in;
}

TEST(LogBlank, EachControlBecomesOneBlank) {
  EXPECT_EQ(penvik::blank_controls(std::string("a\r\nb\x1b\0c\x7f nel\xc2\x85.", 15)),
            "a  b  c  nel .");
  EXPECT_EQ(penvik::blank_controls("æøå \xc2\xa0 😀"), "æøå \xc2\xa0 😀");
  EXPECT_EQ(penvik::blank_controls("a\u202Eb\u2069c"), "a b c");
}

// A page cannot forge a second line (a panic the crash check would believe)
// nor put terminal controls into the file.
TEST_F(LogTest, LogLineThroughTheDispatcherCannotForgeALine) {
  penvik::register_log_commands();
  const std::string forged =
      std::string("a\n1700000000000 FEJL panic (src/x.cpp:1): falsk\r\x1b[2J", 52) +
      std::string(1, '\0');
  bool answered = false;
  ASSERT_TRUE(penvik::dispatch_command("log_line", Json{{"text", forged}}, penvik::CallContext{},
                                       [&](penvik::Reply r) {
                                         answered = true;
                                         ASSERT_TRUE(r);
                                         EXPECT_TRUE(r->is_null());
                                       }));
  ASSERT_TRUE(answered);
  const std::string written = slurp(current());
  EXPECT_EQ(written,
            "1700000000123 a 1700000000000 FEJL panic (src/x.cpp:1): falsk  [2J \n");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

TEST_F(LogTest, RotatesOnlyAboveOneMillionBytes) {
  fs::create_directories(log_dir());
  std::ofstream(current(), std::ios::binary) << std::string(1'000'000, 'a');
  penvik::write_log("still here");
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_EQ(fs::file_size(current()),
            1'000'000u + std::string("1700000000123 still here\n").size());

  // Now above the limit: the file becomes penvik.1.log, replacing the old one,
  // and the line starts a new penvik.log.
  std::ofstream(previous(), std::ios::binary) << "old rotation";
  const auto big = slurp(current());
  penvik::write_log("new file");
  EXPECT_EQ(slurp(previous()), big);
  EXPECT_EQ(slurp(current()), "1700000000123 new file\n");
}

TEST_F(LogTest, HomeIsMaskedInWrittenLines) {
  const std::string home = home_.home().string();
  penvik::write_log("åbnede " + home + "/x.md og " + home + "/y.md");
  EXPECT_EQ(slurp(current()), "1700000000123 åbnede %USER%/x.md og %USER%/y.md\n");
}

TEST(LogMask, ReplacesExactValueAndItsSlashForm) {
  struct Case {
    const char* home;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {R"(C:\Users\bruger)", R"(C:\Users\bruger\x.md C:/Users/bruger/y.md)",
       R"(%USER%\x.md %USER%/y.md)"},
      {R"(C:\)", R"(C:\x.md)", R"(C:\x.md)"},  // 3 bytes: nothing replaced
      {"/abc", "/abc/x", "%USER%/x"},          // 4 bytes: replaced
      {"/ab", "/ab/x", "/ab/x"},
      {"", "x", "x"},
      {"/home/bruger", "/HOME/Bruger/x /home/bruger/home/bruger", "/HOME/Bruger/x %USER%%USER%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(penvik::mask_user_profile(c.message, c.home), c.expected) << c.home;
  }
}

TEST(LogCut, CountsCharactersNotBytes) {
  std::string emoji;
  for (int i = 0; i < 300; ++i) emoji += "😀";
  EXPECT_EQ(penvik::cut_chars(emoji, 300).size(), 1200u);
  EXPECT_EQ(penvik::cut_chars(emoji + "x", 300), emoji);
  std::string ae;
  for (int i = 0; i < 301; ++i) ae += "æ";
  EXPECT_EQ(penvik::cut_chars(ae, 300).size(), 600u);
  EXPECT_EQ(penvik::cut_chars(std::string(301, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(penvik::cut_chars("kort", 300), "kort");
}

TEST_F(LogTest, LogLineCommandWritesFirst300CharactersAndAnswersNull) {
  penvik::register_log_commands();
  const auto* cmd = penvik::find_bound_command("log_line");
  ASSERT_NE(cmd, nullptr);
  std::string text;
  for (int i = 0; i < 301; ++i) text += "ø";
  auto reply = (*cmd)(penvik::CallContext{}, Json{{"text", text}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(slurp(current()), "1700000000123 " + std::string(text, 0, 600) + "\n");
}

TEST_F(LogTest, LogLineCommandRefusesBadArgumentsWithoutLogging) {
  penvik::register_log_commands();
  const auto* cmd = penvik::find_bound_command("log_line");
  ASSERT_NE(cmd, nullptr);
  auto missing = (*cmd)(penvik::CallContext{}, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message,
      "invalid args `text` for command `log_line`: command log_line missing required key text");
  auto wrong = (*cmd)(penvik::CallContext{}, Json{{"text", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("invalid args `text` for command `log_line`: "));
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(LogTest, NoDataFolderOrUnwritableLogIsSilent) {
  penvik::register_log_commands();
  const auto* cmd = penvik::find_bound_command("log_line");
  ASSERT_NE(cmd, nullptr);
  {
    penvik::testing::ScopedEnv env;
    env.unset("HOME");
    env.unset("XDG_DATA_HOME");
    auto reply = (*cmd)(penvik::CallContext{}, Json{{"text", "hej"}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
  }
  // "log" taken by a file: nothing can be written, nothing is reported.
  fs::create_directories(home_.data());
  std::ofstream(home_.data() / "log") << "not a folder";
  penvik::write_log("lost");
  EXPECT_EQ(slurp(home_.data() / "log"), "not a folder");
}

TEST_F(LogTest, LinesFromManyThreadsAreAllKept) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        penvik::write_log("tråd " + std::to_string(t) + " linje " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(slurp(current()));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_TRUE(line.starts_with("1700000000123 tråd ")) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
