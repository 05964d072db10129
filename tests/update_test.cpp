// The portable edition's update: version order, which copies check, and the
// manifest, download and minisign check against the fake service on loopback,
// with keys and signatures made by the real minisign program.
#include "update/update.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/events.h"
#include "core/json.h"
#include "fake_provider_env.h"
#include "fs_fault.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "startup_env.h"
#include "windows/autostart.h"
#include "windows/quit.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::FakeProvider;
using testing::TempHome;

// A file that cannot be opened reads as an empty string. The wait for the script's output and the
// log searches rely on this, as the file may not exist yet.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content. The stream is a temporary, so it is closed at the end of the statement
// and the bytes can be read back on the next line.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// True when the program could be started and ended with status 0. Its output is captured and
// dropped to keep it out of the test's own.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The argument vector must end in a null pointer. The other pointers lead into `args`, which
  // lives until the call has returned.
  argv.push_back(nullptr);
  gint status = -1;
  gchar* out = nullptr;
  gchar* err = nullptr;
  const bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                    nullptr, &out, &err, &status, nullptr);
  // Both stay null if the program could not be started, and `g_free` accepts null.
  g_free(out);
  g_free(err);
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

// GLib returns one unbroken line in memory the caller owns, hence the copy and the free.
std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// The nine permission bits in octal, such as "600", or "none" when the path cannot be examined.
std::string mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "none";
  char text[8];
  std::snprintf(text, sizeof text, "%o", st.st_mode & 0777);
  return text;
}

// False both when the program is not found on the path and when it exits with an error; the
// fixture then skips.
bool has_minisign() { return run({"minisign", "-v"}); }

// A minisign key pair made for the test.
struct KeyPair {
  fs::path pub, sec;
  KeyPair(const fs::path& dir, const std::string& name)
      : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    // `-W` makes a key without a password, so neither this nor the later signing stops to ask for
    // one. The default value of `made` is applied before this body runs and does not undo the
    // assignment.
    made = run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  }
  // Encodes the whole public key file, with its comment line, and not just the key text inside it.
  std::string public_base64() const { return base64(read_all(pub)); }
  // The signature file of `file` with this trusted comment.
  std::string sign(const fs::path& file, const std::string& comment, bool legacy = false) const {
    // The signature goes beside the file under a fixed name, so signing the same file again reuses
    // that path. Callers get the contents back as a string and can hold several signatures of one
    // file.
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"minisign",    "-S", "-s",         sec.string(), "-m",
                                  file.string(), "-x", sig.string(), "-t",         comment};
    if (legacy) args.push_back("-l");
    // Empty on failure, which then makes the test's own comparison fail.
    if (!run(args)) return {};
    return read_all(sig);
  }
  bool made = false;
};

// The trusted comment must hold this as a complete tab-separated field. It ties a signature to one
// version and edition, so a genuine signature for another file is not enough.
constexpr const char* kPortableField = "file:Penvik_0.2.36_x64-portable";

