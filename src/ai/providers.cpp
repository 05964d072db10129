/*
 * Finds out which AI services are ready to use, picks one and sends requests to it. Four probes
 * run side by side and their results are cached for a minute; chosen_provider falls back on that
 * list when neither a test override nor the settings name a service. ask_ai and ask_ai_simple pass
 * the choice to run_on, which cleans the answer or the error message. The commands registered at
 * the end report the list and store or remove the keys. A change of key probes again at once, so
 * the cache does not keep the old state.
 */
#include "ai/providers.h"


#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ai/claude.h"
#include "ai/codex.h"
#include "ai/gemini.h"
#include "ai/mistral.h"
#include "core/command.h"
#include "core/language.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kCacheForMs = 60'000;
// One MiB, 1,048,576 bytes. A status command that writes more gives no result.
constexpr std::size_t kOutputCap = 1 << 20;
// How the Claude tool reports a sign-in with a subscription account.
constexpr std::string_view kClaudeSubscription = "claude.ai";

// `mutex` guards the other fields. `english` is kept because the detail texts are translated when
// probed, so a list made in the other language no longer fits.
struct Cache {
  std::mutex mutex;
  bool filled = false;
  std::int64_t at_ms = 0;  // monotonic_ms() when stored
  bool english = false;
  std::vector<ProviderStatus> list;
};

