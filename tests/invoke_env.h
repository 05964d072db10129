// Runs the built `invoke` tool (the real dispatcher and platform layer) from a
// test, in the environment of the test process.
#pragma once

#include <glib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace penvik::testing {

struct InvokeRun {
  int status = -1;
  std::vector<Json> lines;  // every JSON line the tool printed
  std::string err;

  // The answers in call order: {"ok": ...} or {"err": ...} per call.
  std::vector<Json> answers() const {
    std::vector<Json> out;
    for (const Json& line : lines) {
      if (!line.contains("call")) continue;
      Json a = Json::object();
      if (line.contains("ok")) a["ok"] = line["ok"];
      if (line.contains("err")) a["err"] = line["err"];
      out.push_back(std::move(a));
    }
    return out;
  }
};

inline std::filesystem::path invoke_binary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "invoke";
}

// NAME JSON pairs, as on the tool's command line.
inline InvokeRun run_invoke(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{invoke_binary().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  InvokeRun run;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &status, &error)) {
    run.err = error ? error->message : "spawn failed";
    g_clear_error(&error);
    return run;
  }
  run.status = status;
  run.err = err ? err : "";
  std::istringstream in(out ? out : "");
  for (std::string line; std::getline(in, line);) {
    if (auto parsed = parse_json(line)) run.lines.push_back(*parsed);
  }
  g_free(out);
  g_free(err);
  return run;
}

}  // namespace penvik::testing
