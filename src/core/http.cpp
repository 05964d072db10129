/*
 * Runs one HTTP exchange per call: a fresh libcurl handle is set up from the request, performed on
 * the calling thread, and its outcome sorted into an answer, a cancellation or a failure text.
 * While it runs, libcurl calls back for headers, body bytes, progress and sockets, and these
 * callbacks share one Transfer on the caller's stack. The header callback works out the current
 * block's status and whether it is the final answer; the body callback uses that status to choose
 * between line delivery and storing. Afterwards the Transfer's flags, rather than the libcurl code
 * alone, decide whether an interrupted transfer still counts as an answer.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/language.h"
#include "core/text.h"

namespace penvik {
namespace {

// Runs at the start of each http_exchange; call_once makes callers on other threads wait until the
// first one has finished the set-up.
void global_init() {
  static std::once_flag once;
  // Not thread-safe in itself: once, before the first handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sizes are compared first, since std::equal is given no end for `b` and would read past a
// shorter one.
bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The line end goes at the back only: libcurl hands over header lines with their "\r\n", so the
  // blank line that closes a header block comes out empty, which on_header relies on.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// 300 and 304 are left out: neither counts as a hop to be followed, so such a response is the
// answer itself.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one exchange, reached by the callbacks through the user pointer. It must stay in place
// until curl_easy_perform has returned.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Tells an ending forced by the cap from a lost connection: both reach http_exchange as libcurl
  // errors, and this flag picks too_large over broken.
  bool over_cap = false;
  // Line by line: the part of a line that has arrived, and whether the
  // caller asked to stop.
  std::string pending;
  bool stopped = false;
  // Header block in progress, and whether the last finished one is the
  // answer (not an interim 1xx nor a redirect libcurl goes on to follow).
  int block_status = 0;
  bool block_location = false;
  bool final_headers = false;
};

// Hands one finished line to the caller; false ends the transfer.
bool deliver_line(Transfer* t, std::string_view line) {
  // Taken off before the size check, so the cap counts only what the caller gets to see.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > t->request->body_cap) {
    t->over_cap = true;
    return false;
  }
  // The view points into libcurl's buffer or into `pending`, so it holds only during the call; a
  // caller that keeps the line must copy it.
  if (!t->request->on_line(line)) {
    t->stopped = true;
    return false;
  }
  return true;
}

// False ends the transfer.
bool on_lines(Transfer* t, std::string_view data) {
  // One chunk may hold several lines, or none that ends. With "ab" and then "c\nd" arriving, the
  // first call stores "ab", the second delivers "abc" and leaves "d" in `pending`.
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) {
      // Checked on each addition, so a server that never sends "\n" cannot make `pending` grow
      // beyond the cap by more than the latest chunk.
      t->pending.append(data);
      // Room for a "\r" that may still come before the "\n".
      if (t->pending.size() > t->request->body_cap + 1) {
        t->over_cap = true;
        return false;
      }
      break;
    }
    bool go_on;
    // With nothing left over, the line is handed on straight from the chunk without a copy.
    if (t->pending.empty()) {
      go_on = deliver_line(t, data.substr(0, end));
    } else {
      t->pending.append(data.substr(0, end));
      go_on = deliver_line(t, t->pending);
      t->pending.clear();
    }
    if (!go_on) return false;
    data.remove_prefix(end + 1);
  }
  return true;
}

// Installed only when the request has a cancel flag, so the pointer needs no check here. A
// non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which http_exchange reports
// as cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<Transfer*>(user);
  return t->request->cancel->load() ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The status comes from on_header, which has seen the whole header block by now. An error page,
  // say a 404, falls through and is stored, so the caller can read it even when it asked for
  // lines.
  if (t->request->on_line && t->block_status / 100 == 2)
    return on_lines(t, std::string_view(data, n)) ? n : 0;
  std::string& body = t->response.body;
  // The min keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes stored,
  // the room is 10: a chunk of 20 adds its first 10 and ends the transfer, while a chunk of
  // exactly 10 still fits.
  const std::size_t room = t->request->body_cap - std::min(t->request->body_cap, body.size());
  if (n > room) {
    body.append(data, room);
    t->over_cap = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.append(data, n);
  return n;
}

// Called once per header line, the status line and the closing blank line included. Returning
// anything but `n` would make libcurl end the transfer, so lines that cannot be used are passed
// over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx or a redirect): only the last one counts.
    t->response.headers.clear();
    t->final_headers = false;
    t->block_location = false;
    t->block_status = 0;
    // In "HTTP/1.1 200 OK" the blank is at 8 and the next three characters give 200; "HTTP/2 204"
    // works the same way. Without a blank or digits the status stays 0, which no later test takes
    // for a success.
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      std::string_view code = line.substr(blank + 1, 3);
      int value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
      }
      t->block_status = value;
    }
    return n;
  }
  const std::string_view content = trim_blanks(line);
  // The blank line closes the block, and only now are status and Location both known. A 302
  // without Location is final; a 302 with one is final only when redirects are not followed.
  // Should the hop after it fail, the exchange is then a failure and not an answer with status
  // 302.
  if (content.empty()) {
    const bool interim = t->block_status >= 100 && t->block_status < 200;
    const bool followed =
        t->request->max_redirects > 0 && is_redirect(t->block_status) && t->block_location;
    t->final_headers = !interim && !followed;
    return n;
  }
  const std::size_t colon = content.find(':');
  // A line without a colon is no header and is dropped.
  if (colon == std::string_view::npos) return n;
  HttpHeader h{std::string(trim_blanks(content.substr(0, colon))),
               std::string(trim_blanks(content.substr(colon + 1)))};
  if (ascii_equal(h.name, "location")) t->block_location = true;
  t->response.headers.push_back(std::move(h));
  return n;
}

// Called for each connection libcurl tries, so a name with several addresses, or a redirect to
// another host, asks the guard again. Through a proxy the peer is the proxy, not the server in the
// URL.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // CURL_SOCKET_BAD tells libcurl that no socket could be had, so this attempt fails.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t->request->connection_guard) {
    SocketAddress peer;
    // `addr` is declared as a plain sockaddr, too small for IPv6, so the bytes are copied by the
    // length libcurl gives and bounded by the storage.
    const auto len = std::min<std::size_t>(address->addrlen, sizeof peer.address);
    std::memcpy(&peer.address, &address->addr, len);
    peer.length = static_cast<socklen_t>(len);
    if (!t->request->connection_guard(peer)) return CURL_SOCKET_BAD;
    // libcurl keeps room for any socket address behind `addr`.
    if (peer.length > sizeof(sockaddr_in6)) return CURL_SOCKET_BAD;
    // Address, length and family are written back together: the socket below is made from the
    // family, and libcurl then connects it to the rewritten address.
    std::memcpy(&address->addr, &peer.address, peer.length);
    address->addrlen = peer.length;
    address->family = peer.address.ss_family;
  }
  // Close-on-exec keeps the connection from leaking into programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Errors met while the body was on its way: the status stands.
bool lost_in_body(CURLcode code) {
  // Consulted only once final headers are in. The write error belongs here because on_body causes
  // it on purpose at the cap; codes not listed, such as a failed certificate check, stay failures.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_GOT_NOTHING:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl copies the text, so `item` may be a temporary. On failure the list so far is untouched
// and still owned.
bool append(ListPtr& list, const std::string& item) {
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  // Released first because the grown list usually has the same head; reset alone would free the
  // very nodes it is about to own.
  list.reset(grown);
  return true;
}

std::string cancelled_text() {
  return trs("Forespørgslen blev afbrudt.", "The request was cancelled.");
}

std::string seconds_text(std::chrono::milliseconds limit) {
  // Rounded up to whole seconds and at least 1: 1500 ms gives 2, 1000 ms gives 1, and 200 ms gives
  // 1 rather than 0.
  const auto s = std::max<long long>(1, (limit.count() + 999) / 1000);
  return std::to_string(s) + (s == 1 ? trs(" sekund", " second") : trs(" sekunder", " seconds"));
}

// Why an exchange got no answer, in the interface language: libcurl's own
// descriptions are English and name its internals ("Operation timed out
// after 60001 milliseconds with 0 bytes received").
std::string failure_text(CURLcode code, const HttpRequest& request, bool connected) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl has one code for both time-outs, so `connected` decides which limit to name. The
      // fallback mirrors the one http_exchange uses when it sets the limits.
      if (!connected) {
        const auto limit =
            request.connect_limit.count() > 0 ? request.connect_limit : request.time_limit;
        return trs("Der kom ingen forbindelse til serveren inden for ",
                   "No connection to the server was made within ") +
               seconds_text(limit) + ".";
      }
      return trs("Serveren svarede ikke færdigt inden for ",
                 "The server did not finish its answer within ") +
             seconds_text(request.time_limit) + ".";
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return trs("Serverens navn kunne ikke findes. Er computeren på nettet?",
                 "The server's name could not be found. Is the computer online?");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return trs("Proxyens navn kunne ikke findes.", "The proxy's name could not be found.");
    case CURLE_COULDNT_CONNECT:
      return trs("Serveren kunne ikke nås: den tog ikke imod forbindelsen.",
                 "The server could not be reached: it did not take the connection.");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return trs("Serverens certifikat kunne ikke godkendes, så forbindelsen blev ikke brugt.",
                 "The server's certificate could not be verified, so the connection was not "
                 "used.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return trs("Der kunne ikke laves en sikker forbindelse (TLS) til serveren.",
                 "A secure connection (TLS) to the server could not be made.");
    // Met here when the connection broke before the final headers were complete; after that,
    // http_exchange returns the answer with a broken body instead.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return trs("Forbindelsen til serveren blev afbrudt.",
                 "The connection to the server was cut off.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return trs("Serveren svarede ikke som en webserver skal.",
                 "The server did not answer as a web server should.");
    case CURLE_TOO_MANY_REDIRECTS:
      return trs("Serveren sendte videre for mange gange.",
                 "The server redirected too many times.");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return trs("Adressen kan ikke bruges.", "The address cannot be used.");
    case CURLE_OUT_OF_MEMORY:
      return trs("Der var ikke hukommelse nok.", "There was not enough memory.");
    // The number is kept so that a rare code can still be identified from the message.
    default:
      return trs("Forbindelsen til serveren mislykkedes.", "The connection to the server failed.") +
             " (libcurl " + std::to_string(static_cast<int>(code)) + ")";
  }
}

}  // namespace

// The view points into this response and is valid only as long as its headers are neither changed
// nor destroyed.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (ascii_equal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Status http_body_whole(const HttpResponse& response) {
  switch (response.body_state) {
    case HttpBody::too_large:
      return fail(trs("Svaret fra serveren er for stort.", "The server's answer is too large."));
    case HttpBody::broken:
      return fail(trs("Svaret fra serveren blev afbrudt.", "The server's answer was cut off."));
    case HttpBody::complete:
      break;
  }
  return {};
}

Result<std::string> http_body_text(const HttpResponse& response) {
  // Checked before the encoding: a body cut in the middle of a multi-byte character would
  // otherwise be reported as not being UTF-8.
  if (auto whole = http_body_whole(response); !whole) return std::unexpected(whole.error());
  if (!is_utf8(response.body))
    return fail(
        trs("Svaret fra serveren er ikke UTF-8-tekst.", "The server's answer is not UTF-8 text."));
  return response.body;
}

Result<HttpResponse> http_exchange(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) return fail(failure_text(CURLE_OUT_OF_MEMORY, request, false));
  CURL* h = handle.get();

  Transfer t;
  t.request = &request;

  // libcurl keeps only pointers to these lists, so they have to live until the transfer is over.
  ListPtr headers;
  ListPtr pinned;
  // Turns false at the first failed append and skips the rest. Going on with a partial list would
  // send a request without some headers or, with a pin missing, let libcurl resolve that name
  // itself.
  bool listed = true;
  for (const HttpHeader& header : request.headers)
    listed = listed && append(headers, header.name + ": " + header.value);
  // No waiting for "100 Continue" before a body.
  listed = listed && append(headers, "Expect:");
  for (const std::string& pin : request.pinned) listed = listed && append(pinned, pin);
  if (!listed) return fail(failure_text(CURLE_OUT_OF_MEMORY, request, false));

  // Without this libcurl may use signals for its time-outs, which does not go together with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  if (request.cancel != nullptr) {
    // A request cancelled beforehand ends here, before any connection is made.
    if (request.cancel->load()) return fail(cancelled_text());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  const auto connect_limit =
      request.connect_limit.count() > 0 ? request.connect_limit : request.time_limit;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
    // Cleared so that a built-in certificate folder is not trusted alongside the caller's file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    // Stricter than the first address, which may be plain http: a redirect to http ends the
    // exchange as a failure.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (request.decode_compression) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (!request.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());

  // A GET that carries a body takes the last branch, which sends the body and puts the method name
  // back through CUSTOMREQUEST. For HEAD a body in the request is ignored.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // The bytes are not copied, so the request must stay unchanged during the call. The explicit
    // size lets the body hold zero bytes, and makes an empty POST send a length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);

  const CURLcode code = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the handle, so it is copied before the handle is cleaned up.
  if (effective != nullptr) t.response.url = effective;
  t.response.status = static_cast<int>(status);

  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(cancelled_text());
  // Comes before the code is looked at: a stop asked for by on_line shows up as a write error, yet
  // the body counts as complete.
  if (t.stopped) return std::move(t.response);
  if (code == CURLE_OK) {
    if (!t.pending.empty()) {
      const std::string last = std::exchange(t.pending, {});
      // The cap can still be hit here: with a cap of 10, on_lines lets 11 bytes wait in case the
      // last is "\r", and when it is not, the line is one byte too long.
      if (!deliver_line(&t, last) && t.over_cap) t.response.body_state = HttpBody::too_large;
    }
    return std::move(t.response);
  }
  // A status alone is not enough, since an interim response or a followed redirect leaves one
  // behind too; only final headers make it the answer.
  if (t.final_headers && status > 0 && lost_in_body(code)) {
    t.response.body_state = t.over_cap ? HttpBody::too_large : HttpBody::broken;
    return std::move(t.response);
  }
  // Stays 0 when no connection was made, which lets failure_text tell a server that was never
  // reached from one that was too slow to answer.
  curl_off_t connected_us = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
  return fail(failure_text(code, request, connected_us > 0));
}

}  // namespace penvik
