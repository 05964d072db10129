// Where the outside services are. Test overrides are read here and nowhere
// else: they count only while KX_TEST is set, and only as https addresses on
// 127.0.0.1, ::1 or localhost; a normal start always gets the public host,
// verified against the system's CA store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penvik {

// `maker`: the program's own service (update manifest, downloads, feedback).
enum class Service { gemini, mistral, doi, maker };

struct ServiceEndpoint {
  std::string base;  // "https://host[:port]", no path, no trailing "/"
  // The test CA (KX_TEST_CA), only together with an accepted override.
  std::optional<std::filesystem::path> ca_file;
};

ServiceEndpoint service_endpoint(Service service);

// The override rule: `url` as a base when it is https on a loopback host
// with no user, path beyond "/", query or fragment; else nothing.
std::optional<std::string> loopback_https_base(std::string_view url);

// Page fetches under test, read only while KX_TEST is set.
// KX_TEST_HOSTS: {"name": ["address", ...]} answers a name's look-up; or
// {"name": [["address", ...], ...]}: one answer per look-up in turn, the last
// repeated. Names are compared without ASCII case. Nothing for other names.
std::optional<std::vector<std::string>> test_host_answer(std::string_view host);
// KX_TEST_CONNECT: a port on 127.0.0.1 that every checked page connection
// is sent to; nothing else is then ever connected.
std::optional<int> test_connect_port();
// KX_TEST_CA while KX_TEST is set.
std::optional<std::filesystem::path> test_ca();

// Whether KX_SERVICE_URL is in force for the maker's service.
bool maker_service_overridden();
// KX_UPDATE_KEY (the update public key under test), read only while
// KX_SERVICE_URL is in force.
std::optional<std::string> test_update_key();

// Whether KX_TEST is set (a value that is not UTF-8 counts as unset).
bool test_mode();

}  // namespace penvik
