// Folder listings, the list of all texts, the metadata cache and its file,
// and new folders and texts, through the dispatcher as the panel calls them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "fs_fault.h"
#include "library/library.h"
#include "main_loop.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using penvik::Json;

namespace {

// Missing parent folders are made first, so a test can name a nested path directly. An existing
// file is emptied before writing. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file when the call returns.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string. A check that some text is absent from the
// index therefore also passes when no index file was written.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns the dispatcher's callback into a return value by running the main loop until the callback
// has stored a reply. The slot is shared with the callback, so an answer that comes after the wait
// has ended still writes to live memory.
penvik::Reply invoke(std::string_view name, const Json& args = Json::object()) {
  auto answer = std::make_shared<std::optional<penvik::Reply>>();
  const bool known = penvik::dispatch_command(
      name, args, penvik::CallContext{}, [answer](penvik::Reply r) { *answer = std::move(r); });
  // An unknown name gets a failed reply at once. Waiting would be pointless here, and the distinct
  // message tells a misspelt command from one that never answered.
  if (!known) return penvik::fail("unknown command");
  if (!penvik::testing::run_until([&] { return answer->has_value(); }))
    return penvik::fail("no answer");
  // The first star reaches the optional, the second its reply. The wait above has made sure the
  // optional is filled.
  return std::move(**answer);
}

// Counts the opens of texts (not of folders or the program's own files).
class CountingFs : public penvik::testing_fs::FaultFs {
 public:
  // The base class's hook is used purely to watch: it returns nullopt for every operation, so no
  // fault is injected. The lambda holds a pointer to this object, which the mutex member keeps
  // from being copied or moved.
  CountingFs() {
    fail = [this](const std::string& op, const fs::path& p) -> std::optional<int> {
      // Texts can be read on several worker threads, so the set and the counter are changed under
      // the lock.
      std::lock_guard lock(mu);
      if (op == "open" && p.extension() == ".md") opened.insert(p.filename().string());
      // The name is matched as a substring, so creating a file whose name merely contains the
      // index name, such as a temporary one, counts as well.
      if (op == "create" && p.filename().string().find("bibliotek-indeks") != std::string::npos)
        ++index_writes;
      // Runs with mu held. A callback must not lock mu, nor do file work that comes back through
      // this hook, or it would wait on itself.
      if (on_read && op == "read") on_read(p);
      return std::nullopt;
    };
  }
  std::mutex mu;
  // Holds bare file names, with one element per open. Comparing it with {"b.md"} thus fails both
  // when another text is opened and when b.md is opened twice.
  std::multiset<std::string> opened;
  int index_writes = 0;
  // Set by a test that has to act in the middle of a read; left empty, it is skipped.
  std::function<void(const fs::path&)> on_read;
};

// Gives each test a library folder and a data folder of its own under a fresh temporary root.
// Settings, language, hooks and metadata cache belong to the process, so they are reset here and
// do not carry over from the test before.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/penvik-listing-XXXXXX";
    // The canonical form is needed because the tests compare whole paths with those in the
    // replies; they would differ if /tmp were itself a link.
    root_ = fs::canonical(mkdtemp(tmpl));
    // Must come before the settings are loaded or written below, since the index, for one, is
    // looked for under this data folder.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data" / "dk.morvela.penvik");
    lib_ = root_ / "Bog";
    fs::create_directories(lib_);
    penvik::clear_settings_cache_for_testing();
    penvik::set_settings_reader_for_testing({});
    // The expected default names, such as \"Uden titel.md\", are the ones used when English is
    // off.
    penvik::set_ui_english(false);
    penvik::set_open_documents_hook({});
    // Comes after the settings cache is cleared, because the helper loads the settings before it
    // changes them; otherwise it could start from those of the previous test.
    set_libraries({lib_});
    penvik::clear_meta_cache_for_testing();
    penvik::register_all_commands();
  }
  // Hooks set by the tests capture local variables by reference, and those are gone when the test
  // body has ended, so the hooks are emptied here even after a failed assertion.
  void TearDown() override {
    penvik::set_ui_english(false);
    penvik::set_open_documents_hook({});
    penvik::set_worker_split_hook_for_testing({});
    penvik::clear_meta_cache_for_testing();
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Loads the current settings and replaces just the library list, so other settings are kept.
  // Tests also call it midway to swap the libraries. A failed ASSERT leaves this helper alone; the
  // calling test goes on.
  void set_libraries(std::vector<fs::path> libs) {
    penvik::Settings s = penvik::load_settings();
    s.libraries = std::move(libs);
    ASSERT_TRUE(penvik::write_settings(s));
  }
  fs::path index_file() const {
    return root_ / "data" / "dk.morvela.penvik" / "bibliotek-indeks.json";
  }

  // Folders get a trailing slash, so one comparison checks both names and kinds. Being a set, the
  // result says nothing of the order of entries.
  static std::set<std::string> names(const Json& listing) {
    std::set<std::string> out;
    for (const Json& e : listing["entries"])
      out.insert(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
    return out;
  }
  // The pointer leads into the listing passed in and is valid no longer than that listing. It is
  // null when no entry has the name.
  static const Json* entry(const Json& listing, std::string_view name) {
    for (const Json& e : listing["entries"])
      if (e["name"] == name) return &e;
    return nullptr;
  }

  fs::path root_;
  fs::path lib_;
};

TEST_F(ListingTest, AFolderListsItsSubfoldersAndTexts) {
  // Left out of the expected set are the names starting with a tilde or a dot, the bare \".md\",
  // the picture and the name without an ending. \"noter.TXT\" shows that the case of the ending
  // does not matter.
  for (const char* f : {"Kapitel 1.md", "noter.TXT", "~lås.md", ".skjult.md", "foto.png",
                        "Brev.docx", ".md", "README", "udkast.markdown"})
    write_bytes(lib_ / f, "# Overskrift\nTekst\n");
  // A dot folder is listed here, although the library walk does not enter such folders.
  fs::create_directories(lib_ / ".git");
  fs::create_directories(root_ / "andet");
  write_bytes(root_ / "andet.md", "Andet");
  // Two links to the same folder: this one has no text ending and is left out, while
  // \"mappe-link.md\" is listed by its name, as a file without the slash.
  fs::create_symlink(root_ / "andet", lib_ / "link-til-mappe");
  fs::create_symlink(root_ / "andet", lib_ / "mappe-link.md");
  fs::create_symlink(root_ / "andet.md", lib_ / "x.md");

  auto reply = invoke("list_folder", Json{{"path", lib_.native()}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(names(*reply),
            (std::set<std::string>{"Kapitel 1.md", "noter.TXT", "Brev.docx", "udkast.markdown",
                                   ".git/", "mappe-link.md", "x.md"}));
  // Keys in order, with the text's metadata.
  const Json* kap = entry(*reply, "Kapitel 1.md");
  ASSERT_TRUE(kap);
  std::vector<std::string> keys;
  for (const auto& [k, v] : kap->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "modifiedMs", "visibility",
                                            "preview", "status", "tags", "deadline"}));
  EXPECT_EQ((*kap)["path"], (lib_ / "Kapitel 1.md").native());
  // The heading mark is dropped and the two lines are joined by a space.
  EXPECT_EQ((*kap)["preview"], "Overskrift Tekst");
  // A link out of the libraries is listed, but nothing of its target is read.
  EXPECT_EQ((*entry(*reply, "x.md"))["preview"], "");
  EXPECT_EQ((*entry(*reply, "Brev.docx"))["preview"], "") << "Word files are not opened";
  // Folders carry the status key too, with null as its value.
  EXPECT_EQ((*entry(*reply, ".git"))["status"], nullptr);

  std::vector<std::string> top;
  for (const auto& [k, v] : reply->items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"path", "name", "parent", "outside", "entries"}));
  EXPECT_EQ((*reply)["path"], lib_.native());
  EXPECT_EQ((*reply)["name"], "Bog");
  // The top of a library has no parent to go up to, so the value is null.
  EXPECT_EQ((*reply)["parent"], nullptr);
  EXPECT_EQ((*reply)["outside"], false);
}

