/*
 * Checks what a panic, an escaped exception or a fatal signal leaves in the log, and whether it
 * ends one task, one thread or the whole process. A global environment puts a recording hook
 * beneath the program's own, so a panic passes from the program's hook to the recorder and on to
 * the original one. The fixture gives each test its own log file and a fixed clock, which lets
 * whole lines be compared. The recorder's list is shared between threads under a mutex. Tests that
 * end the process run in a child, and the parent then reads the log file the child wrote.
 */
#include "core/panic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core_env.h"
#include "platform/clock.h"
#include "update/feedback.h"

namespace fs = std::filesystem;

namespace {

// A missing file gives an empty string, so "no log yet" and "empty log" look the same to the
// tests.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The hook that was there before ours: records each call (and whether the log
// line was already written), then hands on to the default one for stderr.
struct Seen {
  penvik::PanicInfo info;
  // True if the log held any panic line at that moment, so it tells the order for the first panic
  // of a test and not for later ones.
  bool logged_before;
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;
fs::path g_log;  // the current test's log file

class PanicEnvironment : public ::testing::Environment {
 public:
  // The order is the point: the recorder must be in place before install_panic_hook, which then
  // has it as the previous hook to call.
  void SetUp() override {
    penvik::PanicHook original = penvik::take_panic_hook();
    // `original` is captured by value because the hook lives on after SetUp returns.
    penvik::set_panic_hook([original](const penvik::PanicInfo& info) {
      {
        // The inner block releases the lock before the original hook runs, so other panicking
        // threads need not wait for its output.
        std::lock_guard lock(g_seen_mutex);
        g_seen.push_back({info, slurp(g_log).find("FEJL panic") != std::string::npos});
      }
      original(info);
    });
    penvik::install_panic_hook();
    penvik::install_panic_hook();  // a second installation changes nothing
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so it is not deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PanicEnvironment);

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the 1700000000000 that starts the expected log lines.
    penvik::set_clock_for_testing(1'700'000'000'000, 0);
    g_log = home_.data() / "log" / "penvik.log";
    std::lock_guard lock(g_seen_mutex);
    g_seen.clear();
  }
  void TearDown() override { penvik::clear_clock_for_testing(); }
  std::string log() const { return slurp(g_log); }
  // Returns a copy made under the lock, so the caller can go through it freely.
  std::vector<Seen> seen() {
    std::lock_guard lock(g_seen_mutex);
    return g_seen;
  }

  penvik::testing::TempHome home_;
};

// __FILE__ is joined in as a literal, so this fits panics raised in this very file.
std::string expected_line(unsigned line, const std::string& message) {
  return "1700000000000 FEJL panic (" __FILE__ ":" + std::to_string(line) + "): " + message + "\n";
}

// Stores the line number of the panic_here call through __LINE__ + 1. The two statements must stay
// on neighbouring lines: even a comment between them would make the stored number wrong.
[[noreturn]] void panic_with(const std::string& message, unsigned* line) {
  *line = __LINE__ + 1;
  penvik::panic_here(message);
}

// "æ" takes two bytes in UTF-8, so 300 of them are 600 bytes and must come through whole. A cut by
// bytes would stop after 150.
TEST(PanicLine, MessageCutTo300CharactersNotBytes) {
  penvik::PanicInfo info{std::string(400, 'x'), "src/x.cpp", 12, 7};
  EXPECT_EQ(penvik::panic_log_line(info), "FEJL panic (src/x.cpp:12): " + std::string(300, 'x'));

  std::string ae;
  for (int i = 0; i < 300; ++i) ae += "æ";
  info.message = ae;
  EXPECT_EQ(penvik::panic_log_line(info), "FEJL panic (src/x.cpp:12): " + ae);

  info.message = std::nullopt;  // a payload that is not text
  EXPECT_EQ(penvik::panic_log_line(info), "FEJL panic (src/x.cpp:12): ");
}

TEST_F(PanicTest, BackgroundThreadEndsAloneAfterOneLogLine) {
  unsigned line = 0;
  bool unwound = false, went_on = false;
  // Its destructor shows that the panic unwinds the thread's stack, so locks and other resources
  // held there are released.
  struct Guard {
    bool* flag;
    ~Guard() { *flag = true; }
  };
  penvik::spawn_guarded_thread("prøve", [&] {
    Guard g{&unwound};
    panic_with("kaput", &line);
    went_on = true;
  }).join();

  // Read after join(), so the thread's writes to `line` and the flags are complete.
  EXPECT_EQ(log(), expected_line(line, "kaput"));
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(went_on);
  auto calls = seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.message, "kaput");
  EXPECT_EQ(calls[0].info.line, line);
  EXPECT_TRUE(calls[0].logged_before) << "the log line comes before the previous hook";
}

