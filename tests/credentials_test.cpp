/*
 * Tests how keys are stored and read back, at three levels. Pure byte checks decide which stored
 * secrets count as text; a fake store behind the process-wide functions covers replacing, deleting
 * and failure messages; and the Secret Service store is run against a real keyring, with
 * secret-tool as an independent witness. The keyring tests need a session bus and are skipped
 * without one. The last test covers a missing service in a child process, where writes must fail
 * with the message in the current language.
 */
#include "platform/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/language.h"
#include "core_env.h"
#include "platform/credentials_fake.h"

// POSIX leaves this declaration to the program. It is handed to the spawned tool so that the tool
// sees the same session bus address.
extern char** environ;

namespace fs = std::filesystem;
using penvik::FakeCredentialStore;
using penvik::SecretServiceStore;

namespace {

// Both texts are compared whole with the store's error message, so a change of wording there has
// to be made here too.
const char* const kDa = "Nøglen kunne ikke gemmes i systemets nøglering.";
const char* const kEn = "The key could not be saved in the system keyring.";

TEST(SecretBytes, EmptyOrNotUtf8ReadsAsAbsent) {
  struct Case {
    std::string bytes;
    bool present;
  };
  // The UTF-16 row gives its length because the second byte is NUL, which would otherwise end the
  // string after one byte. The bytes that are left, and the cut, overlong, surrogate and
  // out-of-range rows, are each refused by a different UTF-8 rule.
  const Case cases[] = {
      {"", false},
      {"AIzaSy-abc", true},
      {"\xC3\xA9", true},                   // é
      {"\xF0\x9F\x98\x80", true},           // 😀
      {std::string("\xE9\x00", 2), false},  // é as UTF-16LE, left by another program
      {"\xC3", false},                      // cut short
      {"\xC0\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},              // a surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"  key with blanks  ", true},        // not trimmed
  };
  for (const auto& c : cases) {
    auto text = penvik::secret_text_from_bytes(c.bytes);
    EXPECT_EQ(text.has_value(), c.present) << testing::PrintToString(c.bytes);
    if (c.present) {
      // Text that is present comes back byte for byte, which is what keeps the blanks in the last
      // row.
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

class FakeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { penvik::set_credential_store_for_testing(&fake_); }
  // The process-wide functions hold a pointer to fake_, so it is taken out here, before the member
  // is destroyed.
  void TearDown() override {
    penvik::set_credential_store_for_testing(nullptr);
    penvik::set_ui_english(false);
  }
  FakeCredentialStore fake_;
};

TEST_F(FakeStoreTest, ProcessWideFunctionsGoThroughTheInstalledStore) {
  ASSERT_TRUE(penvik::write_credential(penvik::kCredentialGemini, "Gemini API", "første"));
  ASSERT_TRUE(penvik::write_credential(penvik::kCredentialGemini, "Gemini API 2", "anden"));
  EXPECT_EQ(penvik::read_credential("Penvik/Gemini"), "anden");
  // A second write replaces the user name along with the secret.
  EXPECT_EQ(fake_.item("Penvik/Gemini")->user, "Gemini API 2");
  EXPECT_EQ(penvik::read_credential("Penvik/Mistral"), std::nullopt);

  // Writing an empty key succeeds, yet it reads as absent, so callers see no difference between an
  // empty key and none.
  ASSERT_TRUE(penvik::write_credential(penvik::kCredentialSegl, "Segl", ""));
  EXPECT_EQ(penvik::read_credential("Penvik/Segl"), std::nullopt);

  // Puts the bytes straight into the fake, as another program might, so that the read has to
  // reject them.
  fake_.put_raw("Penvik/Synk", "enhed", std::string("\xE9\x00", 2));
  EXPECT_EQ(penvik::read_credential("Penvik/Synk"), std::nullopt);

  penvik::delete_credential("Penvik/Gemini");
  penvik::delete_credential("Penvik/Gemini");  // already gone: no failure
  EXPECT_EQ(penvik::read_credential("Penvik/Gemini"), std::nullopt);
}

TEST_F(FakeStoreTest, UnavailableStoreFailsWritesWithTheMessageInTheInterfaceLanguage) {
  ASSERT_TRUE(penvik::write_credential("Penvik/Gemini", "Gemini API", "k"));
  fake_.set_unavailable(true);
  auto da = penvik::write_credential("Penvik/Gemini", "Gemini API", "ny");
  ASSERT_FALSE(da);
  EXPECT_EQ(da.error().message, kDa);
  penvik::set_ui_english(true);
  auto en = penvik::write_credential("Penvik/Gemini", "Gemini API", "ny");
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().message, kEn);
  // The key is still stored, but an unreachable store reads as absent rather than as an error.
  EXPECT_EQ(penvik::read_credential("Penvik/Gemini"), std::nullopt);
  fake_.set_unavailable(false);
  // The old value "k" shows that the failed writes of "ny" changed nothing.
  EXPECT_EQ(penvik::read_credential("Penvik/Gemini"), "k");
}

// --- The Secret Service, through a real keyring -------------------------------

struct ToolRun {
  // Stays -1 when the tool could not be started or did not exit normally, so it cannot be mistaken
  // for an exit code of 0 to 255.
  int status = -1;
  std::string out;
};

// Runs a command line tool with `input` on its stdin.
ToolRun run_tool(std::vector<std::string> argv, const std::string& input = {}) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the extra pipe ends out of the child; only the copies made as descriptors
  // 0 and 1 survive. If the child kept the write end of its own input, it would never see the end
  // of that input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which live until the function returns, and the list
  // must end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ToolRun run;
  if (rc == 0) {
    if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  char buf[4096];
  // Reads until every write end is closed. The parent closed its own copy above; with that one
  // open, this loop would never end.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;)
    run.out.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  // Without a child there is nothing to wait for, and the status stays -1.
  if (rc != 0) return run;
  // The wait comes after the output has been read, because a child that fills the pipe blocks
  // until someone empties it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) {
      GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset); run under "
                      "dbus-run-session with an unlocked gnome-keyring, as `make test-cpp` does";
    }
    // Test targets of their own, so a developer's real keys are never touched.
    prefix_ = "Penvik/Test-" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    // This also runs after a skip, when used_ is empty and the store is left alone.
    for (const auto& t : used_) store_.remove(t);
  }
  std::string target(const std::string& name) {
    // The name is noted before anything is written, so the item is removed even if an ASSERT ends
    // the test early.
    used_.push_back(prefix_ + name);
    return used_.back();
  }

