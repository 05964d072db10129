/*
 * Checks how a text file's preview, status, tags and deadline are found, and how the status tag at
 * the top of a text is rewritten. Rules that need just a string are called directly. The other
 * tests put real files in a temporary folder, then either read them as a Meta or send "set_status"
 * through the dispatcher and compare the bytes on disk. Settings, language and environment belong
 * to the whole process, so the fixture sets them before a test runs. Where a count of opens or
 * reads, or the moment of a change, matters, a FaultFs stands in for the program's file system.
 */
#include "library/textmeta.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "fs_fault.h"
#include "history/annotations.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using penvik::Json;
using penvik::Meta;

namespace {

// The unnamed stream is closed at the end of its statement, so the bytes are in the file when this
// returns. Binary mode and a view with a length keep CRLF and the zero bytes of UTF-16.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, not a failure, so compare with text that is
// not empty.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TextMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penvik-textmeta-XXXXXX";
    // mkdtemp fills in the X's of tmpl itself, which must therefore be a writable array. The
    // canonical form keeps links in the temporary path out of the paths built from root_.
    root_ = fs::canonical(mkdtemp(tmpl));
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    lib_ = root_ / "lib";
    fs::create_directories(lib_);
    // What an earlier test left in the process is cleared before load_settings, so that s starts
    // from this test's empty folders.
    penvik::clear_settings_cache_for_testing();
    penvik::set_settings_reader_for_testing({});
    penvik::set_ui_english(false);
    penvik::Settings s = penvik::load_settings();
    s.libraries = {lib_};
    ASSERT_TRUE(penvik::write_settings(s));
    // Runs again for each test of the fixture in one process, so registration has to bear being
    // repeated.
    penvik::register_all_commands();
  }
  void TearDown() override {
    // FailuresKeepTheFile ends with English switched on; without this the Danish messages expected
    // elsewhere would depend on the order of the tests.
    penvik::set_ui_english(false);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes below root_/meta, outside lib_: reading, unlike "set_status", is tested here on files
  // that belong to no library. The size handed over is the true one.
  Meta meta_of(std::string_view name, std::string_view bytes, std::uint32_t attributes = 0) {
    const fs::path p = root_ / "meta" / std::string(name);
    write_bytes(p, bytes);
    return penvik::read_text_meta(p, bytes.size(), attributes);
  }

  // "set_status" through the dispatcher, as a page calls it.
  penvik::Reply set_status(const fs::path& path, Json status) {
    // The callback writes to this local by reference, so the answer must come before
    // dispatch_command returns.
    std::optional<penvik::Reply> answer;
    const bool known = penvik::dispatch_command(
        "set_status", Json{{"path", path.native()}, {"status", std::move(status)}},
        penvik::CallContext{}, [&](penvik::Reply r) { answer = std::move(r); });
    EXPECT_TRUE(known);
    EXPECT_TRUE(answer.has_value()) << "answered at once";
    // Without an answer the caller gets a successful null reply; the test has then already failed
    // at the expectation above.
    return answer.value_or(penvik::Reply(Json(nullptr)));
  }

  // Holds everything a test writes and goes away in TearDown. A file directly in it lies outside
  // the libraries.
  fs::path root_;
  // The one library in the settings, and so the folder where "set_status" is expected to succeed.
  fs::path lib_;
};

// ---- comment tags, hashtags, comments ----------------------------------------

TEST(TextMeta, StatusNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"færdig", true}, {"til-gennemsyn", true}, {"udkast2", true},
      {"-", true},      {"Færdig", false},       {"i gang", false},
      {"", false},      {"ready!", false},       {"\xff\xfe", false},
      {"ǆ", true},  // title case is not upper case
  };
  for (const auto& c : cases) EXPECT_EQ(penvik::is_valid_status(c.name), c.valid) << c.name;
  // The limit is 40 characters, inclusive: 40 pass and 41 do not.
  EXPECT_TRUE(penvik::is_valid_status(std::string(40, 'a')));
  EXPECT_FALSE(penvik::is_valid_status(std::string(41, 'a')));
  std::string forty_ae;
  for (int i = 0; i < 40; ++i) forty_ae += "æ";  // 40 characters, 80 bytes
  EXPECT_TRUE(penvik::is_valid_status(forty_ae));
}

