/*
 * Exercises the right-click menu from the built-in items to the script a click runs. Short texts
 * are turned into menu items, passed through the filter, joined with the page's parsed description
 * and the speller's suggestions, and turned back into short texts for comparison. The speller is
 * tried twice: as scripted callbacks that count their calls, and as the real one with a dictionary
 * on disk or a fake system checker. The real speller, the system checker and the interface
 * language are process-wide state, so the tests that use them share a fixture that resets them.
 */
#include "windows/contextmenu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/language.h"
#include "core_env.h"
#include "platform/system_speller_fake.h"
#include "start/setup.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

// ---- Reading and writing menus as short texts ---------------------------------
//
// Built-in items are written by name ("cut"), "-" is a separator, "moreTools{a,b}"
// a built-in submenu. The program's items read "label#id" (enabled, runs the
// page entry id), "label!" (disabled), "[x] label#id" / "[ ] label#id" check
// boxes, "label>{...}" submenus, "label~" replace-word items and "label+"
// the add-word item.

std::vector<MenuItem> builtins(const std::vector<std::string>& names) {
  // Builds items in the given order and calls itself for the children of a submenu, so a child
  // goes through the same rules as a top-level name.
  std::vector<MenuItem> out;
  for (const std::string& n : names) {
    MenuItem item;
    if (n == "-") {
      item.kind = MenuItemKind::Separator;
    } else if (auto brace = n.find('{'); brace != std::string::npos) {
      item.kind = MenuItemKind::Submenu;
      item.name = n.substr(0, brace);
      // Drops the name, the opening brace and the closing one: for "moreTools{cut}" the brace is
      // at 9 and the size is 14, so 14 - 9 - 2 = 3 characters remain.
      std::string inner = n.substr(brace + 1, n.size() - brace - 2);
      std::vector<std::string> kids;
      // The bound is <= so that an empty text still yields one (empty) name. For "a,b" the
      // position goes 0, 2, 4 and stops there, because a missing comma counts as one at the end.
      for (std::size_t at = 0; at <= inner.size();) {
        auto comma = inner.find(',', at);
        if (comma == std::string::npos) comma = inner.size();
        kids.push_back(inner.substr(at, comma - at));
        at = comma + 1;
      }
      for (std::string& k : kids) {
        // "other*" is an "other" that is not a plain command.
        const bool odd = k.ends_with("*");
        if (odd) k.pop_back();
        auto child = builtins({k}).front();
        // Only the kind changes and the name stays "other", so a filter that looked at the name
        // alone would wrongly keep this child.
        if (odd) child.kind = MenuItemKind::CheckBox;
        item.children.push_back(std::move(child));
      }
    } else {
      item.name = n;
      // A plain item starts with its name as its label, while a submenu gets no label. The log
      // test relies on both.
      item.label = n;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The order of the checks matters: a named item returns before its kind, label or state is looked
// at. A built-in check box, which has no checked value here, therefore never reaches the
// dereference below.
std::string show(const MenuItem& item) {
  if (item.kind == MenuItemKind::Separator) return "-";
  if (!item.name.empty()) return item.name;
  std::string s;
  // The program's own check boxes must carry a checked value, since it is read without a test.
  if (item.kind == MenuItemKind::CheckBox) s += *item.checked ? "[x] " : "[ ] ";
  s += item.label;
  if (item.kind == MenuItemKind::Submenu) {
    s += ">{";
    for (std::size_t k = 0; k < item.children.size(); ++k) {
      if (k) s += ",";
      s += show(item.children[k]);
    }
    return s + "}";
  }
  // Disabled comes before the action, so a heading shows as "Note!" whatever its action is.
  if (!item.enabled) return s + "!";
  switch (item.action.kind) {
    case MenuAction::Kind::RunPageItem: return s + "#" + item.action.data;
    case MenuAction::Kind::ReplaceWord: return s + "~";
    case MenuAction::Kind::AddWord: return s + "+";
    case MenuAction::Kind::None: break;
  }
  // An enabled item without an action ends in "?", which no expected text contains, so such an
  // item always shows up as a difference.
  return s + "?";
}

std::vector<std::string> show(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const MenuItem& i : items) out.push_back(show(i));
  return out;
}

// The page's answer as the web process hands it over: the description as a JSON string.
std::string as_script_result(std::string_view description) {
  // Encodes twice on purpose: the description is JSON text, and it is wrapped in a JSON string as
  // the script result. {"plain":[]} thus arrives with quotes around it and its inner quotes
  // escaped.
  return to_compact(Json(std::string(description)));
}

const std::vector<std::string> kEditable = {"cut", "copy", "paste", "pasteAndMatchStyle", "-",
                                            "selectAll", "-", "inputMethods", "unicode", "emoji"};

// ---- Filtering ------------------------------------------------------------------

TEST(ContextMenuFilter, KeepsOnlyKnownItemsAndLiftsMoreTools) {
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Each row is input names and the names left after filtering. In the moreTools row, print goes
  // because it is not a kept name and other* because it is a check box, while other, cut and emoji
  // move up between copy and selectAll.
  const std::vector<Case> cases = {
      {"editable area", kEditable,
       {"cut", "copy", "paste", "pasteAndMatchStyle", "-", "selectAll", "-", "emoji"}},
      {"nothing kept leaves no separators", {"-", "back", "-", "reload", "-"}, {}},
      {"leading, doubled and trailing separators go", {"-", "copy", "-", "-", "inspect", "-", "selectAll", "-"},
       {"copy", "-", "selectAll"}},
      {"names compare exactly", {"Copy", "copy ", "SelectAll", "copy"}, {"copy"}},
      {"moreTools children take its place in order",
       {"copy", "moreTools{print,other,cut,other*,emoji}", "selectAll"},
       {"copy", "other", "cut", "emoji", "selectAll"}},
      {"an empty moreTools disappears", {"copy", "moreTools{print}", "-", "selectAll"},
       {"copy", "-", "selectAll"}},
  };
  for (const Case& c : cases) {
    auto items = builtins(c.in);
    filter_builtin_menu(items);
    EXPECT_EQ(show(items), c.out) << c.what;
  }
}

TEST(ContextMenuFilter, LogsEveryBuiltInItemLastFirst) {
  auto items = builtins({"cut", "-", "moreTools{cut}", "reload"});
  std::vector<std::string> lines;
  filter_builtin_menu(items, [&](const std::string& l) { lines.push_back(l); });
  // Four top-level entries give three lines: the separator has none, and the cut inside moreTools
  // adds no second cut line. The middle field is the label, which is empty for moreTools.
  EXPECT_EQ(lines, (std::vector<std::string>{"højreklik: reload | reload | fjernes",
                                             "højreklik: moreTools |  | fjernes",
                                             "højreklik: cut | cut | beholdes"}));
}

TEST(ContextMenuFilter, KeptBuiltInItemsSpeakTheInterfaceLanguage) {
  auto items = builtins({"cut", "copy", "paste", "pasteAndMatchStyle", "-", "selectAll", "emoji",
                         "copyLinkLocation", "other-3"});
  auto labels = [](const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const MenuItem& i : menu) out.push_back(i.label);
    return out;
  };
  // Works on a copy, so the English pass below starts from the same untouched labels and not from
  // Danish ones.
  auto danish = items;
  label_builtin_items(danish, false);
  EXPECT_EQ(labels(danish),
            (std::vector<std::string>{"Klip", "Kopiér", "Indsæt", "Indsæt som ren tekst", "",
                                      "Markér alt", "Indsæt emoji", "Kopiér linkadressen",
                                      "other-3"}));
  // other-3 has no text of its own in either language and keeps the label it came with; the
  // separator's label stays empty.
  label_builtin_items(items, true);
  EXPECT_EQ(labels(items),
            (std::vector<std::string>{"Cut", "Copy", "Paste", "Paste as plain text", "",
                                      "Select all", "Insert emoji", "Copy link address",
                                      "other-3"}));
  // Names are compared exactly, so replacing "cut" by the label "Cut" would make a later filter
  // pass drop the item.
  EXPECT_EQ(show(items)[0], "cut") << "the name the rules compare stays";
}

// ---- The page's description ------------------------------------------------------------

TEST(ContextMenuDescription, AnythingButAGoodDescriptionIsEmpty) {
  // One fault voids the whole description, not just the entry it sits in: wrong types, missing or
  // repeated keys, text after the end, and a lone surrogate. Accepting the good half would show a
  // menu the page did not describe.
  const std::vector<std::string> empty_answers = {
      "null",
      "",
      "42",
      R"({"plain":[{"id":"1","label":"x"}]})",  // an object, not a string
      as_script_result("{not json"),
      as_script_result(R"({"groups":[{"label":"G"}]})"),
      as_script_result(R"({"groups":[{"items":[]}]})"),
      as_script_result(R"({"plain":[],"plain":[]})"),
      as_script_result(R"({"plain":[{"id":"1","id":"2"}]})"),
      as_script_result(R"({"plain":[{"id":1}]})"),
      as_script_result(R"({"plain":[{"checked":"yes"}]})"),
      as_script_result(R"({"word":7})"),
      as_script_result(R"({"plain":[]} x)"),
      // A label cut inside a surrogate pair.
      as_script_result(R"({"plain":[{"id":"1","label":"a\ud83d"}]})"),
      as_script_result(R"({"plain":[]})") + " x",
  };
  for (const std::string& answer : empty_answers) {
    auto items = builtins(kEditable);
    filter_builtin_menu(items);
    // Taken after filtering, so the comparison shows that a rejected answer adds nothing to the
    // built-in items and removes none of them.
    const auto before = show(items);
    handle_context_menu(items, answer, false, {});
    EXPECT_EQ(show(items), before) << answer;
  }
}

TEST(ContextMenuDescription, ReadsNullsUnknownKeysAndWhiteSpace) {
  // A null counts as an absent value, unknown keys are skipped whatever they hold, and white space
  // around the outer string is allowed. This is the lenient side of the rules in the test above.
  const PageMenu m = parse_page_menu(
      "  " +
      as_script_result(
          R"({"word":null,"extra":{"x":[1]},"finding":[{"label":"Note","id":null,"sep":null,"checked":null,"more":1}],
              "groups":[{"label":"G","items":[{"sep":true,"label":"ignored"}],"n":2}],"plain":[]})") +
      "\n");
  EXPECT_FALSE(m.word);
  // The size must be asserted first, since the next lines index into the list and would read past
  // an empty one.
  ASSERT_EQ(m.finding.size(), 1u);
  EXPECT_FALSE(m.finding[0].id);
  EXPECT_FALSE(m.finding[0].checked);
  ASSERT_EQ(m.groups.size(), 1u);
  EXPECT_TRUE(m.groups[0].items[0].sep);
}