// Gives each test its own home folder, fake service and key pair, and makes the running program
// look like a portable copy. A test describes the service's answers with `offer` or a scenario,
// runs a check, and then examines the requests, stored files, log and events.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeProvider::available()) GTEST_SKIP() << "fake_provider not built (cpp-httplib)";
    if (!has_minisign()) GTEST_SKIP() << "minisign is not installed (make deps-test)";
    // Created here and not with the fixture, so that the skips above come first when the fake
    // service was not built.
    server_.emplace();
    ASSERT_EQ(server_->error(), "");
    server_->point(home_.env(), "KX_SERVICE_URL");
    // Without this variable the cache lies under the home folder, where `folder()` looks for it.
    home_.env().unset("XDG_CACHE_HOME");
    work_ = home_.home() / "arbejde";
    fs::create_directories(work_);
    key_.emplace(work_, "test");
    ASSERT_TRUE(key_->made);
    // The check must accept signatures by the key made here, so the variable has to be set before
    // an update is checked.
    home_.env().set("KX_UPDATE_KEY", key_->public_base64());
    // A copy kept in a folder of the user's own: the portable edition.
    set_executable_for_testing(home_.home() / "Programmer" / "penvik");
    // The pending update and the cached settings outlive a single test, so they are cleared both
    // here and in `TearDown`.
    clear_pending_update_for_testing();
    clear_settings_cache_for_testing();
    set_event_sink(&events_);
  }
  // Also runs after a skipped `SetUp`. The sink is removed first because it points at a member of
  // this fixture, which is about to be destroyed.
  void TearDown() override {
    set_event_sink(nullptr);
    set_executable_for_testing(std::nullopt);
    clear_pending_update_for_testing();
    clear_settings_cache_for_testing();
  }

  // The download's bytes in a file the fake serves.
  fs::path payload(std::string_view bytes, const std::string& name = "penvik.bin") {
    const fs::path p = work_ / name;
    write_all(p, bytes);
    return p;
  }

  // Built on the service's own base address, since a download on another host, port or scheme is
  // not fetched.
  std::string url(const std::string& file = "penvik-0.2.36") const {
    return server_->base() + "/filer/" + file;
  }

  // The manifest offering `version` for the portable key, and the download.
  void offer(const std::string& version, const std::string& signature, const fs::path& served,
             const std::string& download_url = {}, Json download_answer = nullptr) {
    // An empty `download_url` stands for the address on the fake service. Tests pass another one
    // to see it turned down.
    Json manifest = {
        {"version", version},
        {"platforms",
         {{"linux-x86_64-portable",
           {{"signature", signature}, {"url", download_url.empty() ? url() : download_url}}}}}};
    // A null `download_answer` means that the download succeeds with the bytes of `served`;
    // otherwise the given answer is sent, such as a status 500.
    server_->scenario(
        {{"manifest", Json::array({Json{{"json", manifest}}})},
         {"download", Json::array({download_answer.is_null() ? Json{{"file", served.string()}}
                                                             : download_answer})}});
  }

  // Filters by route, so manifest and download requests can be counted separately.
  std::vector<Json> requests_of(const std::string& route) const {
    std::vector<Json> out;
    for (const Json& r : server_->requests())
      if (r["route"] == route) out.push_back(r);
    return out;
  }

  std::string log() const { return read_all(home_.data() / "log" / "penvik.log"); }
  fs::path folder() const { return home_.home() / ".cache" / "dk.morvela.penvik" / "opdatering"; }
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // The failure tests need this, because they may run before the folder is made.
  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path());
    return out;
  }

  TempHome home_;
  std::optional<FakeProvider> server_;
  fs::path work_;
  std::optional<KeyPair> key_;
  EventRecorder events_;
};

// Compared with 0.2.35, and text that is not a version counts as not newer, so a damaged manifest
// starts no update. Leading small v's are skipped, a capital V is not. "0.2.35-rc.1" ranks below
// 0.2.35, while "0.2.35+b1" ranks above it.
TEST(UpdateVersions, ManifestVersionsAgainstTheProgramsOwn) {
  struct Case {
    const char* manifest;
    bool newer;
  } cases[] = {
      {"0.2.36", true},
      {"v0.2.36", true},
      {"vv0.2.36", true},
      {"0.2.35", false},
      {"0.2.35-rc.1", false},
      {"0.2.34", false},
      {"0.2.35+b1", true},
      {"1.0.0", true},
      {"0.10.0", true},
      {"0.2", false},
      {"0.2.36.1", false},
      {"00.2.36", false},
      {"0.2.36-", false},
      {"0.2.36-01", false},
      {"V0.2.36", false},
      {"<html>", false},
      {"", false},
      {"0.2.36-rc.1", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manifest_version_newer(c.manifest, "0.2.35"), c.newer) << c.manifest;
}

// Pre-releases follow the usual precedence: numeric parts compare as numbers, so beta.2 comes
// before beta.11. Build metadata, which Semantic Versioning leaves out of precedence, is ordered
// here as well: none, then 1, 2, 10, and letters after numbers.
TEST(UpdateVersions, PreReleasesAndBuildsOrderAsSemanticVersionsSay) {
  // Each ranks strictly below the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                           "1.0.0+2",     "1.0.0+10",      "1.0.0+a",
                           "1.0.1",       "1.1.0",         "2.0.0"};
  // Stops one short of the end because each step also reads the next entry.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    // Compared both ways round, so that a comparison that answers "less" whatever its order would
    // be caught.
    EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less) << ordered[i];
    EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater) << ordered[i];
  }
}