TEST_F(ListingTest, ParentHouseFilesAndOldTimes) {
  // The library is a project: README.md at its top is a house file.
  fs::create_directories(lib_ / ".git");
  write_bytes(lib_ / "README.md", "x");
  write_bytes(lib_ / "Kapitel.md", "x");
  auto top = invoke("list_folder", Json{{"path", lib_.native()}});
  ASSERT_TRUE(top);
  EXPECT_EQ((*entry(*top, "README.md"))["visibility"], "dimmed");
  EXPECT_EQ((*entry(*top, "Kapitel.md"))["visibility"], "normal");

  // A project below a plain library does not count.
  const fs::path other = root_ / "Andet";
  write_bytes(other / "kode" / "README.md", "x");
  fs::create_directories(other / "kode" / ".git");
  set_libraries({other});
  // The trailing \"/.\" checks that the reply gives the path in its plain form, and that the
  // parent is worked out from that form.
  auto sub = invoke("list_folder", Json{{"path", (other / "kode" / ".").native()}});
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ((*entry(*sub, "README.md"))["visibility"], "normal");
  EXPECT_EQ((*sub)["parent"], other.native());
  EXPECT_EQ((*sub)["path"], (other / "kode").native());

  // A text last written before 1970.
  const fs::path old = other / "gammel.md";
  write_bytes(old, "x");
  // Minus 86,400 seconds is one day before 1970. The listing's time is unsigned, so it is expected
  // to stop at 0 rather than wrap to a huge number.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  auto listing = invoke("list_folder", Json{{"path", other.native()}});
  ASSERT_TRUE(listing);
  EXPECT_EQ((*entry(*listing, "gammel.md"))["modifiedMs"], 0u);
}

