// The native context menu of every window: the webview's built-in items,
// filtered, and the program's own items that the page describes through its
// global `__kxMenu`, with the speller's suggestions for the word under the
// pointer. This module holds the menu as plain data and the rules that shape
// it; src/shell/webview_menu.cpp reads and writes the webview's menus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "spelling/spelling.h"

namespace penvik {

// What choosing one of the program's items does.
struct MenuAction {
  enum class Kind { None, RunPageItem, ReplaceWord, AddWord };
  Kind kind = Kind::None;
  // RunPageItem: the entry's id; ReplaceWord: the suggestion, already
  // encoded as a JSON string; AddWord: the word as the page reported it.
  std::string data;
  bool operator==(const MenuAction&) const = default;
};

enum class MenuItemKind { Command, CheckBox, Separator, Submenu };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Command;
  std::string name;  // built-in items: the platform's name; the program's own: empty
  std::string label;
  bool enabled = true;
  std::optional<bool> checked;
  MenuAction action;
  std::vector<MenuItem> children;  // Submenu
  // The webview's own item, kept as it came (built-in items only).
  std::shared_ptr<void> native;
};

// The page's description (`PageMenu`, `Group`, `Entry`).
struct MenuEntry {
  std::optional<std::string> id;
  std::string label;
  bool sep = false;
  std::optional<bool> checked;
};
struct MenuGroup {
  std::string label;
  std::vector<MenuEntry> items;
};
struct PageMenu {
  std::optional<std::string> word;
  std::vector<MenuEntry> finding;
  std::vector<MenuGroup> groups;
  std::vector<MenuEntry> plain;
};

// The script the web process runs in the page when a menu opens.
inline constexpr std::string_view kPageMenuScript =
    "window.__kxMenu ? window.__kxMenu.context() : null";

bool keep_builtin_item(std::string_view name);

// Removes the built-in items the program does not keep and lifts the kept
// children of "moreTools" into its place. `log`, when given, receives one
// line per non-separator item, last item first.
void filter_builtin_menu(std::vector<MenuItem>& items,
                         const std::function<void(const std::string&)>& log = {});

// Gives the kept built-in items their labels in the interface language: the
// webview names them in the language of the process's locale instead.
void label_builtin_items(std::vector<MenuItem>& items, bool english);

// Removes leading, trailing and doubled separators.
void tidy_menu_separators(std::vector<MenuItem>& items);

// The script result as JSON text: null or a string holding the description.
// Anything else, or a description that does not read, gives an empty one.
PageMenu parse_page_menu(std::string_view script_result);

MenuItem create_menu_item(const MenuEntry& entry);

// The speller as the menu sees it; tests give their own.
struct MenuSpeller {
  // Waits at most a moment: nothing while the Danish speller stays busy.
  std::function<std::optional<MenuWordProbe>(std::string_view word)> try_danish;
  std::function<std::vector<std::string>(std::string_view word)> danish_suggest;
  // The system checker: nothing when it cannot run or the word is correct;
  // otherwise its suggestions.
  std::function<std::optional<std::vector<std::string>>(std::string_view word)> system_block;
};
MenuSpeller real_menu_speller();

// The suggestions for the spelling block, or nothing when no block is shown.
std::optional<std::vector<std::string>> menu_suggestions(std::string_view word, bool english,
                                                         const MenuSpeller& speller);

// Puts the spelling block, the finding entries and the middle block into the
// filtered built-in menu, then tidies it.
void assemble_context_menu(std::vector<MenuItem>& items, const PageMenu& page,
                           const std::optional<std::vector<std::string>>& suggestions,
                           bool english);

// The whole run on a filtered menu: description, speller, assembly.
void handle_context_menu(std::vector<MenuItem>& items, std::string_view script_result,
                         bool english, const MenuSpeller& speller);

// The script a chosen item runs in the page; empty for AddWord and None.
std::string menu_action_script(const MenuAction& action);

// A text as a JSON string; an empty JSON string when it cannot be encoded.
std::string encode_menu_argument(std::string_view text);

}  // namespace penvik