// ---- Assembly: built-in items + description + speller -> final menu ------------------

TEST(ContextMenuAssembly, PutsEachBlockInItsPlace) {
  struct Case {
    const char* what;
    std::vector<std::string> builtin;
    std::string description;
    // No value and an empty list differ: no value gives no spelling block, while an empty list
    // gives the disabled "no suggestions" line followed by the add-word item.
    std::optional<std::vector<std::string>> suggestions;
    bool english;
    std::vector<std::string> out;
  };
  const std::string full = R"({"finding":[{"label":"Long sentence"},{"id":"1","label":"Change to x"}],
      "groups":[{"label":"Format","items":[{"id":"2","label":"Bold"},{"sep":true},{"id":"3","label":"Quote"}]},
                {"label":"Empty","items":[]}],
      "plain":[{"id":"4","label":"Dim"},{"id":"5","label":"Suggest changes","checked":false}]})";
  // The final order is spelling block, findings, editing items, then groups and plain entries just
  // before selectAll, each block closed by a separator. Separators with nothing to divide vanish,
  // as when selectAll is missing and the middle ends the menu. In the entry kinds row, sep wins
  // over a label and an id, an entry without an id is disabled, and a missing label becomes empty
  // text, giving "#2".
  const std::vector<Case> cases = {
      {"everything, Danish", kEditable,
       R"({"word":"hundd","finding":[{"label":"Note"}],"groups":[{"label":"Tabel","items":[{"id":"1","label":"Ny","checked":true}]}],"plain":[{"id":"2","label":"Dæmp"}]})",
       std::vector<std::string>{"hund", "hunde"}, false,
       {"hund~", "hunde~", "Tilføj til ordbog+", "-", "Note!", "-", "cut", "copy", "paste",
        "pasteAndMatchStyle", "-", "Tabel>{[x] Ny#1}", "Dæmp#2", "-", "selectAll", "-", "emoji"}},
      {"finding and middle, no word", kEditable, full, std::nullopt, false,
       {"Long sentence!", "Change to x#1", "-", "cut", "copy", "paste", "pasteAndMatchStyle", "-",
        "Format>{Bold#2,-,Quote#3}", "Dim#4", "[ ] Suggest changes#5", "-", "selectAll", "-",
        "emoji"}},
      {"no suggestions, English", {"copy", "selectAll"}, R"({"word":"qqq"})",
       std::vector<std::string>{}, true,
       {"No suggestions!", "Add to dictionary+", "-", "copy", "selectAll"}},
      {"no suggestions, Danish", {"copy"}, R"({"word":"qqq"})", std::vector<std::string>{}, false,
       {"Ingen forslag!", "Tilføj til ordbog+", "-", "copy"}},
      {"a correct word gets no block", {"copy"}, R"({"word":"hund"})", std::nullopt, false,
       {"copy"}},
      {"suggestions without a word give no block", {"copy"}, R"({})",
       std::vector<std::string>{"x"}, false, {"copy"}},
      {"no selectAll: the middle goes last, its closing separator goes", {"copy", "paste"},
       R"({"plain":[{"id":"9","label":"Dim"}]})", std::nullopt, false,
       {"copy", "paste", "-", "Dim#9"}},
      {"only empty arrays add no separators", kEditable,
       R"({"finding":[],"groups":[{"label":"G","items":[]}],"plain":[]})", std::nullopt, false,
       {"cut", "copy", "paste", "pasteAndMatchStyle", "-", "selectAll", "-", "emoji"}},
      {"no built-in items at all", {}, full, std::nullopt, false,
       {"Long sentence!", "Change to x#1", "-", "Format>{Bold#2,-,Quote#3}", "Dim#4",
        "[ ] Suggest changes#5"}},
      {"entry kinds", {"selectAll"},
       R"({"plain":[{"label":"heading"},{"id":"1","label":"off","checked":false},{"sep":true,"label":"gone","id":"7"},{"id":"2"}]})",
       std::nullopt, false, {"heading!", "[ ] off#1", "-", "#2", "-", "selectAll"}},
  };
  for (const Case& c : cases) {
    auto items = builtins(c.builtin);
    // Filtering comes first, as assembly places its blocks around the items that remain and the
    // expected texts list only those.
    filter_builtin_menu(items);
    const PageMenu page = parse_page_menu(as_script_result(c.description));
    assemble_context_menu(items, page, c.suggestions, c.english);
    EXPECT_EQ(show(items), c.out) << c.what;
  }
}

