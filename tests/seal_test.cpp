/*
 * Checks the seals put on texts, which are keyed BLAKE3 hashes written as 64 hex digits, against
 * the b3sum tool as an independent reference. Calls go either straight to the seal functions or
 * through the command dispatcher, whose answer is awaited on the main loop. The key lives in a
 * credential store, but the process decides on it once and keeps that decision, failure included,
 * until it is reset; the tests use the reset to stand for a new run. The fixture swaps in a fake
 * store whose reads and writes can be made to fail, while the last test uses the real keyring.
 */
#include "history/seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/language.h"
#include "main_loop.h"
#include "platform/credentials_fake.h"

// POSIX leaves this declaration to the program; the child processes inherit this environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using penvik::FakeCredentialStore;
using penvik::Json;
using penvik::Reply;

struct ToolRun {
  // Stays -1 when the tool could not be started or did not exit normally.
  int status = -1;
  std::string out;
};

// Runs a tool with `input` on its stdin and collects its stdout.
ToolRun run_tool(std::vector<std::string> argv, const std::string& input = {}) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2 on
  // 0 and 1 survive. If the child inherited the write end of its own stdin, it would never see end
  // of input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<char*> args;
  // posix_spawnp wants mutable char pointers, which point into this function's own copy of argv
  // and stay valid for the call.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Written in one go before any output is read, so the input should be small enough for the
  // pipe's buffer, as the 32 key bytes are.
  if (rc == 0 && !input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  ToolRun run;
  char buf[4096];
  // The read returns 0 once the last write end is closed, which is why the parent has closed its
  // own copy above.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;)
    run.out.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  // The spawn failed, so there is no child to wait for.
  if (rc != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// `b3sum --keyed` of `text` with the 32 raw key bytes on its stdin.
std::optional<std::string> b3sum_keyed(const penvik::SealKey& key, const std::string& text) {
  // The key occupies stdin, so the text has to go through a file. The process id keeps test
  // processes running side by side from sharing it.
  const fs::path file = fs::temp_directory_path() / ("penvik-seal-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, which flushes the text to disk before b3sum opens the
    // file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto run = run_tool({"b3sum", "--keyed", "--no-names", file.string()},
                      std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  fs::remove(file);
  // 32 hash bytes make 64 digits; the cut drops the newline after them. A missing b3sum also ends
  // here, through status -1.
  if (run.status != 0 || run.out.size() < 64) return std::nullopt;
  return run.out.substr(0, 64);
}

std::string hex(const penvik::SealKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    // High half first: 0xA3 gives 10 and 3, so "a3".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Reply invoke(std::string_view name, const Json& args) {
  // Shared with the callback, so an answer that arrives after the wait has given up still has
  // somewhere valid to go.
  auto answer = std::make_shared<std::optional<Reply>>();
  penvik::CallContext ctx;
  if (!penvik::dispatch_command(name, args, std::move(ctx),
                                [answer](Reply r) { *answer = std::move(r); }))
    return penvik::fail("unknown command");
  if (!penvik::testing::run_until([&] { return answer->has_value(); }))
    return penvik::fail("no answer");
  return std::move(**answer);
}

penvik::SealKey fixed_key() {
  penvik::SealKey key{};
  // Gives 0xA0, 0xA3, 0xA6 and so on up to 0xFD at index 31, all distinct and without passing 255.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
  return key;
}

// Holds UTF-8 characters of two, three and four bytes and a final newline, so a seal that changed
// the encoding or trimmed the text would differ from b3sum's.
const std::string kText = "{\"dom\":\"holder\",\"note\":\"Æblegrød på ørreden — “citat” 😀\"}\n";

// GoogleTest builds a new fixture for each test, so every test starts with an empty fake store and
// no decided key.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    penvik::set_credential_store_for_testing(&fake_);
    // Drops any key left from an earlier test, so the next use has to consult the fake store.
    penvik::reset_seal_key_for_testing();
    penvik::register_all_commands();
  }
  void TearDown() override {
    penvik::reset_seal_key_for_testing();
    // A null pointer goes back to the real store. The fake is destroyed with the fixture and must
    // not stay registered.
    penvik::set_credential_store_for_testing(nullptr);
    // One test switches the messages to English, while others compare the Danish text.
    penvik::set_ui_english(false);
  }
  std::string stored_key() const {
    // A missing item and an item with no bytes both give an empty string here.
    auto item = fake_.item("Penvik/Segl");
    return item ? item->bytes : std::string();
  }
  // A new run: the process's key is decided again from the store.
  void restart() { penvik::reset_seal_key_for_testing(); }

  FakeCredentialStore fake_;
};

TEST_F(SealTest, SealOfAFixedTextWithAFixedKeyEqualsB3sumKeyed) {
  const auto key = fixed_key();
  auto oracle = b3sum_keyed(key, kText);
  ASSERT_TRUE(oracle) << "b3sum is needed for this test";
  EXPECT_EQ(penvik::seal_of(key, kText), *oracle);
  EXPECT_EQ(penvik::seal_of(key, ""), *b3sum_keyed(key, ""));

  // The same through the command, with that key in the store.
  fake_.put_raw("Penvik/Segl", "Segl", hex(key));
  // seal_of was handed its key directly, so the command is the first here to need the run's own
  // key and finds the one just stored.
  auto sealed = invoke("seal_text", Json{{"text", kText}});
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(*sealed, Json(*oracle));
}

TEST_F(SealTest, ChecksAcceptTheSealInEitherCaseAndRefuseEverythingElse) {
  auto sealed = invoke("seal_text", Json{{"text", kText}});
  ASSERT_TRUE(sealed);
  const std::string seal = sealed->get<std::string>();
  std::string upper = seal;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = seal;
  // Still 64 characters long, but 'g' is not a hex digit.
  with_g[10] = 'g';
  std::string other_text = kText;
  // Changes a single byte: index 3 is the 'o' in "dom", so the text begins {"dDm" and keeps its
  // length.
  other_text[3] = 'D';
  struct Case {
    std::string text, seal;
    bool fits;
  };
  const Case cases[] = {
      {kText, seal, true},
      {kText, upper, true},
      {kText, seal.substr(0, 63), false},
      {kText, seal + "0", false},
      {kText, with_g, false},
      {kText, "", false},
      {kText, std::string(64, ' '), false},
      {other_text, seal, false},
      {kText + " ", seal, false},
  };
  for (const auto& c : cases) {
    auto fits = invoke("seal_check", Json{{"text", c.text}, {"seal", c.seal}});
    // A malformed seal must yield the answer false, not an error reply.
    ASSERT_TRUE(fits) << c.seal;
    EXPECT_EQ(*fits, Json(c.fits)) << c.seal;
  }
}

TEST_F(SealTest, TheKeyIsMadeOnceKeptAcrossRunsAndRemadeWhenRemoved) {
  auto first = penvik::seal_text(kText);
  ASSERT_TRUE(first);
  auto item = fake_.item("Penvik/Segl");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->user, "Segl");
  EXPECT_EQ(item->bytes.size(), 64u);
  EXPECT_EQ(item->bytes.find_first_not_of("0123456789abcdef"), std::string::npos) << item->bytes;
  EXPECT_EQ(penvik::seal_text(kText).value(), *first) << "the same run";

  restart();
  EXPECT_EQ(penvik::seal_text(kText).value(), *first) << "a later run with the stored key";
  EXPECT_EQ(stored_key(), item->bytes);

  // Both steps are needed: without the restart, the process would go on using the key it already
  // holds.
  fake_.remove("Penvik/Segl");
  restart();
  EXPECT_FALSE(penvik::seal_check(kText, *first)) << "a new key: old seals no longer fit";
  EXPECT_NE(stored_key(), item->bytes);
  EXPECT_EQ(stored_key().size(), 64u);
}