// The edition is judged by where the program file lies. System folders and `.local/bin` count as
// installed, and build folders are excluded too: one below `Target`, whatever the capital letter,
// and one that holds a `CMakeCache.txt`.
TEST(UpdateEditions, OnlyAPortableCopyChecks) {
  TempHome home;
  const fs::path tmp = home.home() / "tmp";
  fs::create_directories(tmp / "build");
  // An empty file will do, as its presence marks the build folder.
  write_all(tmp / "build" / "CMakeCache.txt", "");
  struct Case {
    fs::path exe;
    bool portable;
  } cases[] = {
      {"/usr/bin/penvik", false},
      {"/opt/x/penvik", false},
      {home.home() / ".local" / "bin" / "penvik", false},
      {tmp / "penvik", true},
      {tmp / "Target" / "release" / "penvik", false},
      {tmp / "build" / "penvik", false},
  };
  for (const Case& c : cases) {
    set_executable_for_testing(c.exe);
    const auto edition = update_edition();
    EXPECT_EQ(edition.has_value(), c.portable) << c.exe;
    if (edition) {
      EXPECT_EQ(edition->key, "linux-x86_64-portable");
      EXPECT_EQ(edition->word, "portable");
    }
  }
  // The override would otherwise remain for the tests that follow.
  set_executable_for_testing(std::nullopt);
}

TEST_F(Update, AGoodFileIsStoredPrivatelyLoggedAndAnnounced) {
  // The control bytes at the end show that the file is stored byte for byte, not as text.
  const fs::path file = payload("ny version\x01\x02");
  offer("0.2.36", base64(key_->sign(file, "timestamp:1700000000\t" + std::string(kPortableField))),
        file);

  // No value means no error, which is also the answer when there is nothing to do. That is why the
  // file, log, event and pending update are examined one by one below.
  EXPECT_EQ(check_for_update(update_request_template()), std::nullopt);

  const fs::path target = folder() / "penvik-0.2.36-portable";
  EXPECT_EQ(read_all(target), read_all(file));
  EXPECT_EQ(mode_of(folder()), "700");
  EXPECT_EQ(mode_of(target), "600");
  EXPECT_EQ(stored().size(), 1u);  // no temporary file left beside it
  EXPECT_NE(log().find("opdatering 0.2.36 hentet og efterprøvet\n"), std::string::npos) << log();
  const auto events = events_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "update-ready");
  EXPECT_EQ(events[0].payload, Json("0.2.36"));
  auto pending = pending_update();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, "0.2.36");
  EXPECT_EQ(pending->path, target);
  EXPECT_FALSE(pending->signature.empty());

  // The manifest request as sent: the service's path and the program's agent.
  const auto manifests = requests_of("manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]["path"], "/opdatering/latest.json");
  EXPECT_EQ(manifests[0]["headers"]["user-agent"], "PenVik/0.2.35");

  // The same version still pending: nothing is downloaded again.
  EXPECT_EQ(check_for_update(update_request_template()), std::nullopt);
  // Two manifest requests but one download: the second check asks the service again, then finds
  // that the version is already waiting.
  EXPECT_EQ(requests_of("download").size(), 1u);
  EXPECT_EQ(requests_of("manifest").size(), 2u);
}

