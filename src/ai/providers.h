// Which language-model providers can be used now, and why or why not: the
// two local command-line tools are asked for their sign-in status, the two
// web services count as ready when the keyring holds their key. The list is
// kept for 60 seconds per interface language.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"

namespace penvik {

struct ProviderStatus {
  Provider id = Provider::claude;
  bool ready = false;
  std::string detail;
};

// Runs `argv` with standard input and error on /dev/null and the variables
// `unset` removed; its output when it ends within `limit` with code 0 and
// the output (at most 1 MiB, read while it runs) is UTF-8, else nothing. A
// tool still running at the limit is killed with its process group.
std::optional<std::string> run_status_command(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& unset,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// The four statuses in provider order; a fresh cached list unless `refresh`.
std::vector<ProviderStatus> provider_statuses(bool refresh);

// The provider requests go to: KX_AI under KX_TEST, then the settings, then
// the first ready provider.
std::optional<Provider> chosen_provider();

// The provider the settings name in the exact lower-case id, probing nothing;
// under KX_TEST with KX_AI set, the chosen provider.
std::optional<Provider> configured_provider();

// One request on the chosen provider, handed over unchanged; the "not set
// up" message when there is none.
AiResult ask_ai(const AiRequest& request);

struct SimpleAnswer {
  AiAnswer answer;
  Provider provider;
};
// A request without web search, a 180 s limit and a progress channel of its
// own that drops everything; answers the provider that served it too.
// `window` is the calling window's label: only that window can stop it.
Result<SimpleAnswer> ask_ai_simple(std::string prompt, Json schema, std::string window);

// {"id","name","ready","detail","web"} in that order.
Json provider_status_json(const ProviderStatus& status);

// Binds "ai_status" and the set-key and clear-key commands of Gemini and Mistral.
void register_provider_commands();

// Tests: forgets the cached list.
void forget_provider_statuses_for_testing();

}  // namespace penvik
