/*
 * Answers where a service lives and which test values are in force, by reading environment
 * variables and parsing the address with libcurl. The environment is read again on every call, so
 * a changed variable counts from the next one. Every exported function except loopback_https_base,
 * which only judges the text it is given, passes through test_mode() first. An unusable override
 * raises no error: the result is the public host, nothing or false. The one state kept between
 * calls is the look-up count in test_host_answer.
 */
#include "core/endpoints.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "core/json.h"

namespace penvik {
namespace {

constexpr std::string_view kGeminiPublic = "https://generativelanguage.googleapis.com";
constexpr std::string_view kMistralPublic = "https://api.mistral.ai";
constexpr std::string_view kDoiPublic = "https://doi.org";
constexpr std::string_view kMakerPublic = "https://tjeneste.morvela.dk";

// Unset and not UTF-8 both give nothing, but a variable set to the empty string gives an empty
// string, so an empty KX_TEST still turns test mode on.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of the parsed address, or nothing when it is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  // libcurl allocates the text, so it is copied before curl_free releases it.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

ServiceEndpoint endpoint(const char* variable, std::string_view public_base) {
  if (test_mode()) {
    if (auto value = env_text(variable)) {
      if (auto base = loopback_https_base(*value)) {
        ServiceEndpoint out{*base, std::nullopt};
        // The CA file is attached only on this path; the public base below never carries one.
        if (auto ca = env_text("KX_TEST_CA"); ca && !ca->empty()) out.ca_file = *ca;
        return out;
      }
    }
  }
  return ServiceEndpoint{std::string(public_base), std::nullopt};
}

}  // namespace

bool test_mode() { return env_text("KX_TEST").has_value(); }

std::optional<std::string> loopback_https_base(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CURLU* u = parsed.get();
  if (url_part(u, CURLUPART_SCHEME) != "https") return std::nullopt;
  if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD) ||
      url_part(u, CURLUPART_OPTIONS) || url_part(u, CURLUPART_QUERY) ||
      url_part(u, CURLUPART_FRAGMENT) || url_part(u, CURLUPART_ZONEID))
    return std::nullopt;
  if (auto path = url_part(u, CURLUPART_PATH); path && *path != "/" && !path->empty())
    return std::nullopt;
  const auto host = url_part(u, CURLUPART_HOST);
  // libcurl keeps the brackets of an IPv6 host, hence "[::1]".
  if (!host || (*host != "127.0.0.1" && *host != "[::1]" && *host != "localhost"))
    return std::nullopt;
  // Rebuilt from the parsed parts, which drops a trailing "/"; a port appears only when the
  // address names one.
  std::string base = "https://" + *host;
  if (auto port = url_part(u, CURLUPART_PORT)) base += ":" + *port;
  return base;
}

std::optional<std::vector<std::string>> test_host_answer(std::string_view host) {
  if (!test_mode()) return std::nullopt;
  const auto table = env_text("KX_TEST_HOSTS");
  if (!table) return std::nullopt;
  auto parsed = parse_json(*table);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  const std::string name = lower(host);
  for (const auto& [key, value] : parsed->items()) {
    // A matching key whose value is not an array is skipped and the search goes on.
    if (lower(key) != name || !value.is_array()) continue;
    const Json* answer = &value;
    // The first element decides the form: an array there means a list of answers, anything else
    // one fixed answer.
    if (!value.empty() && value.front().is_array()) {
      // One answer per look-up: the count lives as long as the table's text.
      static std::mutex mutex;
      static std::string counted_table;
      static std::map<std::string, std::size_t> lookups;
      std::lock_guard lock(mutex);
      // A changed table text restarts the counts of all names.
      if (counted_table != *table) {
        counted_table = *table;
        lookups.clear();
      }
      // With two answers, successive calls see n = 0, 1, 2 and take indexes 0, 1, 1. The list is
      // not empty here, so size() - 1 cannot wrap.
      const std::size_t n = lookups[name]++;
      answer = &value[std::min(n, value.size() - 1)];
    }
    std::vector<std::string> out;
    // Elements that are not strings are dropped; an empty list is still an answer, unlike nullopt.
    for (const Json& a : *answer)
      if (a.is_string()) out.push_back(a.get<std::string>());
    return out;
  }
  return std::nullopt;
}

bool maker_service_overridden() {
  if (!test_mode()) return false;
  const auto value = env_text("KX_SERVICE_URL");
  return value && loopback_https_base(*value).has_value();
}

std::optional<std::string> test_update_key() {
  if (!maker_service_overridden()) return std::nullopt;
  return env_text("KX_UPDATE_KEY");
}

std::optional<int> test_connect_port() {
  if (!test_mode()) return std::nullopt;
  const auto text = env_text("KX_TEST_CONNECT");
  // At most five digits keeps std::stoi within int; 99999 passes here and fails the range test
  // below.
  if (!text || text->empty() || text->size() > 5 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int port = std::stoi(*text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Needs no accepted service override, unlike ServiceEndpoint::ca_file.
std::optional<std::filesystem::path> test_ca() {
  if (!test_mode()) return std::nullopt;
  auto ca = env_text("KX_TEST_CA");
  if (!ca || ca->empty()) return std::nullopt;
  return std::filesystem::path(*ca);
}

ServiceEndpoint service_endpoint(Service service) {
  switch (service) {
    case Service::gemini:
      return endpoint("KX_GEMINI_URL", kGeminiPublic);
    case Service::mistral:
      return endpoint("KX_MISTRAL_URL", kMistralPublic);
    case Service::doi:
      return endpoint("KX_DOI_URL", kDoiPublic);
    case Service::maker:
      return endpoint("KX_SERVICE_URL", kMakerPublic);
  }
  // Reached only by a value outside the enumeration; the base is then empty.
  return {};
}

}  // namespace penvik