TEST_F(Update, AVersionWithALeadingVIsCheckedWithoutItAndStoredWithIt) {
  const fs::path file = payload("v-fil");
  // The signed field says 0.2.36 without the v, while the stored name and the pending version keep
  // it. The line break after the Base64 text is tolerated; one inside it is refused in the next
  // test.
  offer("v0.2.36", base64(key_->sign(file, kPortableField)) + "\n", file);
  EXPECT_EQ(check_for_update(update_request_template()), std::nullopt);
  EXPECT_EQ(read_all(folder() / "penvik-v0.2.36-portable"), "v-fil");
  ASSERT_TRUE(pending_update());
  EXPECT_EQ(pending_update()->version, "v0.2.36");
}

// Each case differs from a good update in one respect, so its message shows which check stopped
// it. A refused file must leave neither a stored file nor a pending update, which also lets the
// next case start afresh.
TEST_F(Update, EveryFailedCheckHasItsTextAndWritesNothing) {
  const fs::path file = payload("den rigtige fil");
  // Same length, with the last letter changed from l to L, so a check on size alone would let it
  // through.
  const fs::path changed = payload("den rigtige fiL", "changed.bin");
  KeyPair other(work_, "other");
  ASSERT_TRUE(other.made);
  const std::string good = base64(key_->sign(file, kPortableField));
  const std::string unpadded = good.substr(0, good.find('='));
  // The comment is signed for the installed edition and then rewritten to name the portable one.
  // The field now reads correctly and the file's own signature still matches, so the refusal has
  // to come from the signature that covers the trusted comment.
  std::string forged_text = key_->sign(file, "timestamp:1\tfile:Penvik_0.2.36_x64-setup");
  forged_text.replace(forged_text.find("file:"), std::string("file:Penvik_0.2.36_x64-setup").size(),
                      kPortableField);
  const std::string forged = base64(forged_text);
  // Padding is present when the length is not a multiple of three. Without it the cut at "=" would
  // remove nothing and the padding case would test a good signature.
  ASSERT_NE(unpadded, good);  // the signature file's length leaves padding
  // The messages about UTF-8 name index 19 because "untrusted comment: " is 19 bytes long, so the
  // bad byte stands at 19 counted from zero. The byte ff cannot occur in UTF-8 at all, while c3
  // begins a two-byte character that is cut off, hence the two wordings.
  struct Case {
    const char* what;
    fs::path served;
    std::string signature;
    std::string error;
  } cases[] = {
      {"one changed byte", changed, good, "signaturen passer ikke"},
      {"legacy signature", file, base64(key_->sign(file, kPortableField, true)),
       "signaturen passer ikke"},
      {"another key", file, base64(other.sign(file, kPortableField)), "signaturen passer ikke"},
      {"the Windows file's field", file,
       base64(key_->sign(file, std::string(kPortableField) + ".exe")),
       "signaturen hører til en anden version eller udgave"},
      {"the installed edition's field", file,
       base64(key_->sign(file, "file:Penvik_0.2.36_x64-setup")),
       "signaturen hører til en anden version eller udgave"},
      {"the field inside a longer field", file,
       base64(key_->sign(file, "timestamp:1 " + std::string(kPortableField))),
       "signaturen hører til en anden version eller udgave"},
      {"a trusted comment changed after signing", file, forged, "signaturen passer ikke"},
      {"missing padding", file, unpadded, "signaturen kunne ikke læses"},
      {"a character outside Base64", file, "*" + good.substr(1), "signaturen kunne ikke læses"},
      {"a line break inside", file, good.substr(0, 8) + "\n" + good.substr(8),
       "signaturen kunne ikke læses"},
      {"not UTF-8", file, base64("untrusted comment: \xff\n"),
       "invalid utf-8 sequence of 1 bytes from index 19"},
      {"cut in a character", file, base64("untrusted comment: \xc3"),
       "incomplete utf-8 byte sequence from index 19"},
      {"not a signature file", file, base64("hej\n"), "signaturfilen har ikke fire linjer"},
  };
  for (const Case& c : cases) {
    offer("0.2.36", c.signature, c.served);
    EXPECT_EQ(check_for_update(update_request_template()), c.error) << c.what;
    EXPECT_TRUE(stored().empty()) << c.what;
    EXPECT_FALSE(pending_update()) << c.what;
  }
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(log().find("hentet og efterprøvet"), std::string::npos);
}