  SecretServiceStore store_;
  std::string prefix_;
  std::vector<std::string> used_;
};

TEST_F(SecretServiceTest, WriteReadReplaceDelete) {
  const auto t = target("a");
  EXPECT_EQ(store_.read(t), std::nullopt);
  ASSERT_TRUE(store_.write(t, "første bruger", "hemmelig-1"));
  EXPECT_EQ(store_.read(t), "hemmelig-1");
  ASSERT_TRUE(store_.write(t, "anden bruger", "é"));
  EXPECT_EQ(store_.read(t), "é");

  // One item per target, carrying the second user name.
  auto search = run_tool({"secret-tool", "search", "--all", "target", t});
  EXPECT_EQ(search.status, 0);
  std::size_t items = 0;
  // secret-tool heads each item it finds with a path in brackets, so "[/" is counted once per
  // item. Stepping p forward by one keeps the search from finding the same place again.
  for (std::size_t p = 0; (p = search.out.find("[/", p)) != std::string::npos; ++p) ++items;
  EXPECT_EQ(items, 1u) << search.out;
  EXPECT_NE(search.out.find("anden bruger"), std::string::npos) << search.out;
  EXPECT_EQ(search.out.find("første bruger"), std::string::npos) << search.out;

  EXPECT_TRUE(store_.remove(t));
  EXPECT_EQ(store_.read(t), std::nullopt);
  EXPECT_TRUE(store_.remove(t));  // nothing there: still no failure
}

