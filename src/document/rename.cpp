/*
 * Gives an open text a new name, then carries what is filed under the old path over to the new
 * one. The name is settled first, and check_new_name either yields the target or ends the call
 * before any record changes. The open-document table, the backed-up keys, the history, the window
 * and the session follow in turn, each lock released before the next is taken. The command at the
 * end converts paths between page and disk form around the same function.
 */
#include "document/rename.h"

#include <sys/stat.h>

#include "core/command.h"
#include "core/language.h"
#include "core/log.h"
#include "document/document.h"
#include "history/history.h"
#include "library/library.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "windows/session.h"

namespace penvik {
namespace fs = std::filesystem;

namespace {

// The part after the last "." when a name stands before it.
std::string_view extension_part(std::string_view name) {
  // "a.tar.gz" gives "gz"; ".notes" and "notes" give nothing.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

Result<fs::path> rename_open_document(std::string_view window, const fs::path& path,
                                      std::string_view new_name, bool numbered) {
  std::string chosen(new_name);
  if (numbered) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || path == parent) {
      return fail(trs("Ingen mappe over.", "There is no folder above."));
    }
    // A name with a dot after its first character is probed as it stands. Otherwise the old
    // extension is added for the probe: "Brev" for "ny.md" looks for "Brev.md", then "Brev 2.md".
    const auto own_dot = new_name.find('.');
    std::string suffix;
    if (own_dot == std::string_view::npos || own_dot == 0) {
      const std::string_view ext = extension_part(path.filename().native());
      if (!ext.empty()) suffix = "." + std::string(ext);
    }
    const std::string own_key = document_key(path.native());
    bool found = false;
    for (int n = 1; n <= 9 && !found; ++n) {
      std::string base(new_name);
      if (n > 1) base += " " + std::to_string(n);
      const fs::path candidate = parent / (base + suffix);
      // The text's own present name counts as free, so a rename to the same name doesn't move on
      // to " 2".
      if (!file_system().lstat(candidate) || document_key(candidate.native()) == own_key) {
        // The suffix served only the probe; check_new_name gets the name without it.
        chosen = base;
        found = true;
      }
    }
    if (!found) {
      return fail(trs("Der findes allerede noget med det navn.",
                      "Something with that name already exists."));
    }
  }
  auto renamed = check_new_name(path, chosen);
  if (!renamed) return std::unexpected(renamed.error());
  const fs::path& target = *renamed;

  // The file is renamed; the records follow, one lock after the other.
  if (auto docs = app_state().documents.lock()) {
    if (auto doc = find_open_document(**docs, path.native())) {
      doc->path = target.native();
      insert_open_document(**docs, target.native(), std::move(*doc));
    }
  }
  if (auto backed = app_state().backed_up.lock()) (*backed)->insert(document_key(target.native()));
  // The versions go with the text: a new text given the old name starts afresh.
  if (auto db = shared_history_db()) {
    // A failure here is only logged, since the file already has its new name and the call must
    // still return it.
    if (auto moved = move_history(*db, path.native(), target.native()); !moved) {
      write_log("versionerne fulgte ikke med: " + moved.error().message);
    }
  }
  retitle_document_window(window, target);
  follow_moved_in_session(path, path, target);
  write_log("ny tekst fik navn efter første linje");
  return target;
}

void register_rename_commands() {
  bind_command("rename_open_document", [](const CallContext& ctx, const Json& args) -> Reply {
    const std::string path = path_from_page(args.value("path", std::string()));
    const std::string name = args.value("newName", std::string());
    // A missing or non-boolean value counts as false instead of failing the call.
    const bool numbered =
        args.contains("numbered") && args["numbered"].is_boolean() && args["numbered"].get<bool>();
    auto renamed = rename_open_document(ctx.window, fs::path(path), name, numbered);
    if (!renamed) return std::unexpected(renamed.error());
    return Json(path_to_page(renamed->native()));
  });
}

}  // namespace penvik