// A C++ exception carries no source position, hence "ukendt:0". The thrown int has no text either,
// which leaves the message empty but still gives a line.
TEST_F(PanicTest, ExceptionsEscapingAGuardedThreadAreLoggedAndTheThreadEnds) {
  penvik::spawn_guarded_thread("a", [] { throw std::runtime_error("uventet"); }).join();
  penvik::spawn_guarded_thread("b", [] { throw 42; }).join();
  EXPECT_EQ(log(),
            "1700000000000 FEJL panic (ukendt:0): uventet\n"
            "1700000000000 FEJL panic (ukendt:0): \n");
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(PanicTest, GuardedWorkOnAPoolThreadFailsAloneAndTheThreadGoesOn) {
  std::vector<bool> results;
  // A plain std::thread, where an escaping exception would end the process; run_guarded alone has
  // to hold it back. It returns false for a panic or an exception and true when the work returns
  // normally.
  std::thread pool_thread([&] {
    results.push_back(penvik::run_guarded([] { penvik::panic_here("opgave 1"); }));
    results.push_back(penvik::run_guarded([] { throw std::logic_error("opgave 2"); }));
    results.push_back(penvik::run_guarded([] {}));
  });
  pool_thread.join();
  EXPECT_EQ(results, (std::vector<bool>{false, false, true}));
  const std::string l = log();
  EXPECT_NE(l.find("): opgave 1\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" FEJL panic (ukendt:0): opgave 2\n"), std::string::npos) << l;
}

TEST_F(PanicTest, SeveralThreadsPanickingAtOnceEachLeaveTheirLine) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // `i` is captured by value, as the threads may run after the loop has moved on.
    threads.push_back(penvik::spawn_guarded_thread(
        "t" + std::to_string(i), [i] { penvik::panic_here("tråd " + std::to_string(i)); }));
  }
  for (auto& t : threads) t.join();
  std::istringstream in(log());
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines)
    EXPECT_NE(l.find(" FEJL panic ("), std::string::npos) << l;
  // Together with the check in the loop, this shows that lines written at the same time neither
  // mix nor get lost.
  EXPECT_EQ(lines, 6);
}

TEST_F(PanicTest, PanicOnTheMainThreadEndsTheProcessWithCode101) {
  // Set in the child process only, so it stays 0 here. That is why the checks below look for the
  // file name and the message but not the line number.
  unsigned line = 0;
  EXPECT_EXIT(panic_with("hovedtråden", &line), ::testing::ExitedWithCode(101),
              "panicked at .*hovedtråden");
  EXPECT_NE(log().find("FEJL panic (" __FILE__ ":"), std::string::npos);
  EXPECT_NE(log().find("): hovedtråden\n"), std::string::npos);
}

TEST_F(PanicTest, UncaughtExceptionOutsideAGuardIsLoggedBeforeTheProcessAborts) {
  EXPECT_EXIT(std::thread([] { throw std::runtime_error("ingen vagt"); }).join(),
              ::testing::KilledBySignal(SIGABRT), "ingen vagt");
  // An exact comparison: the abort that follows the exception adds no second line.
  EXPECT_EQ(log(), "1700000000000 FEJL panic (ukendt:0): ingen vagt\n");
}

TEST_F(PanicTest, SelfTestNeedsBothSwitchesAndLogsItsMessage) {
  struct Case {
    bool test, panik;
  };
  // The variables are set to empty strings on purpose: being present is enough to switch them on.
  for (auto c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    penvik::testing::ScopedEnv env;
    if (c.test)
      env.set("KX_TEST", "");
    else
      env.unset("KX_TEST");
    if (c.panik)
      env.set("KX_PANIK", "");
    else
      env.unset("KX_PANIK");
    EXPECT_EQ(penvik::panic_self_test_wanted(), c.test && c.panik) << c.test << c.panik;
  }
  // Run on a guarded thread, so that the panic ends that thread and not the test process.
  penvik::spawn_guarded_thread("selvtest", [] {
    penvik::run_panic_self_test(std::chrono::milliseconds(0));
  }).join();
  const std::string l = log();
  EXPECT_TRUE(l.starts_with("1700000000000 FEJL panic (")) << l;
  // The panic is raised inside panic.cpp, so the test checks the file name and leaves the line
  // number open.
  EXPECT_NE(l.find("panic.cpp:"), std::string::npos) << l;
  EXPECT_TRUE(l.ends_with("): testnedbrud (KX_PANIK)\n")) << l;
}

TEST_F(PanicTest, AFatalSignalLeavesOneLineTheCrashCheckFindsThenEndsTheProcess) {
  penvik::remember_crash_log_path();
  for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    SCOPED_TRACE(sig);
    // Each signal starts without a log, so the line found below belongs to this signal.
    fs::remove(g_log);
    EXPECT_EXIT(::raise(sig), ::testing::KilledBySignal(sig), "");
    const std::string l = log();
    static const std::map<int, std::string> kNames = {{SIGABRT, "SIGABRT"},
                                                      {SIGSEGV, "SIGSEGV"},
                                                      {SIGBUS, "SIGBUS"},
                                                      {SIGFPE, "SIGFPE"},
                                                      {SIGILL, "SIGILL"}};
    const std::string tail = " FEJL panic (signal): " + kNames.at(sig) + "\n";
    ASSERT_TRUE(l.ends_with(tail)) << l;
    // What remains before the tail is the time. It is checked for being digits and not against the
    // fixed clock.
    const std::string digits = l.substr(0, l.size() - tail.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << l;
    // The line must also be readable by the code that looks for an earlier crash, not just by a
    // person.
    EXPECT_TRUE(penvik::last_panic_time(l).has_value());
  }
  // A real fault on a thread of its own, and abort(): one line each.
  fs::remove(g_log);
  // `volatile` keeps the compiler from dropping the write, so a real fault happens.
  EXPECT_EXIT(std::thread([] {
                volatile int* nowhere = nullptr;
                *nowhere = 1;
              }).join(),
              ::testing::KilledBySignal(SIGSEGV), "");
  const std::string fault = log();
  EXPECT_TRUE(fault.ends_with(" FEJL panic (signal): SIGSEGV\n")) << fault;
  EXPECT_EQ(std::count(fault.begin(), fault.end(), '\n'), 1) << fault;
  fs::remove(g_log);
  EXPECT_EXIT(std::abort(), ::testing::KilledBySignal(SIGABRT), "");
  const std::string aborted = log();
  // abort() must likewise leave one line, not one for the call and another for its signal.
  EXPECT_EQ(std::count(aborted.begin(), aborted.end(), '\n'), 1) << aborted;
}

}  // namespace