// ---- The speller as the menu asks it -------------------------------------------------

struct SpellerScript {
  std::optional<MenuWordProbe> danish;  // nothing: always busy
  std::vector<std::string> danish_list;
  std::optional<std::vector<std::string>> system;
  // The counters tell which engine was asked, which the returned list alone could not show when
  // the answer is empty.
  int danish_suggest_calls = 0;
  int system_calls = 0;
};

// The callbacks hold a reference to the script, so it must outlive the speller. In return, the
// counters can be read from it after the call.
MenuSpeller scripted(SpellerScript& s) {
  MenuSpeller m;
  m.try_danish = [&s](std::string_view) { return s.danish; };
  m.danish_suggest = [&s](std::string_view) {
    ++s.danish_suggest_calls;
    return s.danish_list;
  };
  m.system_block = [&s](std::string_view) {
    ++s.system_calls;
    return s.system;
  };
  return m;
}

TEST(ContextMenuSpeller, AsksTheRightEngineForEachState) {
  using L = SpellerLoad;
  struct Case {
    const char* what;
    bool english;
    std::optional<MenuWordProbe> danish;
    std::optional<std::vector<std::string>> want;
    int danish_calls, system_calls;
  };
  const std::vector<std::string> dk = {"hund"};
  const std::vector<std::string> sys = {"hound"};
  // The probe holds configured, load state and whether the word is correct, in that order. A
  // configured speller that is not loaded yet gives no block, and only one that is unconfigured or
  // has failed hands the word to the system checker. The English row has a loaded Danish speller
  // to show that the language decides first.
  const std::vector<Case> cases = {
      {"loaded, misspelt", false, MenuWordProbe{{true, L::Loaded}, false}, dk, 1, 0},
      {"loaded, correct", false, MenuWordProbe{{true, L::Loaded}, true}, std::nullopt, 0, 0},
      {"configured, not loaded yet", false, MenuWordProbe{{true, L::NotLoaded}, false},
       std::nullopt, 0, 0},
      {"not configured", false, MenuWordProbe{{false, L::NotLoaded}, false}, sys, 0, 1},
      {"failed to load", false, MenuWordProbe{{true, L::Failed}, false}, sys, 0, 1},
      {"English never asks the Danish speller", true, MenuWordProbe{{true, L::Loaded}, false},
       sys, 0, 1},
  };
  for (const Case& c : cases) {
    // A fresh script for each row starts the counters at zero, so the counts belong to that row
    // alone.
    SpellerScript s{c.danish, dk, sys};
    EXPECT_EQ(menu_suggestions("hundd", c.english, scripted(s)), c.want) << c.what;
    EXPECT_EQ(s.danish_suggest_calls, c.danish_calls) << c.what;
    EXPECT_EQ(s.system_calls, c.system_calls) << c.what;
  }
}