TEST_F(ListingTest, FoldersOutsideTheLibraries) {
  const fs::path beside = root_ / "Løse" / "noter";
  write_bytes(beside / "a.md", "A");
  // An open text in \"Løse\" is what lets \"Løse/noter\", a folder below it, be listed although no
  // library holds it.
  penvik::set_open_documents_hook(
      [&] { return std::vector<fs::path>{root_ / "Løse" / "brev.md"}; });
  write_bytes(root_ / "Løse" / "brev.md", "Brev");
  auto listing = invoke("list_folder", Json{{"path", beside.native()}});
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ((*listing)["outside"], true);
  EXPECT_EQ((*listing)["parent"], (root_ / "Løse").native());

  // With no open document the very same path is refused, which shows that the permission is worked
  // out per call and not remembered.
  penvik::set_open_documents_hook({});
  // Switched to English because the message is compared word for word below.
  penvik::set_ui_english(true);
  listing = invoke("list_folder", Json{{"path", beside.native()}});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "The path is outside your libraries.");
  listing = invoke("list_folder", Json{{"path", 7}});
  EXPECT_FALSE(listing) << "a path that is no string";
}

TEST_F(ListingTest, UnchangedTextsAreNotOpenedAfterARestart) {
  write_bytes(lib_ / "a.md", "<!-- kx:status vaerdi=igang -->\nA\n#roman");
  write_bytes(lib_ / "b.md", "B");
  ASSERT_TRUE(invoke("list_folder", Json{{"path", lib_.native()}}));
  const std::string saved = read_bytes(index_file());
  // Makes sure the status reached the file; without it the second half could pass for the wrong
  // reason.
  ASSERT_NE(saved.find("\"status\":\"igang\""), std::string::npos) << saved;
  // Looking for a space works as a test of compact output because neither the paths nor the texts
  // here contain one.
  EXPECT_EQ(saved.find(' '), std::string::npos) << "compact: " << saved;

  // A new run: the cache comes from the file, and no text is opened.
  penvik::clear_meta_cache_for_testing();
  CountingFs counting;
  {
    penvik::ScopedFileSystemForTesting scoped(counting);
    auto listing = invoke("list_folder", Json{{"path", lib_.native()}});
    ASSERT_TRUE(listing);
    EXPECT_EQ((*entry(*listing, "a.md"))["status"], "igang");
    EXPECT_EQ((*entry(*listing, "a.md"))["tags"], Json::array({"roman"}));
  }
  EXPECT_TRUE(counting.opened.empty());
  EXPECT_EQ(counting.index_writes, 0) << "nothing changed, nothing written";

  // A changed text is read again and the file rewritten.
  write_bytes(lib_ / "b.md", "B, længere nu");
  CountingFs again;
  {
    penvik::ScopedFileSystemForTesting scoped(again);
    auto listing = invoke("list_folder", Json{{"path", lib_.native()}});
    ASSERT_TRUE(listing);
    EXPECT_EQ((*entry(*listing, "b.md"))["preview"], "B, længere nu");
  }
  // b.md is opened once, and a.md is still answered from the cache: one changed text does not make
  // the rest be read again.
  EXPECT_EQ(again.opened, (std::multiset<std::string>{"b.md"}));
  EXPECT_EQ(again.index_writes, 1);
  EXPECT_NE(read_bytes(index_file()).find("længere"), std::string::npos);
}

