// Runs a language-model command through the real dispatcher (`invoke`) with
// the fake `claude` tool answering: the model's answer is given as raw JSON
// text, so repeated members reach the program as the model wrote them. Also
// what the fake received (prompt, schema), the progress records, the log.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "fake_cli_env.h"
#include "fake_provider_env.h"
#include "invoke_env.h"
#include "own_keyring.h"

namespace penvik::testing {

struct ModelRun {
  Json answer;                 // {"ok": …} or {"err": …}
  std::vector<Json> progress;  // the records on the call's channel, in order
  std::string raw;             // everything the tool printed, for messages
};

// What a call answers, as ModelRun::answer holds it.
inline Json answer_ok(Json value) { return Json{{"ok", std::move(value)}}; }
inline Json answer_err(const std::string& message) { return Json{{"err", message}}; }

// The random suffixes of the tag names in a prompt as "########".
inline std::string masked_nonces(const std::string& text) {
  return std::regex_replace(text, std::regex("(tekst|opgave|katalog)-[0-9a-f]{8}"), "$1-########");
}

inline std::string test_fixture(const std::string& name) {
  std::ifstream in(std::string(PENVIK_TEST_DATA) + "/ai/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ModelCommandEnv {
 public:
  // Without `with_claude` no tool is installed and nothing is chosen: the
  // program must find a provider itself.
  explicit ModelCommandEnv(bool with_claude = true) {
    cli_.env().set("KX_TEST", "1");
    cli_.env().set("KX_SPROG", "da");
    if (!with_claude) {
      cli_.env().unset("KX_AI");
      return;
    }
    cli_.install("claude");
    cli_.env().set("KX_AI", "claude");
  }

  void english(bool on) { cli_.env().set("KX_SPROG", on ? "en" : "da"); }

  // The fake's stream: the sign-in line, `before` (raw lines), and a result
  // whose structured answer is `structured`, JSON text as given.
  void answer_with(const std::string& structured, const std::vector<std::string>& before = {}) {
    Json steps = Json::array({Json{{"line", R"({"type":"system","subtype":"init","apiKeySource":"none"})"}}});
    for (const auto& line : before) steps.push_back(Json{{"line", line}});
    steps.push_back(Json{{"line", R"({"type":"result","is_error":false,"structured_output":)" + structured + "}"}});
    cli_.scenario(Json{{"claude", Json{{"steps", steps}}}});
  }

  ModelRun call(const std::string& command, const Json& args) {
    cli_.clear_record();
    const InvokeRun run = run_invoke({command, to_compact(args)});
    ModelRun out;
    for (const Json& line : run.lines) {
      out.raw += to_compact(line) + "\n";
      if (line.contains("progress")) out.progress.push_back(line["progress"]);
    }
    out.raw += run.err;
    const auto answers = run.answers();
    if (answers.size() == 1) out.answer = answers[0];
    return out;
  }

  // What the fake read on its standard input, the suffixes masked.
  std::string prompt_seen() const { return masked_nonces(cli_.recorded("claude", "stdin")); }
  // The argument after --json-schema.
  std::string schema_seen() const {
    const auto argv = cli_.recorded_argv("claude");
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--json-schema") return argv[i + 1];
    return {};
  }
  bool model_asked() const { return cli_.has_record("claude", "stdin"); }

  std::string log() const {
    std::ifstream in(cli_.data() / "log" / "penvik.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FakeCliEnv& cli() { return cli_; }

 private:
  FakeCliEnv cli_;
};

// Gemini chosen, on the fake web service, its key stored with secret-tool in a
// keyring of the test's own.
class GeminiOnFakeServer {
 public:
  explicit GeminiOnFakeServer(ModelCommandEnv& env) : keyring_(env.cli().home(), true) {
    if (!keyring_.error().empty()) {
      error_ = keyring_.error();
      return;
    }
    if (!server_.error().empty()) {
      error_ = server_.error();
      return;
    }
    env.cli().env().set("DBUS_SESSION_BUS_ADDRESS", keyring_.address());
    env.cli().env().set("KX_AI", "gemini");
    server_.point(env.cli().env(), "KX_GEMINI_URL");
    if (!secret_tool_store(keyring_.address(), "Penvik/Gemini", "AIza-test-key-5c1d"))
      error_ = "secret-tool could not store the key";
  }
  // Empty when all is set up; else why not.
  const std::string& error() const { return error_; }
  // The model's structured answer, JSON text as given.
  void answer_with(const std::string& structured) {
    const Json body{{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", structured}}})}}}}})}};
    server_.scenario(Json{{"gemini", Json::array({Json{{"json", body}}})}});
  }
  std::vector<Json> requests() const { return server_.requests(); }
  // The answers of the Gemini route as the fake takes them (tools/fake_provider.cpp).
  void answers(const Json& list) { server_.scenario(Json{{"gemini", list}}); }
  // Mistral on the same fake service, its key stored as well.
  bool add_mistral(ModelCommandEnv& env, const std::string& key) {
    server_.point(env.cli().env(), "KX_MISTRAL_URL");
    return secret_tool_store(keyring_.address(), "Penvik/Mistral", key);
  }
  void mistral_answers(const Json& list) { server_.scenario(Json{{"mistral", list}}); }
  // Both routes at once: {"gemini": [...], "mistral": [...]}.
  void routes(const Json& scenario) { server_.scenario(scenario); }

 private:
  OwnKeyring keyring_;
  FakeProvider server_;
  std::string error_;
};

// No session bus at all, so no stored key can make a provider ready.
inline void without_session_bus(ModelCommandEnv& env) {
  env.cli().env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.cli().root() / "no-bus").string());
}

}  // namespace penvik::testing