Cache& cache() {
  // Never deleted, so the cache can still be used while static objects are being destroyed at
  // exit.
  static Cache* c = new Cache();
  return *c;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // The -1 tells GLib that the string ends at its NUL. A variable that is set but empty gives an
  // empty string, not nothing.
  if (v == nullptr || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

ProviderStatus probe_claude() {
  ProviderStatus s{Provider::claude, false, ""};
  auto exe = find_claude_exe();
  if (!exe) {
    s.detail = trs("Ikke fundet. Kræver Claude-programmet og et Claude Pro- eller Max-abonnement.",
                   "Not found. Needs the Claude app and a Claude Pro or Max subscription.");
    return s;
  }
  // The two variables are removed from the tool's environment, so a key set there cannot pass for
  // a signed-in account.
  auto out = run_status_command({exe->string(), "auth", "status"},
                                {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  if (out) {
    auto parsed = parse_json(*out);
    if (parsed && parsed->is_object()) {
      const Json& v = *parsed;
      // Both fields must be right: signed in, and by subscription. Each read follows a test for
      // presence and type, because [] on a const object needs an existing key and get throws on a
      // wrong type. Output that is not a JSON object leaves `ready` false.
      s.ready = v.contains("loggedIn") && v["loggedIn"].is_boolean() && v["loggedIn"].get<bool>() &&
                v.contains("authMethod") && v["authMethod"].is_string() &&
                v["authMethod"].get<std::string>() == kClaudeSubscription;
    }
  }
  s.detail = s.ready ? trs("Klar, via dit eget Claude-abonnement.", "Ready, using your own Claude subscription.")
                     : trs("Fundet, men ikke logget ind på et Pro- eller Max-abonnement. Log ind i Claude-programmet.",
                           "Found, but not signed in to a Pro or Max subscription. Sign in to the Claude app.");
  return s;
}

ProviderStatus probe_codex() {
  ProviderStatus s{Provider::codex, false, ""};
  auto exe = find_codex_exe();
  if (!exe) {
    s.detail = trs("Ikke fundet. Kræver OpenAIs Codex-program og et ChatGPT-abonnement.",
                   "Not found. Needs OpenAI's Codex app and a ChatGPT subscription.");
    return s;
  }
  // Only success counts and the text is not read: exit code 0, within the time limit, with output
  // in UTF-8 and under the cap.
  s.ready = run_status_command({exe->string(), "login", "status"}, {"OPENAI_API_KEY", "CODEX_API_KEY"})
                .has_value();
  s.detail = s.ready ? trs("Klar, via dit eget ChatGPT-abonnement.", "Ready, using your own ChatGPT subscription.")
                     : trs("Fundet, men ikke logget ind. Kør »codex login« og vælg »Sign in with ChatGPT«.",
                           "Found, but not signed in. Run \"codex login\" and choose \"Sign in with ChatGPT\".");
  return s;
}

ProviderStatus probe_gemini() {
  // Ready means that a key is stored; nothing is sent to the service here. set_key has tried a key
  // before it stores it.
  ProviderStatus s{Provider::gemini, read_credential(kCredentialGemini).has_value(), ""};
  s.detail = s.ready
                 ? trs("Klar, med din egen nøgle fra Google AI Studio. Faktatjek og research kræver websøgning: den "
                       "virker, når betaling er slået til for nøglen, men ikke med den gratis kvote.",
                       "Ready, with your own key from Google AI Studio. Fact-check and Research need web search: it "
                       "works when billing is turned on for the key, but not on the free tier.")
                 : trs("Indsæt en gratis nøgle fra Google AI Studio.", "Paste a free key from Google AI Studio.");
  return s;
}

ProviderStatus probe_mistral() {
  ProviderStatus s{Provider::mistral, read_credential(kCredentialMistral).has_value(), ""};
  s.detail = s.ready
                 ? trs("Klar til Skær, Renskriv og kommandoerne, med din egen nøgle fra Mistral. Faktatjek og research "
                       "kræver websøgning, som forbindelsen ikke har.",
                       "Ready for Trim, Clean up and the commands, with your own key from Mistral. Fact-check and "
                       "Research need web search, which the connection does not have.")
                 : trs("Indsæt en nøgle fra Mistral AI Studio. Der er en gratis plan.",
                       "Paste a key from Mistral AI Studio. There is a free plan.");
  return s;
}

constexpr auto kKeyTestLimit = std::chrono::seconds(30);
constexpr std::size_t kShortestKey = 20;
constexpr std::string_view kKeyTestPrompt = "Svar med ordet ja.";

struct KeyService {
  Provider id;
  std::string_view target;
  std::string_view user;
};

// Tests the key with one small request, stores it after a 2xx and probes
// again. The key goes into a header line, so white space inside it (a line
// break above all) is refused before anything is sent.
Reply set_key(const KeyService& service, const Json& args) {
  const bool gemini = service.id == Provider::gemini;
  const std::string key(trim_white_space(args["key"].get<std::string>()));
  // Splitting on white space must give exactly one piece: "abc def" gives two and is refused at
  // any length.
  if (key.size() < kShortestKey || split_white_space(key).size() != 1) {
    return gemini ? fail(trs("Det ligner ikke en nøgle fra Google AI Studio.",
                             "That does not look like a key from Google AI Studio."))
                  : fail(trs("Det ligner ikke en nøgle fra Mistral AI Studio.",
                             "That does not look like a key from Mistral AI Studio."));
  }
  try {
    auto answer = gemini ? gemini_generate(key, gemini_request_body(kKeyTestPrompt, std::nullopt, false),
                                           kKeyTestLimit)
                         : mistral_chat(key, kKeyTestPrompt, std::nullopt, kKeyTestLimit);
    // An error here means that no status came at all. A status outside 200–299 is an answer, and
    // the next step turns it into a message.
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) {
      return fail(gemini ? gemini_error(answer->status, answer->body, key)
                         : mistral_error(answer->status, answer->body, key));
    }
    // Stored only after the service has accepted the key, so a failed attempt leaves an earlier
    // key in place.
    if (auto stored = write_credential(service.target, service.user, key); !stored)
      return std::unexpected(stored.error());
    // Called for its effect on the cache: the next status query then reflects the new key.
    provider_statuses(true);
    return Json(nullptr);
  } catch (const std::exception& e) {
    // The exception text may quote the request, so the key is masked before the message is passed
    // on.
    return fail(trs("Nøglen kunne ikke prøves: ", "The key could not be tested: ") +
                mask_keys(e.what(), {key}));
  }
}

// A key that was not there is no failure; a store that did not answer is.
// The list is probed again either way.
Reply clear_key(std::string_view target) {
  const bool answered = delete_credential(target);
  provider_statuses(true);
  if (!answered) {
    return fail(trs("Nøglen kunne ikke fjernes fra systemets nøglering.",
                    "The key could not be removed from the system keyring."));
  }
  return Json(nullptr);
}

constexpr KeyService kGeminiKey{Provider::gemini, kCredentialGemini, "Gemini API"};
constexpr KeyService kMistralKey{Provider::mistral, kCredentialMistral, "Mistral API"};

}  // namespace

// Runs a short command and returns its output, or nothing if it cannot start, fails, exceeds the
// limit, writes too much or writes something other than UTF-8. Each round waits up to 50 ms for
// output, then looks at the child and last at the clock.
std::optional<std::string> run_status_command(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& unset,
                                              std::chrono::milliseconds limit) {
  ChildSpec spec;
  spec.argv = argv;
  spec.unset_env = unset;
  spec.pipe_stdout = true;
  auto child = Child::start(spec);
  if (!child) return std::nullopt;
  OwnedFd out = child->take_stdout();

  // The output is drained while the tool runs, so a talkative tool cannot block on a full pipe.
  std::string output;
  bool too_much = false;
  bool open = true;
  // A chunk that would pass the cap is dropped, but reading goes on so that the tool can finish.
  // `too_much` refuses the result at the end.
  auto read_some = [&] {
    std::array<char, 4096> buf;
    const ssize_t n = read(out.get(), buf.data(), buf.size());
    if (n > 0) {
      if (output.size() + static_cast<std::size_t>(n) > kOutputCap) too_much = true;
      else output.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // Zero bytes means that the other end is closed. EINTR and EAGAIN are passing conditions and
      // leave the pipe open for another try.
      open = false;
    }
  };
  const auto deadline = Clock::now() + limit;
  std::optional<int> status;
  while (true) {
    if (open) {
      pollfd p{out.get(), POLLIN, 0};
      // A closed pipe also makes poll return above zero, and the read then finds the end and
      // clears `open`.
      if (poll(&p, 1, 50) > 0) read_some();
    } else {
      // With the pipe at its end poll would return at once each time, so this sleep keeps the loop
      // from spinning while the tool is still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Two levels: the outer value is missing when the query failed, the inner one while the child
    // is still running.
    auto ended = child->poll();
    if (ended && *ended) {
      status = **ended;
      break;
    }
    // Comes after the look at the child, so a tool that ended in the last round still counts even
    // if the time is up.
    if (!ended || Clock::now() >= deadline) break;
  }
  if (!status) {
    // Killing the group also reaches processes the tool has started in it. The wait afterwards
    // collects the child, so that no zombie is left.
    child->kill_group();
    child->wait();
    return std::nullopt;
  }
  // What the tool wrote just before it ended.
  while (open && !too_much) read_some();
  if (too_much || exit_code(*status) != 0) return std::nullopt;
  if (!is_utf8(output)) return std::nullopt;
  return output;
}

// The lock is held for reading and for storing but not while probing, so a slow tool does not
// block a caller the cache can serve. Two callers may then probe at once, and the later one to
// finish sets the cache.
std::vector<ProviderStatus> provider_statuses(bool refresh) {
  Cache& c = cache();
  if (!refresh) {
    std::lock_guard lock(c.mutex);
    // A stored time ahead of now counts as fresh.
    if (c.filled && c.english == ui_english() && monotonic_ms() - c.at_ms < kCacheForMs) return c.list;
  }
  // Each thread writes only its own slot, so no lock is needed. The slots also fix the order of
  // the list, whichever probe finishes first.
  std::array<std::optional<ProviderStatus>, 4> found;
  {
    std::array<ProviderStatus (*)(), 4> probes{probe_claude, probe_codex, probe_gemini, probe_mistral};
    // The jthreads join when this block ends, so the slots are complete before they are read. The
    // vector is declared after `probes` and therefore destroyed before it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      threads.emplace_back([&found, &probes, i] {
        // An exception that left the thread function would end the whole process.
        try {
          found[i] = probes[i]();
        } catch (...) {
          // a probe that fails is left out of the list
        }
      });
    }
  }
  std::vector<ProviderStatus> list;
  for (auto& s : found)
    if (s) list.push_back(std::move(*s));
  std::lock_guard lock(c.mutex);
  c.filled = true;
  // Stamped after the probes, so the time they took does not count against the minute.
  c.at_ms = monotonic_ms();
  c.english = ui_english();
  c.list = list;
  return list;
}

