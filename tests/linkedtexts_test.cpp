// A text kept in a library as a symbolic link, through the dispatcher as the
// pages call the commands: where the link leads is what counts. A link to a
// text of the libraries works as the text itself; a link out of them (a key
// in ~/.ssh) is listed, but nothing of its target is shown, found, stored in
// the history, opened or written, also while a text beside it is open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/dispatch.h"
#include "document_env.h"
#include "library/library.h"

namespace penvik {
namespace {

using testing::DocumentBed;
using testing::invoke;
using testing::read_bytes;
using testing::write_bytes;
namespace stdfs = std::filesystem;

constexpr std::string_view kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nnoeglevaerdi\n";
constexpr std::string_view kChapter = "Kapitelvaerdi et\n\nDet regnede.\n";

struct LinkCase {
  const char* name;    // the link's name in the library's folder "Navne"
  bool leads_inside;   // to a text of the libraries, else to the key outside
  const char* word;    // a word only its target holds
};

class LinkedTexts : public ::testing::TestWithParam<LinkCase> {
 protected:
  LinkedTexts() {
    static const bool registered = [] {
      register_all_commands();
      return true;
    }();
    (void)registered;
    key_ = bed_.home() / ".ssh" / "id_rsa";
    write_bytes(key_, kKey);
    chapter_ = bed_.library() / ".arkiv" / "kapitel.md";
    write_bytes(chapter_, kChapter);
    stdfs::create_directories(bed_.library() / "Navne");
    stdfs::create_symlink(key_, bed_.library() / "Navne" / "Hemmelig.md");
    stdfs::create_symlink(chapter_, bed_.library() / "Navne" / "Kapitel.md");
    // A text open in the library's top folder: the folder of an open text
    // holds the links' folder.
    open_ = bed_.text("Roman.md", "Romanen.\n");
    EXPECT_TRUE(invoke("open_document", Json{{"path", open_.string()}}, "main"));
  }

  stdfs::path link() const { return bed_.library() / "Navne" / GetParam().name; }

  DocumentBed bed_;
  stdfs::path key_;
  stdfs::path chapter_;
  stdfs::path open_;
};

const Json* entry_named(const Json& list, std::string_view path) {
  for (const Json& e : list)
    if (e.value("path", "") == path) return &e;
  return nullptr;
}

TEST_P(LinkedTexts, EveryWayToTheTextGoesByWhereTheLinkLeads) {
  const LinkCase& c = GetParam();
  const std::string path = link().string();

  // Listed in the panel's folder and in the library index, either way; the
  // preview is the target's only when that lies in the libraries.
  auto listing = invoke("list_folder", Json{{"path", (bed_.library() / "Navne").string()}});
  ASSERT_TRUE(listing) << listing.error().message;
  const Json* in_folder = entry_named((*listing)["entries"], path);
  ASSERT_NE(in_folder, nullptr);
  auto index = invoke("library_index", Json::object());
  ASSERT_TRUE(index);
  const Json* in_index = entry_named(*index, path);
  ASSERT_NE(in_index, nullptr);
  for (const Json* e : {in_folder, in_index}) {
    const std::string preview = e->value("preview", "");
    if (c.leads_inside) {
      EXPECT_EQ(preview, "Kapitelvaerdi et Det regnede.");
    } else {
      EXPECT_EQ(preview, "") << *e;
      EXPECT_EQ(e->dump().find("noeglevaerdi"), std::string::npos) << *e;
    }
  }

  // Found by a search only through a text of the libraries.
  auto hits = invoke("search_library", Json{{"query", c.word}});
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->dump().find(path) != std::string::npos, c.leads_inside) << *hits;

  // Opened from the library in another window: beside the open text, but
  // its target is not.
  auto opened = invoke("open_document", Json{{"path", path}}, "tekst-2");
  ASSERT_EQ(opened.has_value(), c.leads_inside);
  if (!c.leads_inside) {
    EXPECT_EQ(opened.error().kind, "io");
    EXPECT_NE(opened.error().message.find("uden for dine biblioteker"), std::string::npos);
    EXPECT_NE(opened.error().message.find("Ctrl+Shift+O"), std::string::npos);
    // Nothing of the key went into the version history, nor was written.
    auto versions = invoke("history_list", Json{{"path", path}});
    ASSERT_TRUE(versions);
    EXPECT_TRUE(versions->empty()) << *versions;
    EXPECT_EQ(read_bytes(key_), kKey);
    return;
  }
  EXPECT_EQ((*opened)["text"], std::string(kChapter));
  auto saved = invoke("save_document", testing::save_args(link(), "Kapitelvaerdi to\n"), "tekst-2");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_bytes(chapter_), "Kapitelvaerdi to\n");
  EXPECT_TRUE(stdfs::is_symlink(link()));

  // The same link turned to the key while its text is open: typing never
  // saves through it, and reading it again is refused.
  stdfs::remove(link());
  stdfs::create_symlink(key_, link());
  auto through = invoke("save_document", testing::save_args(link(), "Overskrevet\n"), "tekst-2");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, "outside");
  EXPECT_EQ(read_bytes(key_), kKey);
  auto again = invoke("open_document", Json{{"path", path}}, "tekst-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(read_bytes(key_), kKey);
  auto versions = invoke("history_list", Json{{"path", path}});
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->dump().find("noeglevaerdi"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedTexts,
                         ::testing::Values(LinkCase{"Hemmelig.md", false, "noeglevaerdi"},
                                           LinkCase{"Kapitel.md", true, "Kapitelvaerdi"}),
                         [](const auto& link) { return link.param.leads_inside ? "Inside" : "Outside"; });

}  // namespace
}  // namespace penvik
