#include "document/draft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "document/document.h"
#include "document/document_trailer.h"
#include "document_env.h"

namespace penvik::testing {
namespace {

class DraftBed : public DocumentBed {
 public:
  DraftBed() {
    static const bool registered = [] {
      register_draft_commands();
      return true;
    }();
    (void)registered;
    reset_drafts_for_testing();
  }
  ~DraftBed() { reset_drafts_for_testing(); }

  // Opens the text in the window; its draft's generation.
  std::uint64_t open(const stdfs::path& p, std::string_view window = "tekst-1") {
    Reply r = invoke("open_document", open_args(p), window);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? (*r)["draftGen"].get<std::uint64_t>() : 0;
  }

  static Reply update(const stdfs::path& p, std::uint64_t gen, std::uint64_t length,
                      std::uint64_t after, Json changes, std::string_view window = "tekst-1") {
    return invoke("draft_changes",
                  Json{{"path", p.string()}, {"gen", gen}, {"length", length}, {"after", after},
                       {"changes", std::move(changes)}},
                  window);
  }

  // What the backup folder holds, as text.
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const auto& f : files_in(backups())) out.push_back(read_bytes(f));
    return out;
  }
};

// Positions count UTF-16 code units, as the page's editor does.
TEST(Drafts, ChangesApplyInThePagesUnitsAndOnlyToTheCopyTheyName) {
  DraftBed bed;
  const stdfs::path a = bed.text("a.md", "Første 😀 linje.\n");  // 17 units
  const std::uint64_t gen = bed.open(a);
  Reply ok = DraftBed::update(a, gen, 17, 21, Json::array({Json::array({7, 9, "🎉ø"}), Json::array({17, 17, "Ny."})}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Json(true));
  EXPECT_EQ(draft_text_for_testing("tekst-1"), "Første 🎉ø linje.\nNy.");

  const stdfs::path b = bed.text("b.md", "B\n");
  const Json one = Json::array({Json::array({0, 0, "x"})});
  struct Case {
    const char* what;
    stdfs::path path;
    std::uint64_t gen, length, after;
    Json changes;
    const char* window;
  };
  const std::vector<Case> refused = {
      {"an older generation", a, gen - 1, 21, 22, one, "tekst-1"},
      {"another length", a, gen, 20, 21, one, "tekst-1"},
      {"another length after", a, gen, 21, 23, one, "tekst-1"},
      {"past the end", a, gen, 21, 22, Json::array({Json::array({22, 22, "x"})}), "tekst-1"},
      {"overlapping", a, gen, 21, 21, Json::array({Json::array({2, 4, "xy"}), Json::array({3, 5, "zw"})}), "tekst-1"},
      {"malformed", a, gen, 21, 22, Json::array({Json::array({0, "x"})}), "tekst-1"},
      {"another text", b, gen, 21, 22, one, "tekst-1"},
      {"another window", a, gen, 21, 22, one, "tekst-2"},
  };
  for (const Case& c : refused) {
    Reply r = DraftBed::update(c.path, c.gen, c.length, c.after, c.changes, c.window);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, Json(false)) << c.what;
    EXPECT_EQ(draft_text_for_testing("tekst-1"), "Første 🎉ø linje.\nNy.") << c.what;
  }

  // The whole text starts a new generation; only a window holding the text may set it.
  EXPECT_EQ(*invoke("draft_set", Json{{"path", a.string()}, {"text", "Alt nyt"}}, "tekst-2"), Json(nullptr));
  Reply set = invoke("draft_set", Json{{"path", a.string()}, {"text", "Alt nyt"}}, "tekst-1");
  ASSERT_TRUE(set && set->is_number_unsigned());
  EXPECT_GT(set->get<std::uint64_t>(), gen);
  EXPECT_EQ(*DraftBed::update(a, gen, 7, 8, one), Json(false));
  EXPECT_EQ(*DraftBed::update(a, set->get<std::uint64_t>(), 7, 8, one), Json(true));
  EXPECT_EQ(draft_text_for_testing("tekst-1"), "xAlt nyt");
}