TEST(ContextMenuSpeller, GivesUpOnABusySpellerAfterAShortWhile) {
  // With no probe value, each try reports busy. The system checker has an answer ready, so the
  // empty result shows that busy does not count as failed.
  SpellerScript s{std::nullopt, {"hund"}, std::vector<std::string>{"x"}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(menu_suggestions("hundd", false, scripted(s)), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call keeps trying for a while rather than giving up at the
  // first busy answer. No upper bound is checked, since a loaded machine could exceed it.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_EQ(s.system_calls, 0);
}

// Gives each test a private home folder and a clean speller. The state is reset before as well as
// after, so neither an earlier test nor a failed one leaks its dictionary or language into the
// next.
class ContextMenuRealSpeller : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_spelling_for_testing();
    set_ui_english(false);
    fake.install();
  }
  void TearDown() override {
    // The speller is reset while the temporary home still exists, because the members, and the
    // dictionary folder with them, are destroyed only after this method.
    reset_spelling_for_testing();
    FakeSystemSpeller::uninstall();
    set_ui_english(false);
  }
  void use_dictionary(const std::vector<std::string>& words) {
    const fs::path folder = home.home() / "ordbog";
    fs::create_directories(folder);
    std::ofstream(folder / "da_DK.aff") << "SET UTF-8\nTRY aeiounrtsdlgkmhbpvfj\n";
    std::ofstream dic(folder / "da_DK.dic");
    // A Hunspell .dic file opens with its word count, followed by one word a line.
    dic << words.size() << "\n";
    for (const auto& w : words) dic << w << "\n";
    // Closing flushes the words to disk before the configuration that points at them is set;
    // otherwise a load could read a short file.
    dic.close();
    SpellConfig cfg;
    cfg.aff_path = folder / "da_DK.aff";
    cfg.dic_path = folder / "da_DK.dic";
    set_spell_config(std::move(cfg));
  }
  testing::TempHome home;
  FakeSystemSpeller fake;
};