TEST_F(SealTest, AStoredValueThatIsNoKeyIsReplaced) {
  // Nothing can have been sealed with these, so a new key takes their place.
  const std::string unusable[] = {"abc", std::string(63, 'a'), std::string(64, 'x'),
                                  std::string("\xE9\x00", 2), ""};
  for (const auto& bytes : unusable) {
    // The values fail in different ways: too short, one digit short, the right length with non-hex
    // letters, and raw bytes including a NUL, which the explicit length above preserves.
    fake_.put_raw("Penvik/Segl", "Segl", bytes);
    restart();
    auto sealed = penvik::seal_text(kText);
    ASSERT_TRUE(sealed) << testing::PrintToString(bytes);
    EXPECT_EQ(stored_key().size(), 64u);
    EXPECT_TRUE(penvik::seal_check(kText, *sealed));
  }
  // Upper-case digits are a key as they stand and are kept.
  std::string upper = hex(fixed_key());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fake_.put_raw("Penvik/Segl", "Segl", upper);
  restart();
  // Upper-case and lower-case digits decode to the same 32 bytes, so the seal matches one made
  // with the fixed key.
  EXPECT_EQ(penvik::seal_text(kText).value(), penvik::seal_of(fixed_key(), kText));
  // The stored text must not be rewritten in lower case either.
  EXPECT_EQ(stored_key(), upper);
}

