/*
 * Finds out which AI providers can be used and picks one. Four probes run in parallel: two start a
 * command-line tool through run_status_command, two look for a stored key. Their results go into a
 * cache shared by all callers, guarded by its mutex and reused for 60 seconds while the interface
 * language stays the same. chosen_provider falls back on that list when no valid choice is set,
 * and the bound commands report it as JSON or renew it after a key is deleted.
 */
#include "providers.h"


#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "claude.h"
#include "codex.h"
#include "command.h"
#include "language.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "settings.h"
#include "text.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kCacheFor = std::chrono::seconds(60);
constexpr auto kStatusLimit = std::chrono::seconds(20);
constexpr std::size_t kOutputCap = 1 << 20;
// How the Claude tool reports a sign-in with a subscription account.
constexpr std::string_view kClaudeSubscription = "claude.ai";

// The list holds translated texts, so it is valid only for the language noted in `english`.
struct Cache {
  std::mutex mutex;
  bool filled = false;
  Clock::time_point at;
  bool english = false;
  std::vector<ProviderStatus> list;
};

Cache& cache() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static Cache* c = new Cache();
  return *c;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty comes back as an empty string, not as nothing.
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
  // The key variables are removed from the tool's environment, so a key set there cannot colour
  // the answer about the account.
  auto out = run_status_command({exe->string(), "auth", "status"},
                                {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  if (out) {
    auto parsed = parse_json(*out);
    if (parsed && parsed->is_object()) {
      const Json& v = *parsed;
      // Presence and type are checked before each read because a wrong type would throw, and the
      // thread in provider_statuses would then drop Claude from the list. Being logged in by
      // another method is not enough.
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
  // Only success counts here; unlike in probe_claude, the text is not looked at.
  s.ready = run_status_command({exe->string(), "login", "status"}, {"OPENAI_API_KEY", "CODEX_API_KEY"})
                .has_value();
  s.detail = s.ready ? trs("Klar, via dit eget ChatGPT-abonnement.", "Ready, using your own ChatGPT subscription.")
                     : trs("Fundet, men ikke logget ind. Kør »codex login« og vælg »Sign in with ChatGPT«.",
                           "Found, but not signed in. Run \"codex login\" and choose \"Sign in with ChatGPT\".");
  return s;
}

ProviderStatus probe_gemini() {
  // Ready means that a key is stored. It is not tried against the service, so a key that no longer
  // works still counts.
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

}  // namespace

// Gives the tool's standard output only if it ended by itself within 20 seconds with exit code 0
// and wrote at most 1 MiB of valid UTF-8. Anything else gives nothing, without telling the causes
// apart.
std::optional<std::string> run_status_command(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& unset) {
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
  auto read_some = [&] {
    std::array<char, 4096> buf;
    const ssize_t n = read(out.get(), buf.data(), buf.size());
    if (n > 0) {
      // A chunk that would pass the cap is dropped, but reading goes on so the tool can finish.
      // With 1,048,000 bytes held, 4,096 more would make 1,052,096, above 1,048,576, and the whole
      // output is refused at the end.
      if (output.size() + static_cast<std::size_t>(n) > kOutputCap) too_much = true;
      else output.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // End of file or a real error; after an interrupted or empty read the pipe stays open for
      // another try.
      open = false;
    }
  };
  const auto deadline = Clock::now() + kStatusLimit;
  std::optional<int> status;
  while (true) {
    if (open) {
      pollfd p{out.get(), POLLIN, 0};
      // Waits at most 50 ms, so the exit and the deadline are still checked while the tool is
      // silent.
      if (poll(&p, 1, 50) > 0) read_some();
    } else {
      // A tool may close its output and run on; without this pause the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto ended = child->poll();
    // The outer value is missing when polling failed, the inner one while the tool still runs.
    if (ended && *ended) {
      status = **ended;
      break;
    }
    if (!ended || Clock::now() >= deadline) break;
  }
  if (!status) {
    // Reached at the deadline or after a failed poll. The kill comes before the wait, which could
    // otherwise last as long as the tool does.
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

std::vector<ProviderStatus> provider_statuses(bool refresh) {
  Cache& c = cache();
  if (!refresh) {
    std::lock_guard lock(c.mutex);
    if (c.filled && c.english == ui_english() && Clock::now() - c.at < kCacheFor) return c.list;
  }
  // One slot per probe: the threads write without a lock, and the list keeps the order of `probes`
  // whichever finishes first.
  std::array<std::optional<ProviderStatus>, 4> found;
  {
    std::array<ProviderStatus (*)(), 4> probes{probe_claude, probe_codex, probe_gemini, probe_mistral};
    // Leaving this block joins the threads, so `found` is complete before it is read. `probes` is
    // declared earlier and so outlives them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      threads.emplace_back([&found, &probes, i] {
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
  // Locked only now, so that callers content with the cached list need not wait for slow tools.
  std::lock_guard lock(c.mutex);
  c.filled = true;
  c.at = Clock::now();
  c.english = ui_english();
  c.list = list;
  return list;
}

// A forced provider under KX_TEST comes first, then the one in the settings, then the first ready
// one in probe order. The first two are returned without asking whether they are ready; a name
// that cannot be parsed falls through to the next step.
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
    Json providers = Json::array();
    for (const auto& s : provider_statuses(refresh)) providers.push_back(provider_status_json(s));
    Json out = Json::object();
    // Comes after the statuses were fetched, so the choice normally draws on the list just cached,
    // even after a refresh.
    write_provider(out, "chosen", chosen_provider());
    out["providers"] = std::move(providers);
    return out;
  });
  bind_command("gemini_clear_key", [](const CallContext&, const Json&) -> Reply {
    delete_credential(kCredentialGemini);
    // Called for its effect on the cache, which could otherwise show the deleted key as ready for
    // up to 60 seconds. It waits for all the probes, not just this one.
    provider_statuses(true);
    return Json(nullptr);
  });
  bind_command("mistral_clear_key", [](const CallContext&, const Json&) -> Reply {
    delete_credential(kCredentialMistral);
    provider_statuses(true);
    return Json(nullptr);
  });
}

void forget_provider_statuses_for_testing() {
  std::lock_guard lock(cache().mutex);
  // This flag alone makes the next call probe again.
  cache().filled = false;
  cache().list.clear();
}

}  // namespace penvik
