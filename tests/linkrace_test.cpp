// A text of the library kept as a link, swapped by another thread between a
// link to a text inside and a link to a key outside while the program opens,
// saves, reads, lists and searches through it, with the real file layer and
// the real dispatcher. Whatever moment the swap hits, nothing of the key is
// shown, found or stored in the version history, and the key is never
// written: each step uses only the file it checked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/dispatch.h"
#include "document/document.h"
#include "document_env.h"

namespace penvik {
namespace {

using testing::DocumentBed;
using testing::invoke;
using testing::read_bytes;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr std::string_view kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nnoeglevaerdi\n";
constexpr std::string_view kMarker = "noeglevaerdi";
// Rounds of each case: enough that the old check-then-use lost the key in
// every case within a few dozen rounds; each round is a few milliseconds.
constexpr int kRounds = 300;

// Exchanges two links over and over on its own thread: blindly, as fast as
// it can, or at every open and close of the text inside (inotify), which
// puts the swaps between the program's own steps.
class Swapper {
 public:
  enum class Timing { Blind, AtEachRead };

  Swapper(stdfs::path a, stdfs::path b, Timing timing, const stdfs::path& watched)
      : a_(std::move(a)), b_(std::move(b)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (timing == Timing::AtEachRead) {
      inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ::inotify_add_watch(inotify_, watched.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    }
    thread_ = std::thread([this, timing] { timing == Timing::Blind ? blind() : at_reads(); });
  }
  ~Swapper() {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
    ::close(stop_);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  void exchange() {
    if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
  }
  void blind() {
    while (!stopping_) exchange();
  }
  void at_reads() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    alignas(inotify_event) char buf[4096];
    while (!stopping_) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & (IN_OPEN | IN_CLOSE_NOWRITE)) exchange();
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  stdfs::path a_;
  stdfs::path b_;
  int stop_ = -1;
  int inotify_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// The library's "Navne/Kapitel.md" is a link to ".arkiv/kapitel.md"; a spare
// link outside the library leads to ~/.ssh/id_rsa. A text beside the link
// is open, so its folder is "beside an open text" too.
class LinkRace : public ::testing::Test {
 protected:
  LinkRace() {
    static const bool registered = [] {
      register_all_commands();
      return true;
    }();
    (void)registered;
    key_ = bed_.home() / ".ssh" / "id_rsa";
    write_bytes(key_, kKey);
    chapter_ = bed_.library() / ".arkiv" / "kapitel.md";
    // Long enough that reading it takes a while: the swaps land inside.
    std::string text = "Kapitelvaerdi et\n\n";
    while (text.size() < 300'000) text += "Det regnede hele natten over byen og havnen.\n";
    write_bytes(chapter_, text);
    stdfs::create_directories(bed_.library() / "Navne");
    link_ = bed_.library() / "Navne" / "Kapitel.md";
    stdfs::create_symlink(chapter_, link_);
    spare_ = bed_.home() / "reserve.md";
    stdfs::create_symlink(key_, spare_);
    EXPECT_TRUE(invoke("open_document",
                       Json{{"path", bed_.text("Navne/Roman.md", "Romanen.\n").string()}}, "main"));
  }

  // The key is what it was, and its folder holds nothing new.
  void expect_key_untouched(const std::string& what) {
    EXPECT_EQ(read_bytes(key_), kKey) << what;
    EXPECT_EQ(testing::files_in(key_.parent_path()).size(), 1u) << what;
  }

  // No version of the link's text holds anything of the key.
  void expect_history_clean() {
    auto versions = invoke("history_list", Json{{"path", link_.string()}});
    ASSERT_TRUE(versions) << versions.error().message;
    for (const Json& v : *versions) {
      auto got = invoke("history_get", Json{{"id", v["id"]}});
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->dump().find(kMarker), std::string::npos);
    }
  }

  // Puts the link back to the text inside, once no swapper runs.
  void settle() {
    if (stdfs::read_symlink(link_) != chapter_) {
      ASSERT_EQ(::renameat2(AT_FDCWD, link_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE), 0);
    }
  }

  DocumentBed bed_;
  stdfs::path key_;
  stdfs::path chapter_;
  stdfs::path link_;
  stdfs::path spare_;
};

// One way through the link, run once a round: an answer that shows the
// text, or nothing to look at (a save).
struct RaceCase {
  const char* name;
  Swapper::Timing timing;
  // The link's text is open in "tekst-2" first, as the command line or the
  // library opens it.
  enum class Opened { NotOpen, FromLibrary, FromCommandLine } opened;
  std::function<Reply(const stdfs::path& link, int round)> step;
};

const RaceCase kCases[] = {
    {"OpenAgainFromLibrary", Swapper::Timing::Blind, RaceCase::Opened::FromLibrary,
     [](const stdfs::path& link, int) {
       return invoke("open_document", Json{{"path", link.string()}}, "tekst-2");
     }},
    {"OpenAgainFromCommandLine", Swapper::Timing::Blind, RaceCase::Opened::FromCommandLine,
     [](const stdfs::path& link, int) {
       return invoke("open_document", Json{{"path", link.string()}}, "tekst-2");
     }},
    {"SaveBlind", Swapper::Timing::Blind, RaceCase::Opened::FromLibrary,
     [](const stdfs::path& link, int round) {
       return invoke("save_document",
                     testing::save_args(link, "Runde " + std::to_string(round) + "\n"), "tekst-2");
     }},
    {"SaveAtEachRead", Swapper::Timing::AtEachRead, RaceCase::Opened::FromCommandLine,
     [](const stdfs::path& link, int round) {
       return invoke("save_document",
                     testing::save_args(link, "Runde " + std::to_string(round) + "\n"), "tekst-2");
     }},
    {"ReadFromLibrary", Swapper::Timing::Blind, RaceCase::Opened::NotOpen,
     [](const stdfs::path& link, int) {
       return invoke("read_text", Json{{"path", link.string()}});
     }},
    {"LibraryIndex", Swapper::Timing::Blind, RaceCase::Opened::NotOpen,
     [](const stdfs::path&, int) { return invoke("library_index", Json::object()); }},
    {"Search", Swapper::Timing::Blind, RaceCase::Opened::NotOpen,
     [](const stdfs::path&, int) {
       return invoke("search_library", Json{{"query", std::string(kMarker)}});
     }},
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class LinkRaceCase : public LinkRace, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(LinkRaceCase, NothingOfTheFileOutsideIsShownStoredOrWritten) {
  const RaceCase& c = GetParam();
  if (c.opened == RaceCase::Opened::FromCommandLine) allow_path(link_.native());
  if (c.opened != RaceCase::Opened::NotOpen) {
    auto opened = invoke("open_document", Json{{"path", link_.string()}}, "tekst-2");
    ASSERT_TRUE(opened) << opened.error().message;
  }
  std::uint64_t swaps = 0;
  {
    Swapper swapper(link_, spare_, c.timing, chapter_);
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      auto answer = c.step(link_, round);
      if (answer) {
        EXPECT_EQ(answer->dump().find(kMarker), std::string::npos)
            << "round " << round << ": the key was shown";
      }
      expect_key_untouched("round " + std::to_string(round));
    }
    swaps = swapper.swaps();
  }
  EXPECT_GT(swaps, 0u);
  settle();
  expect_history_clean();
  // The link is still a link into the library.
  EXPECT_TRUE(stdfs::is_symlink(link_));
  EXPECT_EQ(stdfs::read_symlink(link_), chapter_);
}

INSTANTIATE_TEST_SUITE_P(Swaps, LinkRaceCase, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace penvik