// After the page died, its window opens the text again; what comes back
// depends on what happened to the file and the draft meanwhile.
TEST(Drafts, AReopenAfterTheLostPageGetsTheTypingOnlyOntoTheFileAsTheWindowLeftIt) {
  struct Case {
    const char* what;
    // Between the typing and the page's death.
    std::function<void(DraftBed&, const stdfs::path&)> meanwhile;
    std::optional<std::string> draft;  // handed back to the page
    bool kept;                         // the typing as a copy in the backup folder
    std::string file;                  // the file after the reopen
  };
  const std::vector<Case> cases = {
      {"typing after the last save comes back", [](DraftBed&, const stdfs::path&) {},
       "Tekst.\nNyt", false, "Tekst.\n"},
      {"a save of all of it leaves nothing to bring back",
       [](DraftBed&, const stdfs::path& p) {
         ASSERT_TRUE(invoke("save_document", save_args(p, "Tekst.\nNyt"), "tekst-1"));
       },
       std::nullopt, false, "Tekst.\nNyt"},
      {"a file changed by another program is shown as it is; the typing is a copy",
       [](DraftBed&, const stdfs::path& p) { write_bytes(p, "Andres tekst.\n"); }, std::nullopt,
       true, "Andres tekst.\n"},
      {"a text let go of has no draft", [](DraftBed&, const stdfs::path& p) {
         ASSERT_TRUE(invoke("release_document", open_args(p), "tekst-1"));
       },
       std::nullopt, false, "Tekst.\n"},
  };
  for (const Case& c : cases) {
    DraftBed bed;
    const stdfs::path a = bed.text("a.md", "Tekst.\n");
    const std::uint64_t gen = bed.open(a);
    ASSERT_EQ(*DraftBed::update(a, gen, 7, 10, Json::array({Json::array({7, 7, "Nyt"})})), Json(true));
    c.meanwhile(bed, a);
    draft_page_lost("tekst-1");
    Reply again = invoke("open_document", open_args(a), "tekst-1");
    ASSERT_TRUE(again) << c.what << ": " << again.error().message;
    if (c.draft) {
      EXPECT_EQ((*again)["draft"], Json(*c.draft)) << c.what;
    } else {
      EXPECT_FALSE(again->contains("draft")) << c.what;
    }
    EXPECT_EQ(again->value("draftKept", false), c.kept) << c.what;
    const auto copies = bed.copies();
    EXPECT_EQ(std::ranges::count(copies, std::string("Tekst.\nNyt")), c.kept ? 1 : 0) << c.what;
    EXPECT_EQ(read_bytes(a), c.file) << c.what;
    // Offered once: a later open of the same text gets nothing.
    draft_page_ready("tekst-1");
    EXPECT_FALSE(invoke("open_document", open_args(a), "tekst-1")->contains("draft")) << c.what;
  }
}

TEST(Drafts, ALostDraftThatNoPageTakesBackGoesToTheBackupFolder) {
  DraftBed bed;
  const stdfs::path a = bed.text("a.md", "Tekst.\n");
  const stdfs::path b = bed.text("b.md", "Anden.\n");

  // Untouched: nothing to keep.
  bed.open(a);
  draft_page_lost("tekst-1");
  draft_page_ready("tekst-1");
  EXPECT_TRUE(bed.copies().empty());

  // The page came back with another text, or with none. Each copy is one of
  // its own: the second does not replace the first.
  std::vector<std::string> kept;
  for (const bool other : {true, false}) {
    const std::uint64_t gen = bed.open(a);
    ASSERT_EQ(*DraftBed::update(a, gen, 7, 10, Json::array({Json::array({7, 7, other ? "Nyt" : "Mer"})})), Json(true));
    draft_page_lost("tekst-1");
    if (other) {
      EXPECT_FALSE(invoke("open_document", open_args(b), "tekst-1")->contains("draft"));
    }
    draft_page_ready("tekst-1");
    kept.push_back(other ? "Tekst.\nNyt" : "Tekst.\nMer");
    auto copies = bed.copies();
    std::ranges::sort(copies);
    std::ranges::sort(kept);
    EXPECT_EQ(copies, kept);
    ASSERT_TRUE(invoke("release_document", open_args(b), "tekst-1"));
  }
  EXPECT_EQ(read_bytes(a), "Tekst.\n");
}

// A page that comes back after its process died puts the caret where the
// writer was typing, not where the last save left it.
TEST(Drafts, AReopenAfterTheLostPagePutsTheCaretWhereTheTypingWas) {
  DraftBed bed;
  const stdfs::path a = bed.text("a.md", "Tekst.\n");
  const std::uint64_t gen = bed.open(a);
  ASSERT_EQ(*invoke("draft_changes",
                    Json{{"path", a.string()},
                         {"gen", gen},
                         {"length", 7},
                         {"after", 10},
                         {"changes", Json::array({Json::array({3, 3, "Nyt"})})},
                         {"cursor", 6}},
                    "tekst-1"),
            Json(true));
  draft_page_lost("tekst-1");
  Reply again = invoke("open_document", open_args(a), "tekst-1");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["cursor"], Json(6));
  // An ordinary open has no such caret.
  EXPECT_NE((*invoke("open_document", open_args(a), "tekst-1"))["cursor"], Json(6));
}