// A name that parse_provider does not know falls through to the next source. The last source takes
// the first ready entry in probe order: with Claude not ready but Codex and Gemini ready, Codex is
// chosen.
std::optional<Provider> chosen_provider() {
  if (std::getenv("KX_TEST") != nullptr) {
    if (auto forced = env_text("KX_AI"))
      if (auto p = parse_provider(*forced)) return p;
  }
  const Settings s = load_settings();
  if (s.aiProvider)
    if (auto p = parse_provider(*s.aiProvider)) return p;
  for (const auto& status : provider_statuses(false))
    if (status.ready) return status.id;
  return std::nullopt;
}

// Apart from the test override, this reads only the settings: it starts no probe and does not fall
// back on a service that happens to be ready.
std::optional<Provider> configured_provider() {
  if (std::getenv("KX_TEST") != nullptr && std::getenv("KX_AI") != nullptr) return chosen_provider();
  const Settings s = load_settings();
  if (!s.aiProvider) return std::nullopt;
  return parse_provider_strict(*s.aiProvider);
}

namespace {

AiResult run_provider(std::optional<Provider> provider, const AiRequest& request) {
  if (!provider) {
    return fail(trs("AI-hjælpen er ikke sat op. Vælg Claude, ChatGPT, Gemini eller Mistral under Indstillinger.",
                    "AI help is not set up. Choose Claude, ChatGPT, Gemini or Mistral in Settings."));
  }
  switch (*provider) {
    case Provider::claude:
      return run_claude(request);
    case Provider::codex:
      return run_codex(request);
    case Provider::gemini:
      return run_gemini(request);
    case Provider::mistral:
      return run_mistral(request);
  }
  // Reached only by a value that none of the cases names.
  return fail("unknown provider");
}

// Whatever a model wrote is shown or lands in the text: no control or
// direction character of it gets that far, in an answer or in a message
// that quotes the model or its service.
AiResult run_on(std::optional<Provider> provider, const AiRequest& request) {
  AiResult answer = run_provider(provider, request);
  if (answer)
    clean_model_strings(answer->value);
  else
    answer.error().message = without_hidden_controls(answer.error().message);
  return answer;
}

}  // namespace

