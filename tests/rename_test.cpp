#include "document/rename.h"

#include <gtest/gtest.h>

#include "document_env.h"

namespace penvik::testing {
namespace {

class RenameBed : public DocumentBed {
 public:
  RenameBed() {
    static const bool registered = [] {
      register_rename_commands();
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

}  // namespace
}  // namespace penvik::testing