// The page took its typing back after a reload, and the program ends before
// that change has come back from it: the typing is kept all the same.
TEST(Drafts, TypingTakenBackButNotYetSavedIsKeptWhenTheProgramEnds) {
  for (const bool page_sent_it : {false, true}) {
    DraftBed bed;
    const stdfs::path a = bed.text("a.md", "Tekst.\n");
    const std::uint64_t gen = bed.open(a);
    ASSERT_EQ(*DraftBed::update(a, gen, 7, 10, Json::array({Json::array({7, 7, "Nyt"})})),
              Json(true));
    draft_page_lost("tekst-1");
    Reply again = invoke("open_document", open_args(a), "tekst-1");
    ASSERT_TRUE(again && again->contains("draft"));
    if (page_sent_it) {
      // The page's own change supersedes what was handed back.
      const auto next = (*again)["draftGen"].get<std::uint64_t>();
      ASSERT_EQ(*DraftBed::update(a, next, 7, 13, Json::array({Json::array({7, 7, "NytMer"})})),
                Json(true));
    }
    draft_keep_unsaved("tekst-1");
    EXPECT_EQ(bed.copies(),
              std::vector<std::string>{page_sent_it ? "Tekst.\nNytMer" : "Tekst.\nNyt"})
        << page_sent_it;
    EXPECT_EQ(read_bytes(a), "Tekst.\n");
  }
}

// The page computes the same digest over its editor's text (ui/document/draft.js).
TEST(Drafts, TheDigestIsThePagesOwn) {
  EXPECT_EQ(draft_digest(u"ab\ncd\n\nøæ😀"), "b3557d4c55888a18");
  EXPECT_NE(draft_digest(u"ab\ncd\n\nøæ😀"), draft_digest(u"ab\ncd\n\nøæ😁"));
}

// A save that names the window's own copy writes that copy (as it was kept
// aside for the save, when it was), and what the page typed after it lands
// with the next save; a name that does not fit the copy writes nothing and
// says so, and the page then sends the text itself.
TEST(Drafts, ASaveThatNamesTheWindowsCopyWritesIt) {
  DraftBed bed;
  const stdfs::path a = bed.text("a.md", "Første linje.\n");  // 14 units
  const std::uint64_t gen = bed.open(a);
  ASSERT_EQ(*DraftBed::update(a, gen, 14, 20, Json::array({Json::array({14, 14, "Ny 😀."})})),
            Json(true));
  const std::u16string typed = u"Første linje.\nNy 😀.";
  auto named = [&](std::uint64_t g, std::uint64_t length, std::string digest,
                   std::string_view window = "tekst-1") {
    Json req = {{"path", a.string()},
                {"draft", {{"gen", g}, {"length", length}, {"digest", std::move(digest)}}},
                {"authors", Json::array()},
                {"cursor", 20}};
    return invoke("save_document", Json{{"req", req}}, window);
  };
  struct Case {
    const char* what;
    std::uint64_t gen, length;
    std::string digest;
    const char* window;
  };
  const std::vector<Case> stale = {
      {"an older generation", gen - 1, 20, draft_digest(typed), "tekst-1"},
      {"another length", gen, 19, draft_digest(typed), "tekst-1"},
      {"another digest", gen, 20, draft_digest(u"Første linje.\nNy 😀!"), "tekst-1"},
      {"another window", gen, 20, draft_digest(typed), "tekst-2"},
  };
  for (const Case& c : stale) {
    Reply r = named(c.gen, c.length, c.digest, c.window);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, "draft-stale") << c.what;
    EXPECT_EQ(read_bytes(a), "Første linje.\n") << c.what;
  }
  // Kept aside for the save, the copy goes on taking the page's changes; the
  // save writes it as it was kept.
  ASSERT_EQ(
      *invoke("draft_hold", Json{{"path", a.string()}, {"gen", gen}, {"length", 20}}, "tekst-1"),
      Json(true));
  ASSERT_EQ(*DraftBed::update(a, gen, 20, 23, Json::array({Json::array({20, 20, "Mer"})})),
            Json(true));
  Reply saved = named(gen, 20, draft_digest(typed));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_bytes(a), "Første linje.\nNy 😀.");
  // Without a hold the copy as it stands is named.
  saved = named(gen, 23, draft_digest(typed + u"Mer"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_bytes(a), "Første linje.\nNy 😀.Mer");
  // Neither the text nor its name: refused before anything is written.
  Reply neither = invoke(
      "save_document",
      Json{{"req", {{"path", a.string()}, {"authors", Json::array()}, {"cursor", 0}}}}, "tekst-1");
  EXPECT_FALSE(neither);
}

