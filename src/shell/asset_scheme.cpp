/*
 * Decides which files may be read by path, and serves audio files to a media player over a
 * loopback HTTP server. The allow list holds canonical paths, and a request is resolved through
 * symlinks before it is compared with them. address_for admits a file, starts the server on first
 * use and gives the file a token route; a request then passes through served_file and
 * open_admitted before send_next_piece streams it. The server's lock may be held while the list's
 * is taken, so the list must never call into the server.
 */
#include "shell/asset_scheme.h"

#include <errno.h>
#include <fcntl.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <future>
#include <memory>

#include "core/assets.h"
#include "core/language.h"
#include "core/uri.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace penvik {
namespace {

// Each component has to exist, so a missing file gives nullopt, and callers that must still name
// it fall back on the lexical form. realpath allocates with malloc, hence the deleter.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// `path` equals `root` or lies below it, comparing whole components.
bool is_within(std::string_view path, std::string_view root) {
  // "/" already ends in the separator, so the test below, which wants a slash right after the
  // root, would refuse "/home".
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

// Allowing a path again can widen its entry to recursive but never narrows it. Entries are not
// counted: one withdraw removes the entry however often it was allowed, though a file below a
// folder allowed recursively is still admitted through that folder.
void AssetAllowList::allow(const std::filesystem::path& path, bool recursive) {
  std::string canonical = real_path(path.string()).value_or(path.lexically_normal().string());
  // lexically_normal keeps a trailing slash, and is_within looks for a slash after the root, so a
  // stored "/music/" would not match "/music/a.mp3".
  if (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.path == canonical) {
      e.recursive = e.recursive || recursive;
      return;
    }
  }
  entries_.push_back({std::move(canonical), recursive});
}

void AssetAllowList::withdraw(const std::filesystem::path& path) {
  std::string canonical = real_path(path.string()).value_or(path.lexically_normal().string());
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.path == canonical; });
}

std::optional<std::string> AssetAllowList::admit(std::string_view requested) const {
  if (requested.empty() || requested.front() != '/') return std::nullopt;
  auto canonical = real_path(std::string(requested));
  if (!canonical) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.recursive ? is_within(*canonical, e.path) : *canonical == e.path) return canonical;
  }
  return std::nullopt;
}

// Opens first and then asks where the descriptor really leads, so the file checked is the file
// read even when the name is relinked in between. With `exact` the real path must also equal that
// string. The caller owns the returned fd; on refusal it is closed here.
std::optional<AssetAllowList::Opened> AssetAllowList::open_admitted(
    std::string_view requested, std::optional<std::string_view> exact) const {
  if (requested.empty() || requested.front() != '/') return std::nullopt;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. Whether the result is a
  // regular file is left to the caller.
  const int fd =
      ::open(std::string(requested).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto real = real_path_of(fd, std::filesystem::path(std::string(requested)));
  bool admitted = false;
  if (real && (!exact || real->native() == *exact)) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.recursive ? is_within(real->native(), e.path) : real->native() == e.path) {
        admitted = true;
        break;
      }
    }
  }
  if (!admitted) {
    ::close(fd);
    return std::nullopt;
  }
  return Opened{fd, real->native()};
}

AssetAllowList& asset_allow_list() {
  static AssetAllowList list;
  return list;
}

// After scheme and host, "/%2Fmusic%2Fa%3Fb.mp3?t=1" loses its query, then one slash, and decodes
// to "/music/a?b.mp3". The query is cut before decoding, so an escaped question mark stays in the
// name. Only one slash goes, because admit wants the path to bring its own.
std::string asset_request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return percent_decode(rest);
}