TEST(TextMeta, StripComments) {
  // A comment that is never closed runs to the end of the text.
  EXPECT_EQ(penvik::strip_comments("a<!-- x -->b<!-- y"), "ab");
  // Line breaks inside a comment go with it, while those on both sides stay, which leaves an empty
  // line.
  EXPECT_EQ(penvik::strip_comments("a\n<!-- x\ny -->\nb"), "a\n\nb");
  // The shortest comment closes right after it opens; the later "-->" has no opening and stays as
  // text.
  EXPECT_EQ(penvik::strip_comments("<!---->x-->"), "x-->");
  EXPECT_EQ(penvik::strip_comments("ingen"), "ingen");
}

TEST(TextMeta, Hashtags) {
  using V = std::vector<std::string>;
  // The result is all or nothing: a line counts as tags when every word in it is one. The tags
  // come without "#".
  EXPECT_EQ(penvik::parse_hashtags("#roman #udkast/2"), (V{"roman", "udkast/2"}));
  EXPECT_EQ(penvik::parse_hashtags("  #æble_1 #b-c #roman "), (V{"æble_1", "b-c", "roman"}));
  // Order and duplicates are kept; nothing is merged at this stage.
  EXPECT_EQ(penvik::parse_hashtags("#roman #roman"), (V{"roman", "roman"}));
  for (const char* no : {"#roman og mere", "##roman", "#", "#-x", "", "   "})
    EXPECT_FALSE(penvik::parse_hashtags(no)) << no;
}

// ---- read_text_meta -------------------------------------------------------------

TEST_F(TextMetaTest, MetadataFromHeadAndTail) {
  struct Case {
    const char* what;
    std::string text;
    // In the order preview, status, tags, deadline; an empty field means that nothing valid was
    // found.
    Meta want;
  };
  // A status counts in the first line that is not blank, a deadline in a later goal comment too.
  // In "Et\n\n###\n\nTo" the blank lines add nothing, but the emptied heading line still brings
  // its separator, hence two blanks in "Et  To". A bad date does not cancel an earlier good one:
  // of 2025-03-01, 2026-01-02 and "bad", the second stands.
  const std::vector<Case> cases = {
      {"mark, blank lines and blanks in the value",
       "\xEF\xBB\xBF\n\n<!-- kx:status vaerdi= igang -->\nTekst",
       {"Tekst", "igang", {}, {}}},
      {"upper-case status", "<!-- kx:status vaerdi=Igang -->\nTekst", {"Tekst", {}, {}, {}}},
      {"tag after the first content line",
       "Tekst\n<!-- kx:status vaerdi=igang -->",
       {"Tekst", {}, {}, {}}},
      {"preview without marks",
       "<!-- kx:status vaerdi=igang -->\n# Titel\nFørste *afsnit* med `kode`.",
       {"Titel Første afsnit med kode.", "igang", {}, {}}},
      {"a lone heading mark", "Et\n\n###\n\nTo", {"Et  To", {}, {}, {}}},
      {"a comment over four lines",
       "Synlig\n<!-- noget\n#skjult\nmere\n-->\n",
       {"Synlig", {}, {}, {}}},
      {"a comment at the end hides a hashtag line",
       "Tekst\n<!--\n#roman\n-->",
       {"Tekst", {}, {}, {}}},
      {"tags", "Tekst\n\n#roman #udkast/2\n\n", {"Tekst", {}, {"roman", "udkast/2"}, {}}},
      {"not only tags", "Tekst\n#roman og mere", {"Tekst roman og mere", {}, {}, {}}},
      {"double mark", "Tekst\n##roman", {"Tekst roman", {}, {}, {}}},
      {"deadline",
       "Tekst\n<!-- kx:maal type=mindst antal=500 enhed=ord frist=2025-03-01 -->\n",
       {"Tekst", {}, {}, "2025-03-01"}},
      {"deadline with time",
       "x\n<!-- kx:maal type=mindst frist=2025-03-01T09:30 -->",
       {"x", {}, {}, "2025-03-01T09:30"}},
      {"short date", "x\n<!-- kx:maal frist=2025-3-1 -->", {"x", {}, {}, {}}},
      {"no blank before the end", "x\n<!-- kx:maal frist=2025-03-01-->", {"x", {}, {}, {}}},
      {"the last valid goal wins",
       "x\n<!-- kx:maal frist=2025-03-01 -->\n<!-- kx:maal frist=2026-01-02 -->\n"
       "<!-- kx:maal frist=bad -->",
       {"x", {}, {}, "2026-01-02"}},
      {"trailer left out of the preview",
       "Tekst\n---\nAnnotations: 0,5 SHA-256 abc\n...\n",
       {"Tekst", {}, {}, {}}},
      {"quote and list marks", "> - **Fed** _ord_ ~~x~~", {"Fed ord x", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meta_of("t.md", c.text), c.want) << c.what;
  }
}

TEST_F(TextMetaTest, PreviewIsCutAt160Characters) {
  // Thirty lines of 7 characters, joined by blanks, make 239 characters, well over the limit. With
  // 11 bytes to every 8 characters, a cut at 160 bytes would leave just 115 of them.
  std::string text;
  for (int i = 0; i < 30; ++i) text += "æøå ord\n";
  const Meta m = meta_of("lang.md", text);
  std::u32string chars;
  for (std::size_t i = 0; i < m.preview.size();) {
    const unsigned char c = static_cast<unsigned char>(m.preview[i]);
    // The lead byte gives the length of the character: "æ" starts with 0xC3, so i moves by 2. Only
    // the number of entries in chars matters, not their values.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    chars.push_back(c);
  }
  EXPECT_EQ(chars.size(), 160u);
}

TEST_F(TextMetaTest, BlankTailIsReadAgainOverTheLastSixtyFourKilobytes) {
  // Tags and a deadline, then 8 KB of blank lines and a trailer.
  std::string body = "Start\n";
  body += std::string(1500, 'x') + "\n<!-- kx:maal frist=2025-03-01 -->\n#roman\n";
  // 4200 lines of 3 bytes are 12,600 bytes, so the tag line lies more than 8192 bytes from the end
  // but well within 64 KB.
  for (int i = 0; i < 4200; ++i) body += "  \n";
  const std::vector<penvik::Authorship> authors = {
      {{penvik::AuthorKind::Human, "Ann", std::nullopt}, {{0, 5}}}};
  const std::string text =
      penvik::write_annotations(body, authors, nullptr, penvik::LineEnding::Lf);
  ASSERT_NE(text.find("Annotations"), std::string::npos);
  ASSERT_GT(text.size(), 8192u);
  const Meta m = meta_of("lang.md", text);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"roman"}));
  EXPECT_EQ(m.deadline, "2025-03-01");
}

