// Test bed of the document commands: a throw-away HOME with a library, the
// version history open in it, fresh registries, and calls through the
// dispatcher as a page makes them.
#pragma once

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "core/language.h"
#include "core_env.h"
#include "document/document.h"
#include "history/history.h"
#include "main_loop.h"
#include "platform/clock.h"
#include "settings/settings.h"
#include "windows/session.h"
#include "windows/windows.h"

namespace penvik::testing {

namespace stdfs = std::filesystem;

// One call through the dispatcher, answered on the main loop.
inline Reply invoke(std::string_view name, const Json& args, std::string_view window = "main") {
  CallContext ctx;
  ctx.window = std::string(window);
  auto answer = std::make_shared<std::optional<Reply>>();
  const bool known =
      dispatch_command(name, args, std::move(ctx), [answer](Reply r) { *answer = std::move(r); });
  if (!known) return fail("unknown command");
  if (!run_until([&] { return answer->has_value(); })) return fail("no answer");
  return std::move(**answer);
}

inline std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<stdfs::path> files_in(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A HOME with the library ~/Documents/Penvik in the settings and the version
// history open; every registry starts empty.
class DocumentBed {
 public:
  DocumentBed() {
    static const bool registered = [] {
      register_document_commands();
      return true;
    }();
    (void)registered;
    set_ui_english(false);
    reset_app_state_for_testing();
    reset_window_state_for_testing();
    reset_session_for_testing();
    clear_settings_cache_for_testing();
    stdfs::create_directories(library());
    Settings s = default_settings();
    s.libraries = {library()};
    s.authorName = "Ruth";
    (void)write_settings(s);
    (void)open_history_db();
  }
  ~DocumentBed() {
    set_history_db_for_testing(nullptr);
    clear_settings_cache_for_testing();
    clear_clock_for_testing();
    reset_app_state_for_testing();
  }
  DocumentBed(const DocumentBed&) = delete;
  DocumentBed& operator=(const DocumentBed&) = delete;

  const stdfs::path& home() const { return home_.home(); }
  stdfs::path library() const { return home() / "Documents" / "Penvik"; }
  stdfs::path backups() const { return home_.data() / "backup"; }
  stdfs::path data() const { return home_.data(); }
  ScopedEnv& env() { return home_.env(); }

  // A text file of the library with the given bytes.
  stdfs::path text(const std::string& name, std::string_view bytes) const {
    stdfs::path p = library() / name;
    write_bytes(p, bytes);
    return p;
  }

 private:
  TempHome home_;
};

inline Json open_args(const stdfs::path& p) { return Json{{"path", p.string()}}; }

inline Json save_args(const stdfs::path& p, std::string_view text, Json extra = Json::object()) {
  Json req = {
      {"path", p.string()}, {"text", std::string(text)}, {"authors", Json::array()}, {"cursor", 0}};
  for (auto& [k, v] : extra.items()) req[k] = v;
  return Json{{"req", req}};
}

}  // namespace penvik::testing