// At an end the page could not finish, the backend saves its own copy of
// the text; only when that copy holds typing newer than anything a save put
// in the file, and only as a save would (the file as the window read it).
TEST(Drafts, AtAnEndTheCopyIsSavedOnlyWhenNoSaveHasCaughtUpWithIt) {
  const std::string opened = "Første linje.\n";  // 14 units
  const std::string typed = "Første linje.\nNyt";
  struct Case {
    const char* what;
    std::function<void(DraftBed&, const stdfs::path&, std::uint64_t gen)> then;
    bool saved;
    std::string file;  // what the file holds afterwards
  };
  const auto change = [](const stdfs::path& p, std::uint64_t gen, std::uint64_t seq) {
    Json args = {{"path", p.string()},
                 {"gen", gen},
                 {"length", 14},
                 {"after", 17},
                 {"changes", Json::array({Json::array({14, 14, "Nyt"})})},
                 {"seq", seq}};
    ASSERT_EQ(*invoke("draft_changes", args, "tekst-1"), Json(true));
  };
  const auto save_text = [](const stdfs::path& p, const std::string& text,
                            std::optional<std::uint64_t> seq) {
    Json req = {{"path", p.string()}, {"text", text}, {"authors", Json::array()}, {"cursor", 0}};
    if (seq) req["seq"] = *seq;
    Reply r = invoke("save_document", Json{{"req", req}}, "tekst-1");
    ASSERT_TRUE(r) << r.error().message;
  };
  const std::vector<Case> cases = {
      {"typed, never saved", [&](DraftBed&, const stdfs::path& p, std::uint64_t g) { change(p, g, 3); },
       true, typed},
      {"nothing typed", [](DraftBed&, const stdfs::path&, std::uint64_t) {}, false, opened},
      {"a save of the same change",
       [&](DraftBed&, const stdfs::path& p, std::uint64_t g) {
         change(p, g, 3);
         save_text(p, typed, 3);
       },
       false, typed},
      {"a save of newer typing than the copy",
       [&](DraftBed&, const stdfs::path& p, std::uint64_t g) {
         change(p, g, 3);
         save_text(p, typed + " og mere", 5);
       },
       false, typed + " og mere"},
      {"a save that does not say which typing it holds",
       [&](DraftBed&, const stdfs::path& p, std::uint64_t g) {
         change(p, g, 3);
         save_text(p, typed + " og mere", std::nullopt);
       },
       false, typed + " og mere"},
      {"typing after the last save",
       [&](DraftBed&, const stdfs::path& p, std::uint64_t g) {
         save_text(p, opened, 2);
         change(p, g, 3);
       },
       true, typed},
      {"the file changed by another program meanwhile",
       [&](DraftBed&, const stdfs::path& p, std::uint64_t g) {
         change(p, g, 3);
         write_bytes(p, "Et andet program skrev dette.\n");
       },
       false, "Et andet program skrev dette.\n"},
      {"the page lost (its typing waits for the page to come back)",
       [&](DraftBed&, const stdfs::path& p, std::uint64_t g) {
         change(p, g, 3);
         draft_page_lost("tekst-1");
       },
       false, opened},
  };
  for (const Case& c : cases) {
    DraftBed bed;
    const stdfs::path a = bed.text("a.md", opened);
    const std::uint64_t gen = bed.open(a);
    c.then(bed, a, gen);
    EXPECT_EQ(save_window_copy("tekst-1"), c.saved) << c.what;
    EXPECT_EQ(read_bytes(a), c.file) << c.what;
    // Once saved, the copy is what the file holds: not saved again.
    if (c.saved) {
      EXPECT_FALSE(save_window_copy("tekst-1")) << c.what;
    }
  }

  // The authors' trailer holds spans only the page knows: such a text keeps
  // its file, and the typing goes to the emergency copy as before.
  DraftBed bed;
  const std::string with_trailer = join_trailer(
      "Ruth skrev.", {{Author{AuthorKind::Human, "Ruth", "r1"}, {{0, 11}}}}, nullptr,
      penvik::LineEnding::Lf);
  const stdfs::path b = bed.text("b.md", with_trailer);
  const std::uint64_t gen = bed.open(b);
  ASSERT_EQ(*invoke("draft_changes",
                    Json{{"path", b.string()},
                         {"gen", gen},
                         {"length", 11},
                         {"after", 14},
                         {"changes", Json::array({Json::array({11, 11, "Nyt"})})},
                         {"seq", 1}},
                    "tekst-1"),
            Json(true));
  EXPECT_FALSE(save_window_copy("tekst-1"));
  EXPECT_EQ(read_bytes(b), with_trailer);
}