TEST_F(TextMetaTest, FilesThatAreNotOpened) {
  penvik::testing_fs::FaultFs faults;
  int opens = 0;
  // Returning nullopt lets the operation go ahead, so the hook merely counts. The files are
  // written before the FaultFs is put in place.
  faults.fail = [&](const std::string& op, const fs::path&) -> std::optional<int> {
    if (op == "open") ++opens;
    return std::nullopt;
  };
  const std::string text = "<!-- kx:status vaerdi=igang -->\nBrev";
  write_bytes(root_ / "Brev.DOCX", text);
  write_bytes(root_ / "brev.docx", text);
  write_bytes(root_ / "a.md", text);
  penvik::ScopedFileSystemForTesting scoped(faults);

  // The extension is compared with its case: "Brev.DOCX" is opened and read as text, while
  // "brev.docx" with the same bytes is not.
  EXPECT_EQ(penvik::read_text_meta(root_ / "Brev.DOCX", text.size(), 0).status, "igang");
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(penvik::read_text_meta(root_ / "brev.docx", text.size(), 0), Meta{});
  // Either bit alone is enough. On Windows they mark files whose contents may not be on the disk,
  // where reading can start a download.
  for (std::uint32_t bit : {penvik::kAttributeOffline, penvik::kAttributeRecallOnDataAccess})
    EXPECT_EQ(penvik::read_text_meta(root_ / "a.md", text.size(), bit), Meta{});
  EXPECT_EQ(opens, 1) << "no open for the Word file or the offline ones";
  // Comes after the count, since a missing file may well be tried with an open.
  EXPECT_EQ(penvik::read_text_meta(root_ / "findes-ikke.md", 10, 0), Meta{});
}

TEST_F(TextMetaTest, HeadAndTailAreOneReadEach) {
  penvik::testing_fs::FaultFs faults;
  int reads = 0;
  faults.fail = [&](const std::string& op, const fs::path&) -> std::optional<int> {
    if (op == "read") ++reads;
    return std::nullopt;
  };
  // 20,013 bytes with the tag in the last line: reading the whole file in pieces would show up as
  // more than two reads.
  const std::string text = "Tekst\n" + std::string(20000, 'y') + "\n#slut\n";
  write_bytes(root_ / "a.md", text);
  penvik::ScopedFileSystemForTesting scoped(faults);
  const Meta m = penvik::read_text_meta(root_ / "a.md", text.size(), 0);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"slut"}));
  EXPECT_EQ(reads, 2);
}