// Two outcomes are told apart by the wait that follows. With nothing usable on offer the round is
// silent and the next comes after 21,600 seconds, six hours. A failed request is logged and tried
// again after 600 seconds, ten minutes.
TEST_F(Update, NothingNewIsQuietAndOnlyFailuresAreLogged) {
  const fs::path file = payload("x");
  const std::string sig = base64(key_->sign(file, kPortableField));
  const std::string other_port = "https://127.0.0.1:1/filer/penvik-0.2.36";
  struct Case {
    const char* what;
    Json manifest_answer;
    std::string download_url;
  } cases[] = {
      {"HTML instead of JSON", Json{{"body", "<html><body>Vedligehold</body></html>"}}, {}},
      {"not a semantic version",
       Json{{"json", {{"version", "0.2.36b"}, {"platforms", Json::object()}}}},
       {}},
      {"the same version",
       Json{{"json", {{"version", "0.2.35"}, {"platforms", Json::object()}}}},
       {}},
      {"a repeated key",
       Json{{"body", R"({"version":"0.2.36","version":"0.2.37","platforms":{}})"}},
       {}},
      {"another host", Json(nullptr), "https://example.org/filer/penvik-0.2.36"},
      {"plain http", Json(nullptr),
       "http://127.0.0.1:" + std::to_string(server_->port()) + "/filer/x"},
      {"another port", Json(nullptr), other_port},
  };
  for (const Case& c : cases) {
    // A null answer selects the ordinary manifest with a good signature, so the address of the
    // download is the one thing left to object to.
    if (c.manifest_answer.is_null()) {
      offer("0.2.36", sig, file, c.download_url);
    } else {
      server_->scenario({{"manifest", Json::array({c.manifest_answer})}});
    }
    EXPECT_EQ(update_round(), 21'600s) << c.what;
  }
  EXPECT_TRUE(requests_of("download").empty());
  // One manifest request for each case proves that the missing downloads are not due to rounds
  // that asked for nothing.
  EXPECT_EQ(requests_of("manifest").size(), std::size(cases));
  EXPECT_EQ(log().find("opdatering"), std::string::npos) << log();

  // The redirect points at an address that does exist on the service, yet the status 302 itself is
  // reported: redirects are not followed.
  struct Failure {
    Json answer;
    std::string line;
  } failures[] = {
      {Json{{"status", 404}}, "opdatering: manifest: http status: 404\n"},
      {Json{{"status", 302}, {"headers", {{"Location", url()}}}},
       "opdatering: manifest: http status: 302\n"},
  };
  for (const Failure& f : failures) {
    server_->scenario({{"manifest", Json::array({f.answer})}});
    EXPECT_EQ(update_round(), 600s) << f.line;
    EXPECT_NE(log().find(f.line), std::string::npos) << log();
  }

  // A failing download is logged and retried soon.
  offer("0.2.36", sig, file, {}, Json{{"status", 500}});
  EXPECT_EQ(update_round(), 600s);
  // The word after "opdatering:" tells which request failed, "manifest" or "hent".
  EXPECT_NE(log().find("opdatering: hent: http status: 500\n"), std::string::npos) << log();
}

TEST_F(Update, AnInstalledCopyAsksButNeverDownloads) {
  const fs::path file = payload("x");
  offer("0.2.36", base64(key_->sign(file, kPortableField)), file);
  // Replaces the portable path set in `SetUp`. The offer is newer and correctly signed, so the
  // place of the program is what holds the download back.
  set_executable_for_testing(fs::path("/usr/bin/penvik"));
  EXPECT_EQ(check_for_update(update_request_template()), std::nullopt);
  EXPECT_TRUE(requests_of("download").empty());
  EXPECT_FALSE(pending_update());
}

// The thread with the clock held: which waits it takes and when it asks.
// The hook's pause holds the thread between reading its deadline and
// starting to wait, so the test's moves of the clock (and its stop) land
// before the wait as well as during it.
TEST_F(Update, TheSwitchCountsOnlyWhenAWaitHasEnded) {
  for (const auto pause : {0ms, 50ms}) {
    SCOPED_TRACE("pause in the hook " + std::to_string(pause.count()) + " ms");
    // The fake service keeps its list of requests through both passes of this loop, so the counts
    // below are taken relative to this number.
    const std::size_t asked_before = requests_of("manifest").size();
    Settings off;
    off.checkUpdates = false;
    ASSERT_TRUE(write_settings(off));
    // A 404 makes a round recognisable: it adds one request and leads to the short wait of 600
    // seconds.
    server_->scenario({{"manifest", Json::array({Json{{"status", 404}}})}});

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::seconds> waits;
    std::atomic<bool> stop{false};
    // The clock must be held before the thread starts, or its first deadline would come from the
    // real time.
    set_clock_for_testing(1'000'000, 1'000'000);
    std::thread loop([&] {
      update_check_thread({[&](std::chrono::seconds s) {
                             {
                               // The lock covers just the recording of the wait. The pause below
                               // comes after it is released, so the test can see the new wait and
                               // move the clock while the thread is still held.
                               std::lock_guard lock(mutex);
                               waits.push_back(s);
                               changed.notify_all();
                             }
                             std::this_thread::sleep_for(pause);
                           },
                           [&] { return !stop.load(); }});
    });
    auto wait_for_waits = [&](std::size_t n) {
      // Gives up after 60 seconds of real time, so a thread that got stuck fails the test instead
      // of hanging it.
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 60s, [&] { return waits.size() >= n; });
    };

    ASSERT_TRUE(wait_for_waits(1));
    // Read without the lock, because the thread adds no further wait until the clock has moved.
    EXPECT_EQ(waits[0], 15s);
    // Given in milliseconds, while the recorded waits are in seconds: 15,000 ends the first wait
    // of 15.
    advance_clock_for_testing(15'000);
    ASSERT_TRUE(wait_for_waits(2));
    EXPECT_EQ(waits[1], 21'600s);  // switched off: no round, the long wait

    Settings on;
    ASSERT_TRUE(write_settings(on));
    // One millisecond short of the six hours, so the wait is still running and turning the setting
    // on must not have caused a request yet.
    advance_clock_for_testing(21'600'000 - 1);
    EXPECT_EQ(requests_of("manifest").size(), asked_before);  // the switch waits for the wait
    advance_clock_for_testing(1);
    ASSERT_TRUE(wait_for_waits(3));
    EXPECT_EQ(waits[2], 600s);  // the 404 round
    EXPECT_EQ(requests_of("manifest").size(), asked_before + 1);

    // Set before the clock is released. In the other order the thread could wake, be told to
    // continue and run one more round, which the last count would show.
    stop = true;
    clear_clock_for_testing();  // ends the present wait, or the one about to begin
    // The thread uses the mutex, the list and the flag of this pass, so it has to end before they
    // go out of scope.
    loop.join();
    EXPECT_EQ(requests_of("manifest").size(), asked_before + 1);
  }
}

// ---- The update at the program's end ----

// This process's children (started and not yet reaped).
std::size_t child_count() {
  // Linux lists children by the thread that started them, so the lists of all this process's
  // threads are added up. A list reading "12 15" adds two.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::istringstream pids(read_all(task.path() / "children"));
    for (std::string pid; pids >> pid;) ++n;
  }
  return n;
}

// Sorted because a directory is read in no fixed order, and with the contents included, so two
// listings are equal just when names and bytes both are.
std::string listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "=" + read_all(dir / n) + "\n";
  return out;
}

