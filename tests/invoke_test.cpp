// The command-line tool that runs commands through the real dispatcher: it
// must show what the program does.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core_env.h"
#include "invoke_env.h"

namespace fs = std::filesystem;

namespace {

using penvik::testing::invoke_binary;
using penvik::testing::InvokeRun;
using penvik::testing::run_invoke;

TEST(InvokeTool, AQuitDoesNotEndTheRunAndLaterCallsAreAnswered) {
  penvik::testing::TempHome home;
  InvokeRun run = run_invoke({"request_quit", "{}", "ui_language", "{}"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> calls;
  bool quit_requested = false;
  for (const auto& line : run.lines) {
    if (line.contains("call")) calls.push_back(line["call"].get<std::string>());
    if (line.value("event", "") == "quit-requested") quit_requested = true;
  }
  EXPECT_TRUE(quit_requested);
  EXPECT_EQ(calls, (std::vector<std::string>{"request_quit", "ui_language"}))
      << ::testing::PrintToString(run.lines);
  // The calling window answering ends the quit: printed (while quit_app
  // runs, before its answer), not acted on.
  InvokeRun answered = run_invoke({"request_quit", "{}", "quit_app", "{}", "ui_language", "{}"});
  ASSERT_EQ(answered.status, 0) << answered.err;
  std::vector<std::string> seen;
  for (const auto& line : answered.lines) {
    if (line.contains("call")) seen.push_back(line["call"].get<std::string>());
    if (line.contains("exit")) seen.push_back("exit " + penvik::to_compact(line["exit"]));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"request_quit", "exit 0", "quit_app", "ui_language"}));
}

// The set-up steps that need no window run: the search index and the
// version history exist in the data folder afterwards.
TEST(InvokeTool, RunsTheWindowlessSetUpSteps) {
  penvik::testing::TempHome home;
  InvokeRun run = run_invoke({"ui_language", "{}"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(home.data() / "search.sqlite"));
  EXPECT_TRUE(fs::exists(home.data() / "historik.sqlite"));
}

// The history commands through the tool: a kept text is listed, named,
// fetched; the set-up step opened the history they use.
TEST(InvokeTool, HistoryCommandsWorkOnTheOpenedHistory) {
  penvik::testing::TempHome home;
  InvokeRun run = run_invoke({"history_keep", R"({"path":"/t/a.md","text":"æøå","authors":[]})",
                              "history_label", R"({"id":1,"label":"  Sendt "})",
                              "history_list", R"({"path":"/t/a.md"})",
                              "history_get", R"({"id":1})"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<penvik::Json> answers;
  for (const auto& line : run.lines) {
    if (line.contains("call")) answers.push_back(line.contains("ok") ? line["ok"] : line["err"]);
  }
  ASSERT_EQ(answers.size(), 4u) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(answers[0], nullptr);
  EXPECT_EQ(answers[1], nullptr);
  ASSERT_EQ(answers[2].size(), 1u) << answers[2];
  EXPECT_EQ(answers[2][0]["source"], "restore");
  EXPECT_EQ(answers[2][0]["label"], "Sendt");
  EXPECT_EQ(answers[2][0]["chars"], 6);
  EXPECT_EQ(penvik::to_compact(answers[3]), R"({"text":"æøå","authors":[]})")
      << ::testing::PrintToString(run.lines);
}

// Without KX_TEST the tool runs in the user's own HOME: opening a text
// there notes it as recent, which in the program rewrites the launcher's
// entry; the tool leaves the desktop's entries alone.
TEST(InvokeTool, NeverWritesTheDesktopEntriesOfTheRealUser) {
  penvik::testing::TempHome home;
  home.env().unset("KX_TEST");
  const fs::path lib = home.home() / "Tekster";
  fs::create_directories(lib);
  { std::ofstream(lib / "a.md") << "Et ord.\n"; }
  fs::create_directories(home.data());
  {
    std::ofstream settings(home.data() / "settings.json");
    settings << penvik::Json{{"libraries", {lib.string()}}, {"startWithWindows", true}}.dump();
  }
  InvokeRun run = run_invoke({"--wait", "1500", "open_document",
                              penvik::Json{{"path", (lib / "a.md").string()}}.dump()});
  ASSERT_EQ(run.status, 0) << run.err;
  bool opened = false;
  for (const auto& line : run.lines) opened = opened || (line.contains("call") && line.contains("ok"));
  EXPECT_TRUE(opened) << ::testing::PrintToString(run.lines);
  const fs::path share = home.home() / ".local" / "share";
  EXPECT_FALSE(fs::exists(share / "applications")) << "launcher entry written";
  EXPECT_FALSE(fs::exists(share / "recently-used.xbel")) << "recent files written";
  EXPECT_FALSE(fs::exists(home.home() / ".config" / "autostart")) << "autostart written";
}

// A save killed between writing the file and storing its version: the next
// opening finds the program's own text, not a change made outside.
TEST(InvokeTool, AVersionStoredAfterAKilledSaveIsTheProgramsOwn) {
  penvik::testing::TempHome home;
  const fs::path library = home.home() / "Tekster";
  fs::create_directories(library);
  fs::create_directories(home.data());
  std::ofstream(home.data() / "settings.json")
      << penvik::to_compact(penvik::Json{{"libraries", {library.string()}}});
  const fs::path text = library / "kapitel.md";
  std::ofstream(text) << "Første udgave.\n";
  const std::string open = penvik::to_compact(penvik::Json{{"path", text.string()}});
  const std::string save = penvik::to_compact(penvik::Json{
      {"req", {{"path", text.string()}, {"text", "Skrevet i programmet.\n"}, {"authors", penvik::Json::array()}, {"cursor", 0}}}});

  InvokeRun first = run_invoke({"open_document", open});
  ASSERT_EQ(first.status, 0) << first.err;
  {
    penvik::testing::ScopedEnv kill;
    kill.set("LD_PRELOAD", (invoke_binary().parent_path() / "libkill_after_rename.so").string());
    kill.set("KX_KILL_AFTER_RENAME", text.string());
    InvokeRun killed = run_invoke({"open_document", open, "save_document", save});
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
        << "status " << killed.status << ": " << ::testing::PrintToString(killed.lines);
  }
  std::ifstream in(text);
  ASSERT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "Skrevet i programmet.\n");

  InvokeRun again = run_invoke({"open_document", open, "history_list", open});
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(again.lines.size(), 2u) << ::testing::PrintToString(again.lines);
  EXPECT_EQ(again.lines[0]["ok"]["external"], penvik::Json::array()) << again.lines[0];
  std::vector<std::string> sources;
  for (const auto& v : again.lines[1]["ok"]) sources.push_back(v["source"].get<std::string>());
  EXPECT_EQ(sources, (std::vector<std::string>{"app", "first"})) << again.lines[1];

  // A change made outside afterwards is one.
  std::ofstream(text) << "Rettet i et andet program.\n";
  InvokeRun outside = run_invoke({"open_document", open, "history_list", open});
  ASSERT_EQ(outside.lines.size(), 2u) << ::testing::PrintToString(outside.lines);
  EXPECT_EQ(outside.lines[1]["ok"][0]["source"], "external") << outside.lines[1];
}

// An error of the system reaches the writer in the interface language.
TEST(InvokeTool, AFileErrorIsInTheInterfaceLanguage) {
  penvik::testing::TempHome home;
  const fs::path library = home.home() / "Tekster";
  fs::create_directories(library);
  fs::create_directories(home.data());
  home.env().unset("KX_SPROG");
  std::ofstream(library / "fil.md") << "x\n";
  // A new folder asked for inside a file.
  const std::string in_file =
      penvik::to_compact(penvik::Json{{"dir", (library / "fil.md").string()}});
  for (const auto& [language, want] :
       {std::pair{"da", "Mappen kunne ikke oprettes: Ikke en mappe"},
        std::pair{"en", "The folder could not be created: Not a folder"}}) {
    std::ofstream(home.data() / "settings.json")
        << penvik::to_compact(penvik::Json{{"libraries", {library.string()}}, {"language", language}});
    InvokeRun run = run_invoke({"create_folder", in_file});
    ASSERT_EQ(run.lines.size(), 1u) << ::testing::PrintToString(run.lines) << run.err;
    EXPECT_EQ(run.lines[0].value("err", penvik::Json()), want) << run.lines[0];
  }
}

// A link written "HTTP://" reaches the desktop's browser (a script standing
// in for it, set as the handler of web addresses), its scheme in lower case.
TEST(InvokeTool, AWebAddressInCapitalsIsOpenedByTheDesktopsBrowser) {
  penvik::testing::TempHome home;
  const fs::path apps = home.home() / "data" / "applications";
  const fs::path config = home.home() / "config";
  fs::create_directories(apps);
  fs::create_directories(config);
  home.env().set("XDG_DATA_HOME", (home.home() / "data").string());
  home.env().set("XDG_CONFIG_HOME", config.string());
  const fs::path seen = home.home() / "seen.txt";
  const fs::path browser = home.home() / "browser.sh";
  {
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > " << seen.string() << ".part && mv "
                           << seen.string() << ".part " << seen.string() << "\n";
    std::ofstream(apps / "fakebrowser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fakebrowser.desktop\n"
           "x-scheme-handler/https=fakebrowser.desktop\n";
  }
  fs::permissions(browser, fs::perms::owner_all);

  InvokeRun run = run_invoke({"open_url", R"({"url":"HTTP://127.0.0.1/Side"})"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 1u) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(penvik::to_compact(run.lines[0]), R"({"call":"open_url","ok":null})");
  // The browser runs on its own; give it a generous while to write.
  for (int i = 0; i < 600 && !fs::exists(seen); ++i) g_usleep(50 * 1000);
  std::ifstream in(seen);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "http://127.0.0.1/Side");

  InvokeRun refused = run_invoke({"open_url", R"({"url":"mailto:ann@example.org"})"});
  ASSERT_EQ(refused.lines.size(), 1u) << ::testing::PrintToString(refused.lines);
  EXPECT_TRUE(refused.lines[0].contains("err")) << ::testing::PrintToString(refused.lines);
}

}  // namespace