TEST_F(ListingTest, ATextRewrittenWhileItIsReadIsAnsweredButNotStored) {
  write_bytes(lib_ / "a.md", "Først");
  CountingFs counting;
  // A read may come in several parts. The flag makes the append happen once, so the text does not
  // grow with each part.
  bool rewritten = false;
  counting.on_read = [&](const fs::path& p) {
    if (p.filename() == "a.md" && !rewritten) {
      rewritten = true;
      // Uses a plain stream, which goes around the scoped file system. Through that system the
      // write would call the hook again while its lock is held.
      std::ofstream(p, std::ios::binary | std::ios::app) << " og mere";
    }
  };
  {
    penvik::ScopedFileSystemForTesting scoped(counting);
    auto listing = invoke("list_folder", Json{{"path", lib_.native()}});
    ASSERT_TRUE(listing);
    // Just asks for some preview, since whether the added words are seen depends on how the read
    // is divided.
    EXPECT_FALSE((*entry(*listing, "a.md"))["preview"].get<std::string>().empty());
  }
  // Size and time taken before the read no longer match the text afterwards. Storing them could
  // pair an old preview with a new stamp, so the row must be missing.
  EXPECT_EQ(read_bytes(index_file()).find("a.md"), std::string::npos);
}

TEST_F(ListingTest, DamagedIndexFilesAreIgnored) {
  write_bytes(lib_ / "a.md", "A");
  const std::string a = (lib_ / "a.md").native();
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The stamp is the text's real size and time, here 1 and the milliseconds. With a matching
  // stamp, the rows built from it are judged on their form and not rejected as out of date.
  const std::string stamp =
      std::to_string(st.st_size) + "," + std::to_string(penvik::modified_ms(st.st_mtim));
  // The start of a row, up to its metadata: path, size, time. Each case adds the metadata and the
  // closing brackets.
  const std::string row = "[\"" + a + "\"," + stamp + ",";
  struct Case {
    const char* what;
    std::string file;
    bool opened;  // the cache was unusable, so the text is read
  };
  // Both accepted forms appear at the end: metadata as an object, where a missing status is
  // allowed, and as an array of preview, status, tags and deadline. The array case must stay last,
  // as the check after the loop needs its status.
  const std::vector<Case> cases = {
      {"not JSON", "[[", true},
      {"three elements", "[[\"" + a + "\",1,2]]", true},
      {"a row without tags", "[" + row + "{\"preview\":\"x\",\"status\":null}]]", true},
      {"a repeated key", "[" + row + "{\"preview\":\"x\",\"preview\":\"y\",\"tags\":[]}]]", true},
      {"a negative size", "[[\"" + a + "\",-1,2,{\"preview\":\"x\",\"tags\":[]}]]", true},
      {"missing status", "[" + row + "{\"preview\":\"fra filen\",\"tags\":[]}]]", false},
      {"array form, later row wins",
       "[" + row + "[\"først\",null,[],null]], " + row + "[\"fra filen\",\"x\",[],null]]]", false},
  };
  for (const auto& c : cases) {
    // The cache is emptied before the file is replaced, so that the next listing has to load this
    // case's file instead of using rows from the case before.
    penvik::clear_meta_cache_for_testing();
    write_bytes(index_file(), c.file);
    CountingFs counting;
    Json listing;
    {
      penvik::ScopedFileSystemForTesting scoped(counting);
      auto reply = invoke("list_folder", Json{{"path", lib_.native()}});
      ASSERT_TRUE(reply) << c.what;
      // Copied out because the reply ends with this block, while entry() later returns a pointer
      // into the listing.
      listing = *reply;
    }
    EXPECT_EQ(!counting.opened.empty(), c.opened) << c.what;
    if (!c.opened) {
      // \"fra filen\" is not in the text itself, so seeing it proves that the answer came from the
      // index.
      EXPECT_EQ((*entry(listing, "a.md"))["preview"], "fra filen") << c.what;
    }
  }
  // Reads the cache left by the last case, whose second row for a.md has \"x\" as status.
  EXPECT_EQ((*entry(*invoke("list_folder", Json{{"path", lib_.native()}}), "a.md"))["status"], "x");
}