TEST_F(ContextMenuRealSpeller, NeverLoadsTheDictionaryAndSuggestsOnceLoaded) {
  use_dictionary({"og", "hund", "kat"});
  const MenuSpeller speller = real_menu_speller();
  // The word is misspelt, yet there is no answer, because the dictionary is configured but not
  // loaded. The status check that follows shows that asking did not start a load either.
  EXPECT_EQ(menu_suggestions("hundd", false, speller), std::nullopt);
  EXPECT_EQ(try_speller_status()->load, SpellerLoad::NotLoaded);
  preload_speller();
  EXPECT_EQ(menu_suggestions("hund", false, speller), std::nullopt);
  // Confirms that the empty answer for "hund" came from a correct word and not from a speller that
  // was still unloaded.
  ASSERT_EQ(try_speller_status()->load, SpellerLoad::Loaded);
  auto got = menu_suggestions("hundd", false, speller);
  ASSERT_TRUE(got && !got->empty());
  EXPECT_EQ(got->front(), "hund");
}

// The whole-text check of a long text holds the Danish speller for a long
// while: the menu's probe gets its turn between two of the batch's words,
// and the word under the pointer gets its suggestions.
TEST_F(ContextMenuRealSpeller, AWordAskedForDuringALongTextCheckGetsItsSuggestions) {
  const fs::path shipped = dictionary_folder();
  SpellConfig cfg;
  cfg.aff_path = shipped / "da_DK.aff";
  cfg.dic_path = shipped / "da_DK.dic";
  set_spell_config(std::move(cfg));
  preload_speller();
  ASSERT_EQ(try_speller_status()->load, SpellerLoad::Loaded);
  // Distinct misspelt words: each costs the speller its compound search.
  std::string text;
  // Writes k in base 26, lowest digit first, after "hundq". The size test forces one letter for k
  // = 0, giving "hundqa"; 1 gives "hundqb" and 26 gives "hundqab". No two values share a spelling,
  // so no word repeats.
  for (int k = 0; k < 20'000; ++k) {
    std::string w = "hundq";
    for (int v = k; v > 0 || w.size() == 5; v /= 26) w.push_back(static_cast<char>('a' + v % 26));
    text += w + " ";
  }
  std::atomic<bool> checked{false};
  std::thread batch([&] {
    (void)check_text_spelling(text);
    checked = true;
  });
  while (spell_batch_locks_for_testing() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // By now the batch has taken the speller's lock at least once, so the probe really competes with
  // a running check.
  MenuSpeller speller = real_menu_speller();
  bool probed_during_batch = false;
  // The capture copies the original probe before the assignment replaces it. Calling
  // speller.try_danish from inside the new callback would make it call itself without end.
  speller.try_danish = [&, probe = speller.try_danish](std::string_view word) {
    auto got = probe(word);
    // Only a probe that got an answer counts, and checked is still false then if the batch has
    // words left to do.
    if (got) probed_during_batch = !checked.load();
    return got;
  };
  const auto got = menu_suggestions("hundd", false, speller);
  // Joins before any ASSERT, because a failed one returns at once, and destroying a thread that is
  // still joinable ends the process. The thread also uses text and checked by reference.
  batch.join();
  EXPECT_TRUE(probed_during_batch) << "the menu had no answer while the text check ran";
  ASSERT_TRUE(got.has_value());
  // Looks for the word anywhere in the list, since the order of suggestions from the full
  // dictionary is not what is tested.
  EXPECT_NE(std::find(got->begin(), got->end(), "hund"), got->end());
}

TEST_F(ContextMenuRealSpeller, EnglishUsesTheSystemChecker) {
  set_ui_english(true);
  fake.words().known = {"hound"};
  fake.words().suggestions["houndd"] = {"hound", "hounds"};
  const MenuSpeller speller = real_menu_speller();
  EXPECT_EQ(menu_suggestions("hound", true, speller), std::nullopt);
  auto got = menu_suggestions("houndd", true, speller);
  ASSERT_TRUE(got && !got->empty());
  EXPECT_EQ(got->front(), "hound");
  // The same word had suggestions a moment ago, so the empty result comes from the checker failing
  // to start.
  fake.words().start_fails = true;
  EXPECT_EQ(menu_suggestions("houndd", true, speller), std::nullopt);
}

// ---- Click scripts -------------------------------------------------------------------------

TEST(ContextMenuActions, ArgumentsReachThePageIntact) {
  auto items = builtins({"copy"});
  const PageMenu page = parse_page_menu(as_script_result(R"({"word":"a\"b","plain":[{"id":"1\"\\","label":"x"}]})"));
  // The menu becomes the two suggestions, the add-word item, a separator, copy, a separator and
  // the page entry. That is why indexes 0 to 2 and back() are used below.
  assemble_context_menu(items, page, std::vector<std::string>{"say \"hi\"\\", "æ\u2028"}, false);
  EXPECT_EQ(menu_action_script(items[0].action),
            R"(window.__kxMenu && window.__kxMenu.replaceWord("say \"hi\"\\"))");
  EXPECT_EQ(menu_action_script(items[1].action),
            "window.__kxMenu && window.__kxMenu.replaceWord(\"æ\u2028\")");
  // Adding a word carries the raw text, quote included, and gives no page script, as the next line
  // shows.
  EXPECT_EQ(items[2].action, (MenuAction{MenuAction::Kind::AddWord, "a\"b"}));
  EXPECT_EQ(menu_action_script(items[2].action), "");
  EXPECT_EQ(menu_action_script(items.back().action),
            R"(window.__kxMenu && window.__kxMenu.run("1\"\\"))");
  // Control characters are escaped; bytes that are no UTF-8 give an empty argument.
  EXPECT_EQ(encode_menu_argument("a\nb\x01"), R"("a\nb\u0001")");
  // The byte 0xFF cannot occur in UTF-8. The whole argument becomes empty instead of keeping the
  // readable part "bad".
  EXPECT_EQ(encode_menu_argument("bad\xff"), R"("")");
}

}  // namespace
}  // namespace penvik