TEST_F(TextMetaTest, FifoAndFolderGiveTheEmptyMetaWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(mkfifo((root_ / "rør.md").c_str(), 0600), 0);
  EXPECT_EQ(penvik::read_text_meta(root_ / "rør.md", 0, 0), Meta{});
  fs::create_directories(root_ / "mappe.md");
  // The size is not zero, so the empty Meta cannot come from a shortcut for empty files.
  EXPECT_EQ(penvik::read_text_meta(root_ / "mappe.md", 4096, 0), Meta{});
}

TEST_F(TextMetaTest, TextsInOtherEncodingsShowTheirWords) {
  // "Æbler og pærer" in UTF-16LE with its mark, and in Windows-1252.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : std::u16string(u"# Æbler og pærer\n#frugt\n")) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  Meta m = meta_of("u16.md", utf16);
  EXPECT_EQ(m.preview, "Æbler og pærer");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"frugt"}));
  // There is no mark, and 0xC6 followed by "b" is not valid UTF-8. The literal is split because
  // "b" would otherwise be read as part of the hex escape.
  m = meta_of("cp.md",
              "\xC6"
              "bler og p\xE6rer");
  EXPECT_EQ(m.preview, "Æbler og pærer");
}

// ---- set_status ---------------------------------------------------------------

TEST_F(TextMetaTest, StatusTagIsAddedChangedAndRemovedInTheFileItsOwnForm) {
  struct Case {
    const char* what;
    std::string before;
    // A string sets the status; null takes the tag away together with its line break.
    Json status;
    std::string after;
  };
  // An old tag with an invalid value is ordinary text to the command, so it is neither replaced
  // nor removed. The new line always goes to the very top, even above an empty line.
  const std::vector<Case> cases = {
      {"added, UTF-8 with mark",
       "\xEF\xBB\xBF"
       "Tekst\n",
       "igang", "\xEF\xBB\xBF<!-- kx:status vaerdi=igang -->\nTekst\n"},
      {"changed, CRLF", "<!-- kx:status vaerdi=igang -->\r\nTekst\r\n", "faerdig",
       "<!-- kx:status vaerdi=faerdig -->\r\nTekst\r\n"},
      {"removed", "<!-- kx:status vaerdi=igang -->\nTekst", nullptr, "Tekst"},
      {"null without a tag", "Tekst\n", nullptr, "Tekst\n"},
      {"an invalid old tag stays under the new one", "<!-- kx:status vaerdi=Igang -->\nx", "igang",
       "<!-- kx:status vaerdi=igang -->\n<!-- kx:status vaerdi=Igang -->\nx"},
      {"before an empty first line", "\nTekst", "igang",
       "<!-- kx:status vaerdi=igang -->\n\nTekst"},
  };
  for (const auto& c : cases) {
    const fs::path p = lib_ / "t.md";
    write_bytes(p, c.before);
    auto reply = set_status(p, c.status);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().message;
    EXPECT_EQ(*reply, Json(nullptr));
    EXPECT_EQ(read_bytes(p), c.after) << c.what;
  }

  // UTF-16LE keeps its encoding and mark.
  auto u16 = [](std::u16string_view s) {
    std::string out = "\xFF\xFE";
    for (char16_t c : s) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  };
  const fs::path p = lib_ / "u16.md";
  write_bytes(p, u16(u"Æble\r\n"));
  ASSERT_TRUE(set_status(p, "igang"));
  // The added line takes the CRLF of the text and its encoding, and the mark stays in front of it.
  EXPECT_EQ(read_bytes(p), u16(u"<!-- kx:status vaerdi=igang -->\r\nÆble\r\n"));
}

