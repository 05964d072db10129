/*
 * Runs the GTK application and its WebKit windows, serves pages and files to them through two
 * custom URI schemes, and carries calls and events between page scripts and C++. One Shell object
 * holds the state; shell_build must come first, then shell_run, which makes the web context and
 * the main window before it enters the main loop. Script calls and asset requests that arrive
 * before the set-up hook has run are parked and replayed on activation. Work from other threads
 * goes through run_on_main, a first-in first-out queue that events and most replies share, so
 * pages see them in the order they were posted. Signal handlers carry a copy of the window's label
 * and look the window up again, so one that has gone is simply not found.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "assets.h"
#include "events.h"
#include "platform/asset_scheme.h"

// A GInputStream over a byte range of an open file. GIO runs read_fn on its
// worker threads for asynchronous reads, so large files never block the loop.
struct PenvikRangeStream {
  // Must stay first: GObject casts between this struct and its parent by address alone.
  GInputStream parent_instance;
  // Owned by the stream once set; -1 means none, or already closed.
  int fd;
  // The next byte to read, counted from the start of the file.
  guint64 offset;
  // Bytes of the range still to hand out; at 0 the reader sees the end of the stream.
  guint64 remaining;
};
struct PenvikRangeStreamClass {
  GInputStreamClass parent_class;
};

// Generates penvik_range_stream_get_type and the parent_class pointer, and finds the init and
// class_init functions below by their names, so those must keep this prefix.
G_DEFINE_TYPE(PenvikRangeStream, penvik_range_stream, G_TYPE_INPUT_STREAM)

static gssize penvik_range_stream_read(GInputStream* stream, void* buffer, gsize count,
                                       GCancellable*, GError** error) {
  auto* self = reinterpret_cast<PenvikRangeStream*>(stream);
  // GIO takes 0 as the end of the stream, not as an error.
  if (self->remaining == 0 || self->fd < 0) return 0;
  // Keeps the read inside the range: with a count of 4096 and 100 bytes remaining it asks for 100,
  // so nothing past the range is sent.
  gsize want = count < self->remaining ? count : static_cast<gsize>(self->remaining);
  for (;;) {
    // pread takes its position as an argument and leaves the descriptor's own alone, so other
    // reads on the same descriptor do not disturb this one.
    ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because later calls may overwrite errno.
      int err = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
      return -1;
    }
    // A short read is fine, since the next call carries on from here: at offset 1000 with 300
    // remaining, reading 200 leaves 1200 and 100.
    self->offset += static_cast<guint64>(n);
    self->remaining -= static_cast<guint64>(n);
    if (n == 0) self->remaining = 0;  // the file shrank under us
    return n;
  }
}

static gboolean penvik_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<PenvikRangeStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  // Marks it closed, so that finalize does not close the same number again after the system has
  // given it to another file.
  self->fd = -1;
  return TRUE;
}

// Runs when the last reference goes. GInputStream closes itself on disposal, so the descriptor is
// normally -1 by now.
static void penvik_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<PenvikRangeStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  // The parent must release its own part of the object; leaving this call out would leak it.
  G_OBJECT_CLASS(penvik_range_stream_parent_class)->finalize(object);
}

// Only the blocking read and close are supplied; the parent's default asynchronous versions are
// built on these two.
static void penvik_range_stream_class_init(PenvikRangeStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = penvik_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = penvik_range_stream_close;
  G_OBJECT_CLASS(klass)->finalize = penvik_range_stream_finalize;
}

static void penvik_range_stream_init(PenvikRangeStream* self) {
  // GObject hands out zeroed memory, and 0 is a valid descriptor: without this, a stream that was
  // never given a file would close standard input.
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

namespace penvik {
namespace {

// Presence is what counts: a variable set to "0" or to empty text is still set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// The other KX_TEST_ variables read here take effect only together with this one.
bool under_test() { return env_set("KX_TEST"); }

struct Window {
  std::string label;
  // Not owned: GTK keeps a top-level window until it is destroyed, and on_window_destroy drops
  // this record at that moment. The view is a child of the window and goes with it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Limits on_load_changed to one report for each window, however often its page loads.
  bool timing_reported = false;
};

// Nothing in here is locked, so it belongs to the main thread; other threads reach it by posting
// with run_on_main.
struct Shell {
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Borrowed from the caller, and read whenever a page asks for an asset, so it must outlive
  // shell_run.
  const AppContext* context = nullptr;
  ShellOptions options;
  ShellHooks hooks;
  std::string csp;       // the header of every page
  std::string test_csp;  // pages served from KX_TEST_PAGES
  // Keyed by label; std::less<> allows a look-up by string_view without building a string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  int exit_code = 0;
  // Set on the first activation; from then on create_window can attach new windows to the
  // application directly.
  bool activated = false;
  // Set once the set-up hook has run; calls and asset requests wait for it.
  bool ready = false;
  // Parked calls and requests in order of arrival. Each entry holds its own references until
  // on_activate runs it.
  std::vector<std::function<void()>> until_ready;
  std::unordered_map<std::string, TestCommand> test_commands;
  int refused_navigations = 0;
};

Shell& shell() {
  static Shell s;
  return s;
}

// Returns nullptr for an unknown label. The pointer holds only until the window is destroyed, so
// posted work should keep the label instead.
Window* find_window(std::string_view label) {
  auto& s = shell();
  auto it = s.windows.find(label);
  return it == s.windows.end() ? nullptr : it->second.get();
}

// Without a GPU render node, composited pages are drawn by a GL emulator on the
// CPU: slower than plain drawing, and setting it up in both processes delays
// the first page by a few hundred milliseconds.
bool gpu_render_node_present() {
  // Scanned once; the answer then holds for the rest of the run.
  static const bool present = [] {
    std::error_code ec;
    // The error_code forms do not throw, so a missing /dev/dri ends the loop at once and gives
    // false.
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
         it.increment(ec)) {
      // "renderD128" matches, while a display node such as "card0" does not.
      if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return present;
}

bool is_app_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  // The slash matters: without it, an address whose host merely begins with the same text as the
  // origin would pass.
  const std::string prefix = std::string(kAppOrigin) + "/";
  return u.starts_with(prefix) || u == kAppOrigin;
}

// ---------------------------------------------------------------------------
// Posting to the main thread, in order.

struct MainQueue {
  // Guards both fields below.
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  // True from the moment an idle source is added until the drain finds the queue empty, so at most
  // one source is pending. It is still true while the last function taken is running.
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue q;
  return q;
}

// Takes one function at a time until none is left, so work posted by a running function is handled
// in the same pass.
gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  for (;;) {
    std::function<void()> fn;
    {
      // Held only while taking the function out. fn runs after the lock is released, because it
      // may call run_on_main, which locks the same mutex.
      std::lock_guard lock(q.mutex);
      if (q.queue.empty()) {
        // Cleared under the same lock as the emptiness test: a later post then sees false and adds
        // a new source, instead of being left in the queue with nothing to drain it.
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.queue.front());
      q.queue.pop_front();
    }
    fn();
  }
}

// A thread owns the context only while it is running the loop, so before g_application_run this is
// false even on the thread that will run it, and callers post instead.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

bool main_queue_empty() {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  // An empty queue is not enough: the last function may have been taken out and still be running,
  // which scheduled shows.
  return q.queue.empty() && !q.scheduled;
}

// ---------------------------------------------------------------------------
// Messages to pages: events to every window or one, channel records to one.

void send_to_view(WebKitWebView* view, const std::string& json_text) {
  // Checked for each message: a view with no address yet, or with one outside the program's pages,
  // gets nothing, and the message is not kept for later.
  if (!is_app_page(webkit_web_view_get_uri(view))) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  // The text travels as the argument m and not as part of the script source, so it needs no
  // escaping for JavaScript.
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(json_text.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, "if (window.__kxReceive) window.__kxReceive(JSON.parse(m));", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The label is looked up when the message is sent, so a window closed since it was posted is
// skipped.
void send_to_window(const std::string& label, const std::string& json_text) {
  if (Window* w = find_window(label)) send_to_view(w->view, json_text);
}

class ShellEventSink : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload, std::string_view to) override {
    // Turned into text on the calling thread, so the payload need not live until the main thread
    // gets to it; the string_view is copied below for the same reason.
    std::string text = to_compact(Json{{"event", name}, {"payload", payload}});
    run_on_main([text = std::move(text), to = std::string(to)] {
      // An empty target means every open window.
      if (!to.empty()) {
        send_to_window(to, text);
        return;
      }
      for (auto& [label, w] : shell().windows) send_to_view(w->view, text);
    });
  }
};

ShellEventSink& event_sink() {
  static ShellEventSink sink;
  return sink;
}

// ---------------------------------------------------------------------------
// Scheme responses.

using Headers = std::vector<std::pair<std::string, std::string>>;

void finish_response(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                     const Headers& headers, GInputStream* stream, gint64 length) {
  // The response takes its own reference to the stream, which is why callers drop theirs after
  // this function returns.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header too: scripts read it from the header list, not from the MIME type.
  if (!content_type.empty()) soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The body is moved to the heap and wrapped without copying. WebKit reads the stream after this
// function has returned, so the string is deleted by the last reference to the bytes, not here.
void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                  const Headers& headers, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_response(request, status, content_type, headers, stream,
                  static_cast<gint64>(g_bytes_get_size(bytes)));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The origin of the page that made the request, for Access-Control-Allow-Origin.
std::string requesting_origin(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // With no view or no address to go by, the program's own origin is named.
  if (!uri) return kAppOrigin;
  std::string_view u(uri);
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return kAppOrigin;
  auto path_start = u.find('/', scheme_end + 3);
  return std::string(u.substr(0, path_start));
}

// The part of an address after scheme and host: "/index.html?x#y".
std::string_view uri_path_part(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  auto rest = uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
}

// Tests only: pages under "/e2e/" come from the folder KX_TEST_PAGES.
bool serve_test_page(WebKitURISchemeRequest* request, const std::string& path,
                     const std::string& origin) {
  const char* dir = std::getenv("KX_TEST_PAGES");
  // False means the request is untouched and the caller must answer it. Past this line it is
  // always answered here, if only with a 404.
  if (!under_test() || !dir || !path.starts_with("e2e/")) return false;
  AssetAllowList only_pages;
  only_pages.allow(dir, true);
  // substr(4) drops "e2e/", so "e2e/a.html" becomes a.html inside the folder. The joined path must
  // be admitted by a list that holds just this folder before it is opened.
  auto file = only_pages.admit(std::string(dir) + "/" + path.substr(4));
  std::string bytes;
  if (file) {
    if (FILE* f = std::fopen(file->c_str(), "rb")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    } else {
      // A file that cannot be opened is answered like one that was not admitted.
      file.reset();
    }
  }
  if (!file) {
    finish_bytes(request, 404, "text/plain", {{"Access-Control-Allow-Origin", origin}},
                 "not found");
    // True here as well: the response is finished, and falling through to the asset look-up would
    // finish it twice.
    return true;
  }
  std::string type = content_type_for(path, bytes);
  Headers headers{{"Access-Control-Allow-Origin", origin}};
  if (path.ends_with(".html")) headers.emplace_back("Content-Security-Policy", shell().test_csp);
  finish_bytes(request, 200, type, headers, std::move(bytes));
  return true;
}

// Unlike asset requests, these do not wait for the set-up hook: they need only the context, which
// shell_run stores before any page loads. The first page can therefore load during start-up.
void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  auto& s = shell();
  const std::string origin = requesting_origin(request);
  const std::string path =
      app_request_path(uri_path_part(webkit_uri_scheme_request_get_uri(request)));
  if (serve_test_page(request, path, origin)) return;
  auto found = find_asset(*s.context->assets, path);
  if (!found) {
    finish_bytes(request, 500, "text/plain", {{"Access-Control-Allow-Origin", origin}},
                 found.error().message);
    return;
  }
  // Type and policy follow the key that find_asset returned, not the path asked for. The type is
  // worked out before the bytes are moved away below.
  std::string type = content_type_for(found->key, found->bytes);
  Headers headers;
  if (found->key.ends_with(".html")) headers.emplace_back("Content-Security-Policy", s.csp);
  headers.emplace_back("Access-Control-Allow-Origin", origin);
  finish_bytes(request, 200, type, headers, std::move(found->bytes));
}

// Takes over the descriptor, which is closed with the stream, so a caller must not close it
// afterwards. Nothing is read until WebKit pulls on the stream.
GInputStream* range_stream(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* stream =
      static_cast<PenvikRangeStream*>(g_object_new(penvik_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->remaining = length;
  return G_INPUT_STREAM(stream);
}

// Reads at once on the calling thread, so it is meant for small pieces. A file that ends early is
// no error: asking for 64 bytes of a 10-byte file returns 10.
Result<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    // pread may return less than asked, so each turn continues at offset + done.
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(g_strerror(errno));
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  // Cuts off the zero filling that was never overwritten.
  out.resize(done);
  return out;
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  if (!shell().ready) {
    // Keeps the request alive past this signal; the parked function drops the reference once the
    // request has been handled from the top.
    g_object_ref(request);
    shell().until_ready.push_back([request] {
      on_asset_request(request, nullptr);
      g_object_unref(request);
    });
    return;
  }
  const std::string origin = requesting_origin(request);
  // Error answers carry this too; without it, a page on the other origin would see a failed fetch
  // instead of the status.
  Headers base{{"Access-Control-Allow-Origin", origin}};
  const std::string path = asset_request_path(webkit_uri_scheme_request_get_uri(request));
  auto admitted = asset_allow_list().admit(path);
  // From here on, the path that admit gave back is opened and typed, not the one the page sent.
  if (!admitted) {
    finish_bytes(request, 403, "text/plain", base, "forbidden");
    return;
  }
  // Without waiting: a FIFO named like an image must not stall the page.
  int fd = ::open(admitted->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  // fstat looks at the open descriptor, not at the path, so the check and the later reads concern
  // the same file even if the name is replaced meanwhile. Folders, FIFOs and devices get a 404.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    finish_bytes(request, 404, "text/plain", base, "not found");
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // At most the first 64 bytes, to help tell the type. If this read fails, the type is worked out
  // from the path with no bytes.
  auto head = read_range(fd, 0, std::min<std::uint64_t>(size, 64));
  std::string type = content_type_for(*admitted, head ? *head : std::string());
  if (type.empty()) type = "application/octet-stream";
  base.emplace_back("Accept-Ranges", "bytes");
  // Pages read these across origins (app -> asset) when they seek.
  base.emplace_back("Access-Control-Expose-Headers",
                    "Content-Range, Accept-Ranges, Content-Length");

  const char* range_header = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    range_header = soup_message_headers_get_one(h, "Range");
  }
  RangeRequest range = parse_range_header(range_header ? range_header : "", size);
  // Several ranges are assembled in memory; past this size the whole file is sent.
  constexpr std::uint64_t kMultipartCap = 16u << 20;
  // The cap is 16 MiB, or 16777216 bytes: three ranges of 6 MiB add up to 18 MiB, so the whole
  // file is streamed with status 200. HTTP lets a server ignore a Range header.
  if (range.kind == RangeRequest::kRanges && range.ranges.size() > 1) {
    std::uint64_t total = 0;
    for (const auto& r : range.ranges) total += r.length();
    if (total > kMultipartCap) range.kind = RangeRequest::kWhole;
  }
  switch (range.kind) {
    // No stream takes the descriptor over in this case, so it is closed by hand.
    case RangeRequest::kUnsatisfiable: {
      ::close(fd);
      base.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      finish_bytes(request, 416, "text/plain", base, "");
      return;
    }
    case RangeRequest::kWhole: {
      // The stream now owns the descriptor, so there is no close in this case.
      GInputStream* stream = range_stream(fd, 0, size);
      finish_response(request, 200, type, base, stream, static_cast<gint64>(size));
      g_object_unref(stream);
      return;
    }
    case RangeRequest::kRanges:
      break;
  }
  if (range.ranges.size() == 1) {
    const ByteRange r = range.ranges.front();
    base.emplace_back("Content-Range", content_range(r, size));
    // Both the stream and the announced length are those of the range, not of the file; the full
    // size appears only in Content-Range.
    GInputStream* stream = range_stream(fd, r.first, r.length());
    finish_response(request, 206, type, base, stream, static_cast<gint64>(r.length()));
    g_object_unref(stream);
    return;
  }
  // Drawn anew for each answer, which makes it unlikely that the same text occurs inside a part.
  const std::string boundary = "penvik-" + std::to_string(g_random_int());
  // The parts are read through the callback while the descriptor is still open. The body is
  // complete in memory on return, so the descriptor can be closed before the result is examined.
  auto body = multipart_byteranges(
      range.ranges, type, size, boundary,
      [fd](std::uint64_t off, std::uint64_t len) { return read_range(fd, off, len); });
  ::close(fd);
  // Nothing has been sent yet, so a failed read can still become a clean 500.
  if (!body) {
    finish_bytes(request, 500, "text/plain", base, body.error().message);
    return;
  }
  finish_bytes(request, 206, "multipart/byteranges; boundary=" + boundary, base, std::move(*body));
}

// ---------------------------------------------------------------------------
// The command bridge.

struct PendingReply {
  // Both members hold references of their own, released by the deleter in make_responder.
  WebKitScriptMessageReply* reply;
  // The page's script context; the answer's value has to be created in it.
  JSCContext* js;
};

// A large answer (an opened text) goes to the page as its JSON text and is
// parsed there once: made into an object here it is parsed, then copied
// value by value into the page, which costs far more.
constexpr std::size_t kTextReplyBytes = 64 * 1024;

// The page receives {"ok": value}, {"err": {"kind": ..., "message": ...}} for an error with a
// kind, or {"err": "message"} for one without.
void answer(std::shared_ptr<PendingReply> pending, Reply result) {
  Json envelope;
  if (result) {
    envelope = Json{{"ok", std::move(*result)}};
  } else if (!result.error().kind.empty()) {
    envelope =
        Json{{"err", Json{{"kind", result.error().kind}, {"message", result.error().message}}}};
  } else {
    envelope = Json{{"err", result.error().message}};
  }
  // Pure ASCII, so that a large answer becomes a compact 8-bit string; the
  // escapes read back as the same characters.
  const std::string text = envelope.dump(-1, ' ', true, Json::error_handler_t::replace);
  JSCValue* value = text.size() >= kTextReplyBytes ? jsc_value_new_string(pending->js, text.c_str())
                                                  : jsc_value_new_from_json(pending->js, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

// Answers once, on the main thread, behind anything already posted there, so
// that records sent on the call's channel before the answer reach the page first.
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
  // Copies of the responder share this one pair of references, and the last copy releases them,
  // even if it was never called.
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))},
      [](PendingReply* p) {
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->js);
        delete p;
      });
  return [pending](Reply result) mutable {
    // A command that posts two progress records and then answers finds the queue occupied, so its
    // answer is posted third. Called off the main thread, it is always posted.
    if (on_main_thread() && main_queue_empty()) {
      answer(pending, std::move(result));  // nothing sent earlier is still on its way
      return;
    }
    run_on_main(
        [pending, result = std::move(result)]() mutable { answer(pending, std::move(result)); });
  };
}

// Returns TRUE on every path, which tells WebKit that the reply will come, now or later, through
// the reference the responder holds.
gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer label_ptr) {
  // Copied, because parked and posted work can outlive the string tied to the signal handler.
  const std::string label(static_cast<const char*>(label_ptr));
  if (!shell().ready) {
    g_object_ref(content);
    g_object_ref(message);
    webkit_script_message_reply_ref(reply);
    // Starts over from the top once ready, with the three references taken above released
    // afterwards. The cast only fits the handler's signature; the label is not modified.
    shell().until_ready.push_back([content, message, reply, label] {
      on_script_message(content, message, reply, const_cast<char*>(label.c_str()));
      webkit_script_message_reply_unref(reply);
      g_object_unref(message);
      g_object_unref(content);
    });
    return TRUE;
  }
  JSCContext* js = jsc_value_get_context(message);
  Responder respond = make_responder(reply, js);
  Window* w = find_window(label);
  // Tested after any wait, so a window that was closed or moved to another address in the meantime
  // is refused.
  if (!w || !is_app_page(webkit_web_view_get_uri(w->view))) {
    respond(fail("the command bridge answers only the program's own pages"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  auto parsed = parse_json(raw ? raw : "");
  g_free(raw);
  // The order counts: only an object may be indexed by key. A missing "cmd" then reads as null and
  // fails the string test.
  if (!parsed || !parsed->is_object() || !(*parsed)["cmd"].is_string()) {
    respond(fail("malformed call"));
    return TRUE;
  }
  const std::string name = (*parsed)["cmd"].get<std::string>();
  Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
  CallContext ctx;
  ctx.window = label;
  // The page chooses the channel number; without an integer here, send_fn is left unset by this
  // function.
  if (args.is_object() && args.contains("progress") && args["progress"].is_number_integer()) {
    const auto channel = args["progress"].get<std::int64_t>();
    // Holds the label and not the Window, so records sent after the window has closed are dropped.
    // On channel 7 a record arrives as {"channel": 7, "payload": ...}.
    ctx.progress.send_fn = [label, channel](const Json& record) {
      std::string text = to_compact(Json{{"channel", channel}, {"payload", record}});
      run_on_main([label, text = std::move(text)] { send_to_window(label, text); });
    };
  }
  if (under_test()) {
    auto& tests = shell().test_commands;
    // Looked up before the real commands, so a test can stand in for one of the same name.
    if (auto it = tests.find(name); it != tests.end()) {
      it->second(ctx, args, std::move(respond));
      return TRUE;
    }
  }
  // False means that no command has this name; answering here keeps the page from waiting for
  // ever.
  if (!dispatch_command(name, args, std::move(ctx), respond)) {
    respond(fail("Command " + name + " not found"));
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Windows.

void emit_window_event(WindowEvent& event) {
  // The event is passed by reference so that the hook can write to it; on_delete_event reads
  // prevent_close back.
  if (shell().hooks.window_event) shell().hooks.window_event(event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves other kinds of decision, such as those about responses, to WebKit's default.
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Windows are made in code only, and never leave the program's own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_page(uri)) {
    ++shell().refused_navigations;
    // Goes with the TRUE below: returning TRUE says the decision was made here, so it has to be
    // made before returning.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer label_ptr) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  Window* w = find_window(static_cast<const char*>(label_ptr));
  if (!w || w->timing_reported || !under_test() || !env_set("KX_TEST_TIMING")) return;
  w->timing_reported = true;
  std::fprintf(stderr, "penvik: load-finished %s\n", w->label.c_str());
  std::fflush(stderr);
}

// Comes from a script closing its window. This destroys it without a kCloseRequested event, so the
// hook cannot hold it back; kDestroyed still follows.
void on_view_close(WebKitWebView*, gpointer label_ptr) {
  destroy_window(static_cast<const char*>(label_ptr));
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer label_ptr) {
  WindowEvent event{static_cast<const char*>(label_ptr), WindowEventKind::kCloseRequested};
  emit_window_event(event);
  // TRUE stops GTK and keeps the window; FALSE lets it destroy the window, which leads to
  // on_window_destroy.
  return event.prevent_close ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer label_ptr) {
  const std::string label(static_cast<const char*>(label_ptr));
  auto& s = shell();
  auto it = s.windows.find(label);
  // GTK may emit "destroy" more than once for a widget; the second time finds no record, so
  // kDestroyed is reported once.
  if (it == s.windows.end()) return;
  auto owned = std::move(it->second);
  // Erased before the hook runs, so the hook already sees the window as gone in window_exists and
  // window_labels.
  s.windows.erase(it);
  WindowEvent event{label, WindowEventKind::kDestroyed};
  emit_window_event(event);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer label_ptr) {
  WindowEvent event{static_cast<const char*>(label_ptr),
                    focus->in ? WindowEventKind::kFocused : WindowEventKind::kUnfocused};
  emit_window_event(event);
  return FALSE;
}

// The position and size last reported for a window. The -1 start values make the first event count
// as a change, even at position 0, 0.
struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
};
std::map<std::string, Geometry, std::less<>>& geometries() {
  static std::map<std::string, Geometry, std::less<>> g;
  return g;
}

// GTK sends one signal for both kinds of change. Going from 800 to 900 wide at the same place
// reports only kResized; dragging the left edge changes both, and reports kMoved, then kResized.
gboolean on_configure(GtkWidget*, GdkEventConfigure* c, gpointer label_ptr) {
  const std::string label(static_cast<const char*>(label_ptr));
  // Creates the entry on first use. References into a std::map survive insertions, so g stays
  // valid if a hook adds another window.
  Geometry& g = geometries()[label];
  if (c->x != g.x || c->y != g.y) {
    WindowEvent event{label, WindowEventKind::kMoved, c->x, c->y, c->width, c->height};
    emit_window_event(event);
  }
  if (c->width != g.w || c->height != g.h) {
    WindowEvent event{label, WindowEventKind::kResized, c->x, c->y, c->width, c->height};
    emit_window_event(event);
  }
  g = {c->x, c->y, c->width, c->height};
  return FALSE;
}

// Walks the live map, so a hook must not destroy a window on the spot here: that would erase the
// entry being visited. It can post the work instead.
void on_theme_changed(GtkSettings*, GParamSpec*, gpointer) {
  for (auto& [label, w] : shell().windows) {
    WindowEvent event{label, WindowEventKind::kThemeChanged};
    emit_window_event(event);
  }
}

// Gives the automation session the existing main view instead of a new one. create_window marks
// only "main" as controlled by automation.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  Window* w = find_window("main");
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "penvik");
  webkit_application_info_set_version(info, 0, 2, 35);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// Must run before the first create_window, which hands this context to its view.
void create_web_context() {
  auto& s = shell();
  // WebKit takes the remote inspector's address from this variable; one inherited from the
  // environment is dropped unless automation was asked for.
  if (!s.options.automation) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  s.web_context = webkit_web_context_new();
  // WebKit wants this decided before any web process has started.
  webkit_web_context_set_sandbox_enabled(s.web_context, TRUE);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  for (const char* scheme : {kAppScheme, kAssetScheme}) {
    // Secure keeps requests to these schemes from counting as mixed content; CORS lets pages fetch
    // from one scheme to the other under the Access-Control headers sent above.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(s.web_context, kAppScheme, on_app_request, nullptr,
                                         nullptr);
  webkit_web_context_register_uri_scheme(s.web_context, kAssetScheme, on_asset_request, nullptr,
                                         nullptr);
  if (s.options.automation) {
    webkit_web_context_set_automation_allowed(s.web_context, TRUE);
    g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started),
                     nullptr);
  }
}

void on_activate(GApplication*, gpointer) {
  auto& s = shell();
  // GApplication can activate more than once; the set-up hook must run only the first time.
  if (s.activated) return;
  // Set before the hook, so that windows the hook creates join the application directly.
  s.activated = true;
  // The main window was made before the application started; it joins it now.
  for (auto& [label, w] : s.windows) {
    gtk_window_set_application(GTK_WINDOW(w->window), s.app);
  }
  if (s.hooks.setup) s.hooks.setup();
  // Must come before the replay: each parked function tests this flag again and would only park
  // itself once more.
  s.ready = true;
  // Moved out first, so the loop does not walk a vector that the functions it runs could change.
  auto waiting = std::move(s.until_ready);
  for (auto& fn : waiting) fn();
  if (s.hooks.run_event) s.hooks.run_event(RunEvent{RunEventKind::kReady});
}

}  // namespace

// May be called from any thread. The function never runs inside this call, even on the main
// thread, which keeps the order of posting.
void run_on_main(std::function<void()> fn) {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  q.queue.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    // At default priority rather than the much lower idle one, so that posted work does not wait
    // behind redrawing. One source serves everything in the queue.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
  }
}

void bind_shell_test_command(std::string_view name, TestCommand body) {
  shell().test_commands[std::string(name)] = std::move(body);
}

int refused_navigations_for_testing() { return shell().refused_navigations; }

// Prepares what shell_run needs: the environment, GTK and both page policies. The compositing
// variable has to be set before WebKit starts its processes.
Status shell_build(const AppContext& context, const ShellOptions& options) {
  if (under_test() && env_set("KX_TEST_SHELL_FAIL")) {
    return fail("the shell was told to fail (KX_TEST_SHELL_FAIL)");
  }
  // A setting of the user's own wins.
  if (!gpu_render_node_present()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  // Unlike gtk_init, this returns when there is no display instead of ending the program, so the
  // caller gets an error to show.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open display ") + (display ? display : "(DISPLAY not set)"));
  }
  auto& s = shell();
  s.context = &context;
  s.options = options;
  s.csp = csp_text(context.csp);
  // Test pages read asset-scheme answers with fetch; everything else as in every page.
  auto test_policy = context.csp;
  for (auto& d : test_policy) {
    // A bare scheme as a source matches every address of that scheme. This works on a copy, and a
    // policy without connect-src is left as it is.
    if (d.name == "connect-src") d.sources.push_back(std::string(kAssetScheme) + ":");
  }
  s.test_csp = csp_text(test_policy);
  return {};
}

// Blocks until the application quits and returns the exit code. shell_build must have succeeded
// before.
int shell_run(const AppContext& context, const ShellOptions& options, ShellHooks hooks) {
  auto& s = shell();
  s.context = &context;
  s.options = options;
  s.hooks = std::move(hooks);
  // Non-unique: a second start runs as a program of its own instead of activating the first.
  s.app = gtk_application_new(context.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  // The end of the desktop session reaches us as "query-end" (start-up hooks it).
  g_object_set(s.app, "register-session", TRUE, nullptr);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
  // In place before the web context and the first window, so events raised from here on have
  // somewhere to go.
  set_event_sink(&event_sink());
  // The web process starts with the main page's load, so it starts here and
  // comes up while the application registers and the set-up hook runs.
  create_web_context();
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name",
                   G_CALLBACK(on_theme_changed), nullptr);
  // A failure is reported and the run goes on, so the set-up hook still gets its turn.
  if (auto made = create_window(context.main_window); !made) {
    std::fprintf(stderr, "penvik: %s\n", made.error().message.c_str());
  }
  // Our arguments are the program's, not GApplication's.
  const int status = g_application_run(G_APPLICATION(s.app), 0, nullptr);
  // A code given to shell_quit wins: after shell_quit(3) the result is 3, and only a 0 is replaced
  // by GApplication's own status.
  if (s.exit_code == 0) s.exit_code = status;
  if (s.hooks.run_event) s.hooks.run_event(RunEvent{RunEventKind::kExit, s.exit_code});
  set_event_sink(nullptr);
  return s.exit_code;
}

// Works from any thread and takes effect after the work already posted. The code is stored before
// the quit, because shell_run reads it once the loop has ended.
void shell_quit(int exit_code) {
  run_on_main([exit_code] {
    auto& s = shell();
    s.exit_code = exit_code;
    if (s.app) g_application_quit(G_APPLICATION(s.app));
  });
}

Status create_window(const WindowSettings& settings) {
  auto& s = shell();
  // Labels are the map's keys and how every handler finds its window, so a second window with the
  // same label is refused before anything is built.
  if (find_window(settings.label)) return fail("a window labelled " + settings.label + " exists");
  auto w = std::make_unique<Window>();
  w->label = settings.label;
  // The label outlives every signal handler: it is freed with the last of them.
  auto label_data = [&] { return g_strdup(settings.label.c_str()); };
  // Called once for each connection, which is why each one gets its own copy from label_data; a
  // shared string would be freed several times.
  auto free_label = [](gpointer p, GClosure*) { g_free(p); };

  // Before the application has started a window cannot join it yet; it does so
  // on activation.
  w->window = s.activated ? gtk_application_window_new(s.app)
                          : GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, settings.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  // Either limit alone is enough; the other is then passed as 0.
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_width);
    hints.min_height = static_cast<int>(settings.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(win, settings.decorations);
  gtk_window_set_resizable(win, settings.resizable);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, settings.focus);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the name is registered, so that no message can arrive without a handler.
  g_signal_connect_data(content, "script-message-with-reply-received::penvik",
                        G_CALLBACK(on_script_message), label_data(), free_label,
                        static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "penvik",
                                                                         nullptr);
  // The page learns which window it is in; user scripts are the browser's own
  // and not subject to the page's policy.
  const std::string label_script = "window.__kxLabel = " + to_compact(Json(settings.label)) + ";";
  // For "main" the script reads window.__kxLabel = "main"; with the quotes and escapes supplied by
  // the JSON text. It runs at document start, before the page's own scripts can ask for it, and in
  // the top frame only.
  WebKitUserScript* label_user_script = webkit_user_script_new(
      label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, label_user_script);
  webkit_user_script_unref(label_user_script);
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_enable_javascript(web_settings, TRUE);
  const bool automated = s.options.automation && settings.label == "main";
  // The context and the automation flag can be given only at construction, hence g_object_new
  // rather than setters.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                         "user-content-manager", content, "settings", web_settings,
                                         "is-controlled-by-automation", automated, nullptr));
  // The view holds its own references to both by now.
  g_object_unref(content);
  g_object_unref(web_settings);
  // Scales channels from 0-255 to the 0-1 that GDK expects: 255 becomes 1.0 and 51 becomes 0.2.
  GdkRGBA bg{settings.background.r / 255.0, settings.background.g / 255.0,
             settings.background.b / 255.0, settings.background.a / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect_data(w->view, "load-changed", G_CALLBACK(on_load_changed), label_data(),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->view, "close", G_CALLBACK(on_view_close), label_data(), free_label,
                        static_cast<GConnectFlags>(0));
  // The window takes the view over, so destroying the window also releases the view.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect_data(w->window, "delete-event", G_CALLBACK(on_delete_event), label_data(),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->window, "destroy", G_CALLBACK(on_window_destroy), label_data(),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->window, "focus-in-event", G_CALLBACK(on_focus), label_data(), free_label,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->window, "focus-out-event", G_CALLBACK(on_focus), label_data(),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->window, "configure-event", G_CALLBACK(on_configure), label_data(),
                        free_label, static_cast<GConnectFlags>(0));

  const std::string uri = std::string(kAppOrigin) + "/" + settings.page;
  // Both pointers are taken out now, because w is empty once it has been moved into the map.
  WebKitWebView* view = w->view;
  GtkWidget* window = w->window;
  // Registered before the load starts, since the load and message handlers look the window up by
  // label.
  s.windows.emplace(settings.label, std::move(w));
  webkit_web_view_load_uri(view, uri.c_str());
  // The page loads even when the window stays hidden, so a later show_window finds it under way or
  // finished.
  if (settings.visible) gtk_widget_show(window);
  return {};
}

bool window_exists(std::string_view label) { return find_window(label) != nullptr; }

bool window_visible(std::string_view label) {
  Window* w = find_window(label);
  // False for an unknown label as well as for a hidden window. A minimised window still counts as
  // visible to GTK.
  return w && gtk_widget_get_visible(w->window);
}

void show_window(std::string_view label, bool focus) {
  // Off the main thread, the call is posted and then runs again from the top. The label is copied,
  // because a string_view may not outlive the caller; the setters below do the same.
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), focus] { show_window(label, focus); });
    return;
  }
  Window* w = find_window(label);
  if (!w) return;
  gtk_widget_show(w->window);
  if (focus) {
    // Restores a minimised window first; presenting then raises it and asks for the focus.
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present(GTK_WINDOW(w->window));
  }
}

void shell_set_window_title(std::string_view label, std::string_view title) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), title = std::string(title)] {
      shell_set_window_title(label, title);
    });
    return;
  }
  if (Window* w = find_window(label)) {
    // A string_view need not end in a null character, which GTK requires, hence the copy.
    gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
  }
}

// No value means there is no such window, and false covers one that is not fullscreen. It answers
// at once and does not post, so it belongs on the main thread.
std::optional<bool> window_fullscreen(std::string_view label) {
  Window* w = find_window(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // A window that has not been realized yet has no GdkWindow, and so no state to ask for.
  if (!gdk) return false;
  // This is the state the window system has reported, so it can lag behind set_window_fullscreen,
  // which only makes a request.
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void set_window_fullscreen(std::string_view label, bool on) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), on] { set_window_fullscreen(label, on); });
    return;
  }
  if (Window* w = find_window(label)) {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(w->window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(w->window));
    }
  }
}

// The window keeps its record and its page, and show_window brings it back; destroy_window ends
// both.
void hide_window(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { hide_window(label); });
    return;
  }
  if (Window* w = find_window(label)) gtk_widget_hide(w->window);
}

void destroy_window(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { destroy_window(label); });
    return;
  }
  // The "destroy" signal fires inside this call, so on_window_destroy has erased the record by the
  // time it returns; w must not be used after it.
  if (Window* w = find_window(label)) gtk_widget_destroy(w->window);
}

// ---- Used by start-up and quitting ------------------------------------------

std::vector<std::string> window_labels() {
  // Copies, sorted by label as in the map, so a caller can destroy windows while going through the
  // list.
  std::vector<std::string> out;
  for (const auto& [label, w] : shell().windows) out.push_back(label);
  return out;
}

// Borrowed, and null until shell_run has created the application.
void* shell_gtk_application() { return shell().app; }

void run_on_main_after(int delay_ms, std::function<void()> fn) {
  // The timer owns this copy; the last callback deletes it when the source is removed, whether or
  // not it has run.
  auto* job = new std::function<void()>(std::move(fn));
  // A negative delay becomes 0; cast directly, -5 would turn into 4294967291 ms, about 49 days.
  // Timers do not pass through the main queue, so they keep no order with work posted there.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms < 0 ? 0 : delay_ms),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one call; returning G_SOURCE_CONTINUE would repeat it.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace penvik
