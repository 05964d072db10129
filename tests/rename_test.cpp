#include "document/rename.h"

#include <gtest/gtest.h>

#include "document_env.h"
#include "history/history.h"

namespace penvik::testing {
namespace {

class RenameBed : public DocumentBed {
 public:
  RenameBed() {
    static const bool registered = [] {
      register_rename_commands();
      register_history_commands();
      return true;
    }();
    (void)registered;
  }
  stdfs::path open_untitled() {
    const stdfs::path p = text("Uden titel.md", "");
    EXPECT_TRUE(invoke("open_document", open_args(p)));
    return p;
  }
};

std::string answer(const Reply& r) {
  return r ? stdfs::path(r->get<std::string>()).filename().string() : r.error().message;
}

TEST(RenameOpenDocument, NumberedNamesAndRefusals) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string result;
  } cases[] = {
      {{}, "Mødet med borgmesteren", "Mødet med borgmesteren.md"},
      {{"Mødet.md"}, "Mødet", "Mødet 2.md"},
      {{"Mødet.md", "Mødet 2.md", "Mødet 3.md", "Mødet 4.md", "Mødet 5.md", "Mødet 6.md",
        "Mødet 7.md", "Mødet 8.md", "Mødet 9.md"},
       "Mødet",
       "Der findes allerede noget med det navn."},
      {{}, "Kap. 3 Mødet", "En tekst kan kun hedde .md, .markdown, .txt eller .docx."},
      {{}, "Noter.txt", "Noter.txt"},
  };
  for (const Case& c : cases) {
    RenameBed bed;
    for (const auto& e : c.existing) bed.text(e, "andet");
    const stdfs::path p = bed.open_untitled();
    auto r = invoke("rename_open_document",
                    Json{{"path", p.string()}, {"newName", c.name}, {"numbered", true}});
    EXPECT_EQ(answer(r), c.result) << c.name;
    // On failure nothing moved; every other file kept its content.
    EXPECT_EQ(stdfs::exists(p), !r) << c.name;
    for (const auto& e : c.existing) EXPECT_EQ(read_bytes(bed.library() / e), "andet");
  }
}

TEST(RenameOpenDocument, TheOpenTextFollowsItsFile) {
  RenameBed bed;
  const stdfs::path p = bed.open_untitled();
  auto r = invoke("rename_open_document", Json{{"path", p.string()}, {"newName", "Brevet"}});
  ASSERT_TRUE(r) << r.error().message;
  const stdfs::path to = bed.library() / "Brevet.md";
  EXPECT_EQ(r->get<std::string>(), to.string());
  EXPECT_EQ(open_document_list(), std::vector<std::string>{to.string()});
  // The next save goes to the new file, and takes no backup copy.
  ASSERT_TRUE(invoke("save_document", save_args(to, "Brevet\n\nKære Ruth")));
  EXPECT_EQ(read_bytes(to), "Brevet\n\nKære Ruth");
  EXPECT_FALSE(stdfs::exists(bed.backups()) && !files_in(bed.backups()).empty());
  // The old path is no longer an open text.
  EXPECT_FALSE(invoke("save_document", save_args(p, "x")));
  EXPECT_FALSE(stdfs::exists(p));
}

// The texts of a path's versions, latest first, as the Versions tab gets them.
std::vector<std::string> version_texts(const stdfs::path& p) {
  std::vector<std::string> out;
  auto listed = invoke("history_list", Json{{"path", p.string()}});
  if (!listed) return {"error: " + listed.error().message};
  for (const Json& v : *listed) {
    auto got = invoke("history_get", Json{{"id", v["id"]}});
    out.push_back(got ? (*got)["text"].get<std::string>() : "error: " + got.error().message);
  }
  return out;
}

// The versions go with the text. A new text under the old name starts
// without them, and the versions of a text that once had the new name (now
// gone) are shown for neither.
TEST(RenameOpenDocument, TheVersionsFollowTheText) {
  using Texts = std::vector<std::string>;
  RenameBed bed;
  HistoryDb* db = history_db();
  ASSERT_NE(db, nullptr);
  const stdfs::path to = bed.library() / "Brevet.md";
  ASSERT_TRUE(save_version(*db, to.native(), "Et gammelt brev", {}, kSourceApp));
  ASSERT_TRUE(note_program_write(*db, to.native(), "Et gammelt brev", {}));

  const stdfs::path p = bed.open_untitled();
  ASSERT_TRUE(invoke("save_document", save_args(p, "Brevet\n\nKære Ruth")));
  const Texts mine = {"Brevet\n\nKære Ruth", ""};
  EXPECT_EQ(version_texts(p), mine);
  auto r = invoke("rename_open_document",
                  Json{{"path", p.string()}, {"newName", "Brevet"}, {"numbered", true}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->get<std::string>(), to.string());
  EXPECT_EQ(version_texts(to), mine);
  EXPECT_EQ(version_texts(p), Texts{});

  // Saving on under the new name adds to the same history.
  ASSERT_TRUE(invoke("save_document", save_args(to, "Brevet\n\nKære Ruth, tak.")));
  EXPECT_EQ(version_texts(to).size(), 2u) << "the save folds into the latest";
  EXPECT_EQ(version_texts(to).front(), "Brevet\n\nKære Ruth, tak.");

  // A new untitled text is a text of its own: one first version, empty.
  bed.text("Uden titel.md", "");
  auto opened = invoke("open_document", open_args(p), "tekst-1");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(version_texts(p), Texts{""});
  auto listed = invoke("history_list", Json{{"path", p.string()}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["source"], "first");
}

}  // namespace
}  // namespace penvik::testing