// Adds a real program file in the portable folder, so the replacement at exit can be followed on
// disk: the new file in place, the former one beside it as `.old`.
class UpdateAtExit : public Update {
 protected:
  void SetUp() override {
    Update::SetUp();
    // A skip in the base class returns from that function alone, so without this test the setup
    // would go on.
    if (IsSkipped()) return;
    reset_quit_for_testing();
    exe_ = home_.home() / "Programmer" / "penvik";
    fs::create_directories(exe_.parent_path());
    write_all(exe_, "den gamle version");
    // The new program must end up with this mode, although its stored copy is readable by the
    // owner alone and cannot be executed.
    fs::permissions(exe_, fs::perms(0755));
  }
  void TearDown() override {
    reset_quit_for_testing();
    Update::TearDown();
  }

  // 0.2.36 downloaded and verified, as the check leaves it; its stored file.
  fs::path make_pending(std::string_view bytes) {
    const fs::path file = payload(bytes);
    offer("0.2.36", base64(key_->sign(file, kPortableField)), file);
    // These are EXPECT and not ASSERT because the function returns a value, which a fatal
    // assertion does not allow.
    EXPECT_EQ(check_for_update(update_request_template()), std::nullopt);
    EXPECT_TRUE(pending_update());
    return folder() / "penvik-0.2.36-portable";
  }
  // A program that writes its arguments, one a line, beside itself.
  std::string script() const {
    // Uses the full path of the output file, so the result does not depend on the folder the
    // program is started in.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file().string() + "'\n";
  }
  fs::path args_file() const { return exe_.parent_path() / "argumenter"; }
  fs::path old() const { return exe_.string() + ".old"; }