// Another program changed the file and the window read it again to merge it
// into the page's text; the program ends before the page is through. The
// typing is never saved over the other program's text, and the end keeps
// the newest typing the page handed over as the emergency copy.
TEST(Drafts, AtAnEndTypingFromBeforeAReadForAMergeGoesToTheCopyNotOverTheOtherProgramsText) {
  const std::string opened = "Første linje.\n";  // 14 units
  const std::string theirs = "Udefra.\nFørste linje.\n";
  const std::string typed = "Første linje.\nNyt";
  const auto set = [](const stdfs::path& p, const std::string& text, std::uint64_t seq,
                      std::uint64_t read) {
    Json args = {{"path", p.string()}, {"text", text}, {"seq", seq}, {"read", read}};
    ASSERT_TRUE(invoke("draft_set", args, "tekst-1")->is_number_unsigned());
  };
  struct Case {
    const char* what;
    // After the typing and the other program's change; `first` and `again`
    // are the generations of the two reads.
    std::function<void(const stdfs::path&, std::uint64_t first, std::uint64_t again)> then;
    bool saved;
    std::string file;
    std::optional<std::string> copy;
  };
  const std::vector<Case> cases = {
      {"the page sent nothing after the read",
       [](const stdfs::path&, std::uint64_t, std::uint64_t) {}, false, theirs, typed},
      {"the page typed on and sent its text, not yet merged",
       [&](const stdfs::path& p, std::uint64_t first, std::uint64_t) {
         set(p, typed + " og mere", 4, first);
       },
       false, theirs, typed + " og mere"},
      {"the page merged the read into its text",
       [&](const stdfs::path& p, std::uint64_t, std::uint64_t again) {
         set(p, "Udefra.\n" + typed, 5, again);
       },
       true, "Udefra.\n" + typed, std::nullopt},
      {"the page took the other program's text as it is and typed in it",
       [](const stdfs::path& p, std::uint64_t, std::uint64_t again) {
         ASSERT_EQ(*invoke("draft_changes",
                           Json{{"path", p.string()},
                                {"gen", again},
                                {"length", 22},
                                {"after", 25},
                                {"changes", Json::array({Json::array({22, 22, "Ja."})})},
                                {"seq", 6}},
                           "tekst-1"),
                   Json(true));
       },
       true, theirs + "Ja.", std::nullopt},
  };
  for (const Case& c : cases) {
    DraftBed bed;
    const stdfs::path a = bed.text("a.md", opened);
    const std::uint64_t first = bed.open(a);
    ASSERT_EQ(*invoke("draft_changes",
                      Json{{"path", a.string()},
                           {"gen", first},
                           {"length", 14},
                           {"after", 17},
                           {"changes", Json::array({Json::array({14, 14, "Nyt"})})},
                           {"seq", 3}},
                      "tekst-1"),
              Json(true))
        << c.what;
    write_bytes(a, theirs);
    const std::uint64_t again = bed.open(a);
    c.then(a, first, again);
    EXPECT_EQ(save_window_copy("tekst-1"), c.saved) << c.what;
    EXPECT_EQ(read_bytes(a), c.file) << c.what;
    draft_keep_unsaved("tekst-1");
    std::vector<std::string> copies;
    for (const auto& f : files_in(bed.backups())) {
      if (f.filename().native().starts_with("ikke-gemt-")) copies.push_back(read_bytes(f));
    }
    EXPECT_EQ(copies, c.copy ? std::vector<std::string>{*c.copy} : std::vector<std::string>{})
        << c.what;
  }
}

}  // namespace
}  // namespace penvik::testing