// Ends are inclusive. With size 1000, "bytes=-200" gives 800 to 999, "bytes=900-2000" is cut to
// 900 to 999, and "bytes=1000-" adds no range. One malformed spec discards the ranges already
// gathered and returns the default request, the same answer an absent header gets. When the syntax
// is right but no range is left, the result is kUnsatisfiable.
RangeRequest parse_range_header(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return {};
  for (size_t i = 0; i < unit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return {};
  }
  header.remove_prefix(unit.size());
  RangeRequest out;
  bool any = false;
  while (true) {
    auto comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = trim(spec.substr(0, dash));
    std::string_view b = trim(spec.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    any = true;
    if (a.empty()) {
      // Suffix: the last n bytes.
      std::uint64_t n = 0;
      if (!parse_u64(b, n)) return {};
      // With n = 0 the range would start past its own end, and with size 0 the subtraction size -
      // 1 would wrap.
      if (n > 0 && size > 0) {
        out.ranges.push_back({size - std::min(n, size), size - 1});
      }
    } else {
      if (!parse_u64(a, first)) return {};
      if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
      } else {
        if (!parse_u64(b, last) || last < first) return {};
        if (size > 0) last = std::min(last, size - 1);
      }
      if (first < size) out.ranges.push_back({first, last});
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!any) return {};
  out.kind = out.ranges.empty() ? RangeRequest::kUnsatisfiable : RangeRequest::kRanges;
  return out;
}

std::string content_range(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
         std::to_string(size);
}

// `read` takes an offset and a length, and its first failure is returned in place of the whole
// body. The boundary is not compared with the bytes, so the caller has to choose one that does not
// occur in them.
Result<std::string> multipart_byteranges(
    const std::vector<ByteRange>& ranges, std::string_view content_type, std::uint64_t size,
    std::string_view boundary,
    const std::function<Result<std::string>(std::uint64_t, std::uint64_t)>& read) {
  std::string body;
  for (const auto& r : ranges) {
    auto bytes = read(r.first, r.length());
    if (!bytes) return std::unexpected(bytes.error());
    body += "--";
    body += boundary;
    body += "\r\n";
    if (!content_type.empty()) {
      body += "Content-Type: ";
      body += content_type;
      body += "\r\n";
    }
    body += "Content-Range: " + content_range(r, size) + "\r\n\r\n";
    body += *bytes;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

// ---------------------------------------------------------------------------
// Raw bodies in pieces.

std::optional<RawPiece> parse_raw_piece(std::string_view header) {
  // The form is 'p', or 'e' for the last piece, then an alphanumeric id of 1 to 63 characters, a
  // colon and the index: "pab12:0" is piece 0 of body "ab12" with more to come, "eab12:3" its
  // piece 3 and the last.
  header = trim(header);
  if (header.size() < 4 || (header.front() != 'p' && header.front() != 'e')) return std::nullopt;
  const auto colon = header.find(':');
  if (colon == std::string_view::npos || colon == 1 || colon > 64) return std::nullopt;
  RawPiece piece;
  piece.last = header.front() == 'e';
  piece.id = std::string(header.substr(1, colon - 1));
  for (char c : piece.id) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (!parse_u64(header.substr(colon + 1), piece.index)) return std::nullopt;
  return piece;
}

// Returns the buffer this piece's bytes are to be appended to, or null when the piece does not
// fit. Piece 0 starts the window's body afresh and discards an unfinished one; later pieces need
// the same id and the next index, so after 0 and 1 only 2 is taken. A wrong piece throws the
// gathered body away. `last` is not looked at here: the caller ends the body with finish.
std::string* RawBodyPieces::accept(const std::string& window, const RawPiece& piece) {
  if (piece.index == 0) {
    Body& body = bodies_[window];
    body = Body{piece.id, 1, {}};
    return &body.bytes;
  }
  auto it = bodies_.find(window);
  if (it == bodies_.end() || it->second.id != piece.id || it->second.next != piece.index) {
    if (it != bodies_.end()) bodies_.erase(it);
    return nullptr;
  }
  ++it->second.next;
  return &it->second.bytes;
}

std::string RawBodyPieces::finish(const std::string& window) {
  auto it = bodies_.find(window);
  if (it == bodies_.end()) return {};
  std::string bytes = std::move(it->second.bytes);
  bodies_.erase(it);
  return bytes;
}

// ---------------------------------------------------------------------------
// The loopback server for the media player.

namespace {

// What one response reads from the file at a time.
constexpr std::uint64_t kPlaybackChunk = 256u << 10;

std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (!random_bytes(bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Compared in full whatever the first difference, so that the time an answer
// takes tells a prober nothing about how much of a guess was right.
bool same_token(std::string_view a, std::string_view b) {
  // Needed before the loop, which reads b by a's length. It tells little, since each token
  // random_token makes has 32 characters.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Up to `length` bytes from `offset`; fewer only at the end of the file.
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  std::uint64_t done = 0;
  // pread may return less than asked, hence the loop. It leaves the descriptor's own position
  // alone, so the content-type probe and the body can share one fd.
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(g_strerror(errno)));
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return out;
}

// The part of the file one response still owes.
struct BodyStream {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  BodyStream(int f, std::uint64_t o, std::uint64_t r) : fd(f), offset(o), remaining(r) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream() {
    if (fd >= 0) ::close(fd);
  }
};

// Hands libsoup the next piece once the last one is written, so a long
// recording never sits in memory.
void send_next_piece(SoupServerMessage* msg, BodyStream* body) {
  // Called once by the handler and then after each written chunk. A 600 KiB body goes out as 256,
  // 256 and 88 KiB; the call after that finds nothing remaining and completes the message.
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  if (body->remaining == 0) {
    soup_message_body_complete(out);
    return;
  }
  auto piece = read_at(body->fd, body->offset, std::min(kPlaybackChunk, body->remaining));
  if (!piece || piece->empty()) {
    // The file shrank under us: the promised length cannot be kept, so the
    // connection ends and the player sees a cut-off answer, not wrong bytes.
    body->remaining = 0;
    soup_message_body_complete(out);
    if (GSocket* socket = soup_server_message_get_socket(msg)) {
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    }
    return;
  }
  body->offset += piece->size();
  body->remaining -= piece->size();
  soup_message_body_append(out, SOUP_MEMORY_COPY, piece->data(), piece->size());
}

void on_piece_written(SoupServerMessage* msg, gpointer data) {
  send_next_piece(msg, static_cast<BodyStream*>(data));
}

void answer_status(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
}

// Runs on the server's own thread. An unknown route, a withdrawn file and anything but a regular
// file all get the same 404, so the answer does not tell them apart.
void on_playback_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                         gpointer data) {
  const auto* server = static_cast<const PlaybackServer*>(data);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  const std::string_view method = soup_server_message_get_method(msg);
  if (method != "GET" && method != "HEAD") {
    soup_message_headers_replace(headers, "Allow", "GET, HEAD");
    answer_status(msg, 405);
    return;
  }
  // Only the address we handed out, not a name that happens to resolve here.
  GUri* uri = soup_server_message_get_uri(msg);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const char* raw_path = uri ? g_uri_get_path(uri) : nullptr;
  auto file = host && std::string_view(host) == "127.0.0.1" && raw_path
                  ? server->served_file(raw_path)
                  : std::nullopt;
  // Opened as the very file the route names, still admitted.
  auto opened = file ? server->allow_list().open_admitted(*file, *file) : std::nullopt;
  int fd = opened ? opened->fd : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    answer_status(msg, 404);
    return;
  }
  // From here the fd belongs to `body`, so the early returns for 416 and HEAD close it too.
  auto body = std::make_unique<BodyStream>(fd, 0, 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto head = read_at(fd, 0, std::min<std::uint64_t>(size, 64));
  std::string type = content_type_for(*file, head ? *head : std::string());
  if (type.empty()) type = "application/octet-stream";
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");

  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const char* range_header = soup_message_headers_get_one(request, "Range");
  RangeRequest range = parse_range_header(range_header ? range_header : "", size);
  if (range.kind == RangeRequest::kUnsatisfiable) {
    soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    answer_status(msg, 416);
    return;
  }
  // A player asks for one range; several are answered with the whole file.
  const bool partial = range.kind == RangeRequest::kRanges && range.ranges.size() == 1;
  const ByteRange whole{0, size == 0 ? 0 : size - 1};
  const ByteRange part = partial ? range.ranges.front() : whole;
  // An empty file has no valid inclusive range: `whole` is {0, 0} there, which would count one
  // byte, so its length is set to 0 separately.
  const std::uint64_t length = size == 0 ? 0 : part.length();
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CONTENT_LENGTH);
  soup_message_headers_set_content_length(headers, static_cast<goffset>(length));
  soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
  if (partial) {
    soup_message_headers_set_content_range(headers, static_cast<goffset>(part.first),
                                           static_cast<goffset>(part.last),
                                           static_cast<goffset>(size));
  }
  soup_server_message_set_status(msg, partial ? 206 : 200, nullptr);
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  // Otherwise libsoup would keep the written chunks, and the whole file would gather in memory
  // while it is sent.
  soup_message_body_set_accumulate(out, FALSE);
  if (method == "HEAD" || length == 0) {
    soup_message_body_complete(out);
    return;
  }
  body->offset = part.first;
  body->remaining = length;
  BodyStream* stream = body.release();
  // The message now owns the stream and deletes it when it is finalized, also when the player
  // hangs up midway. A response already begun reads on from its open descriptor even if the file
  // is withdrawn; admission is checked per request.
  g_object_set_data_full(G_OBJECT(msg), "penvik-playback-body", stream,
                         [](gpointer p) { delete static_cast<BodyStream*>(p); });
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_piece_written), stream);
  send_next_piece(msg, stream);
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

// The server's own thread and main context: the libsoup server lives there
// alone, so the shell's main loop never waits on the disk for it.
struct PlaybackServer::Running {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::uint16_t port = 0;

  Running() : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // The quit is posted to the server's context and so runs on its thread; the join has to come
  // before the loop and context are released. Never destroy this on the server's own thread, which
  // would be joining itself, or with PlaybackServer's mutex_ held.
  ~Running() {
    if (thread.joinable()) {
      g_main_context_invoke(context, quit_loop, loop);
      thread.join();
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

PlaybackServer::PlaybackServer(const AssetAllowList& list) : list_(list) {}

PlaybackServer::~PlaybackServer() {
  // Declared outside the block so that the thread is joined after the lock is released: a handler
  // waiting for mutex_ in served_file could otherwise never finish, and neither could the join.
  std::unique_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(running_);
  }
}

std::uint16_t PlaybackServer::port() const {
  std::lock_guard lock(mutex_);
  return running_ ? running_->port : 0;
}

// Gives the same address for the same file as long as its route and the server live. The first
// call starts the server and blocks, holding mutex_, until the thread reports a port or an error.
Result<std::string> PlaybackServer::address_for(const std::filesystem::path& path) {
  auto canonical = list_.admit(path.string());
  if (!canonical) {
    return fail(trs("Lydfilen er ikke åbnet i programmet.", "The audio file is not open in the app."));
  }
  std::lock_guard lock(mutex_);
  if (!running_) {
    auto running = std::make_unique<Running>();
    auto started = std::make_shared<std::promise<Result<std::uint16_t>>>();
    auto listening = started->get_future();
    Running* r = running.get();
    r->thread = std::thread([this, r, started] {
      // Has to come before the server is made, since libsoup attaches its sources to the thread's
      // default context. It also makes this thread the context's owner, so a quit posted before
      // the loop runs waits for it.
      g_main_context_push_thread_default(r->context);
      SoupServer* server = soup_server_new("server-header", nullptr, nullptr);
      soup_server_add_handler(server, nullptr, on_playback_request, this, nullptr);
      GError* error = nullptr;
      if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        started->set_value(fail(trs("Lyden kan ikke gøres klar til afspilning: ",
                                   "Audio cannot be made ready for playback: ") +
                               (error ? error->message : "")));
        g_clear_error(&error);
      } else {
        std::uint16_t port = 0;
        GSList* uris = soup_server_get_uris(server);
        if (uris) port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        started->set_value(port);
        g_main_loop_run(r->loop);
        soup_server_disconnect(server);
      }
      g_object_unref(server);
      // Let closed connections finish their own clean-up in this context.
      while (g_main_context_iteration(r->context, FALSE)) {
      }
      g_main_context_pop_thread_default(r->context);
    });
    auto port = listening.get();
    if (!port || *port == 0) {
      r->thread.join();
      if (!port) return std::unexpected(port.error());
      return fail(trs("Lyden kan ikke gøres klar til afspilning.", "Audio cannot be made ready for playback."));
    }
    r->port = *port;
    // Stored only once the port is known; when listening fails, running_ stays empty and the next
    // call tries again.
    running_ = std::move(running);
  }
  auto it = routes_.find(*canonical);
  if (it == routes_.end()) {
    std::string token = random_token();
    if (token.empty()) {
      return fail(trs("Lyden kan ikke gøres klar til afspilning.", "Audio cannot be made ready for playback."));
    }
    it = routes_.emplace(*canonical, std::move(token)).first;
  }
  return "http://127.0.0.1:" + std::to_string(running_->port) + "/" + it->second + "/" +
         encode_name(std::filesystem::path(*canonical).filename().string());
}

// Drops the file's route and stops the server with the last one; a later address_for then starts
// it anew, with a fresh token and a port chosen again.
void PlaybackServer::forget(const std::filesystem::path& path) {
  std::unique_ptr<Running> stopped;
  {
    std::lock_guard lock(mutex_);
    // A file already deleted cannot be resolved, so its normalized name has to serve as the key.
    const std::string key = real_path(path.string()).value_or(path.lexically_normal().string());
    // Files withdrawn or gone without being forgotten go too.
    std::erase_if(routes_, [&](const auto& route) {
      return route.first == key || list_.admit(route.first) != route.first;
    });
    if (routes_.empty()) stopped = std::move(running_);
  }
  // Stopped outside the lock: a request under way may still ask for its file.
}

// Expects "/token/name" with the name percent-encoded, and both must match the same route. The
// list is asked again on each request, so a withdrawal counts from the next one even before forget
// is called.
std::optional<std::string> PlaybackServer::served_file(std::string_view request_path) const {
  if (!request_path.starts_with('/')) return std::nullopt;
  request_path.remove_prefix(1);
  const auto slash = request_path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view token = request_path.substr(0, slash);
  const std::string name = percent_decode(request_path.substr(slash + 1));
  std::string file;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, route] : routes_) {
      if (same_token(route, token) && std::filesystem::path(path).filename() == name) {
        file = path;
        break;
      }
    }
  }
  if (file.empty()) return std::nullopt;
  // Withdrawn in the meantime, or replaced by a link elsewhere: refused.
  auto admitted = list_.admit(file);
  if (!admitted || *admitted != file) return std::nullopt;
  return admitted;
}

PlaybackServer& playback_server() {
  // The list is built first, as the argument, and so destroyed last, after this server's
  // destructor has joined the thread that reads it.
  static PlaybackServer server(asset_allow_list());
  return server;
}

}  // namespace penvik
