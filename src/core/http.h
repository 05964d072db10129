// The program's one HTTP client (libcurl): one exchange per call on its own
// handle, one time limit for the whole of it, a cap on the body, redirects
// only when the caller asks. A status is an answer, never a failure; a
// failure is an exchange that got no status, described in the interface
// language (never in libcurl's English words).
// The client logs nothing.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

struct HttpHeader {
  std::string name;
  std::string value;
};

// A peer address as libcurl is about to connect to it; a guard may change it.
struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent as is when not empty, or for POST
  std::string user_agent;
  // The whole exchange: resolving, connecting, sending, receiving. Zero: no
  // limit (an open stream), then only `connect_limit` bounds the wait.
  std::chrono::milliseconds time_limit{30'000};
  // Until the connection stands; zero: the same as `time_limit`.
  std::chrono::milliseconds connect_limit{0};
  // Bytes of body kept; one more ends the transfer with `too_large`. With
  // `on_line` it caps each line instead.
  std::size_t body_cap = 10'485'760;
  // Set from another thread, it ends the exchange within about a second as a
  // failure; it is looked at while waiting, not only when bytes arrive.
  const std::atomic<bool>* cancel = nullptr;
  // A 2xx answer's body line by line as it arrives, without its "\n" and a
  // "\r" before it, and not kept (other answers' bodies are kept as usual).
  // A last line without "\n" comes at the end. Returning false ends the
  // transfer (the body counts as complete).
  std::function<bool(std::string_view line)> on_line;
  // 0: a redirect is handed back as the answer. More: followed up to this
  // many hops, each of which must be https.
  int max_redirects = 0;
  // CA certificates to trust instead of the system store.
  std::optional<std::filesystem::path> ca_file;
  // Pinned name resolution, "host:port:address[,address…]" each: libcurl
  // connects to these and never resolves the name itself.
  std::vector<std::string> pinned;
  // Asked before every connection; false refuses the socket. It may rewrite
  // the address (tests send connections to loopback this way).
  std::function<bool(SocketAddress&)> connection_guard;
  // Ignore proxies named by the environment.
  bool no_proxy = false;
  // Ask for and decode compressed bodies; the cap counts decoded bytes.
  bool decode_compression = false;
  // Send the path as written: "/./" and "/../" are not merged away.
  bool path_as_is = false;
};

enum class HttpBody {
  complete,
  too_large,  // more than the cap; what arrived up to it is kept
  broken,     // the transfer failed after the status (cut off, time-out)
};

struct HttpResponse {
  int status = 0;
  // Of the last response only, as sent (names in their own case).
  std::vector<HttpHeader> headers;
  std::string body;
  HttpBody body_state = HttpBody::complete;
  // The address of the last response (after any redirects).
  std::string url;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Nothing when the body arrived whole; else the client's description, in the
// interface language, of why not: over the cap or broken off.
Status http_body_whole(const HttpResponse& response);

// The body as text, or the client's description, in the interface language,
// of why it cannot be read: over the cap, broken off, or not UTF-8.
Result<std::string> http_body_text(const HttpResponse& response);

// One exchange. Fails, with a description of the failure in the interface
// language, only when no status arrived (no connection, TLS, time limit).
Result<HttpResponse> http_exchange(const HttpRequest& request);

}  // namespace penvik