TEST_F(SecretServiceTest, LookupTellsAMissingItemFromAStoredOne) {
  const auto t = target("oplag");
  // The outer value tells whether the lookup worked, the inner one whether the item exists. A
  // missing item is therefore a success that holds nothing, and the text of an error is printed
  // only if the lookup itself failed.
  auto none = store_.lookup(t);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(store_.write(t, "x", ""));
  auto empty = store_.lookup(t);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::optional<std::string>("")) << "an empty secret is there";
  ASSERT_TRUE(store_.write(t, "x", "abc"));
  EXPECT_EQ(*store_.lookup(t), std::optional<std::string>("abc"));
}

TEST_F(SecretServiceTest, EmptySecretIsStoredAndReadsAsAbsent) {
  const auto t = target("tom");
  ASSERT_TRUE(store_.write(t, "x", ""));
  // read() folds an empty secret into "absent", while lookup() in the test above still reports it
  // as there.
  EXPECT_EQ(store_.read(t), std::nullopt);
}

TEST_F(SecretServiceTest, BytesThatAreNotUtf8ReadAsAbsent) {
  const auto t = target("utf16");
  // Another program, with our schema, leaves "é" as UTF-16.
  const SecretSchema* schema = secret_schema_new("dk.morvela.penvik.Credential", SECRET_SCHEMA_NONE,
                                                 "target", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  // The length is given as 2 because the second byte is NUL and would not be counted in a C
  // string.
  SecretValue* value = secret_value_new("\xE9\x00", 2, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(schema, SECRET_COLLECTION_DEFAULT, "andet program",
                                                value, nullptr, &error, "target", t.c_str(),
                                                nullptr));
  secret_value_unref(value);
  EXPECT_EQ(store_.read(t), std::nullopt);
}

TEST_F(SecretServiceTest, ProgramTargetIsReadableBySecretTool) {
  // This test uses the program's real target, not a private one, so it first asks whether a key is
  // there. secret-tool exits with 0 only if it finds one.
  auto before = run_tool({"secret-tool", "lookup", "target", "Penvik/Gemini"});
  if (before.status == 0)
    GTEST_SKIP() << "this keyring already holds a Penvik/Gemini key; leaving it alone";
  // Listed only after the check above. Any earlier, and the clean-up after a skip would delete the
  // developer's own key.
  used_.push_back("Penvik/Gemini");
  // A null store brings back the default one, so the functions below reach the real keyring.
  penvik::set_credential_store_for_testing(nullptr);
  ASSERT_TRUE(penvik::write_credential(penvik::kCredentialGemini, "Gemini API", "AIza-test-nøgle"));
  auto after = run_tool({"secret-tool", "lookup", "target", "Penvik/Gemini"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "AIza-test-nøgle");
  EXPECT_EQ(penvik::read_credential("Penvik/Gemini"), "AIza-test-nøgle");
  penvik::delete_credential("Penvik/Gemini");
  EXPECT_NE(run_tool({"secret-tool", "lookup", "target", "Penvik/Gemini"}).status, 0);
}

// Without a Secret Service nothing is kept anywhere: writes fail with the
// message, reads are absent. Runs in a fresh child process, since the bus
// connection is shared for the life of a process.
TEST(SecretServiceAbsent, WritesFailAndNothingLandsInAFile) {
  // The threadsafe style runs the test program anew for the child, so no bus connection from an
  // earlier test is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  penvik::testing::TempHome home;
  // Points at a socket that nobody creates. DISPLAY is removed as well, so that D-Bus cannot find
  // or start a session bus by way of X11.
  home.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  home.env().unset("DISPLAY");
  // The child reports through its exit code: 0 requires both writes to fail with the right message
  // in each language and the read to be absent.
  EXPECT_EXIT(
      {
        SecretServiceStore store;
        auto da = store.write("Penvik/Gemini", "Gemini API", "klartekst-hemmelighed");
        penvik::set_ui_english(true);
        auto en = store.write("Penvik/Gemini", "Gemini API", "klartekst-hemmelighed");
        bool ok = !da && da.error().message == kDa && !en && en.error().message == kEn &&
                  !store.read("Penvik/Gemini");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  for (const auto& entry : fs::recursive_directory_iterator(home.home())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find("klartekst-hemmelighed"), std::string::npos) << entry.path();
  }
}

}  // namespace
