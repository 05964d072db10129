/*
 * Builds the right-click menu from the web view's own items and the page's additions.
 * filter_builtin_menu() and label_builtin_items() cut down and rename the web view's items.
 * handle_context_menu() parses the page's answer, asks for spelling suggestions if it names a
 * word, and merges the result into the same vector. The "selectAll" item ties the two halves
 * together: it survives the filter and marks where the page's groups and plain items go. An added
 * item carries a MenuAction, which menu_action_script() can turn into a call to the page.
 */
#include "windows/contextmenu.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/language.h"

namespace penvik {
namespace {

constexpr std::array<std::string_view, 10> kKept = {
    "cut",   "copy",       "undo",       "redo",             "paste",
    "emoji", "selectAll",  "spellCheck", "copyLinkLocation", "pasteAndMatchStyle"};

// The web view's items under the program's own names, in sentence case as
// every other item of the menu.
struct BuiltinLabel {
  std::string_view name, da, en;
};
constexpr std::array<BuiltinLabel, 10> kBuiltinLabels = {{
    {"cut", "Klip", "Cut"},
    {"copy", "Kopiér", "Copy"},
    {"paste", "Indsæt", "Paste"},
    {"pasteAndMatchStyle", "Indsæt som ren tekst", "Paste as plain text"},
    {"selectAll", "Markér alt", "Select all"},
    {"emoji", "Indsæt emoji", "Insert emoji"},
    {"copyLinkLocation", "Kopiér linkadressen", "Copy link address"},
    {"undo", "Fortryd", "Undo"},
    {"redo", "Gentag", "Redo"},
    {"spellCheck", "Stavekontrol", "Spelling"},
}};

bool is_separator(const MenuItem& item) { return item.kind == MenuItemKind::Separator; }

MenuItem separator_item() {
  MenuItem sep;
  sep.kind = MenuItemKind::Separator;
  return sep;
}

MenuItem make_menu_item(std::string label, std::optional<bool> checked, MenuAction action) {
  MenuItem item;
  // Tests whether a value is present, not what it is: false gives an unticked check box, none
  // gives an ordinary command.
  item.kind = checked ? MenuItemKind::CheckBox : MenuItemKind::Command;
  item.label = std::move(label);
  item.checked = checked;
  // An item without an action is shown greyed out, as "No suggestions" is. The kind must be read
  // before the action is moved from below.
  item.enabled = action.kind != MenuAction::Kind::None;
  item.action = std::move(action);
  return item;
}

// A field that may be absent or null; false when it has another type.
bool read_optional_string(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  // Absent and null both succeed and leave `out` untouched, so the caller's default stands.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_entry(const Json& value, MenuEntry& out) {
  if (!value.is_object()) return false;
  if (!read_optional_string(value, "id", out.id)) return false;
  std::optional<std::string> label;
  if (!read_optional_string(value, "label", label)) return false;
  out.label = label.value_or("");
  if (auto it = value.find("sep"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.sep = it->get<bool>();
  }
  if (auto it = value.find("checked"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.checked = it->get<bool>();
  }
  return true;
}

bool read_entries(const Json& obj, const char* key, std::vector<MenuEntry>& out) {
  auto it = obj.find(key);
  // An absent list is an empty one, but null is refused, unlike for the single fields of an entry.
  if (it == obj.end()) return true;
  if (!it->is_array()) return false;
  for (const Json& v : *it) {
    MenuEntry e;
    if (!read_entry(v, e)) return false;
    out.push_back(std::move(e));
  }
  return true;
}

// All or nothing: one field of the wrong type anywhere rejects the whole menu, so a half-read one
// is never returned.
std::optional<PageMenu> read_page_menu(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  PageMenu menu;
  if (!read_optional_string(obj, "word", menu.word)) return std::nullopt;
  if (!read_entries(obj, "finding", menu.finding)) return std::nullopt;
  if (auto it = obj.find("groups"); it != obj.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& g : *it) {
      if (!g.is_object()) return std::nullopt;
      auto label = g.find("label");
      auto items = g.find("items");
      // Within a group both fields are required, although the lists at the top level may be
      // absent.
      if (label == g.end() || !label->is_string() || items == g.end() || !items->is_array())
        return std::nullopt;
      MenuGroup group;
      group.label = label->get<std::string>();
      if (!read_entries(g, "items", group.items)) return std::nullopt;
      menu.groups.push_back(std::move(group));
    }
  }
  if (!read_entries(obj, "plain", menu.plain)) return std::nullopt;
  return menu;
}

}  // namespace

bool keep_builtin_item(std::string_view name) {
  return std::find(kKept.begin(), kKept.end(), name) != kKept.end();
}

void filter_builtin_menu(std::vector<MenuItem>& items,
                         const std::function<void(const std::string&)>& log) {
  // Runs from the back so that erasing or inserting at k leaves the indices still to be visited
  // unchanged. Items lifted in at k are not visited again, and so are neither logged nor filtered
  // a second time.
  for (std::size_t k = items.size(); k-- > 0;) {
    MenuItem& item = items[k];
    if (is_separator(item)) continue;
    const bool keep = keep_builtin_item(item.name);
    if (log) log("højreklik: " + item.name + " | " + item.label + " | " + (keep ? "beholdes" : "fjernes"));
    if (keep) continue;
    // The submenu is replaced, in its own place, by those of its children worth keeping. With
    // children "paste", "x" and "emoji", the items "paste" and "emoji" take its position.
    if (item.name == "moreTools") {
      std::vector<MenuItem> lifted;
      for (MenuItem& child : item.children) {
        if (keep_builtin_item(child.name) ||
            (child.name == "other" && child.kind == MenuItemKind::Command)) {
          // Must be done before the erase below, which destroys the submenu and its children.
          lifted.push_back(std::move(child));
        }
      }
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(k),
                   std::make_move_iterator(lifted.begin()), std::make_move_iterator(lifted.end()));
      continue;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
  }
  tidy_menu_separators(items);
}

void label_builtin_items(std::vector<MenuItem>& items, bool english) {
  for (MenuItem& item : items) {
    // Comes before the kind check so that items inside a submenu are renamed even though the
    // submenu itself keeps its label.
    label_builtin_items(item.children, english);
    if (item.kind != MenuItemKind::Command) continue;
    for (const BuiltinLabel& l : kBuiltinLabels) {
      if (item.name == l.name) item.label = std::string(english ? l.en : l.da);
    }
  }
}

// Marks first and erases afterwards, so each comparison sees the original neighbours. For
// separator, separator, A, separator, separator: the first pass marks positions 0, 1 and 4, the
// second skips 4 and marks 3, and only A is left.
void tidy_menu_separators(std::vector<MenuItem>& items) {
  std::vector<bool> drop(items.size(), false);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!is_separator(items[k])) continue;
    if (k == 0 || is_separator(items[k - 1])) drop[k] = true;
  }
  for (std::size_t k = items.size(); k-- > 0;) {
    if (drop[k]) continue;
    if (is_separator(items[k])) drop[k] = true;
    // Stops at the last item not already marked, since the first pass has reduced each run of
    // separators to at most one.
    break;
  }
  for (std::size_t k = items.size(); k-- > 0;) {
    if (drop[k]) items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

// The script answers with a JSON string whose content is itself JSON, so it is parsed twice. A
// failure at either level gives an empty menu, and the web view's items are then shown without
// additions.
PageMenu parse_page_menu(std::string_view script_result) {
  auto outer = parse_json_strict(script_result);
  if (!outer || !outer->is_string()) return {};
  return read_page_menu(outer->get<std::string>()).value_or(PageMenu{});
}

MenuItem create_menu_item(const MenuEntry& entry) {
  if (entry.sep) return separator_item();
  MenuAction action;
  // Without an id the action stays None, which make_menu_item() turns into a disabled item.
  if (entry.id) action = MenuAction{MenuAction::Kind::RunPageItem, *entry.id};
  return make_menu_item(entry.label, entry.checked, std::move(action));
}

MenuSpeller real_menu_speller() {
  MenuSpeller s;
  s.try_danish = [](std::string_view word) { return try_check_word_for_menu(word); };
  s.danish_suggest = [](std::string_view word) { return suggest_word(word); };
  // None means that no spelling block is shown: there is no checker, the word is correct, or no
  // suggestions could be fetched. An empty list is different: the word is wrong but nothing
  // resembles it.
  s.system_block = [](std::string_view word) -> std::optional<std::vector<std::string>> {
    auto checker = windows_spell_checker();
    if (!checker) return std::nullopt;
    if (windows_check_word(**checker, word)) return std::nullopt;
    auto got = windows_suggest(word);
    if (!got) return std::nullopt;
    return std::move(*got);
  };
  return s;
}

std::optional<std::vector<std::string>> menu_suggestions(std::string_view word, bool english,
                                                         const MenuSpeller& speller) {
  if (!english) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<MenuWordProbe> probe;
    while (!(probe = speller.try_danish(word))) {
      // Asked after a failed try, so there is at least one attempt. With 5 ms sleeps this allows
      // about 30 tries before the menu opens without suggestions.
      if (Clock::now() - start >= std::chrono::milliseconds(150)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    switch (probe->status.load) {
      case SpellerLoad::Loaded:
        if (probe->correct) return std::nullopt;
        return speller.danish_suggest(word);
      case SpellerLoad::NotLoaded:
        // The menu never waits for the dictionary to load.
        if (probe->status.configured) return std::nullopt;
        // With no dictionary configured there is nothing to wait for, so the system's checker
        // answers, as it does after a failed load and for English.
        break;
      case SpellerLoad::Failed:
        break;
    }
  }
  return speller.system_block(word);
}

void assemble_context_menu(std::vector<MenuItem>& items, const PageMenu& page,
                           const std::optional<std::vector<std::string>>& suggestions,
                           bool english) {
  std::vector<MenuItem> top;
  // Both are needed: a word without a suggestion list is correct or could not be checked, and then
  // "Add to dictionary" is left out too.
  if (page.word && suggestions) {
    for (const std::string& s : *suggestions) {
      // The suggestion is encoded here because menu_action_script() inserts ReplaceWord data as it
      // stands. AddWord below carries the plain word.
      top.push_back(make_menu_item(s, std::nullopt,
                                   {MenuAction::Kind::ReplaceWord, encode_menu_argument(s)}));
    }
    if (suggestions->empty()) {
      top.push_back(make_menu_item(english ? "No suggestions" : "Ingen forslag", std::nullopt, {}));
    }
    top.push_back(make_menu_item(english ? "Add to dictionary" : "Tilføj til ordbog",
                                 std::nullopt, {MenuAction::Kind::AddWord, *page.word}));
    top.push_back(separator_item());
  }
  for (const MenuEntry& e : page.finding) top.push_back(create_menu_item(e));
  if (!page.finding.empty()) top.push_back(separator_item());
  items.insert(items.begin(), std::make_move_iterator(top.begin()),
               std::make_move_iterator(top.end()));

  std::vector<MenuItem> middle;
  for (const MenuGroup& g : page.groups) {
    if (g.items.empty()) continue;
    MenuItem sub;
    sub.kind = MenuItemKind::Submenu;
    sub.label = g.label;
    for (const MenuEntry& e : g.items) sub.children.push_back(create_menu_item(e));
    middle.push_back(std::move(sub));
  }
  for (const MenuEntry& e : page.plain) middle.push_back(create_menu_item(e));
  if (!middle.empty()) {
    auto at = std::find_if(items.begin(), items.end(),
                           [](const MenuItem& i) { return i.name == "selectAll"; });
    // Without "selectAll" this is the end of the menu, and the closing separator added below is
    // then removed by the tidying.
    const auto index = at - items.begin();
    middle.insert(middle.begin(), separator_item());
    middle.push_back(separator_item());
    items.insert(items.begin() + index, std::make_move_iterator(middle.begin()),
                 std::make_move_iterator(middle.end()));
  }
  tidy_menu_separators(items);
}

void handle_context_menu(std::vector<MenuItem>& items, std::string_view script_result,
                         bool english, const MenuSpeller& speller) {
  const PageMenu page = parse_page_menu(script_result);
  std::optional<std::vector<std::string>> suggestions;
  if (page.word) suggestions = menu_suggestions(*page.word, english, speller);
  assemble_context_menu(items, page, suggestions, english);
}

std::string encode_menu_argument(std::string_view text) {
  try {
    // The strict handler throws on invalid UTF-8; the catch then gives an empty string literal, so
    // the script built around it still parses.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return "\"\"";
  }
}

std::string menu_action_script(const MenuAction& action) {
  switch (action.kind) {
    case MenuAction::Kind::RunPageItem:
      // The page item's id is still raw and is encoded here: a"b is passed as "a\"b". Encoding
      // ReplaceWord data here as well would put visible quotes into the text.
      return "window.__kxMenu && window.__kxMenu.run(" + encode_menu_argument(action.data) + ")";
    case MenuAction::Kind::ReplaceWord:
      return "window.__kxMenu && window.__kxMenu.replaceWord(" + action.data + ")";
    case MenuAction::Kind::AddWord:
    // Neither kind calls the page, so the script returned is empty.
    case MenuAction::Kind::None:
      break;
  }
  return {};
}

}  // namespace penvik