AiResult ask_ai(const AiRequest& request) { return run_on(chosen_provider(), request); }

Result<SimpleAnswer> ask_ai_simple(std::string prompt, Json schema, std::string window) {
  AiRequest request;
  request.prompt = std::move(prompt);
  request.schema = std::move(schema);
  request.window = std::move(window);
  request.web_search = false;
  request.time_limit = std::chrono::seconds(180);
  // Steps and usage of these callers never reach the page.
  request.progress.send_fn = [](const Json&) {};
  // Chosen once, so the provider answered is the one that served.
  const auto provider = chosen_provider();
  auto answer = run_on(provider, request);
  if (!answer) return std::unexpected(answer.error());
  // `provider` holds a value here, because run_provider fails without one and that error has
  // already been returned.
  return SimpleAnswer{std::move(*answer), *provider};
}

Json provider_status_json(const ProviderStatus& status) {
  Json out = Json::object();
  out["id"] = std::string(provider_id(status.id));
  out["name"] = std::string(provider_name(status.id));
  out["ready"] = status.ready;
  out["detail"] = status.detail;
  out["web"] = true;
  return out;
}

void register_provider_commands() {
  bind_command("ai_status", [](const CallContext&, const Json& args) -> Reply {
    const bool refresh = args.value("refresh", false);
    Json out = Json::object();
    try {
      // The list first, so a choice that falls back on it finds it cached.
      Json providers = Json::array();
      for (const auto& s : provider_statuses(refresh)) providers.push_back(provider_status_json(s));
      write_provider(out, "chosen", chosen_provider());
      out["providers"] = std::move(providers);
    } catch (const std::exception&) {
      // Built afresh, so a reply that failed halfway does not carry a choice without its list. The
      // caller gets the same two fields as on success.
      out = Json::object();
      out["chosen"] = nullptr;
      out["providers"] = Json::array();
    }
    return out;
  });
  bind_command("gemini_clear_key",
               [](const CallContext&, const Json&) -> Reply { return clear_key(kCredentialGemini); });
  bind_command("mistral_clear_key",
               [](const CallContext&, const Json&) -> Reply { return clear_key(kCredentialMistral); });
  bind_command("gemini_set_key",
               [](const CallContext&, const Json& args) -> Reply { return set_key(kGeminiKey, args); });
  bind_command("mistral_set_key",
               [](const CallContext&, const Json& args) -> Reply { return set_key(kMistralKey, args); });
}

void forget_provider_statuses_for_testing() {
  std::lock_guard lock(cache().mutex);
  // Clearing this flag is what makes the next call probe again, whatever the stored time says.
  cache().filled = false;
  cache().list.clear();
}

}  // namespace penvik
