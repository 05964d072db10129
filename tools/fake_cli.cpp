// A stand-in for the Claude and Codex command-line tools in tests. Linked
// into a test's own bin folder as `claude` and `codex`; the name it was
// started under is its role.
//
//   PENVIK_FAKE_CLI     a JSON file: {"claude": SCENARIO, "codex": SCENARIO}
//   PENVIK_FAKE_RECORD  a folder for what it saw, one file per item:
//     ROLE.pid          its process id, written first
//     ROLE.argv         its arguments, each ended by a NUL
//     ROLE.cwd          its working folder
//     ROLE.env          "NAME=value" lines of the variables that matter to the
//                       tools (ANTHROPIC_*, CLAUDE_CODE_*, OPENAI_*, CODEX_*)
//     ROLE.stdin        what it read on standard input
//     ROLE.schema       codex: a copy of the file after --output-schema
//     ROLE.grandchild   the process id of a grandchild it started
//     ROLE.runs         one line per start
//
// SCENARIO: {"auth": {"text": T, "code": N}   answer to "auth status" (claude)
//                                             or "login status" (codex);
//                     {"hang": true}           never answers
//            "skip_stdin": true                exit without reading stdin
//            "steps": [STEP, ...], "exit": N}
// STEP: {"line": T, "times": N}  T and a line feed on standard output, N times (1)
//       {"hex": "ff fe 0a"}  raw bytes on standard output
//       {"stderr": T, "times": N}  T on standard error, N times (1)
//       {"answer": T}  T into the file after -o (codex)
//       {"answer_hex": "7b 7d"}  these bytes into the file after -o (codex)
//       {"big": N, "head": T1, "tail": T2}  T1, N bytes "x", T2 and a line
//                      feed on standard output; with "to_answer": true, the
//                      same without the line feed into the file after -o
//       {"sleep_ms": N}  {"hang": true}  {"grandchild": true}  {"exit": N}
//       {"hold_file": "/path"}  go on once that file exists (ten minutes at
//                      most): a test that must act while the answer is on
//                      its way releases it itself, however slow the machine

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using penvik::Json;

std::string g_role;
fs::path g_record;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void record(const std::string& item, std::string_view bytes, bool append = false) {
  if (g_record.empty()) return;
  const fs::path target = g_record / (g_role + "." + item);
  if (append) {
    std::ofstream(target, std::ios::binary | std::ios::app) << bytes;
    return;
  }
  // Whole files only: a test may be waiting for this one to appear.
  const fs::path tmp = g_record / ("." + g_role + "." + item + "." + std::to_string(getpid()));
  std::ofstream(tmp, std::ios::binary) << bytes;
  fs::rename(tmp, target);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string from_hex(std::string_view hex) {
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

[[noreturn]] void hang() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  g_role = fs::path(argv[0]).filename().string();
  Json scenario = Json::object();
  if (const char* file = std::getenv("PENVIK_FAKE_CLI")) {
    if (auto parsed = penvik::parse_json(read_file(file)); parsed && parsed->contains(g_role))
      scenario = (*parsed)[g_role];
  }
  if (const char* folder = std::getenv("PENVIK_FAKE_RECORD")) g_record = folder;

  std::vector<std::string> args(argv + 1, argv + argc);
  record("runs", "run\n", true);
  std::string joined;
  for (const auto& a : args) joined += a + '\0';
  record("argv", joined);
  record("cwd", fs::current_path().string());
  std::string env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    for (std::string_view prefix : {"ANTHROPIC_", "CLAUDE_CODE_", "OPENAI_", "CODEX_"})
      if (entry.starts_with(prefix)) env += std::string(entry) + "\n";
  }
  record("env", env);
  record("pid", std::to_string(getpid()));

  const bool status_call =
      args.size() >= 2 && ((g_role == "claude" && args[0] == "auth" && args[1] == "status") ||
                           (g_role == "codex" && args[0] == "login" && args[1] == "status"));
  if (status_call) {
    const Json auth = scenario.value("auth", Json::object());
    if (auth.value("hang", false)) hang();
    write_all(1, auth.value("text", ""));
    return auth.value("code", 0);
  }

  fs::path answer_file;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--output-schema") record("schema", read_file(args[i + 1]));
    if (args[i] == "-o") answer_file = args[i + 1];
  }

  if (!scenario.value("skip_stdin", false)) {
    std::string input;
    char buf[4096];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      input.append(buf, static_cast<std::size_t>(n));
    }
    record("stdin", input);
  }

  for (const Json& step : scenario.value("steps", Json::array())) {
    if (step.contains("line")) {
      const std::string text = step["line"].get<std::string>() + "\n";
      for (int i = 0; i < step.value("times", 1); ++i) write_all(1, text);
    }
    if (step.contains("hex")) write_all(1, from_hex(step["hex"].get<std::string>()));
    if (step.contains("stderr")) {
      const std::string text = step["stderr"].get<std::string>();
      for (int i = 0; i < step.value("times", 1); ++i) write_all(2, text);
    }
    if (step.contains("answer") && !answer_file.empty())
      std::ofstream(answer_file, std::ios::binary) << step["answer"].get<std::string>();
    if (step.contains("answer_hex") && !answer_file.empty())
      std::ofstream(answer_file, std::ios::binary) << from_hex(step["answer_hex"].get<std::string>());
    if (step.contains("big")) {
      const std::string head = step.value("head", "");
      const std::string tail = step.value("tail", "");
      const std::size_t n = step["big"].get<std::size_t>();
      const std::string fill(64 * 1024, 'x');
      auto write_big = [&](auto&& put) {
        put(head);
        for (std::size_t done = 0; done < n; done += fill.size())
          put(std::string_view(fill).substr(0, std::min(fill.size(), n - done)));
        put(tail);
      };
      if (step.value("to_answer", false)) {
        if (!answer_file.empty()) {
          std::ofstream out(answer_file, std::ios::binary);
          write_big([&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
        }
      } else {
        write_big([](std::string_view piece) { write_all(1, piece); });
        write_all(1, "\n");
      }
    }
    if (step.contains("sleep_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    if (step.contains("hold_file")) {
      const fs::path gate = step["hold_file"].get<std::string>();
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      std::error_code ec;
      while (!fs::exists(gate, ec) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (step.contains("grandchild")) {
      const pid_t pid = fork();
      if (pid == 0) hang();
      record("grandchild", std::to_string(pid));
    }
    if (step.value("hang", false)) hang();
    if (step.contains("exit")) return step["exit"].get<int>();
  }
  return scenario.value("exit", 0);
}
