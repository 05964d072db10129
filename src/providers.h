// Which language-model providers can be used now, and why or why not: the
// two local command-line tools are asked for their sign-in status, the two
// web services count as ready when the keyring holds their key. The list is
// kept for 60 seconds per interface language.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai.h"
#include "json.h"

namespace penvik {

struct ProviderStatus {
  Provider id = Provider::claude;
  bool ready = false;
  std::string detail;
};

// Runs `argv` with standard input and error on /dev/null and the variables
// `unset` removed; its output when it ends within 20 s with code 0 and the
// output is UTF-8, else nothing.
std::optional<std::string> run_status_command(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& unset);

// The four statuses in provider order; a fresh cached list unless `refresh`.
std::vector<ProviderStatus> provider_statuses(bool refresh);

// The provider requests go to: KX_AI under KX_TEST, then the settings, then
// the first ready provider.
std::optional<Provider> chosen_provider();

// {"id","name","ready","detail","web"} in that order.
Json provider_status_json(const ProviderStatus& status);

// Binds "ai_status", "gemini_clear_key" and "mistral_clear_key".
void register_provider_commands();

// Tests: forgets the cached list.
void forget_provider_statuses_for_testing();

}  // namespace penvik