  fs::path exe_;
};

// What "update_ready" answers through the dispatcher.
Json update_ready() {
  register_update_commands();
  // Begins as a failure, so a command that does not answer shows up as "no answer". That differs
  // both from null, nothing ready, and from a version text.
  Reply reply = fail("no answer");
  EXPECT_TRUE(dispatch_command("update_ready", Json(nullptr), CallContext{},
                               [&](Reply r) { reply = std::move(r); }));
  return reply ? *reply : Json("no answer");
}

// Follows one update from pending to installed: `update_ready` goes from null to the version and
// back to null, and the stored file leaves the cache as it takes the program's place.
TEST_F(UpdateAtExit, TheVerifiedFileTakesThePlaceOfTheProgramFile) {
  EXPECT_EQ(update_ready(), Json(nullptr));
  const fs::path stored = make_pending(script());
  EXPECT_EQ(update_ready(), Json("0.2.36"));
  // Taken before the installation, as other children of the test process, such as helpers, may be
  // running already.
  const std::size_t children = child_count();

  install_pending_update();

  EXPECT_EQ(read_all(exe_), script());
  EXPECT_EQ(mode_of(exe_), "755");
  EXPECT_EQ(read_all(old()), "den gamle version");
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_NE(log().find("opdatering 0.2.36 lagt ind (flytbar udgave)\n"), std::string::npos)
      << log();
  EXPECT_EQ(pending_update(), std::nullopt);
  EXPECT_EQ(update_ready(), Json(nullptr));
  // An ordinary quit does not start the new program.
  EXPECT_EQ(child_count(), children);

  // Nothing pending any more: the next end leaves the folder as it is.
  const std::string before = listing(exe_.parent_path());
  // A second installation would put the new program where the old one is kept; the listing before
  // and after shows that this does not happen.
  install_pending_update();
  EXPECT_EQ(listing(exe_.parent_path()), before);
}