TEST_F(TextMetaTest, AuthorshipSpansFollowTheFirstLine) {
  using penvik::Span;
  const std::string body = "<!-- kx:status vaerdi=igang -->\nHej verden\n";
  // Spans are half open. The tag line has 31 characters and its break is at 31, so the text starts
  // at 32 and {32, 35} is "Hej". The first author's spans are out of order on purpose of the case
  // {0, 31}, the old tag line alone.
  const std::vector<penvik::Authorship> authors = {
      {{penvik::AuthorKind::Human, "Ann", std::nullopt}, {{32, 35}, {0, 31}}},
      {{penvik::AuthorKind::Ai, "Model", std::string("m1")}, {{20, 40}}},
  };
  const fs::path p = lib_ / "forfatter.md";
  write_bytes(p, penvik::write_annotations(body, authors, nullptr, penvik::LineEnding::Lf));

  ASSERT_TRUE(set_status(p, "faerdig"));
  auto parsed = penvik::parse_annotations(read_bytes(p), penvik::LineEnding::Lf);
  // The line break that ended the body before the trailer is not part of the parsed body.
  EXPECT_EQ(parsed.body, "<!-- kx:status vaerdi=faerdig -->\nHej verden");
  ASSERT_EQ(parsed.authors.size(), 2u);
  // +2 after the tag line; the span of the old tag line alone is gone; a span
  // that began inside it now begins at the end of the new one.
  EXPECT_EQ(parsed.authors[0].spans, (std::vector<Span>{{34, 37}}));
  // The new line is 33 characters and a break, so the text starts at 34: the start 20 is moved up
  // to 34, and the end 40 becomes 42.
  EXPECT_EQ(parsed.authors[1].spans, (std::vector<Span>{{34, 42}}));
  ASSERT_TRUE(parsed.trailer);
  EXPECT_TRUE(parsed.trailer->verified) << "the digest matches the new body";

  // Taking the status away moves spans back by the line's length.
  ASSERT_TRUE(set_status(p, nullptr));
  parsed = penvik::parse_annotations(read_bytes(p), penvik::LineEnding::Lf);
  EXPECT_EQ(parsed.body, "Hej verden");
  EXPECT_EQ(parsed.authors[0].spans, (std::vector<Span>{{0, 3}}));

  // A text without a tag: every span moves by the line's length + 1.
  ASSERT_TRUE(set_status(p, "igang"));
  parsed = penvik::parse_annotations(read_bytes(p), penvik::LineEnding::Lf);
  EXPECT_EQ(parsed.authors[0].spans, (std::vector<Span>{{32, 35}}));
}

TEST_F(TextMetaTest, FailuresKeepTheFile) {
  const fs::path mixed = lib_ / "blandet.md";
  // One CRLF and one LF: there is no single line ending the new line could follow.
  write_bytes(mixed, "a\r\nb\nc");
  auto reply = set_status(mixed, "igang");
  ASSERT_FALSE(reply);
  // rfind from position 0 tests for a beginning; the rest of the message is left open.
  EXPECT_EQ(
      reply.error().message.rfind("Statussen kunne ikke gemmes: Filen har blandede linjeskift", 0),
      0u)
      << reply.error().message;
  EXPECT_EQ(read_bytes(mixed), "a\r\nb\nc");

  // The same mixed file now gives the error about the name, so the status is checked before the
  // contents.
  reply = set_status(lib_ / "blandet.md", "I gang");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Statussen har et ugyldigt navn.");

  // Outside the libraries the path is reported, in English too, before the status.
  write_bytes(root_ / "ude.md", "x");
  penvik::set_ui_english(true);
  reply = set_status(root_ / "ude.md", "Bad Name");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "The path is outside your libraries.");
  // A missing file gets the same answer as one outside, although its folder is a library.
  reply = set_status(lib_ / "findes-ikke.md", "igang");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "The path is outside your libraries.");
}

TEST_F(TextMetaTest, ALinkOutOfTheLibrariesIsRefused) {
  write_bytes(root_ / "ude.md", "ude");
  // The link itself lies in the library, so the refusal shows that the target decides, not the
  // path as given.
  fs::create_symlink(root_ / "ude.md", lib_ / "link.md");
  auto reply = set_status(lib_ / "link.md", "igang");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Stien ligger uden for dine biblioteker.");
  EXPECT_EQ(read_bytes(root_ / "ude.md"), "ude");
}

TEST_F(TextMetaTest, AChangeByAnotherProgramJustBeforeTheWriteIsCaught) {
  const fs::path p = lib_ / "t.md";
  write_bytes(p, "Tekst\n");
  penvik::testing_fs::FaultFs faults;
  bool changed = false;
  // When the writer creates its temporary file, another program rewrites the text.
  faults.fail = [&](const std::string& op, const fs::path& path) -> std::optional<int> {
    // By now the command has read the old text but not yet replaced it. The flag limits the change
    // to the first temporary file.
    if (op == "create" && !changed && path.filename().string().ends_with(".kx.tmp")) {
      changed = true;
      // Goes past the FaultFs, so the hook is not entered again, and is closed before the writer
      // continues.
      std::ofstream(p, std::ios::binary) << "Ændret udefra\n";
    }
    return std::nullopt;
  };
  penvik::ScopedFileSystemForTesting scoped(faults);
  auto reply = set_status(p, "igang");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Statussen kunne ikke gemmes: Filen er rettet udefra.");
  EXPECT_EQ(read_bytes(p), "Ændret udefra\n");
  for (const auto& e : fs::directory_iterator(lib_))
    EXPECT_FALSE(e.path().filename().string().ends_with(".kx.tmp")) << "no temporary left";
}

}  // namespace
