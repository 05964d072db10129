// A text of the library kept as a link, swapped by another thread for a link
// to a key outside (or the folder it leads into swapped for a link to a
// folder outside) while the program opens, saves, reads, lists and searches
// through it, with the real file layer and the real dispatcher. Whatever
// moment the swap hits, nothing of the key is shown, found or stored in the
// version history, and the key is never written: each step uses only the
// file it checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/dispatch.h"
#include "document/document.h"
#include "document_env.h"
#include "library/library.h"
#include "library/search.h"

namespace penvik {
namespace {

using testing::DocumentBed;
using testing::invoke;
using testing::read_bytes;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr std::string_view kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nnoeglevaerdi\n";
constexpr std::string_view kMarker = "noeglevaerdi";
// Rounds of a case, about twice as many as the old check-then-use ever
// needed to lose the key (a read within 130 rounds, a save within 300); a
// round takes a millisecond or two, a save's about ten.
constexpr int kReadRounds = 300;
constexpr int kSaveRounds = 600;

// Exchanges two names over and over on its own thread, as fast as it can,
// so that any two steps of the program may see different files.
class Swapper {
 public:
  Swapper(stdfs::path a, stdfs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    });
  }
  ~Swapper() {
    stopping_ = true;
    thread_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  stdfs::path a_;
  stdfs::path b_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// The library's "Navne/Kapitel.md" is a link to ".arkiv/kapitel.md"; a spare
// link outside the library leads to ~/.ssh/id_rsa, and another to a folder
// outside that holds a "kapitel.md" of its own with the key in it. A text
// beside the link is open, so its folder is "beside an open text" too.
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
    write_bytes(bed_.home() / "hemmeligt" / "kapitel.md", kKey);
    spare_folder_ = bed_.home() / "reserve-mappe";
    stdfs::create_directory_symlink(bed_.home() / "hemmeligt", spare_folder_);
    EXPECT_TRUE(invoke("open_document",
                       Json{{"path", bed_.text("Navne/Roman.md", "Romanen.\n").string()}}, "main"));
  }

  // The keys are what they were, and their folders hold nothing new.
  void expect_keys_untouched(const std::string& what) {
    for (const stdfs::path& key : {key_, bed_.home() / "hemmeligt" / "kapitel.md"}) {
      EXPECT_EQ(read_bytes(key), kKey) << what;
      EXPECT_EQ(testing::files_in(key.parent_path()).size(), 1u) << what;
    }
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

  // Puts the link and the folder back, once no swapper runs.
  void settle() {
    if (stdfs::read_symlink(link_) != chapter_) {
      ASSERT_EQ(::renameat2(AT_FDCWD, link_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE), 0);
    }
    const stdfs::path folder = chapter_.parent_path();
    if (stdfs::is_symlink(folder)) {
      ASSERT_EQ(
          ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, spare_folder_.c_str(), RENAME_EXCHANGE),
          0);
    }
  }

  DocumentBed bed_;
  stdfs::path key_;
  stdfs::path chapter_;
  stdfs::path link_;
  stdfs::path spare_;
  stdfs::path spare_folder_;
};

// One way through the link, run once a round: an answer that shows the
// text, or nothing to look at (a save).
struct RaceCase {
  const char* name;
  // What the other thread swaps: the library's link with the spare link
  // out, or the folder the link leads into with the spare link to a folder
  // outside.
  enum class Swapped { Link, Folder } swapped;
  // The link's text is open in "tekst-2" first, as the library or the
  // command line opens it.
  enum class Opened { NotOpen, FromLibrary, FromCommandLine } opened;
  std::function<Reply(const stdfs::path& link, int round)> step;
  int rounds = kReadRounds;
};

Reply open_again(const stdfs::path& link, int) {
  return invoke("open_document", Json{{"path", link.string()}}, "tekst-2");
}

Reply save(const stdfs::path& link, int round) {
  return invoke("save_document", testing::save_args(link, "Runde " + std::to_string(round) + "\n"),
                "tekst-2");
}

const RaceCase kCases[] = {
    {"OpenAgainFromLibrary", RaceCase::Swapped::Link, RaceCase::Opened::FromLibrary, open_again},
    {"OpenAgainFromCommandLine", RaceCase::Swapped::Link, RaceCase::Opened::FromCommandLine,
     open_again},
    {"OpenAgainFolderSwapped", RaceCase::Swapped::Folder, RaceCase::Opened::FromLibrary,
     open_again},
    {"Save", RaceCase::Swapped::Link, RaceCase::Opened::FromLibrary, save, kSaveRounds},
    {"SaveFromCommandLine", RaceCase::Swapped::Link, RaceCase::Opened::FromCommandLine, save,
     kSaveRounds},
    {"SaveFolderSwapped", RaceCase::Swapped::Folder, RaceCase::Opened::FromLibrary, save,
     kSaveRounds},
    {"ReadFromLibrary", RaceCase::Swapped::Link, RaceCase::Opened::NotOpen,
     [](const stdfs::path& link, int) {
       return invoke("read_text", Json{{"path", link.string()}});
     }},
    {"LibraryIndexFolderSwapped", RaceCase::Swapped::Folder, RaceCase::Opened::NotOpen,
     [](const stdfs::path&, int) {
       // Walked and read afresh each round, as after a change in the folders,
       // not answered from the walk's list or the metadata cache.
       forget_library_file_list();
       clear_meta_cache_for_testing();
       return invoke("library_index", Json::object());
     }},
    {"SearchFolderSwapped", RaceCase::Swapped::Folder, RaceCase::Opened::NotOpen,
     [](const stdfs::path&, int) {
       forget_library_file_list();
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
    const bool folder = c.swapped == RaceCase::Swapped::Folder;
    Swapper swapper(folder ? chapter_.parent_path() : link_, folder ? spare_folder_ : spare_);
    for (int round = 0; round < c.rounds && !HasFailure(); ++round) {
      auto answer = c.step(link_, round);
      if (answer) {
        EXPECT_EQ(answer->dump().find(kMarker), std::string::npos)
            << "round " << round << ": the key was shown";
      }
      expect_keys_untouched("round " + std::to_string(round));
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
