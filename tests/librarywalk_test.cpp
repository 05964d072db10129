/*
 * Checks the rules that sort project files, the search for a project root and the library walk,
 * against real folder trees. The fixture makes a fresh root for each test, touch() fills it, and
 * walk_library() returns the texts found. Most checks first turn that list into relative names,
 * which drops its order; the tests about order and limits use the list itself. One test repeats
 * the walk with a simple loop of its own and expects the same files and folders in the same order.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "library/library.h"

namespace fs = std::filesystem;
using penvik::classify_project_file;
using penvik::LibraryFile;
using penvik::ProjectFileClass;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// Makes the parent folders as well, so a whole tree can be written as a row of calls. The default
// content is one byte, which is enough where just the name counts.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Each test gets an empty root of its own, removed afterwards, so no text from another test can
// turn up in a walk.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penvik-walk-XXXXXX";
    // Canonical, because the walk's paths start with the library's canonical form and are compared
    // with paths built from this root.
    root_ = fs::canonical(mkdtemp(tmpl));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Relative path ("folder/name") of every walked file, keyed to the file.
  static std::map<std::string, LibraryFile> by_relative(const std::vector<LibraryFile>& files) {
    std::map<std::string, LibraryFile> out;
    for (const auto& f : files) {
      // Two files with the same relative path would share a key and the later one would win, so
      // this suits walks whose relative paths differ.
      out[f.folder.empty() ? f.name : f.folder + "/" + f.name] = f;
    }
    return out;
  }
  static std::vector<std::string> relatives(const std::vector<LibraryFile>& files) {
    std::vector<std::string> out;
    // The names come out of the map sorted and without repeats; a text listed twice would not show
    // here.
    for (const auto& [rel, f] : by_relative(files)) out.push_back(rel);
    return out;
  }

  fs::path root_;
};

// ---- project rules ------------------------------------------------------------------

TEST(ProjectRules, ClassifiesFilesInsideAndOutsideAProject) {
  struct Case {
    std::string_view path;
    bool in_project;
    ProjectFileClass expected;
  };
  // House names count in all capitals or all small letters, with the ending exactly \".md\";
  // \"Readme.md\" and \"README.MD\" are ordinary. Folder names match in whichever case, as whole
  // names, with either slash as separator: \"a\\\\DIST\\\\x.md\" is skipped but \"a/builds/x.md\"
  // is not. Outside a project, build folders are ordinary, while dot folders and node_modules are
  // still skipped.
  const Case cases[] = {
      {"README.md", true, ProjectFileClass::House},
      {"todo.md", true, ProjectFileClass::House},
      {"TODO.md", true, ProjectFileClass::House},
      {"LÆSMIG.md", true, ProjectFileClass::House},
      {"docs/HANDOFF-2024-05.md", true, ProjectFileClass::House},
      {"HANDOFF-.md", true, ProjectFileClass::House},
      {"Readme.md", true, ProjectFileClass::Ordinary},
      {"README.MD", true, ProjectFileClass::Ordinary},
      {"Todo.md", true, ProjectFileClass::Ordinary},
      {"handoff-1.md", true, ProjectFileClass::Ordinary},
      {"README.txt", true, ProjectFileClass::Ordinary},
      {".md", true, ProjectFileClass::Ordinary},
      {"a/Build/x.md", true, ProjectFileClass::Skipped},
      {"a\\DIST\\x.md", true, ProjectFileClass::Skipped},
      {"Target/x.md", true, ProjectFileClass::Skipped},
      {"spejl/x.md", true, ProjectFileClass::Skipped},
      {"a/.cache/b.md", true, ProjectFileClass::Skipped},
      {"a/builds/x.md", true, ProjectFileClass::Ordinary},
      {"README.md", false, ProjectFileClass::Ordinary},
      {"a/build/x.md", false, ProjectFileClass::Ordinary},
      {"a/.cache/b.md", false, ProjectFileClass::Skipped},
      {"x\\NODE_MODULES\\y.md", false, ProjectFileClass::Skipped},
      {"//a//b.md", false, ProjectFileClass::Ordinary},
      {"", false, ProjectFileClass::Ordinary},
      {"", true, ProjectFileClass::Ordinary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_project_file(c.path, c.in_project), c.expected)
        << c.path << " in project: " << c.in_project;
  }
  // Pins the length of the list, so adding or dropping a name has to be done here too.
  EXPECT_EQ(penvik::house_file_stems().size(), 40u);
}

TEST(ProjectRules, SkippedFolderNames) {
  for (std::string_view name : {".git", ".x", "out", "OUT", "Build", "DIST", "Target", "vendor",
                                "__pycache__", "Node_Modules", "spejl", "SPEJL"}) {
    EXPECT_TRUE(penvik::is_skipped_folder(name)) << name;
  }
  // The whole name has to match, so \"outbox\" does not count as \"out\". An empty name is not
  // skipped.
  for (std::string_view name : {"", "outbox", "builds", "kapitler", "noder"}) {
    EXPECT_FALSE(penvik::is_skipped_folder(name)) << name;
  }
}

TEST_F(WalkTest, ProjectRootFromGitOrAgentsFileInTheFolderOrAbove) {
  fs::create_directories(root_ / "plain" / "sub");
  // The search goes upwards from the folder, so this also relies on no folder above the temporary
  // root being a project.
  EXPECT_FALSE(penvik::find_project_root(root_ / "plain" / "sub"));

  fs::create_directories(root_ / "gitdir" / ".git");
  fs::create_directories(root_ / "gitdir" / "a" / "b");
  EXPECT_TRUE(penvik::find_project_root(root_ / "gitdir" / "a" / "b"));

  // .git may also be a plain file, as in a git worktree or submodule, and its content does not
  // matter here.
  touch(root_ / "gitfile" / ".git", "gitdir: elsewhere");
  EXPECT_TRUE(penvik::find_project_root(root_ / "gitfile"));

  touch(root_ / "agents" / "AGENTS.md");
  fs::create_directories(root_ / "agents" / "kapitel");
  // The trailing slash gives the path an empty last part, which must not upset the climb to the
  // folder above.
  EXPECT_TRUE(penvik::find_project_root(root_ / "agents" / "kapitel/"));

  // Unlike .git, AGENTS.md has to be a file; a folder with that name does not make a project.
  fs::create_directories(root_ / "agentsdir" / "AGENTS.md");
  EXPECT_FALSE(penvik::find_project_root(root_ / "agentsdir"));
}

// ---- the walk -------------------------------------------------------------------------

TEST_F(WalkTest, ListsTextsAndLeavesOutLockFilesDotFoldersAndNodeModules) {
  const fs::path lib = root_ / "bibliotek";
  touch(lib / "top.md");
  touch(lib / "kladde.MD");
  touch(lib / "kladde.Markdown");
  touch(lib / "noter.txt");
  touch(lib / "rapport.docx");
  touch(lib / "billede.png");
  touch(lib / ".md");
  touch(lib / "uden-endelse");
  touch(lib / "~kladde.md");
  touch(lib / "~$rapport.docx");
  touch(lib / "a" / "b" / "c" / "dyb.md");
  touch(lib / "build" / "bygget.md");  // not a project: walked
  touch(lib / ".skjult" / "x.md");
  touch(lib / "Node_Modules" / "pakke" / "readme.md");
  // A .git file keeps the walk out of the whole folder, so inde.md is missing from the result. The
  // .git folder in \"klon\" does not: klon.md is found.
  touch(lib / "repo" / ".git", "gitdir: ../x");  // a repository of its own
  touch(lib / "repo" / "inde.md");
  fs::create_directories(lib / "klon" / ".git");  // entered; its .git passed over
  touch(lib / "klon" / ".git" / "x.md");
  touch(lib / "klon" / "klon.md");

  const auto files = penvik::walk_library({lib});
  EXPECT_THAT(relatives(files), UnorderedElementsAre("top.md", "kladde.MD", "kladde.Markdown",
                                                     "noter.txt", "rapport.docx", "a/b/c/dyb.md",
                                                     "build/bygget.md", "klon/klon.md"));
  const auto map = by_relative(files);
  const LibraryFile& deep = map.at("a/b/c/dyb.md");
  EXPECT_EQ(deep.name, "dyb.md");
  EXPECT_EQ(deep.folder, "a/b/c");
  EXPECT_EQ(deep.path, (lib / "a" / "b" / "c" / "dyb.md").string());
  // A text at the top of the library has an empty folder, not a dot or a slash.
  EXPECT_EQ(map.at("top.md").folder, "");
  for (const auto& f : files) EXPECT_FALSE(f.dimmed) << f.path;
}

TEST_F(WalkTest, ProjectSkipsBuildFoldersAndDimsHouseFiles) {
  const fs::path project = root_ / "projekt";
  // The marker lies one level above the library, so these results also depend on the upward search
  // for the project root.
  fs::create_directories(project / ".git");
  const fs::path lib = project / "tekster";  // the project root lies above the library
  touch(lib / "README.md");
  touch(lib / "todo.md");
  touch(lib / "HANDOFF-2024-05.md");
  touch(lib / "Readme.md");
  touch(lib / "kapitel.md");
  touch(lib / "Build" / "x.md");
  touch(lib / "DIST" / "x.md");
  touch(lib / "Target" / "x.md");
  touch(lib / "vendor" / "x.md");
  touch(lib / "node_modules" / "x.md");
  // House files are dimmed in subfolders as well, not just at the top of the library.
  touch(lib / "del" / "README.md");

  const auto map = by_relative(penvik::walk_library({lib}));
  // One comparison covers both rules: a text from a build folder would be an extra key, and a
  // wrongly dimmed one a wrong value.
  std::map<std::string, bool> dimmed;
  for (const auto& [rel, f] : map) dimmed[rel] = f.dimmed;
  EXPECT_EQ(dimmed, (std::map<std::string, bool>{{"README.md", true},
                                                 {"todo.md", true},
                                                 {"HANDOFF-2024-05.md", true},
                                                 {"Readme.md", false},
                                                 {"kapitel.md", false},
                                                 {"del/README.md", true}}));
}

TEST_F(WalkTest, LinksAreListedAsFilesAndNeverEntered) {
  const fs::path outside = root_ / "udenfor";
  touch(outside / "hemmelig.md", "udenfor biblioteket");
  const fs::path lib = root_ / "bibliotek";
  touch(lib / "egen.md");
  // Without a text ending this link is not listed, and since links are not entered, hemmelig.md
  // does not appear below it either.
  fs::create_directory_symlink(outside, lib / "arkiv");
  fs::create_directory_symlink(outside, lib / "mappe.md");  // a link to a folder named as a text
  fs::create_symlink(outside / "hemmelig.md", lib / "x.md");

  const auto files = penvik::walk_library({lib});
  EXPECT_THAT(relatives(files), UnorderedElementsAre("egen.md", "mappe.md", "x.md"));
  for (const auto& f : files) {
    // The paths keep the link's own place in the library; a resolved path would start with the
    // folder outside.
    EXPECT_TRUE(f.path.starts_with(lib.string() + "/")) << f.path;
  }
  // A link to a text is described by that text; one that leads out of the
  // libraries names no target to search.
  const auto& x = by_relative(files).at("x.md");
  EXPECT_EQ(x.size, fs::file_size(outside / "hemmelig.md"));
  EXPECT_TRUE(x.link);
  EXPECT_EQ(x.target, "");
  // A link to a folder is described by itself.
  struct stat link_st {};
  ASSERT_EQ(::lstat((lib / "mappe.md").c_str(), &link_st), 0);
  EXPECT_EQ(by_relative(files).at("mappe.md").size, static_cast<std::uint64_t>(link_st.st_size));
}

TEST_F(WalkTest, LibrariesInOrderOverlapsOnceMissingOnesPassedOver) {
  const fs::path outer = root_ / "ydre";
  const fs::path inner = outer / "indre";
  touch(outer / "a.md");
  touch(inner / "b.md");
  touch(root_ / "anden" / "c.md");

  // \"indre\" is given before the folder that holds it, so b.md is found there first and is not
  // repeated when \"ydre\" is walked: three texts, not four. The missing library is passed over
  // without stopping the rest.
  const auto files = penvik::walk_library({root_ / "findes-ikke", inner, outer, root_ / "anden"});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "b.md");
  EXPECT_EQ(files[0].folder, "");  // relative to the library walked first
  EXPECT_EQ(files[1].name, "a.md");
  EXPECT_EQ(files[2].name, "c.md");

  // A library given through a link starts its paths with its canonical form.
  fs::create_directory_symlink(outer, root_ / "genvej");
  // The texts come out under \"ydre\", although the library was named \"genvej\".
  const auto via_link = penvik::walk_library({root_ / "genvej"});
  for (const auto& f : via_link) EXPECT_TRUE(f.path.starts_with(outer.string())) << f.path;
  EXPECT_THAT(relatives(via_link), UnorderedElementsAre("a.md", "indre/b.md"));
}

TEST_F(WalkTest, ListingDataAndNamesInTheirOwnBytes) {
  const fs::path lib = root_ / "bibliotek";
  touch(lib / "fem.md", "12345");
  touch(lib / "gammel.md");
  // The byte 0xff cannot occur in UTF-8. The name must come back byte for byte, or the text could
  // not be opened by its path.
  touch(lib / "bad\xff.md");
  // 987,654,321 nanoseconds are 987.65 milliseconds; cutting off gives 987, where rounding would
  // give 988.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib / "fem.md").c_str(), times, 0), 0);
  // A day before 1970 would be negative, and the expected value is 0.
  const struct timespec old[2] = {{0, UTIME_OMIT}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib / "gammel.md").c_str(), old, 0), 0);

  const auto map = by_relative(penvik::walk_library({lib}));
  EXPECT_EQ(map.at("fem.md").size, 5u);
  EXPECT_EQ(map.at("fem.md").modifiedMs, 1'700'000'000'987u);  // truncated, not rounded
  EXPECT_EQ(map.at("gammel.md").modifiedMs, 0u);
  ASSERT_TRUE(map.contains("bad\xff.md"));
  EXPECT_EQ(map.at("bad\xff.md").path, (lib / "bad\xff.md").string());
}

TEST_F(WalkTest, StopsAtTwentyThousandFiles) {
  const fs::path big = root_ / "stor";
  fs::create_directories(big / "del");
  for (int i = 0; i < 20'010; ++i) {
    // Even numbers go to \"del\" and odd ones to the top, 10,005 in each. Neither folder reaches
    // the limit alone, so the count has to run across folders.
    const fs::path p = (i % 2 ? big : big / "del") / ("t" + std::to_string(i) + ".md");
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  touch(root_ / "efter" / "sidst.md");
  // The limit holds for all libraries together: the first one uses it up, so sidst.md in the
  // second is not reached.
  const auto files = penvik::walk_library({big, root_ / "efter"});
  EXPECT_EQ(files.size(), penvik::kLibraryWalkLimit);
  EXPECT_TRUE(std::none_of(files.begin(), files.end(),
                           [](const LibraryFile& f) { return f.name == "sidst.md"; }));
}

// The folders are listed on several threads ahead of the walk; the walk's
// order stays that of one folder after another: the last folder found is
// entered next, and a folder's entries come in the order it lists them.
TEST_F(WalkTest, OrderIsThatOfAWalkOnOneThread) {
  // Gives 72 inner folders with five texts each, plus kapitel.md in the twelve above them, so
  // there is enough work for threads to finish out of turn.
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 6; ++b) {
      const fs::path dir = root_ / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
      for (int f = 0; f < 5; ++f) touch(dir / ("t" + std::to_string(f) + ".md"));
      touch(dir / "billede.png");
    }
    touch(root_ / ("a" + std::to_string(a)) / "kapitel.md");
  }
  touch(root_ / "egen" / ".git", "gitdir: x");  // a repository of its own: passed over
  touch(root_ / "egen" / "skjult.md");
  touch(root_ / ".skjult" / "nej.md");
  touch(root_ / "top.md");

  std::vector<std::string> expected_files;
  std::vector<std::string> expected_entered;
  // The reference walk: a stack, so the folder pushed last is entered first. It uses the plain
  // path strings, as the walk's paths are compared with them exactly.
  std::vector<std::string> stack{root_.native()};
  while (!stack.empty()) {
    const std::string folder = stack.back();
    stack.pop_back();
    expected_entered.push_back(folder);
    // Entries are taken as readdir gives them, unsorted, because that is the order the walk
    // promises. The loop has no step of its own and ends through the break once the folder is
    // closed.
    for (DIR* d = ::opendir(folder.c_str()); d != nullptr;) {
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        ::closedir(d);
        break;
      }
      // Copied at once, since the entry belongs to the open folder and may be overwritten by the
      // next readdir.
      const std::string name = e->d_name;
      const std::string full = folder + "/" + name;
      if (name == "." || name == ".." || name.front() == '.') continue;
      if (fs::is_directory(full)) {
        // A folder with .git in it is left off the stack, so \"egen\" is neither entered nor are
        // its texts expected.
        if (!fs::exists(full + "/.git")) stack.push_back(full);
      } else if (name.ends_with(".md")) {
        expected_files.push_back(full);
      }
    }
  }

  // Thread timing differs from run to run, so the walk is repeated; an order that depends on it
  // may come out right once by chance.
  for (int round = 0; round < 5; ++round) {
    penvik::WalkFolders folders;
    const auto files = penvik::walk_library({root_}, &folders);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    ASSERT_EQ(paths, expected_files);
    EXPECT_EQ(folders.entered, expected_entered);
    // The folder passed over is still reported, under its own path and not that of its .git, and
    // it is absent from the entered ones.
    EXPECT_EQ(folders.git_held, std::vector<std::string>{(root_ / "egen").native()});
    EXPECT_TRUE(folders.complete);
  }
}

TEST_F(WalkTest, NothingFoundGivesAnEmptyList) {
  EXPECT_THAT(penvik::walk_library({}), IsEmpty());
  EXPECT_THAT(penvik::walk_library({root_ / "mangler"}), IsEmpty());
  touch(root_ / "fil.md");
  // A library that is itself a text is not a folder to walk, so the result is empty and the file
  // is not listed.
  EXPECT_THAT(penvik::walk_library({root_ / "fil.md"}), IsEmpty());
}

}  // namespace
