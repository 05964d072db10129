// Runs commands through the real dispatcher, as a page would, in the data
// folder and HOME of the environment.
//
//   invoke [--label LABEL] [--wait MS] NAME JSON [NAME JSON ...]
//
// A JSON of the form @PATH is read from that file (for arguments longer than
// a command line allows).
// The calls run in order, each answered before the next starts. Output, one
// JSON line each:
//   {"call":NAME,"ok":ANSWER}  or  {"call":NAME,"err":FAILURE}
//   {"event":NAME,"to":LABEL,"payload":PAYLOAD}   to is "*" for every window
//   {"progress":RECORD}                           a record on the call's channel
//   {"exit":CODE}                                 the program would end here
// LABEL is the calling window ("main" by default). --wait keeps the main loop
// running MS milliseconds after the last answer so that late events arrive.
// Exit code 0, or 2 for a usage error or an argument that is not JSON.

#include <glib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "core/events.h"
#include "core/json.h"
#include "core/language.h"
#include "platform/desktop_entry.h"
#include "settings/settings.h"
#include "start/setup.h"
#include "windows/desktop.h"

namespace {

using penvik::Json;

std::mutex g_out_mutex;

void print_line(const Json& line) {
  const std::string text = penvik::to_compact(line) + "\n";
  std::lock_guard lock(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Events may come from any thread; each is printed as it is sent.
class PrintingSink : public penvik::EventSink {
 public:
  void emit(std::string_view name, const Json& payload, std::string_view to) override {
    Json line = Json::object();
    line["event"] = std::string(name);
    line["to"] = to.empty() ? std::string("*") : std::string(to);
    line["payload"] = payload;
    print_line(line);
  }
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "invoke: %s\nusage: invoke [--label LABEL] [--wait MS] NAME JSON [NAME JSON ...]\n",
               why);
  std::exit(2);
}

struct Call {
  std::string name;
  Json args;
};

}  // namespace

int main(int argc, char** argv) {
  std::string label = "main";
  long wait_ms = 0;
  std::vector<std::string_view> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--label" || a == "--wait") {
      if (i + 1 >= argc) usage("missing value");
      std::string_view v = argv[++i];
      if (a == "--label") {
        label = std::string(v);
      } else {
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), wait_ms);
        if (ec != std::errc() || ptr != v.data() + v.size() || wait_ms < 0) usage("bad --wait");
      }
      continue;
    }
    rest.push_back(a);
  }
  if (rest.empty() || rest.size() % 2 != 0) usage("expected NAME JSON pairs");

  std::vector<Call> calls;
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    std::string text(rest[i + 1]);
    if (text.starts_with('@')) {
      std::ifstream in(text.substr(1), std::ios::binary);
      if (!in) usage("an @file that cannot be read");
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
    auto parsed = penvik::parse_json_strict(text);
    if (!parsed) {
      std::fprintf(stderr, "invoke: arguments of %.*s are not JSON: %s\n",
                   static_cast<int>(rest[i].size()), rest[i].data(),
                   parsed.error().message.c_str());
      return 2;
    }
    calls.push_back({std::string(rest[i]), std::move(*parsed)});
  }

  // The commands run in the user's own HOME; the desktop's entries for the
  // real program are not this tool's to rewrite.
  penvik::keep_off_desktop_files();
  PrintingSink sink;
  penvik::set_event_sink(&sink);
  // The calling window is the only window. Asking the program to exit (the
  // last window answered a quit) is printed, and the calls go on.
  penvik::DesktopOps ops = penvik::shell_desktop_ops();
  ops.window_labels = [label] { return std::vector<std::string>{label}; };
  ops.window_exists = [label](std::string_view l) { return l == label; };
  ops.exit = [](int code) {
    Json line = Json::object();
    line["exit"] = code;
    print_line(line);
    return true;
  };
  penvik::set_desktop_ops_for_testing(std::move(ops));
  // What the program does at start without a window: language, search index,
  // library folders, version history.
  penvik::run_windowless_setup();
  penvik::register_all_commands();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  for (const Call& call : calls) {
    bool answered = false;
    auto respond = [&](penvik::Reply reply) {
      Json line = Json::object();
      line["call"] = call.name;
      if (reply) {
        line["ok"] = std::move(*reply);
      } else {
        line["err"] = penvik::failure_json(reply.error());
      }
      print_line(line);
      answered = true;
      if (g_main_loop_is_running(loop)) g_main_loop_quit(loop);
    };
    penvik::CallContext ctx;
    ctx.window = label;
    ctx.progress.send_fn = [](const Json& record) {
      Json line = Json::object();
      line["progress"] = record;
      print_line(line);
    };
    if (!penvik::dispatch_command(call.name, call.args, std::move(ctx), respond)) {
      respond(std::unexpected(penvik::Error(penvik::command_not_found_text(call.name))));
    }
    while (!answered) g_main_loop_run(loop);
  }

  if (wait_ms > 0) {
    g_timeout_add(
        static_cast<guint>(wait_ms),
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
  }

  // Tasks may still run on pool threads; leave without tearing anything down.
  std::fflush(stdout);
  std::_Exit(0);
}