TEST_F(ListingTest, TheIndexKeepsOnlyTheTextsOfTheLibraries) {
  write_bytes(lib_ / "sub" / "a.md", "<!-- kx:maal frist=2025-03-01 -->\nA");
  write_bytes(lib_ / "b.md", "B");
  const fs::path beside = root_ / "Løse";
  write_bytes(beside / "c.md", "C");
  // The open document lets the folder outside the libraries be listed, which puts c.md into the
  // index for a while.
  penvik::set_open_documents_hook([&] { return std::vector<fs::path>{beside / "c.md"}; });
  ASSERT_TRUE(invoke("list_folder", Json{{"path", beside.native()}}));
  // Shows that c.md was stored, so that its absence further down means it was taken out and not
  // that it was never there.
  ASSERT_NE(read_bytes(index_file()).find("c.md"), std::string::npos);

  auto index = invoke("library_index");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 2u);
  std::vector<std::string> keys;
  // Looks at the first entry because the keys are the same whichever text comes first.
  for (const auto& [k, v] : (*index)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "folder", "modifiedMs", "dimmed",
                                            "preview", "status", "tags", "deadline"}));
  // Searches by name, as the order of the texts follows the folders on disk and is not fixed.
  for (const Json& e : *index)
    if (e["name"] == "a.md") {
      EXPECT_EQ(e["folder"], "sub");
      EXPECT_EQ(e["deadline"], "2025-03-01");
    }
  const std::string file = read_bytes(index_file());
  EXPECT_EQ(file.find("c.md"), std::string::npos) << file;

  auto all = invoke("list_all_files");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Five of the nine keys above remain when preview, status, tags and deadline are left out.
  EXPECT_EQ((*all)[0].size(), 5u) << "no metadata";

  // Having no libraries is not an error: both commands answer with an empty array.
  set_libraries({});
  EXPECT_EQ(*invoke("library_index"), Json::array());
  EXPECT_EQ(*invoke("list_all_files"), Json::array());
}

TEST_F(ListingTest, WorkIsSplitOverAtMostEightThreads) {
  struct Case {
    std::size_t n;
    // The sizes fit n divided by 8, rounded up, per thread. For 20 that is 3, giving six threads
    // of 3 and one of 2; for 100 it is 13, giving seven of 13 and one of 9. Five texts need just
    // five threads.
    std::vector<std::size_t> sizes;
  } cases[] = {
      {5, {1, 1, 1, 1, 1}},
      {20, {3, 3, 3, 3, 3, 3, 2}},
      {100, {13, 13, 13, 13, 13, 13, 13, 9}},
  };
  for (const auto& c : cases) {
    const fs::path folder = lib_ / ("n" + std::to_string(c.n));
    for (std::size_t i = 0; i < c.n; ++i) write_bytes(folder / (std::to_string(i) + ".md"), "x");
    std::vector<std::vector<std::size_t>> seen;
    penvik::set_worker_split_hook_for_testing(
        [&](std::vector<std::size_t> s) { seen.push_back(s); });
    auto listing = invoke("list_folder", Json{{"path", folder.native()}});
    // Taken away before the assertions, because the hook writes to a vector that ends with this
    // round of the loop.
    penvik::set_worker_split_hook_for_testing({});
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["entries"].size(), c.n);
    // One listing must split its work once; a second entry would mean that the texts had been gone
    // through twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.sizes) << c.n;
  }
}