TEST_F(SealTest, AReadFailureLeavesTheStoredKeyUnchangedAndSealingOffForTheRun) {
  fake_.put_raw("Penvik/Segl", "Segl", hex(fixed_key()));
  // Computed without the store, so it stands for a seal made in an earlier run with the same key.
  const std::string earlier = penvik::seal_of(fixed_key(), kText);
  fake_.set_read_fails(true);  // a locked keyring: writes would still go through

  auto da = invoke("seal_text", Json{{"text", kText}});
  ASSERT_FALSE(da);
  EXPECT_EQ(da.error().message,
            "Svaret kunne ikke forsegles, fordi nøglen ikke kunne læses fra systemets nøglering.");
  // Without a readable key even a genuine seal is answered with false, and the check itself does
  // not fail.
  EXPECT_EQ(*invoke("seal_check", Json{{"text", kText}, {"seal", earlier}}), Json(false));
  EXPECT_EQ(stored_key(), hex(fixed_key())) << "the stored key was replaced";

  // The store answers again, but the run keeps its decision.
  fake_.set_read_fails(false);
  // If the key were read again here, sealing would start working halfway through the run.
  EXPECT_FALSE(penvik::seal_text(kText));
  EXPECT_EQ(stored_key(), hex(fixed_key()));

  // The next run finds the old key, and the old seals fit.
  restart();
  EXPECT_EQ(penvik::seal_text(kText).value(), earlier);
  EXPECT_TRUE(penvik::seal_check(kText, earlier));
}

TEST_F(SealTest, AKeyThatCannotBeStoredIsNotUsedForTheRestOfTheRun) {
  // The store can be read and is empty, so a key is made and only saving it fails. Sealing with it
  // anyway would leave seals that no later run could verify.
  fake_.set_write_fails(true);
  penvik::set_ui_english(true);
  auto en = invoke("seal_text", Json{{"text", kText}});
  ASSERT_FALSE(en);
  EXPECT_EQ(
      en.error().message,
      "The answer could not be sealed because the key could not be saved in the system keyring.");
  fake_.set_write_fails(false);
  EXPECT_FALSE(penvik::seal_text(kText)) << "the run keeps its decision";
  EXPECT_FALSE(penvik::seal_check(kText, std::string(64, '0')));
  // The store accepts writes again, yet the refused calls must not have saved a key late.
  EXPECT_FALSE(fake_.item("Penvik/Segl"));

  restart();
  EXPECT_TRUE(penvik::seal_text(kText)) << "the next run tries again";
  EXPECT_EQ(stored_key().size(), 64u);
}

TEST_F(SealTest, NoStoreAtAllCountsAsAReadFailure) {
  fake_.set_unavailable(true);
  auto da = penvik::seal_text(kText);
  ASSERT_FALSE(da);
  // Matches a word of the Danish read-failure message, so a missing store is reported as a key
  // that could not be read.
  EXPECT_NE(da.error().message.find("læses"), std::string::npos) << da.error().message;
}

TEST_F(SealTest, ArgumentsAreCheckedBeforeTheKeyIsTouched) {
  EXPECT_FALSE(invoke("seal_text", Json::object()));
  EXPECT_FALSE(invoke("seal_check", Json{{"text", "x"}}));
  EXPECT_FALSE(invoke("seal_check", Json{{"text", "x"}, {"seal", 5}}));
  // The key is made on first need, so an empty store shows that the missing or wrongly typed
  // arguments were refused before that point.
  EXPECT_FALSE(fake_.item("Penvik/Segl")) << "no key made for a refused call";
}

// The real keyring under a session bus: the key lands in the Secret Service
// as 64 lowercase digits, and a later run seals with it again.
TEST(SealWithTheKeyring, TheKeyLivesInTheSecretService) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus)
    GTEST_SKIP() << "no D-Bus session bus; run under dbus-run-session with gnome-keyring";
  // Selects the real store, and the reset makes the process take its key from there.
  penvik::set_credential_store_for_testing(nullptr);
  penvik::reset_seal_key_for_testing();
  penvik::register_all_commands();
  auto sealed = invoke("seal_text", Json{{"text", kText}});
  ASSERT_TRUE(sealed) << sealed.error().message;
  // Reads the item with a separate program, so the check does not depend on the code that wrote
  // it.
  auto stored = run_tool({"secret-tool", "lookup", "target", "Penvik/Segl"});
  ASSERT_EQ(stored.status, 0);
  std::string digits = stored.out;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.pop_back();
  ASSERT_EQ(digits.size(), 64u) << digits;
  penvik::SealKey key{};
  // Two digits make one byte: index 1 takes the digits at positions 2 and 3.
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(*sealed, Json(*b3sum_keyed(key, kText)));

  // Forgets the key in memory, so the check below can succeed only by reading it back from the
  // keyring.
  penvik::reset_seal_key_for_testing();
  EXPECT_EQ(*invoke("seal_check", Json{{"text", kText}, {"seal", sealed->get<std::string>()}}),
            Json(true));
  penvik::reset_seal_key_for_testing();
}

}  // namespace
