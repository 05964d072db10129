// Which files the synchronisation takes: content hashes, the ignore file, the
// file filter and the texts it merges.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "synk/kerne/filter.h"

namespace penvik::synk {
namespace {

// What b3sum says of a file holding these bytes.
std::string b3sum_of(const std::string& bytes) {
  // mkstemp replaces the six X's in place and creates the file under a name no other file has, so
  // test runs side by side do not share a file.
  std::string tmpl = (std::filesystem::temp_directory_path() / "penvik-b3-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(tmpl, std::ios::binary) << bytes;
  std::string out;
  // Where b3sum is not installed the shell prints nothing to standard output, so the result is
  // empty and the caller's length check stops the test.
  if (FILE* p = ::popen(("b3sum --no-names " + tmpl).c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(tmpl);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HashHex, AgreesWithB3sum) {
  // The empty text, a short text with a newline and 5000 zero bytes. BLAKE3 works in chunks of
  // 1024 bytes, so the last input takes five of them and tests how chunk results are joined.
  for (const std::string& bytes :
       {std::string(), std::string("Hej verden\n"), std::string(5000, '\0')}) {
    const std::string want = b3sum_of(bytes);
    ASSERT_EQ(want.size(), 64u) << "b3sum is needed for this test";
    EXPECT_EQ(hash_hex(bytes), want);
  }
}

TEST(IgnoreEntries, ReadsOneKeyPerUsableLine) {
  const std::vector<std::string> entries =
      ignore_entries("# private\r\n \t/Arkiv/ \r\n\r\n\n   # also a comment\nKladder/Gammel.md");
  EXPECT_EQ(entries, (std::vector<std::string>{"arkiv", "kladder/gammel.md"}));

  // An entry matches from the start of the path and on whole segments: »arkiv« takes Arkiv and
  // what lies below it, but not Arkivet or a folder Arkiv further down.
  const struct {
    std::string path;
    bool ignored;
  } cases[] = {
      {"Arkiv", true},
      {"Arkiv/2024/x.md", true},
      {"ARKIV/x.md", true},
      {"Arkivet/x.md", false},
      {"x/Arkiv/y.md", false},
      {"Kladder/gammel.md", true},
      {"Kladder/Gammel.md.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored(entries, c.path), c.ignored) << c.path;
}

TEST(IgnoreEntries, DropsLinesThatAreNoPath) {
  EXPECT_EQ(ignore_entries(""), std::vector<std::string>{});
  // Slashes alone leave nothing, and a backslash, a drive letter, a .. segment or a question mark
  // drops the line. The Greek line stays, and its last Σ becomes ς, the form used at the end of a
  // word.
  EXPECT_EQ(ignore_entries("///\n\\Arkiv\nC:/x\na/../b\nhvad?\nΟΔΟΣ\n"),
            (std::vector<std::string>{"οδος"}));
  // A line is normalised before it is lower-cased, as keys are.
  EXPECT_EQ(ignore_entries("Cafe\u0301/"), (std::vector<std::string>{"caf\u00E9"}));
}

TEST(IsSyncedFile, FollowsTheFilterRules) {
  const std::vector<std::string> none;
  const std::vector<std::string> arkiv = {"arkiv"};
  // The size limit is inclusive: 20'971'520 bytes, or 20 × 1024 × 1024, are taken and one more is
  // not. entries points at the vectors above, so they must outlive the table.
  const struct {
    std::string path;
    std::uint64_t size;
    const std::vector<std::string>* entries;
    bool synced;
  } cases[] = {
      {"a.md", 20'971'520, &none, true},
      {"a.md", 20'971'521, &none, false},
      {"noter/a.TXT", 0, &none, true},
      {"a.Markdown", 1, &none, true},
      {"Arkiv/2024/x.md", 1, &arkiv, false},
      {"Arkivet/x.md", 1, &arkiv, true},
      // Lock, backup and temporary files.
      {"~$x.md", 1, &none, false},
      {"x.md~", 1, &none, false},
      {"A.TMP", 1, &none, false},
      {"noter/x.Swp", 1, &none, false},
      // Hidden segments, the marker and ignore files included.
      {".skjult/a.md", 1, &none, false},
      {"noter/.a.md", 1, &none, false},
      {".penviksynk", 1, &none, false},
      {".penviksynk-ignorer", 1, &none, false},
      // No extension, or one that is not taken.
      {"LÆSMIG", 1, &none, false},
      {"noter/.md", 1, &none, false},
      {"a.docx", 1, &none, false},
      {"a.pdf", 1, &none, false},
      // Pictures only inside a folder named "medier".
      {"foto.png", 1, &none, false},
      {"Rejse/medier/foto.png", 1, &none, true},
      {"Rejse/MEDIER/foto.png", 1, &none, true},
      {"Medier/Rejse/foto.JPEG", 1, &none, true},
      {"medier.png", 1, &none, false},
      {"Rejse/medierne/foto.png", 1, &none, false},
      {"medier/foto.bmp", 1, &none, false},
      {"medier/tegning.svg", 1, &none, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_synced_file(c.path, c.size, *c.entries), c.synced) << c.path;
}

TEST(InMediaFolder, MatchesAnyAsciiCase) {
  // A segment must equal the folder name in full; one longer or shorter by a few letters does not
  // count.
  const std::vector<std::string_view> yes = {"Rejse", "mEdIeR"};
  const std::vector<std::string_view> no = {"Rejse", "medierne", "medie"};
  EXPECT_TRUE(in_media_folder(yes));
  EXPECT_FALSE(in_media_folder(no));
  EXPECT_FALSE(in_media_folder({}));
}

TEST(IsMergeable, OnlyTexts) {
  // Only the last extension of the last segment counts, so a.md.bak and a file without extension
  // inside a folder named a.md are both refused.
  const struct {
    std::string path;
    bool mergeable;
  } cases[] = {
      {"a.md", true},      {"noter/a.TXT", true},  {"a.markdown", true}, {"medier/a.png", false},
      {"a.md.bak", false}, {"a.md/LÆSMIG", false}, {"LÆSMIG", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mergeable(c.path), c.mergeable) << c.path;
}

}  // namespace
}  // namespace penvik::synk