// The wish to start the new program is separate from the pending update. Cancelling the quit
// withdraws the wish, but the update stays pending and is still installed at the next end.
TEST_F(UpdateAtExit, InstallNowStartsTheNewProgramUnlessAWindowCancelledTheQuit) {
  FakeDesktop desktop;
  desktop.windows["main"] = {true};
  register_quit_commands();
  auto call = [](std::string_view name) {
    Reply reply = fail("no answer");
    EXPECT_TRUE(dispatch_command(name, Json(nullptr), CallContext{},
                                 [&](Reply r) { reply = std::move(r); }));
    EXPECT_TRUE(reply.has_value()) << name;
  };

  // Asked for, then cancelled by a window: the next quit installs only.
  make_pending(script());
  call("install_update_now");
  // Has to come after the request, since it is the request that it withdraws.
  call("cancel_quit");
  std::size_t children = child_count();
  install_pending_update();
  EXPECT_EQ(read_all(exe_), script());
  EXPECT_EQ(child_count(), children);

  // Asked for and not cancelled: the new program runs with the one argument.
  write_all(exe_, "den gamle version");
  // The first installation used up the pending update, so another is made. The program file was
  // reset just above, or the comparison below would hold without an installation.
  make_pending(script());
  call("install_update_now");
  install_pending_update();
  EXPECT_EQ(read_all(exe_), script());
  // The new program runs on its own and may not have written its file when the installation
  // returns, hence the polling with a limit of 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_all(args_file()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // One line means exactly one argument, as the script writes one line for each.
  EXPECT_EQ(read_all(args_file()), "--efter-opdatering\n");
}

// Whatever step fails, the user must still have the old program, in place and executable, with no
// `.old` file left over. The pending update is cleared all the same; the stored file remains.
TEST_F(UpdateAtExit, NothingIsReplacedWhenAStepFails) {
  struct Case {
    const char* name;
    bool tamper;  // the stored file changed after it was verified
    // Empty when the case injects no fault, as no operation has that name.
    std::string fail_op;
    int fail_errno;
    const char* line;
  };
  const Case cases[] = {
      {"changed after the check", true, "", 0, "opdatering: signaturen passer ikke\n"},
      {"cannot be moved", false, "rename", EACCES,
       "FEJL opdatering: exe'en kunne ikke flyttes: Permission denied\n"},
      {"the new file cannot be written", false, "write", ENOSPC,
       "FEJL opdatering: den nye exe kunne ikke lægges ind: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(old());
    const fs::path stored = make_pending("ny version");
    // Changes one letter and keeps the length. The message expected is that of a failed signature,
    // so the file is verified again just before it is used.
    if (c.tamper) write_all(stored, "ny versioN");
    testing_fs::FaultFs faults;
    const fs::path dir = exe_.parent_path();
    faults.fail = [&](const std::string& op, const fs::path& p) -> std::optional<int> {
      // Limited to the program's own folder, so the cache and the log still work and the failure
      // can be logged.
      if (op == c.fail_op && p.parent_path() == dir) return c.fail_errno;
      return std::nullopt;
    };
    {
      // The inner block restores the ordinary file system before the results are examined and
      // before the next case downloads its file.
      ScopedFileSystemForTesting scope(faults);
      install_pending_update();
    }
    // Together with the absence of `.old` below, this shows that a move already made is undone
    // when the new file cannot be written.
    EXPECT_EQ(read_all(exe_), "den gamle version");
    EXPECT_EQ(mode_of(exe_), "755");
    EXPECT_FALSE(fs::exists(old()));
    EXPECT_TRUE(fs::exists(stored)) << "kept for the next start's check";
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    // The log grows through all the cases, so this also covers the ones before.
    EXPECT_EQ(log().find("lagt ind"), std::string::npos);
    EXPECT_EQ(pending_update(), std::nullopt);
  }
}

}  // namespace
}  // namespace penvik