TEST_F(ListingTest, NewTextsAndFolders) {
  // With the plain name and number 3 taken, the first free name is number 2: gaps are filled, and
  // counting starts at 2.
  write_bytes(lib_ / "Uden titel.md", "");
  write_bytes(lib_ / "Uden titel 3.md", "");
  auto made = invoke("create_file", Json{{"dir", lib_.native()}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, (lib_ / "Uden titel 2.md").native());
  EXPECT_EQ(fs::file_size(lib_ / "Uden titel 2.md"), 0u);

  const fs::path d = lib_ / "d";
  fs::create_directories(d / "Uden titel.md");  // a folder blocks the name too
  EXPECT_EQ(*invoke("create_file", Json{{"dir", d.native()}}), (d / "Uden titel 2.md").native());

  fs::create_directories(d / "Ny mappe");
  fs::create_directories(d / "Ny mappe 2");
  EXPECT_EQ(*invoke("create_folder", Json{{"dir", d.native()}}), (d / "Ny mappe 3").native());
  EXPECT_TRUE(fs::is_directory(d / "Ny mappe 3"));
  const fs::path e = lib_ / "e";
  // The other way round: a file with the wanted name makes the new folder take the next number.
  write_bytes(e / "Ny mappe", "en fil");
  EXPECT_EQ(*invoke("create_folder", Json{{"dir", e.native()}}), (e / "Ny mappe 2").native());

  penvik::set_ui_english(true);
  const fs::path f = lib_ / "f";
  fs::create_directories(f);
  EXPECT_EQ(*invoke("create_file", Json{{"dir", f.native()}}), (f / "Untitled.md").native());
  EXPECT_EQ(*invoke("create_folder", Json{{"dir", f.native()}}), (f / "New folder").native());

  const fs::path outside = root_ / "ude";
  fs::create_directories(outside);
  auto refused = invoke("create_file", Json{{"dir", outside.native()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The path is outside your libraries.");
  // A refused call must leave nothing behind, so the folder itself is checked as well as the
  // message.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(invoke("create_folder", Json::object())) << "dir is required";

  // A link inside the library to a folder outside it is not a way out.
  fs::create_symlink(outside, lib_ / "genvej");
  // The path text lies inside the library, but the folder it leads to does not. Checking the text
  // alone would let the file be made outside.
  EXPECT_FALSE(invoke("create_file", Json{{"dir", (lib_ / "genvej").native()}}));
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace

namespace {

void set_mtime(const fs::path& p, std::int64_t sec) {
  // UTIME_OMIT leaves the access time as it was. With AT_SYMLINK_NOFOLLOW, a link given here would
  // have its own time set and not that of its target.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

using Stamp = std::tuple<std::string, std::uint64_t, bool>;

// (path, modifiedMs, dimmed) of each text, in the order given.
std::vector<Stamp> stamps(const Json& list) {
  std::vector<Stamp> out;
  for (const Json& e : list) out.emplace_back(e["path"], e["modifiedMs"], e["dimmed"]);
  return out;
}

}  // namespace

// The listings keep the walk between calls (the libraries are watched), yet
// after each kind of change they answer what a fresh walk finds.
TEST_F(ListingTest, ListingsBetweenChangesAnswerWhatAFreshWalkFinds) {
  write_bytes(lib_ / "a.md", "Første linje\n");
  write_bytes(lib_ / "sub" / "b.md", "B\n");
  write_bytes(lib_ / "sub" / "c.txt", "C\n");
  write_bytes(lib_ / "README.md", "R\n");
  // The reference: walks the disk directly, past the commands and whatever they keep. The results
  // are compared as vectors, so the order must agree too.
  const auto fresh = [&] {
    std::vector<Stamp> out;
    for (const penvik::LibraryFile& f : penvik::walk_library({lib_}))
      out.emplace_back(f.path, f.modifiedMs, f.dimmed);
    return out;
  };
  const auto preview_of = [&](const fs::path& p) -> std::string {
    // The reply is held in a variable because the loop below runs over its contents; a temporary
    // would be gone before the first round.
    const auto index = invoke("library_index");
    for (const Json& e : *index)
      if (e["path"] == p.native()) return e["preview"];
    // Tells a text that is not in the index from one whose preview is empty.
    return "(none)";
  };
  // This first call is needed: it gives the commands a walk to keep, so the steps below really
  // test whether it is renewed.
  ASSERT_EQ(stamps(*invoke("list_all_files")).size(), 4u);
  EXPECT_EQ(preview_of(lib_ / "a.md"), "Første linje");

  const struct {
    const char* what;
    // The changes build on one another, so their order matters: \"sub\" must still have its name
    // when b.md and c.txt are changed, and the rename comes after that.
    std::function<void()> change;
  } steps[] = {
      {"a text rewritten", [&] {
         write_bytes(lib_ / "a.md", "Anden udgave\n");
         // A fixed time makes the stamp differ from the first write, however quickly the two
         // follow each other.
         set_mtime(lib_ / "a.md", 1'800'000'000);
       }},
      {"only its time changed", [&] { set_mtime(lib_ / "sub" / "b.md", 1'700'000'000); }},
      {"a text added", [&] { write_bytes(lib_ / "d.md", "D\n"); }},
      {"a text removed", [&] { fs::remove(lib_ / "sub" / "c.txt"); }},
      {"a folder with a text added", [&] { write_bytes(lib_ / "ny" / "e.md", "E\n"); }},
      {"a folder renamed", [&] { fs::rename(lib_ / "sub", lib_ / "sub2"); }},
      {"the library made a project", [&] { fs::create_directories(lib_ / ".git"); }},
  };
  for (const auto& step : steps) {
    step.change();
    // Both commands are asked right after the change, with no pause, so neither may answer from an
    // outdated walk.
    EXPECT_EQ(stamps(*invoke("list_all_files")), fresh()) << step.what;
    EXPECT_EQ(stamps(*invoke("library_index")), fresh()) << step.what;
  }
  EXPECT_EQ(preview_of(lib_ / "a.md"), "Anden udgave");
  const auto now = stamps(*invoke("list_all_files"));
  EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const Stamp& s) {
    // README.md was an ordinary text until the last step added .git, so an already known text must
    // change its flag without being touched.
    return std::get<0>(s) == (lib_ / "README.md").native() && std::get<2>(s);
  })) << "the house file of the new project is dimmed";
}

// A text kept in the library as a link is described by the text it leads to:
// a change there shows in every listing, though the link itself is untouched.
TEST_F(ListingTest, ALinkedTextIsDescribedByTheTextItLeadsTo) {
  const fs::path kept = lib_ / ".arkiv" / "kapitel.md";  // a folder the walk passes over
  write_bytes(kept, "<!-- kx:status vaerdi=udkast -->\nKapitel et\n\n#roman\n");
  set_mtime(kept, 1'700'000'000);
  // The target is relative, so it is resolved from the folder of the link and not from the working
  // folder.
  fs::create_symlink(".arkiv/kapitel.md", lib_ / "kapitel.md");
  const fs::path outside = root_ / "ude.md";
  write_bytes(outside, "Udenfor\n");
  set_mtime(outside, 1'600'000'000);
  fs::create_symlink(outside, lib_ / "ude.md");

  // Looks the text up both in the index and in the folder listing, checks that time and status
  // agree, and returns the index entry. If the index lacks the text, the result is a null value.
  const auto described = [&](const fs::path& p) {
    const auto index = invoke("library_index");
    EXPECT_TRUE(index);
    const auto listing = invoke("list_folder", Json{{"path", lib_.native()}});
    EXPECT_TRUE(listing);
    Json in_index;
    for (const Json& e : *index)
      if (e["path"] == p.native()) in_index = e;
    const Json* in_folder = entry(*listing, p.filename().native());
    EXPECT_NE(in_folder, nullptr);
    // The panel's folder listing and the library index agree.
    if (in_folder) {
      EXPECT_EQ((*in_folder)["modifiedMs"], in_index["modifiedMs"]) << p;
      EXPECT_EQ((*in_folder)["status"], in_index["status"]) << p;
    }
    return in_index;
  };
  Json linked = described(lib_ / "kapitel.md");
  EXPECT_EQ(linked["status"], "udkast");
  // The target's time, 1,700,000,000 seconds, in milliseconds. The link was made just now, so its
  // own time would give another number.
  EXPECT_EQ(linked["modifiedMs"], 1'700'000'000'000u);

  // Written to the target's path; the link's own size and time stay the same, so a check of the
  // link alone would miss the change.
  write_bytes(kept, "<!-- kx:status vaerdi=faerdig -->\nKapitel et, rettet\n\n#roman #krimi\n");
  set_mtime(kept, 1'800'000'000);
  linked = described(lib_ / "kapitel.md");
  EXPECT_EQ(linked["status"], "faerdig");
  EXPECT_EQ(linked["preview"], "Kapitel et, rettet");
  EXPECT_EQ(linked["tags"], Json::array({"roman", "krimi"}));
  EXPECT_EQ(linked["modifiedMs"], 1'800'000'000'000u);

  // A link out of the libraries is still listed, as its preview always was
  // (opening it is refused).
  EXPECT_EQ(described(lib_ / "ude.md")["modifiedMs"], 1'600'000'000'000u);
}
