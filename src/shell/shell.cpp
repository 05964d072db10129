#include "shell/shell.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>
// X11 names that clash with ours.
#undef Status
#undef None
#undef Bool
#undef Success
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <vector>
#include <unordered_map>
#include <utility>

#include "core/assets.h"
#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/starttrace.h"
#include "core/text.h"
#include "document/image_offer.h"
#include "document/images.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/desktop_portal.h"
#include "shell/appicon.h"
#include "shell/asset_scheme.h"
#include "shell/dialogs.h"
#include "shell/input_order.h"
#include "shell/page_memory.h"
#include "shell/webview_menu.h"

// A GInputStream over a byte range of an open file. GIO runs read_fn on its
// worker threads for asynchronous reads, so large files never block the loop.
struct PenvikRangeStream {
  GInputStream parent_instance;
  int fd;
  guint64 offset;
  guint64 remaining;
};
struct PenvikRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PenvikRangeStream, penvik_range_stream, G_TYPE_INPUT_STREAM)

static gssize penvik_range_stream_read(GInputStream* stream, void* buffer, gsize count,
                                       GCancellable*, GError** error) {
  auto* self = reinterpret_cast<PenvikRangeStream*>(stream);
  if (self->remaining == 0 || self->fd < 0) return 0;
  gsize want = count < self->remaining ? count : static_cast<gsize>(self->remaining);
  for (;;) {
    ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
      return -1;
    }
    self->offset += static_cast<guint64>(n);
    self->remaining -= static_cast<guint64>(n);
    if (n == 0) self->remaining = 0;  // the file shrank under us
    return n;
  }
}

static gboolean penvik_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<PenvikRangeStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void penvik_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<PenvikRangeStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(penvik_range_stream_parent_class)->finalize(object);
}

static void penvik_range_stream_class_init(PenvikRangeStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = penvik_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = penvik_range_stream_close;
  G_OBJECT_CLASS(klass)->finalize = penvik_range_stream_finalize;
}

static void penvik_range_stream_init(PenvikRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

namespace penvik {
namespace {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

bool under_test() { return env_set("KX_TEST"); }

// WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER and any later
// variable of that family open a remote inspector.
void drop_remote_inspector_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("WEBKIT_INSPECTOR")) continue;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) g_unsetenv(name.c_str());
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool timing_reported = false;
  // Reloads after the web process ended: a page that keeps ending its
  // process is not loaded for ever.
  int reloads_after_crash = 0;
  std::optional<bool> dark;  // the theme variant asked for, applied when realized
  // Key presses handed to the page since it began to load. WebKit sends a
  // page one key at a time, so a busy page may not have seen them all yet.
  std::uint64_t keys_pressed = 0;
  // The presses counted last: a press the page did not handle (a modifier,
  // say) comes back through GTK once more, later, and is not counted twice.
  std::deque<std::pair<guint32, guint16>> recent_keys;
  // Shown over the page while it is gone; keys are not taken meanwhile.
  GtkWidget* down_notice = nullptr;
  bool page_down = false;
  std::uint64_t keys_refused = 0;
  // A hidden window's page draws nothing: its first show maps the page
  // inside the still unmapped window and shows the window once the page has
  // drawn a frame there, so that it never appears empty.
  bool drawn_when_shown = false;
  bool shown_once = false;
  bool awaiting_frame = false;
  bool frame_asked = false;
  // A prepared window, handed its text while it is drawn: its show asks for
  // the frame at once.
  bool prepared = false;
  bool focus_when_shown = false;
  bool shown_after_frame = false;
  // Keys and clicks from the display, kept in the order they were made.
  InputOrder input;
};

struct PageCall;

struct Shell {
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  const AppContext* context = nullptr;
  ShellOptions options;
  ShellHooks hooks;
  std::string csp;       // the header of every page
  std::string test_csp;  // pages served from KX_TEST_PAGES
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // Changes of `windows` happen on the main thread under this lock, so that
  // tasks may ask whether a window exists.
  std::mutex windows_mutex;
  int exit_code = 0;
  bool activated = false;
  // Set once the set-up hook has run; calls and asset requests wait for it.
  bool ready = false;
  std::vector<std::function<void()>> until_ready;
  std::unordered_map<std::string, TestCommand> test_commands;
  int refused_navigations = 0;
  // Calls from the pages in the order they came; a large one is read off the
  // main thread, and the ones behind it wait for it.
  std::deque<std::shared_ptr<PageCall>> calls;
  // A long call coming in pieces, per window: its number and the text so far.
  std::unordered_map<std::string, std::pair<std::string, std::string>> pieces;
  // The startup notification that the next window shown ends.
  std::optional<std::string> startup_id;
};

Shell& shell() {
  static Shell s;
  return s;
}

Window* find_window(std::string_view label) {
  auto& s = shell();
  auto it = s.windows.find(label);
  return it == s.windows.end() ? nullptr : it->second.get();
}

// Without a GPU render node, composited pages are drawn by a GL emulator on the
// CPU: slower than plain drawing, and setting it up in both processes delays
// the first page by a few hundred milliseconds.
bool gpu_render_node_present() {
  static const bool present = [] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return present;
}

// With nothing composited this process never draws with GL, yet GTK's GLX
// probe and WebKit's EGL display would load the emulator with LLVM: ~25 MiB,
// and the page asked for ~200 ms later, for nothing. Both read their switch once, at
// start; the variables are gone again before any process is started, since
// the web process needs its EGL and other programs their GL.
class GlDriverKeptOut {
 public:
  GlDriverKeptOut() {
    // The writer may have turned compositing on with "0".
    const char* compositing_off = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    if (!compositing_off || std::string_view(compositing_off) == "0" || std::getenv("GDK_GL") ||
        std::getenv("__EGL_VENDOR_LIBRARY_DIRS") || std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES")) {
      return;
    }
    active_ = true;
    g_setenv("GDK_GL", "disable", TRUE);
    g_setenv("__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent", TRUE);
  }
  GlDriverKeptOut(const GlDriverKeptOut&) = delete;
  GlDriverKeptOut& operator=(const GlDriverKeptOut&) = delete;
  // Call after GTK's init: the EGL dispatcher reads its vendor list now.
  ~GlDriverKeptOut() {
    if (!active_) return;
    using QueryString = const char* (*)(void*, int);
    constexpr int kEglExtensions = 0x3055;
    if (auto query = reinterpret_cast<QueryString>(dlsym(RTLD_DEFAULT, "eglQueryString"))) {
      query(nullptr, kEglExtensions);
    }
    g_unsetenv("GDK_GL");
    g_unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  }

 private:
  bool active_ = false;
};

bool is_app_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  const std::string prefix = std::string(kAppOrigin) + "/";
  return u.starts_with(prefix) || u == kAppOrigin;
}

// ---------------------------------------------------------------------------
// Posting to the main thread, in order.

struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue q;
  return q;
}

gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(q.mutex);
      if (q.queue.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.queue.front());
      q.queue.pop_front();
    }
    fn();
  }
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

bool main_queue_empty() {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  return q.queue.empty() && !q.scheduled;
}

// ---------------------------------------------------------------------------
// Messages to pages: events to every window or one, channel records to one.

void report_page_cannot_answer(const std::string& label) {
  if (shell().hooks.page_cannot_answer) shell().hooks.page_cannot_answer(label);
}

void on_delivery_done(GObject* source, GAsyncResult* result, gpointer label_ptr) {
  std::unique_ptr<char, decltype(&g_free)> label(static_cast<char*>(label_ptr), g_free);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  const bool delivered = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (!delivered) report_page_cannot_answer(label.get());
}

// `report_as`: the window's label when a page that could not take the message
// (not loaded yet, no listener for it, no page at all) must be reported.
void send_to_view(WebKitWebView* view, const std::string& json_text,
                  const char* report_as = nullptr) {
  if (!is_app_page(webkit_web_view_get_uri(view))) {
    if (report_as) report_page_cannot_answer(report_as);
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(json_text.c_str()));
  // The receiver answers false when nothing on the page listens for the event.
  webkit_web_view_call_async_javascript_function(
      view,
      "if (!window.__kxReceive) return false; return window.__kxReceive(JSON.parse(m)) !== false;",
      -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      report_as ? on_delivery_done : nullptr, report_as ? g_strdup(report_as) : nullptr);
}

void send_to_window(const std::string& label, const std::string& json_text) {
  if (Window* w = find_window(label)) send_to_view(w->view, json_text);
}

// Events a page must answer: a page that cannot take one is reported, so that
// nothing waits for its answer.
bool needs_answer(std::string_view event) { return event == "quit-requested"; }

class ShellEventSink : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload, std::string_view to) override {
    std::string text = to_compact(Json{{"event", name}, {"payload", payload}});
    const bool answered = needs_answer(name);
    run_on_main([text = std::move(text), to = std::string(to), answered] {
      std::vector<std::pair<std::string, WebKitWebView*>> targets;
      for (auto& [label, w] : shell().windows) {
        if (to.empty() || label == to) targets.emplace_back(label, w->view);
      }
      for (auto& [label, view] : targets) {
        send_to_view(view, text, answered ? label.c_str() : nullptr);
      }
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
  if (!under_test() || !dir || !path.starts_with("e2e/")) return false;
  AssetAllowList only_pages;
  only_pages.allow(dir, true);
  auto file = only_pages.admit(std::string(dir) + "/" + path.substr(4));
  std::string bytes;
  if (file) {
    if (FILE* f = std::fopen(file->c_str(), "rb")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    } else {
      file.reset();
    }
  }
  if (!file) {
    finish_bytes(request, 404, "text/plain", {{"Access-Control-Allow-Origin", origin}},
                 "not found");
    return true;
  }
  std::string type = content_type_for(path, bytes);
  Headers headers{{"Access-Control-Allow-Origin", origin}};
  if (path.ends_with(".html")) headers.emplace_back("Content-Security-Policy", shell().test_csp);
  finish_bytes(request, 200, type, headers, std::move(bytes));
  return true;
}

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
  std::string type = content_type_for(found->key, found->bytes);
  Headers headers;
  if (found->key.ends_with(".html")) headers.emplace_back("Content-Security-Policy", s.csp);
  headers.emplace_back("Access-Control-Allow-Origin", origin);
  finish_bytes(request, 200, type, headers, std::move(found->bytes));
}

GInputStream* range_stream(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* stream =
      static_cast<PenvikRangeStream*>(g_object_new(penvik_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->remaining = length;
  return G_INPUT_STREAM(stream);
}

Result<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(g_strerror(errno));
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return out;
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  if (!shell().ready) {
    g_object_ref(request);
    shell().until_ready.push_back([request] {
      on_asset_request(request, nullptr);
      g_object_unref(request);
    });
    return;
  }
  const std::string origin = requesting_origin(request);
  Headers base{{"Access-Control-Allow-Origin", origin}};
  const std::string path = asset_request_path(webkit_uri_scheme_request_get_uri(request));
  // Opened without waiting (a FIFO named like an image must not stall the
  // page), and admitted by the file it opened.
  auto opened = asset_allow_list().open_admitted(path);
  if (!opened) {
    finish_bytes(request, 403, "text/plain", base, "forbidden");
    return;
  }
  const std::optional<std::string> admitted = opened->path;
  int fd = opened->fd;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    finish_bytes(request, 404, "text/plain", base, "not found");
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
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
  if (range.kind == RangeRequest::kRanges && range.ranges.size() > 1) {
    std::uint64_t total = 0;
    for (const auto& r : range.ranges) total += r.length();
    if (total > kMultipartCap) range.kind = RangeRequest::kWhole;
  }
  switch (range.kind) {
    case RangeRequest::kUnsatisfiable: {
      ::close(fd);
      base.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      finish_bytes(request, 416, "text/plain", base, "");
      return;
    }
    case RangeRequest::kWhole: {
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
    GInputStream* stream = range_stream(fd, r.first, r.length());
    finish_response(request, 206, type, base, stream, static_cast<gint64>(r.length()));
    g_object_unref(stream);
    return;
  }
  const std::string boundary = "penvik-" + std::to_string(g_random_int());
  auto body = multipart_byteranges(
      range.ranges, type, size, boundary,
      [fd](std::uint64_t off, std::uint64_t len) { return read_range(fd, off, len); });
  ::close(fd);
  if (!body) {
    finish_bytes(request, 500, "text/plain", base, body.error().message);
    return;
  }
  finish_bytes(request, 206, "multipart/byteranges; boundary=" + boundary, base, std::move(*body));
}

// ---------------------------------------------------------------------------
// The command bridge.

// WebKit reads a reply's value in a script context it shares between all
// messages, drops after ten seconds without use and makes anew on the next:
// a value must be made in that context as it stands when the answer is
// given. A value made in a dropped one belongs to another engine instance,
// and reading it there ends the program (SIGTRAP).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string label;
};

// The shared context as last seen (a message or a probe came with it) and
// when WebKit last used it; main thread only.
struct ReplyContext {
  JSCContext* context = nullptr;
  std::int64_t used_ms = 0;
};

ReplyContext& reply_context() {
  static ReplyContext current;
  return current;
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void saw_reply_context(JSCContext* js) {
  auto& current = reply_context();
  if (current.context != js) {
    if (current.context) g_object_unref(current.context);
    current.context = JSC_CONTEXT(g_object_ref(js));
  }
  current.used_ms = steady_ms();
}

// Well inside WebKit's ten seconds: the context seen is still the one in use.
constexpr std::int64_t kReplyContextFreshMs = 8000;

JSCContext* fresh_reply_context() {
  const auto& current = reply_context();
  if (!current.context || steady_ms() - current.used_ms >= kReplyContextFreshMs) return nullptr;
  return current.context;
}

// Every answer goes to the page as its JSON text and is parsed there once.
// Made into an object here, it would be copied value by value into the page,
// which costs far more for a large one and loses the order of the members
// of every object on the way.
// {"ok": value} or {"err": failure} as JSON text. Pure ASCII, so that a
// large answer becomes a compact 8-bit string in the page; the escapes read
// back as the same characters.
std::string reply_envelope(Reply result) {
  Json envelope;
  if (result) {
    envelope = Json{{"ok", std::move(*result)}};
  } else if (!result.error().kind.empty()) {
    envelope =
        Json{{"err", Json{{"kind", result.error().kind}, {"message", result.error().message}}}};
  } else {
    envelope = Json{{"err", result.error().message}};
  }
  return envelope.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// An answer made ready for the page away from the main thread: its envelope
// as JSON text, or a raw answer's bytes.
struct ReadyReply {
  std::string text;
  std::optional<std::vector<std::uint8_t>> raw;
};

ReadyReply ready_reply(Reply result) {
  if (result && result->is_binary()) return {{}, std::move(result->get_binary())};
  return {reply_envelope(std::move(result)), std::nullopt};
}

// The answer as a value of the context `js`.
JSCValue* reply_value(JSCContext* js, const ReadyReply& ready) {
  if (ready.raw) {
    // A raw answer (a file's bytes): {"raw": text with one character per byte},
    // which the page turns back into bytes. A reply cannot carry an ArrayBuffer.
    const auto& raw = *ready.raw;
    std::string text;
    text.reserve(raw.size() + raw.size() / 2);
    for (const std::uint8_t b : raw) {
      if (b < 0x80) {
        text.push_back(static_cast<char>(b));
      } else {
        text.push_back(static_cast<char>(0xC0 | (b >> 6)));
        text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    GBytes* utf8 = g_bytes_new_take(g_memdup2(text.data(), text.size()), text.size());
    JSCValue* chars = jsc_value_new_string_from_bytes(js, utf8);
    g_bytes_unref(utf8);
    JSCValue* value = jsc_value_new_object(js, nullptr, nullptr);
    jsc_value_object_set_property(value, "raw", chars);
    g_object_unref(chars);
    return value;
  }
  return jsc_value_new_string(js, ready.text.c_str());
}

void give_reply(const PendingReply& pending, JSCContext* js, const ReadyReply& ready) {
  JSCValue* value = reply_value(js, ready);
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  saw_reply_context(js);  // WebKit used it just now
}

struct ReplyProbe {
  std::shared_ptr<PendingReply> pending;
  ReadyReply ready;
};

void on_reply_probe(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ReplyProbe> probe(static_cast<ReplyProbe*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (!value) {
    // The page went away meanwhile: nobody waits for the answer.
    g_clear_error(&error);
    return;
  }
  give_reply(*probe->pending, jsc_value_get_context(value), probe->ready);
  g_object_unref(value);
}

void answer(const std::shared_ptr<PendingReply>& pending, ReadyReply ready) {
  if (JSCContext* js = fresh_reply_context()) {
    give_reply(*pending, js, ready);
    return;
  }
  // Quiet for a while: WebKit may have dropped the context. A script's
  // result comes in the context in use, made anew when it was dropped.
  Window* w = find_window(pending->label);
  if (!w) return;  // the window is gone, and its page with it
  webkit_web_view_evaluate_javascript(w->view, "0", -1, "penvik-svar", nullptr, nullptr,
                                      on_reply_probe, new ReplyProbe{pending, std::move(ready)});
}

// Answers once, on the main thread, behind anything already posted there, so
// that records sent on the call's channel before the answer reach the page first.
// The answer's JSON text is written by the thread that answers: a large one
// (the library's index, an opened text) then holds no window's drawing.
Responder make_responder(WebKitScriptMessageReply* reply, std::string label) {
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), std::move(label)},
      [](PendingReply* p) {
        // The last holder may be a worker; the reply is let go on the main thread.
        run_on_main([r = p->reply] { webkit_script_message_reply_unref(r); });
        delete p;
      });
  return [pending](Reply result) mutable {
    if (on_main_thread() && main_queue_empty()) {
      answer(pending, ready_reply(std::move(result)));  // nothing sent earlier is still on its way
      return;
    }
    run_on_main([pending, ready = ready_reply(std::move(result))]() mutable {
      answer(pending, std::move(ready));
    });
  };
}

// The bytes of a string of one character per byte, as its UTF-8 comes: each
// character below 256 is one or two bytes of UTF-8. Nothing when a character
// does not stand for a byte.
std::optional<std::string> latin1_bytes(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < size && (data[i + 1] & 0xC0) == 0x80) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (data[i + 1] & 0x3F)));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The raw-body call: {cmd, body64, headers}, the body's bytes in base64 and
// the request headers as strings, or {cmd, headers} with the bytes beside it
// (`bytes`, sent by the page as an ArrayBuffer). Moves them into `ctx`;
// false when malformed.
bool take_raw_body(Json& call, CallContext& ctx, std::optional<std::string>& bytes) {
  if (bytes) {
    ctx.body = std::move(*bytes);
    bytes.reset();
  } else {
    const Json& body = call["body64"];
    if (!body.is_string()) return false;
    gsize length = 0;
    guchar* decoded = g_base64_decode(body.get_ref<const std::string&>().c_str(), &length);
    ctx.body.assign(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
  }
  ctx.raw = true;
  if (call.contains("headers") && call["headers"].is_object()) {
    for (const auto& [name, value] : call["headers"].items()) {
      if (!value.is_string()) continue;
      std::string key = name;
      for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
      ctx.headers[key] = value.get<std::string>();
    }
  }
  call.erase("body64");
  call.erase("headers");
  return true;
}

// What the shell itself offers a page about its own window, for the title bar
// the page draws: "window|state" ({title, maximized}), "window|minimize",
// "window|toggle_maximize", "window|close" (a close request as the window
// manager makes it), "window|start_drag" (moves the window with the pointer).
Reply window_control(Window& w, std::string_view what) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (what == "state") {
    const char* title = gtk_window_get_title(win);
    return Json{{"title", title ? title : ""}, {"maximized", gtk_window_is_maximized(win) != 0}};
  }
  if (what == "minimize") {
    gtk_window_iconify(win);
  } else if (what == "toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (what == "close") {
    gtk_window_close(win);
  } else if (what == "start_drag") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return fail("unknown window request");
  }
  return Json(nullptr);
}

// A call from a page, kept in order until it has been read.
struct PageCall {
  std::string label;
  std::string text;
  Responder respond;
  std::optional<Result<Json>> parsed;
  std::optional<std::string> bytes;  // a raw body that came as an ArrayBuffer
};

constexpr std::size_t kParseOffMainBytes = 256 * 1024;

void run_call(const std::string& label, Result<Json> parsed, Responder respond,
              std::optional<std::string> bytes = std::nullopt) {
  Window* w = find_window(label);
  if (!w) {
    respond(fail("the window is closed"));
    return;
  }
  CallContext ctx;
  ctx.window = label;
  if (parsed && parsed->is_object() && (bytes || parsed->contains("body64")) &&
      !take_raw_body(*parsed, ctx, bytes)) {
    parsed = fail("malformed call");
  }
  if (!parsed || !parsed->is_object() || !(*parsed)["cmd"].is_string()) {
    respond(fail("malformed call"));
    return;
  }
  const std::string name = (*parsed)["cmd"].get<std::string>();
  Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
  if (args.is_object() && args.contains("progress") && args["progress"].is_number_integer()) {
    const auto channel = args["progress"].get<std::int64_t>();
    ctx.progress.send_fn = [label, channel](const Json& record) {
      std::string text = to_compact(Json{{"channel", channel}, {"payload", record}});
      run_on_main([label, text = std::move(text)] { send_to_window(label, text); });
    };
  }
  if (name == "window|read_primary") {
    // The owner of the primary selection may be another program: its answer
    // comes later, from the main loop.
    read_primary_text([respond = std::move(respond)](std::optional<std::string> text) {
      respond(text ? Json(std::move(*text)) : Json(nullptr));
    });
    return;
  }
  if (name.starts_with("window|")) {
    respond(window_control(*w, name.substr(7)));
    return;
  }
  if (under_test()) {
    auto& tests = shell().test_commands;
    if (auto it = tests.find(name); it != tests.end()) {
      it->second(ctx, args, std::move(respond));
      return;
    }
  }
  if (!dispatch_command(name, args, std::move(ctx), respond)) {
    respond(fail("Command " + name + " not found"));
  }
}

void run_calls_in_order() {
  auto& calls = shell().calls;
  while (!calls.empty() && calls.front()->parsed) {
    auto call = std::move(calls.front());
    calls.pop_front();
    run_call(call->label, std::move(*call->parsed), std::move(call->respond),
             std::move(call->bytes));
  }
}

// UTF-16 units of valid UTF-8 text.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++n;
    if (b >= 0xF0) ++n;  // a character outside the first plane is a pair
  }
  return n;
}

std::string js_string_utf8(JSCValue* value) {
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

// A call's text as UTF-8. JavaScriptCore's conversion stops at a lone
// surrogate, which would leave a cut call; such a string is made well formed
// first (U+FFFD in the surrogate's place), as its escaped form reads.
std::string message_text(JSCValue* message) {
  std::string text = js_string_utf8(message);
  if (!jsc_value_is_string(message)) return text;
  JSCValue* length = jsc_value_object_get_property(message, "length");
  const auto units = static_cast<std::size_t>(std::max(0, jsc_value_to_int32(length)));
  g_object_unref(length);
  if (units == utf16_units(text)) return text;
  JSCValue* whole = jsc_value_object_invoke_method(message, "toWellFormed", G_TYPE_NONE);
  if (whole && jsc_value_is_string(whole)) text = js_string_utf8(whole);
  if (whole) g_object_unref(whole);
  return text;
}

// When a page last called: an ending that waits for the pages goes on
// waiting while they still talk to the backend.
std::int64_t g_last_page_call = 0;

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer label_ptr) {
  g_last_page_call = monotonic_ms();
  const std::string label(static_cast<const char*>(label_ptr));
  if (!shell().ready) {
    g_object_ref(content);
    g_object_ref(message);
    webkit_script_message_reply_ref(reply);
    shell().until_ready.push_back([content, message, reply, label] {
      on_script_message(content, message, reply, const_cast<char*>(label.c_str()));
      webkit_script_message_reply_unref(reply);
      g_object_unref(message);
      g_object_unref(content);
    });
    return TRUE;
  }
  saw_reply_context(jsc_value_get_context(message));
  Responder respond = make_responder(reply, label);
  Window* w = find_window(label);
  if (!w || !is_app_page(webkit_web_view_get_uri(w->view))) {
    respond(fail("the command bridge answers only the program's own pages"));
    return TRUE;
  }
  // A raw body beside its call: {call: the call's JSON text, body: the bytes
  // as a string of one character per byte}, which spares a large image the
  // base64 and the JSON reading.
  std::optional<std::string> bytes;
  std::string text;
  if (jsc_value_is_object(message) && !jsc_value_is_string(message)) {
    JSCValue* call_text = jsc_value_object_get_property(message, "call");
    JSCValue* body = jsc_value_object_get_property(message, "body");
    if (call_text && body && jsc_value_is_string(call_text) && jsc_value_is_string(body)) {
      text = message_text(call_text);
      GBytes* utf8 = jsc_value_to_string_as_bytes(body);
      gsize size = 0;
      const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(utf8, &size));
      bytes = latin1_bytes(data, size);
      g_bytes_unref(utf8);
    }
    if (call_text) g_object_unref(call_text);
    if (body) g_object_unref(body);
    if (!bytes) {
      respond(fail("malformed call"));
      return TRUE;
    }
  } else {
    text = message_text(message);
  }
  // A long call comes in pieces, "~p" + its number + ":" + text, the last one
  // with "~e": handing one long message over would hold up the page.
  if (text.starts_with("~p") || text.starts_with("~e")) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
      respond(fail("malformed call"));
      return TRUE;
    }
    auto& [id, so_far] = shell().pieces[label];
    const std::string number = text.substr(2, colon - 2);
    if (id != number) {
      // A call left unfinished (the page was reloaded) is dropped.
      id = number;
      so_far.clear();
    }
    so_far.append(text, colon + 1);
    if (text[1] == 'p') {
      respond(Json(nullptr));
      return TRUE;
    }
    text = std::move(so_far);
    shell().pieces.erase(label);
  }
  auto call = std::make_shared<PageCall>(
      PageCall{label, std::move(text), std::move(respond), {}, std::move(bytes)});
  shell().calls.push_back(call);
  if (call->text.size() < kParseOffMainBytes) {
    call->parsed = parse_page_json(call->text);
    run_calls_in_order();
    return TRUE;
  }
  // A whole text being saved: reading 5 MB of JSON takes longer than a frame,
  // and keys typed meanwhile must not wait for it.
  runtime().spawn([call] {
    auto parsed = parse_page_json(call->text);
    post_to_main([call, parsed = std::move(parsed)]() mutable {
      call->parsed = std::move(parsed);
      run_calls_in_order();
    });
  });
  return TRUE;
}

// ---------------------------------------------------------------------------
// Raw-body calls as POST requests: "ipc://localhost/<command>" with the bytes
// as the body and the call's headers. The bridge hands a page's bytes over as
// a string of one character per byte, which costs seconds for a large image;
// a request body arrives as bytes.

// The label of the window whose own page made the request, or nothing.
std::optional<std::string> requesting_window(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!view || !is_app_page(webkit_web_view_get_uri(view))) return std::nullopt;
  for (const auto& [label, w] : shell().windows) {
    if (w->view == view) return label;
  }
  return std::nullopt;
}

// Adds the body to `out` until `out` holds `cap` bytes; a longer body is cut
// there, which is enough for the command to refuse it for its size.
Status read_body(GInputStream* stream, std::string& out, std::size_t cap) {
  if (!stream) return {};
  constexpr std::size_t kStep = 1 << 20;
  while (out.size() < cap) {
    const std::size_t at = out.size();
    const std::size_t want = std::min(kStep, cap - at);
    out.resize(at + want);
    gsize got = 0;
    GError* error = nullptr;
    const gboolean ok = g_input_stream_read_all(stream, out.data() + at, want, &got, nullptr, &error);
    out.resize(at + got);
    if (!ok) {
      std::string message = error ? error->message : "read failed";
      g_clear_error(&error);
      return fail(message);
    }
    if (got < want) break;
  }
  return {};
}

// Pieced raw bodies per window, kept to the largest image and one byte more.
RawBodyPieces& raw_pieces() {
  static RawBodyPieces pieces(static_cast<std::size_t>(kMaxImageBytes) + 1);
  return pieces;
}

void on_bridge_request(WebKitURISchemeRequest* request, gpointer) {
  if (!shell().ready) {
    g_object_ref(request);
    shell().until_ready.push_back([request] {
      on_bridge_request(request, nullptr);
      g_object_unref(request);
    });
    return;
  }
  const Headers cors{{"Access-Control-Allow-Origin", kAppOrigin}};
  const auto label = requesting_window(request);
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!label || (origin && std::string_view(origin) != kAppOrigin) || !method ||
      std::string_view(method) != "POST") {
    finish_bytes(request, 403, "text/plain", cors, "forbidden");
    return;
  }
  g_object_ref(request);
  Responder respond = [request](Reply result) {
    run_on_main([request, text = reply_envelope(std::move(result))]() mutable {
      finish_bytes(request, 200, "application/json", {{"Access-Control-Allow-Origin", kAppOrigin}},
                   std::move(text));
      g_object_unref(request);
    });
  };
  // A large body comes in pieces, joined here in order; only the last one
  // makes the call.
  const char* piece_header = h ? soup_message_headers_get_one(h, "x-piece") : nullptr;
  std::optional<RawPiece> piece;
  std::string* into = nullptr;
  std::string whole;
  if (piece_header) {
    piece = parse_raw_piece(piece_header);
    into = piece ? raw_pieces().accept(*label, *piece) : nullptr;
    if (!into) {
      respond(fail("malformed call"));
      return;
    }
  } else {
    into = &whole;
  }
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  auto read = read_body(stream, *into, raw_pieces().cap());
  if (stream) g_object_unref(stream);
  if (!read) {
    if (piece) raw_pieces().forget(*label);
    respond(fail("malformed call"));
    return;
  }
  if (piece && !piece->last) {
    respond(Json(nullptr));
    return;
  }
  if (piece) whole = raw_pieces().finish(*label);
  const std::string name(uri_path_part(webkit_uri_scheme_request_get_uri(request)).substr(1));
  Json call{{"cmd", name}, {"headers", Json::object()}};
  for (const char* header : {"x-doc", "x-name"}) {
    if (const char* value = soup_message_headers_get_one(h, header)) {
      call["headers"][header] = value;
    }
  }
  auto page_call = std::make_shared<PageCall>(
      PageCall{*label, std::string(), std::move(respond), Result<Json>(std::move(call)),
               std::move(whole)});
  shell().calls.push_back(page_call);
  run_calls_in_order();
}

// ---------------------------------------------------------------------------
// Windows.

void emit_window_event(WindowEvent& event) {
  if (shell().hooks.window_event) shell().hooks.window_event(event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Windows are made in code only, and never leave the program's own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_page(uri)) {
    ++shell().refused_navigations;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// ---------------------------------------------------------------------------
// Keys and clicks in the order they were made (input_order.h).

// Counts the input events a page has dispatched. A user script, the
// browser's own: the page's policy does not apply and every page has it.
constexpr const char* kInputCountScript =
    "(() => { let n = 0; const count = (e) => { if (e.isTrusted) n += 1; };"
    " for (const t of ['keydown', 'keyup', 'mousedown', 'mouseup', 'mousemove', 'wheel', "
    "'touchstart', 'touchend']) addEventListener(t, count, { capture: true, passive: true });"
    " Object.defineProperty(window, '__kxInputSeen', { get: () => n }); })();";

std::optional<InputKind> input_kind(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      return InputKind::kKey;
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
      return InputKind::kButton;
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
    case GDK_TOUCH_UPDATE:
      return InputKind::kOther;
    default:
      return std::nullopt;
  }
}

// The window of ours an event from the display is for, or null.
Window* input_window(const GdkEvent* event) {
  if (!event->any.window) return nullptr;
  GdkWindow* top = gdk_window_get_toplevel(event->any.window);
  for (auto& [label, w] : shell().windows) {
    if (w->window && gtk_widget_get_window(w->window) == top) return w.get();
  }
  return nullptr;
}

struct InputSeenAsk {
  std::string label;
  std::uint64_t check;
};

void ask_input_seen(Window* w, std::uint64_t check);

void on_input_seen(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<InputSeenAsk> ask(static_cast<InputSeenAsk*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::optional<double> seen;
  if (value) {
    // A page without the count (still loading) answers with nothing to wait for.
    seen = jsc_value_is_number(value) ? jsc_value_to_double(value) : -1.0;
    g_object_unref(value);
  }
  g_clear_error(&error);
  Window* w = find_window(ask->label);
  if (!w) return;
  auto next = w->input.answered(ask->check, seen);
  // Handing an event on may close the window: it is looked up again after.
  for (auto& deliver : next.deliver) deliver();
  if (next.ask == 0) return;
  if (Window* again = find_window(ask->label)) ask_input_seen(again, next.ask);
}

void ask_input_seen(Window* w, std::uint64_t check) {
  webkit_web_view_evaluate_javascript(w->view, "window.__kxInputSeen", -1, nullptr, nullptr,
                                      nullptr, on_input_seen, new InputSeenAsk{w->label, check});
}

// Every event from the display passes here before GTK's own handling (which
// WebKit's automation calls directly: its events are never held).
void on_display_event(GdkEvent* event, gpointer) {
  const auto kind = input_kind(event);
  Window* w = kind ? input_window(event) : nullptr;
  const std::uint32_t time = gdk_event_get_time(event);
  if (!w || w->input.may_pass(*kind, time)) {
    if (w) w->input.handed(*kind);
    gtk_main_do_event(event);
    return;
  }
  std::shared_ptr<GdkEvent> held(gdk_event_copy(event), gdk_event_free);
  w->input.hold(*kind, [held] { gtk_main_do_event(held.get()); }, time);
  if (w->input.check_due()) ask_input_seen(w, w->input.begin_check());
}

// The raw presses and releases of the pointer's buttons, as the display
// makes them: a window manager's grab holds back the click itself, not these.
int xi_opcode = 0;

// Our window under the pointer, or null.
Window* window_under_pointer() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* at = pointer ? gdk_device_get_window_at_position(pointer, nullptr, nullptr) : nullptr;
  if (!at) return nullptr;
  GdkWindow* top = gdk_window_get_toplevel(at);
  for (auto& [label, w] : shell().windows) {
    if (w->window && gtk_widget_get_window(w->window) == top) return w.get();
  }
  return nullptr;
}

GdkFilterReturn on_raw_button(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* x = static_cast<XEvent*>(xevent);
  if (x->type != GenericEvent || x->xcookie.extension != xi_opcode || !x->xcookie.data) return GDK_FILTER_CONTINUE;
  const int type = x->xcookie.evtype;
  if (type != XI_RawButtonPress && type != XI_RawButtonRelease) return GDK_FILTER_CONTINUE;
  const auto* raw = static_cast<const XIRawEvent*>(x->xcookie.data);
  // Buttons 4 to 7 are the wheel's: they scroll, which waits for nothing.
  if (raw->detail >= 4 && raw->detail <= 7) return GDK_FILTER_CONTINUE;
  const auto time = static_cast<std::uint32_t>(raw->time);
  if (type == XI_RawButtonPress) {
    if (Window* w = window_under_pointer()) w->input.expect_click(time);
    return GDK_FILTER_CONTINUE;
  }
  for (auto& [label, w] : shell().windows) {
    if (!w->input.expecting()) continue;
    w->input.released(time);
    if (w->input.check_due()) ask_input_seen(w.get(), w->input.begin_check());
  }
  return GDK_FILTER_CONTINUE;
}

// Asks the display for the raw button events (on its root window, where
// GDK asks for none of its own) when it has the input extension.
void watch_raw_buttons() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gdk)) return;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk);
  int event = 0;
  int error = 0;
  if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &event, &error)) return;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  gdk_window_add_filter(nullptr, on_raw_button, nullptr);
}

gboolean on_view_key_press(GtkWidget* widget, GdkEventKey* key, gpointer label_ptr) {
  Window* w = find_window(static_cast<const char*>(label_ptr));
  if (!w) return FALSE;
  if (w->page_down) {
    // The page is loading again: a key now would land before its text and
    // caret are back, or nowhere. Taken here, with a beep.
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_beep(gdk);
    ++w->keys_refused;
    return TRUE;
  }
  // Presses made up without a time (by the automation of tests) cannot be
  // told apart: each counts, and the page at worst waits out its limit.
  const std::pair<guint32, guint16> press{key->time, key->hardware_keycode};
  if (key->time != 0 && std::ranges::find(w->recent_keys, press) != w->recent_keys.end()) {
    return FALSE;
  }
  ++w->keys_pressed;
  w->recent_keys.push_back(press);
  if (w->recent_keys.size() > 64) w->recent_keys.pop_front();
  return FALSE;
}

// A page's load leaves the program's heap full of freed buffers (its
// files, the start's work), and the allocator keeps up to 128 MiB of freed
// heap for the next large text (tune_allocator): once the loads have settled
// it goes back to the system.
constexpr guint kTrimAfterLoadMs = 3000;

void trim_heap_after_load() {
  static guint pending = 0;
  if (pending != 0) return;
  pending = g_timeout_add(
      kTrimAfterLoadMs,
      [](gpointer) -> gboolean {
        pending = 0;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer label_ptr) {
  if (std::string_view(static_cast<const char*>(label_ptr)) == "main") {
    if (event == WEBKIT_LOAD_COMMITTED) mark_start_step("side modtaget");
    if (event == WEBKIT_LOAD_FINISHED) mark_start_step("side indlæst");
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page counts the keys it sees from nothing.
    if (Window* w = find_window(static_cast<const char*>(label_ptr))) w->keys_pressed = 0;
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  trim_heap_after_load();
  Window* w = find_window(static_cast<const char*>(label_ptr));
  if (!w || w->timing_reported || !under_test() || !env_set("KX_TEST_TIMING")) return;
  w->timing_reported = true;
  std::fprintf(stderr, "penvik: load-finished %s\n", w->label.c_str());
  std::fflush(stderr);
}

// The page is gone with its process: a quit stops waiting for it; otherwise
// the page loads again and takes up its window's text.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer label_ptr) {
  const std::string label(static_cast<const char*>(label_ptr));
  std::fprintf(stderr, "penvik: the page of %s ended (%d)\n", label.c_str(),
               static_cast<int>(reason));
  if (shell().hooks.page_lost && shell().hooks.page_lost(label)) return;
  Window* w = find_window(label);
  if (!w || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->reloads_after_crash >= 3) return;
  ++w->reloads_after_crash;
  webkit_web_view_reload(view);
}

void on_view_close(WebKitWebView*, gpointer label_ptr) {
  destroy_window(static_cast<const char*>(label_ptr));
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer label_ptr) {
  WindowEvent event{static_cast<const char*>(label_ptr), WindowEventKind::kCloseRequested};
  emit_window_event(event);
  return event.prevent_close ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer label_ptr) {
  const std::string label(static_cast<const char*>(label_ptr));
  auto& s = shell();
  auto it = s.windows.find(label);
  if (it == s.windows.end()) return;
  auto owned = std::move(it->second);
  {
    std::lock_guard lock(s.windows_mutex);
    s.windows.erase(it);
  }
  WindowEvent event{label, WindowEventKind::kDestroyed};
  emit_window_event(event);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer label_ptr) {
  WindowEvent event{static_cast<const char*>(label_ptr),
                    focus->in ? WindowEventKind::kFocused : WindowEventKind::kUnfocused};
  emit_window_event(event);
  return FALSE;
}

struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
};
std::map<std::string, Geometry, std::less<>>& geometries() {
  static std::map<std::string, Geometry, std::less<>> g;
  return g;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* c, gpointer label_ptr) {
  const std::string label(static_cast<const char*>(label_ptr));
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

void on_window_realize(GtkWidget*, gpointer label_ptr);  // below

// The first window shown ends the start: its steps go to the log.
gboolean on_main_mapped(GtkWidget*, GdkEvent*, gpointer) {
  mark_start_step("vindue vist");
  if (std::string line = take_start_trace_line(); !line.empty()) write_log(line);
  return FALSE;
}

// How long a first show waits for its page's frame; a test on a loaded
// machine may wait longer (KX_TEST_FIRST_FRAME_MS).
constexpr int kFirstFrameWaitMs = 400;
// Before that, how long it waits for the page to be done with the events it
// was sent before the show (the text it was handed to open).
constexpr int kEventsWaitMs = 1000;

int first_frame_wait_ms(int usual = kFirstFrameWaitMs) {
  if (under_test()) {
    if (const char* ms = std::getenv("KX_TEST_FIRST_FRAME_MS"); ms && *ms) return std::atoi(ms);
  }
  return usual;
}

void on_theme_changed(GtkSettings*, GParamSpec*, gpointer) {
  for (auto& [label, w] : shell().windows) {
    WindowEvent event{label, WindowEventKind::kThemeChanged};
    emit_window_event(event);
  }
}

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

// WebKit keeps its data under the user's data and cache folders and hands
// those folders to the web process's sandbox, which fails (and the program
// with it) when one cannot be made: a file in the way, no permission. Then
// the web data lives in memory, and GLib, which reads each folder once and
// keeps it, is shown a private folder that works in its place; the program's
// own data folder still follows the environment. Before anything asks GLib.
bool g_web_data_in_memory = false;

// The pages' storage keeps the folder it has always had (WebKit's default
// was named after the program name, then "penvik"), whatever the program
// tells the desktop its name is.
constexpr const char* kWebDataFolder = "penvik";

void settle_web_data_folders() {
  const std::string name = kWebDataFolder;
  struct Folder {
    const char* variable;
    const char* fallback;  // under $HOME when the variable is unset
    const gchar* (*read)();
  };
  const Folder folders[] = {{"XDG_DATA_HOME", ".local/share", g_get_user_data_dir},
                            {"XDG_CACHE_HOME", ".cache", g_get_user_cache_dir}};
  for (const Folder& f : folders) {
    const char* set = std::getenv(f.variable);
    const char* home = std::getenv("HOME");
    const std::string base = set && *set == '/' ? std::string(set)
                                                : std::string(home ? home : "") + "/" + f.fallback;
    const std::string folder = base + "/" + name;
    if (g_mkdir_with_parents(folder.c_str(), 0700) == 0 &&
        g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
      continue;
    }
    if (!g_web_data_in_memory) {
      std::fprintf(stderr,
                   "Penvik: datamappen %s kan ikke laves; sidernes data gemmes kun i hukommelsen\n",
                   folder.c_str());
    }
    g_web_data_in_memory = true;
    const std::string stand_in =
        std::string(g_get_user_runtime_dir()) + "/penvik-" + std::string(f.variable);
    if (g_mkdir_with_parents(stand_in.c_str(), 0700) != 0) continue;
    const std::optional<std::string> before = set ? std::optional<std::string>(set) : std::nullopt;
    g_setenv(f.variable, stand_in.c_str(), TRUE);
    (void)f.read();  // GLib keeps this value from now on
    if (before) {
      g_setenv(f.variable, before->c_str(), TRUE);
    } else {
      g_unsetenv(f.variable);
    }
  }
}

// A text window's page makes garbage with every typed character that the
// script engine frees late: an hour of typing left the web process 40-100 MB
// above where it began. The web process extension collects it (its
// collector, which also switches WebKit's own monitor off: that one reads
// the process's memory map on the page's thread). Where it cannot, WebKit's
// monitor, told that a page above a modest size is too big, collects it and
// drops compiled code once per poll while it stays above; without a limit it
// never acts below a gigabyte. Nothing is ever killed (the kill threshold
// stays 0).
constexpr unsigned kWebMemoryLimitMb = 400;
constexpr double kWebMemoryTrimAt = 0.3;     // caches let go above 120 MB
constexpr double kWebMemoryCollectAt = 0.4;  // collected above 160 MB
constexpr double kWebMemoryPollSeconds = 10;

WebKitWebContext* new_web_context(bool in_memory) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kWebMemoryTrimAt);
  webkit_memory_pressure_settings_set_strict_threshold(memory, kWebMemoryCollectAt);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
  gpointer made = nullptr;
  if (in_memory) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    made = g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                        "memory-pressure-settings", memory, nullptr);
    g_object_unref(data);
  } else {
    gchar* data_folder = g_build_filename(g_get_user_data_dir(), kWebDataFolder, nullptr);
    gchar* cache_folder = g_build_filename(g_get_user_cache_dir(), kWebDataFolder, nullptr);
    gpointer data = g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                 data_folder, "base-cache-directory", cache_folder, nullptr);
    g_free(data_folder);
    g_free(cache_folder);
    made = g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                        "memory-pressure-settings", memory, nullptr);
    g_object_unref(data);
  }
  webkit_memory_pressure_settings_free(memory);
  return WEBKIT_WEB_CONTEXT(made);
}

void create_web_context() {
  auto& s = shell();
  if (!s.options.automation) drop_remote_inspector_variables();
  s.web_context = new_web_context(g_web_data_in_memory);
  webkit_web_context_set_sandbox_enabled(s.web_context, TRUE);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  for (const char* scheme : {kAppScheme, kAssetScheme, kBridgeScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  install_context_menu_extension(s.web_context);
  // Every page is the program's own, served from memory and never navigated
  // back to: no memory cache of dead resources, no back-forward cache and no
  // disk cache in the network process.
  webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The editor draws its own spelling marks.
  webkit_web_context_set_spell_checking_enabled(s.web_context, FALSE);
  webkit_web_context_register_uri_scheme(s.web_context, kAppScheme, on_app_request, nullptr,
                                         nullptr);
  webkit_web_context_register_uri_scheme(s.web_context, kAssetScheme, on_asset_request, nullptr,
                                         nullptr);
  webkit_web_context_register_uri_scheme(s.web_context, kBridgeScheme, on_bridge_request, nullptr,
                                         nullptr);
  if (s.options.automation) {
    webkit_web_context_set_automation_allowed(s.web_context, TRUE);
    g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started),
                     nullptr);
  }
}

void on_activate(GApplication*, gpointer) {
  auto& s = shell();
  if (s.activated) return;
  s.activated = true;
  // The main window was made before the application started; it joins it now.
  for (auto& [label, w] : s.windows) {
    gtk_window_set_application(GTK_WINDOW(w->window), s.app);
  }
  mark_start_step("opsætning");
  if (s.hooks.setup) s.hooks.setup();
  mark_start_step("opsætning færdig");
  s.ready = true;
  auto waiting = std::move(s.until_ready);
  for (auto& fn : waiting) fn();
  if (s.hooks.run_event) s.hooks.run_event(RunEvent{RunEventKind::kReady});
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  q.queue.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
  }
}

void bind_shell_test_command(std::string_view name, TestCommand body) {
  shell().test_commands[std::string(name)] = std::move(body);
}

namespace {

struct EvalJob {
  Responder respond;
};

void on_eval_finished(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    std::string text = error && error->message ? error->message : "the script failed";
    if (error) g_error_free(error);
    job->respond(fail(text));
    return;
  }
  Json answer(nullptr);
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) {
      auto parsed = parse_json(json);
      if (parsed) answer = std::move(*parsed);
      g_free(json);
    }
  }
  g_object_unref(value);
  job->respond(std::move(answer));
}

}  // namespace

void eval_in_window(std::string_view label_view, std::string_view body_view, Responder respond) {
  run_on_main([label = std::string(label_view), body = std::string(body_view),
               respond = std::move(respond)]() mutable {
    Window* w = find_window(label);
    if (!w) {
      respond(fail("no window " + label));
      return;
    }
    auto* job = new EvalJob{std::move(respond)};
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_eval_finished, job);
  });
}

int refused_navigations_for_testing() { return shell().refused_navigations; }

namespace {

// GTK's application start waits for the desktop portal (it asks it about
// holding off the session's end). Where the portal is not running yet, it takes
// a few hundred milliseconds to start, and meanwhile the window's page cannot
// load; asked for first, it starts while GTK and the window are made.
void start_desktop_portal_early() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "StartServiceByName",
                         g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0U), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

Status shell_build(const AppContext& context, const ShellOptions& options) {
  if (under_test() && env_set("KX_TEST_SHELL_FAIL")) {
    return fail("the shell was told to fail (KX_TEST_SHELL_FAIL)");
  }
  // Any local process could drive the pages (and through them the bridge) by
  // way of a remote inspector; only a test session asks for one.
  if (!options.automation) drop_remote_inspector_variables();
  // The desktop knows the program by its desktop ID: GTK names every window
  // (WM_CLASS, and the application ID on Wayland) after these, and the
  // launcher entry's StartupWMClass says the same. Before GTK's init, which
  // would take the executable's name.
  g_set_prgname(context.identifier.c_str());
  // GTK would end the launcher's startup notification with whichever window
  // maps first (a tray icon's, a hidden one's); the window the start shows
  // ends it instead.
  std::optional<std::string> startup_id;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id != nullptr && *id != '\0') {
    startup_id = id;
  }
  g_unsetenv("DESKTOP_STARTUP_ID");
  settle_web_data_folders();
  start_desktop_portal_early();
  // A setting of the user's own wins.
  if (!gpu_render_node_present()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  {
    GlDriverKeptOut no_gl;
    // GTK's own option for the windows' class: set any other way, its init
    // would make it the capitalised program name again, on the window that
    // leads the others too.
    std::string program = context.identifier;
    std::string window_class = "--class=" + context.identifier;
    char* gtk_args[] = {program.data(), window_class.data(), nullptr};
    int gtk_argc = 2;
    char** gtk_argv = gtk_args;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
      const char* display = std::getenv("DISPLAY");
      return fail(std::string("cannot open display ") + (display ? display : "(DISPLAY not set)"));
    }
  }
  mark_start_step("gtk");
  gdk_event_handler_set(on_display_event, nullptr, nullptr);
  watch_raw_buttons();
  if (startup_id) shell_take_startup_id(std::move(*startup_id));
  // The name the desktop shows for the program where a window gives none of
  // its own; GTK would take the lower-case name of the executable.
  if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());
  use_app_icon();
  auto& s = shell();
  s.context = &context;
  s.options = options;
  s.csp = csp_text(context.csp);
  // Test pages read asset-scheme answers with fetch; everything else as in every page.
  auto test_policy = context.csp;
  for (auto& d : test_policy) {
    if (d.name == "connect-src") d.sources.push_back(std::string(kAssetScheme) + ":");
  }
  s.test_csp = csp_text(test_policy);
  return {};
}

int shell_run(const AppContext& context, const ShellOptions& options, ShellHooks hooks) {
  auto& s = shell();
  s.context = &context;
  s.options = options;
  s.hooks = std::move(hooks);
  s.app = gtk_application_new(context.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  // The end of the desktop session reaches us as "query-end" (start-up hooks it).
  g_object_set(s.app, "register-session", TRUE, nullptr);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
  set_event_sink(&event_sink());
  // The web process starts with the main page's load, so it starts here and
  // comes up while the application registers and the set-up hook runs.
  create_web_context();
  mark_start_step("webkontekst");
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name",
                   G_CALLBACK(on_theme_changed), nullptr);
  watch_colour_scheme([] { on_theme_changed(nullptr, nullptr, nullptr); });
  if (auto made = create_window(context.main_window); !made) {
    std::fprintf(stderr, "penvik: %s\n", made.error().message.c_str());
  }
  guard_desktop_portal();
  watch_clipboard_text();
  watch_clipboard_images();
  // Our arguments are the program's, not GApplication's.
  const int status = g_application_run(G_APPLICATION(s.app), 0, nullptr);
  if (s.exit_code == 0) s.exit_code = status;
  if (s.hooks.run_event) s.hooks.run_event(RunEvent{RunEventKind::kExit, s.exit_code});
  set_event_sink(nullptr);
  return s.exit_code;
}

void show_page_down(std::string_view label_view, std::optional<std::string> notice) {
  run_on_main([label = std::string(label_view), notice = std::move(notice)] {
    Window* w = find_window(label);
    if (!w || !w->down_notice || w->page_down == notice.has_value()) return;
    w->page_down = notice.has_value();
    if (notice) {
      w->keys_refused = 0;
      write_log("siden i " + label + " er væk; vinduet tager ingen taster, til den er tilbage");
      gchar* markup = g_markup_printf_escaped("<big>%s</big>", notice->c_str());
      gtk_label_set_markup(GTK_LABEL(w->down_notice), markup);
      g_free(markup);
      gtk_widget_show(w->down_notice);
    } else {
      write_log("siden i " + label + " er tilbage; " + std::to_string(w->keys_refused) +
                " tastetryk blev ikke taget imod imens");
      gtk_widget_hide(w->down_notice);
    }
  });
}

void shell_quit(int exit_code) {
  run_on_main([exit_code] {
    auto& s = shell();
    s.exit_code = exit_code;
    // A dialog still open would leave its caller waiting past the end.
    close_open_dialogs();
    if (s.app) g_application_quit(G_APPLICATION(s.app));
  });
}

namespace {

// The page learns which window it is in, and whether it is a prepared one
// that waits for a text; user scripts are the browser's own and not subject
// to the page's policy.
void add_label_script(WebKitUserContentManager* content, const std::string& label, bool spare) {
  std::string script = "window.__kxLabel = " + to_compact(Json(label)) + ";";
  script += kInputCountScript;
  if (spare) script += "window.__kxSpare = true;";
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace

void end_waiting_for_text(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { end_waiting_for_text(label); });
    return;
  }
  Window* w = find_window(label);
  if (!w) return;
  // A reload of the page from now on shows its text instead of waiting again.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w->view);
  webkit_user_content_manager_remove_all_scripts(content);
  add_label_script(content, w->label, false);
}

Status create_window(const WindowSettings& settings) {
  auto& s = shell();
  if (find_window(settings.label)) return fail("a window labelled " + settings.label + " exists");
  auto w = std::make_unique<Window>();
  w->label = settings.label;
  // The label outlives every signal handler: it is freed with the last of them.
  auto label_data = [&] { return g_strdup(settings.label.c_str()); };
  auto free_label = [](gpointer p, GClosure*) { g_free(p); };

  // Before the application has started a window cannot join it yet; it does so
  // on activation.
  w->window = s.activated ? gtk_application_window_new(s.app)
                          : GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, settings.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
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
  g_signal_connect_data(content, "script-message-with-reply-received::penvik",
                        G_CALLBACK(on_script_message), label_data(), free_label,
                        static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "penvik",
                                                                         nullptr);
  // The page learns which window it is in; user scripts are the browser's own
  // and not subject to the page's policy.
  add_label_script(content, settings.label, settings.waits_for_text);
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_enable_javascript(web_settings, TRUE);
  const bool automated = s.options.automation && settings.label == "main";
  // Every text window keeps a web process of its own, the prepared one too:
  // a page that hangs or crashes takes no other text with it.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                         "user-content-manager", content, "settings", web_settings,
                                         "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  GdkRGBA bg{settings.background.r / 255.0, settings.background.g / 255.0,
             settings.background.b / 255.0, settings.background.a / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  install_context_menu(w->view, settings.label.c_str());
  install_page_memory_watch(w->view, settings.label.c_str());
  g_signal_connect_data(w->view, "load-changed", G_CALLBACK(on_load_changed), label_data(),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->view, "close", G_CALLBACK(on_view_close), label_data(), free_label,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->view, "key-press-event", G_CALLBACK(on_view_key_press), label_data(),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect_data(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        label_data(), free_label, static_cast<GConnectFlags>(0));
  if (settings.page == "index.html") watch_image_offers(w->view, settings.label);
  // The page inside an overlay: a notice can stand over it while it is gone.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w->view));
  w->down_notice = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(w->down_notice), TRUE);
  gtk_widget_set_halign(w->down_notice, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(w->down_notice, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(w->down_notice, 24);
  gtk_widget_set_margin_end(w->down_notice, 24);
  gtk_widget_set_no_show_all(w->down_notice, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w->down_notice);
  w->drawn_when_shown = settings.drawn_when_shown && !settings.visible;
  w->prepared = settings.waits_for_text;
  gtk_container_add(GTK_CONTAINER(w->window), overlay);
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_widget_show(overlay);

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
  g_signal_connect_data(w->window, "realize", G_CALLBACK(on_window_realize), label_data(),
                        free_label, static_cast<GConnectFlags>(G_CONNECT_AFTER));
  if (settings.label == "main") {
    g_signal_connect(w->window, "map-event", G_CALLBACK(on_main_mapped), nullptr);
  }

  const std::string uri = std::string(kAppOrigin) + "/" + settings.page;
  WebKitWebView* view = w->view;
  GtkWidget* window = w->window;
  {
    std::lock_guard lock(s.windows_mutex);
    s.windows.emplace(settings.label, std::move(w));
  }
  // Given its size now, the hidden page lays its text out for the window it
  // will be shown in, rather than once it is shown.
  if (settings.drawn_when_shown && !settings.visible) gtk_widget_realize(window);
  // A window that waits for its text draws its page, inside the still
  // unmapped window, while it waits: once handed a text it redraws only what
  // changed, into the drawing it keeps, rather than the whole window into a
  // fresh one after it is shown (in software that costs as much as the text).
  if (settings.waits_for_text && settings.drawn_when_shown && !settings.visible) {
    if (GtkWidget* inner = gtk_bin_get_child(GTK_BIN(window))) gtk_widget_map(inner);
  }
  // The load returns once WebKit has started the page's web process (the
  // sandbox's D-Bus proxy, the GL driver, the process): the start line shows it.
  if (settings.label == "main") mark_start_step("webvisning lavet");
  mark_window_step(settings.label, "webvisning lavet");
  webkit_web_view_load_uri(view, uri.c_str());
  if (settings.label == "main") mark_start_step("side bedt om");
  mark_window_step(settings.label, "side bedt om");
  if (settings.visible) gtk_widget_show(window);
  return {};
}

Status create_window_from_any_thread(const WindowSettings& settings) {
  if (on_main_thread()) return create_window(settings);
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  run_on_main([settings, done] { done->set_value(create_window(settings)); });
  return result.get();
}

bool window_exists(std::string_view label) {
  if (on_main_thread()) return find_window(label) != nullptr;
  std::lock_guard lock(shell().windows_mutex);
  return find_window(label) != nullptr;
}

bool window_visible(std::string_view label) {
  if (on_main_thread()) {
    Window* w = find_window(label);
    return w && gtk_widget_get_visible(w->window);
  }
  std::lock_guard lock(shell().windows_mutex);
  Window* w = find_window(label);
  return w && gtk_widget_get_visible(w->window);
}

namespace {

// How long a startup notification waits for a window before it is ended
// without one (a start that opened a note, or nothing).
constexpr int kStartupWaitMs = 10'000;

// The X server time of the click that started the launch, from the id's
// "_TIME" part; 0 (now) when it has none.
guint32 startup_time(const std::string& id) {
  const std::size_t at = id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  const char* digits = id.c_str() + at + 5;
  char* end = nullptr;
  const unsigned long long time = g_ascii_strtoull(digits, &end, 10);
  if (end == digits || *end != '\0' || time > G_MAXUINT32) return GDK_CURRENT_TIME;
  return static_cast<guint32>(time);
}

void end_startup(const std::string& id) {
  if (GdkDisplay* display = gdk_display_get_default()) {
    gdk_display_notify_startup_complete(display, id.c_str());
  }
}

void show_now(Window* w, bool focus) {
  w->frame_asked = false;
  w->awaiting_frame = false;
  w->shown_once = true;
  guint32 time = GDK_CURRENT_TIME;
  if (shell().startup_id) {
    // The first window shown after a start carries its id (_NET_STARTUP_ID)
    // and ends the notification when it maps; the click's time lets the
    // window manager give it the focus.
    const std::string id = std::move(*shell().startup_id);
    shell().startup_id.reset();
    time = startup_time(id);
    gtk_window_set_startup_id(GTK_WINDOW(w->window), id.c_str());
  }
  gtk_widget_show(w->window);
  if (focus) {
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present_with_time(GTK_WINDOW(w->window), time);
  }
  mark_window_step(w->label, "vist");
  if (std::string line = take_window_trace_line(w->label); !line.empty()) write_log(line);
}

// A call whose answer only says the page got that far.
void finish_page_call(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

void on_first_frame(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> label(static_cast<std::string*>(data));
  finish_page_call(view, result);
  Window* w = find_window(*label);
  if (!w || !w->awaiting_frame) return;
  if (w->label == "main") mark_start_step("billede tegnet");
  mark_window_step(w->label, "billede tegnet");
  w->shown_after_frame = true;
  show_now(w, w->focus_when_shown);
}

// The frame is drawn right after the animation frame's callbacks and sent
// ahead of the answer, so a task queued in the callback answers once the
// drawing is on its way, without waiting for the frame after it.
void ask_for_frame(Window* w) {
  w->frame_asked = true;
  webkit_web_view_call_async_javascript_function(
      w->view,
      "return new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 0)));", -1,
      nullptr, nullptr, nullptr, nullptr, on_first_frame, new std::string(w->label));
  run_on_main_after(first_frame_wait_ms(), [label = w->label] {
    Window* late = find_window(label);
    if (late && late->awaiting_frame) show_now(late, late->focus_when_shown);
  });
}

void on_events_handled(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> label(static_cast<std::string*>(data));
  finish_page_call(view, result);
  Window* w = find_window(*label);
  if (w && w->awaiting_frame && !w->frame_asked) ask_for_frame(w);
}

// Queued behind the events sent before the show, so that the page has them
// in hand when it is asked.
void wait_for_events(const std::string& label) {
  Window* w = find_window(label);
  if (!w || !w->awaiting_frame || w->frame_asked) return;
  webkit_web_view_call_async_javascript_function(
      w->view, "return window.__kxHandled ? window.__kxHandled() : true;", -1, nullptr, nullptr,
      nullptr, nullptr, on_events_handled, new std::string(label));
  run_on_main_after(first_frame_wait_ms(kEventsWaitMs), [label] {
    Window* late = find_window(label);
    if (late && late->awaiting_frame && !late->frame_asked) ask_for_frame(late);
  });
}

}  // namespace

void register_first_frame_test_command() {
  // Whether a window was shown, whether only once its page had drawn, and
  // whether its page draws now (a prepared window's does while hidden).
  bind_shell_test_command("test_first_frame", [](const CallContext& ctx, const Json& args,
                                                 Responder respond) {
    run_on_main([label = args.value("label", ctx.window), respond = std::move(respond)] {
      Window* w = find_window(label);
      if (!w) {
        respond(fail("no window " + label));
        return;
      }
      GtkWidget* content = gtk_bin_get_child(GTK_BIN(w->window));
      const bool drawing = content && gtk_widget_get_mapped(content);
      respond(Json{
          {"shown", w->shown_once}, {"after_frame", w->shown_after_frame}, {"drawing", drawing}});
    });
  });
}

void shell_take_startup_id(std::string id) {
  if (!on_main_thread()) {
    run_on_main([id = std::move(id)]() mutable { shell_take_startup_id(std::move(id)); });
    return;
  }
  // An id is UTF-8 without blanks or control characters.
  if (id.empty() || id.size() > 512 ||
      !g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr)) {
    return;
  }
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F) return;
  }
  auto& s = shell();
  if (s.startup_id && *s.startup_id != id) end_startup(*s.startup_id);
  s.startup_id = id;
  run_on_main_after(kStartupWaitMs, [id] {
    auto& later = shell();
    if (!later.startup_id || *later.startup_id != id) return;
    later.startup_id.reset();
    end_startup(id);
  });
}

void show_window(std::string_view label, bool focus) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), focus] { show_window(label, focus); });
    return;
  }
  Window* w = find_window(label);
  if (!w) return;
  // The page is mapped first, in the window that is not: it takes in the
  // events it was sent before the show (a text to open) and draws its frame,
  // and the window follows, its first frame the page with what they brought;
  // a page too slow for that does not wait.
  if (w->drawn_when_shown && !w->shown_once && !gtk_widget_get_visible(w->window)) {
    w->focus_when_shown = w->focus_when_shown || focus;
    if (w->awaiting_frame) return;
    w->awaiting_frame = true;
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(w->window));
    if (content && gtk_widget_get_realized(w->window)) gtk_widget_map(content);
    if (w->label == "main") mark_start_step("vises");
    mark_window_step(w->label, "vises");
    if (w->prepared) {
      ask_for_frame(w);
    } else {
      run_on_main([label = w->label] { wait_for_events(label); });
    }
    return;
  }
  show_now(w, focus);
}

namespace {

// X11 window names are UTF-8. A file name in another encoding (most often
// Latin-1, from an older system) keeps its letters where it can: a stray
// byte from A0 to FF is that Latin-1 letter, any other one U+FFFD.
std::string utf8_title(std::string_view title) {
  if (g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr)) {
    return std::string(title);
  }
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    const gunichar c = g_utf8_get_char_validated(title.data() + i, static_cast<gssize>(title.size() - i));
    if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && c != 0) {
      const char* next = g_utf8_next_char(title.data() + i);
      out.append(title.data() + i, next);
      i = static_cast<std::size_t>(next - title.data());
      continue;
    }
    const auto byte = static_cast<unsigned char>(title[i++]);
    char buf[6];
    const gunichar as = byte >= 0xA0 ? byte : 0xFFFD;
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(as, buf)));
  }
  return out;
}

}  // namespace

void shell_set_window_title(std::string_view label, std::string_view title) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), title = std::string(title)] {
      shell_set_window_title(label, title);
    });
    return;
  }
  if (Window* w = find_window(label)) {
    gtk_window_set_title(GTK_WINDOW(w->window), shown_text(utf8_title(title)).c_str());
  }
}

std::optional<bool> window_fullscreen(std::string_view label) {
  Window* w = find_window(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return false;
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

void hide_window(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { hide_window(label); });
    return;
  }
  if (Window* w = find_window(label)) {
    if (w->awaiting_frame) {
      w->awaiting_frame = false;
      w->frame_asked = false;
      if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(w->window))) gtk_widget_unmap(content);
    }
    gtk_widget_hide(w->window);
  }
}

void* window_web_view(std::string_view label) {
  Window* w = find_window(label);
  return w != nullptr ? w->view : nullptr;
}

std::int64_t last_page_call_ms() { return g_last_page_call; }

std::uint64_t window_keys_pressed(std::string_view label) {
  Window* w = find_window(label);
  return w != nullptr ? w->keys_pressed : 0;
}

void destroy_window(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { destroy_window(label); });
    return;
  }
  shell().pieces.erase(std::string(label));
  raw_pieces().forget(std::string(label));
  (void)take_window_trace_line(label);  // closed before it was shown
  if (Window* w = find_window(label)) gtk_widget_destroy(w->window);
}

namespace {

struct PingJob {
  std::function<void(bool)> answered;
};

void on_ping_finished(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PingJob> job(static_cast<PingJob*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool ok = value != nullptr;
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (job->answered) job->answered(ok);
}

void apply_dark_theme(Window* w) {
  if (!w->dark) return;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  gdk_x11_window_set_theme_variant(gdk, const_cast<char*>(*w->dark ? "dark" : "light"));
}

void on_window_realize(GtkWidget*, gpointer label_ptr) {
  if (Window* w = find_window(static_cast<const char*>(label_ptr))) apply_dark_theme(w);
}

}  // namespace

bool ping_window_page(std::string_view label, std::function<void(bool answered)> answered) {
  Window* w = find_window(label);
  if (!w) return false;
  auto* job = new PingJob{std::move(answered)};
  webkit_web_view_evaluate_javascript(w->view, "1", -1, nullptr, nullptr, nullptr,
                                      on_ping_finished, job);
  return true;
}

void set_window_dark_theme(std::string_view label, bool dark) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), dark] { set_window_dark_theme(label, dark); });
    return;
  }
  Window* w = find_window(label);
  if (!w) return;
  w->dark = dark;
  apply_dark_theme(w);
  // The menus and dialogs GTK draws for the page (the context menu, the file
  // dialogs) follow the theme too; there is one theme for every window.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (static_cast<bool>(now) != dark) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
  }
}

std::optional<bool> window_dark_theme(std::string_view label) {
  Window* w = find_window(label);
  return w ? w->dark : std::nullopt;
}

void request_window_close(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { request_window_close(label); });
    return;
  }
  if (Window* w = find_window(label)) gtk_window_close(GTK_WINDOW(w->window));
}

std::optional<std::string> window_title(std::string_view label) {
  Window* w = find_window(label);
  if (!w) return std::nullopt;
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(title ? title : "");
}

// ---- Used by start-up and quitting ------------------------------------------

std::vector<std::string> window_labels() {
  std::vector<std::string> out;
  for (const auto& [label, w] : shell().windows) out.push_back(label);
  return out;
}

void* shell_gtk_application() { return shell().app; }

void run_on_main_after(int delay_ms, std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms < 0 ? 0 : delay_ms),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- Tool windows beside the tray ---------------------------------------------

namespace {

template <typename T>
T on_main_and_wait(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  run_on_main([fn = std::move(fn), done] { done->set_value(fn()); });
  return result.get();
}

}  // namespace

std::optional<ShellMonitor> shell_monitor_at(int x, int y) {
  return on_main_and_wait<std::optional<ShellMonitor>>([x, y]() -> std::optional<ShellMonitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    // GDK gives the nearest monitor for a point outside all of them; only one
    // that holds the point counts.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle g;
      gdk_monitor_get_geometry(monitor, &g);
      if (x < g.x * scale || y < g.y * scale || x >= (g.x + g.width) * scale ||
          y >= (g.y + g.height) * scale) {
        continue;
      }
      GdkRectangle w;
      gdk_monitor_get_workarea(monitor, &w);
      return ShellMonitor{w.x * scale, w.y * scale, w.width * scale, w.height * scale,
                          static_cast<double>(scale)};
    }
    return std::nullopt;
  });
}

void move_window(std::string_view label, int x, int y) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), x, y] { move_window(label, x, y); });
    return;
  }
  if (Window* w = find_window(label)) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
  }
}

void make_tool_window(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { make_tool_window(label); });
    return;
  }
  Window* w = find_window(label);
  if (!w) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  if (!gtk_widget_get_realized(w->window)) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_drag_dest_unset(GTK_WIDGET(w->view));
}

std::optional<std::pair<int, int>> window_position(std::string_view label) {
  Window* w = find_window(label);
  if (!w) return std::nullopt;
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
  return std::pair{x * scale, y * scale};
}

void* shell_window_widget(std::string_view label) {
  Window* w = find_window(label);
  return w ? w->window : nullptr;
}

// ---- Note windows ------------------------------------------------------------

namespace {

int window_scale(Window* w) { return std::max(1, gtk_widget_get_scale_factor(w->window)); }

bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

ShellScreen screen_of(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  GdkRectangle w;
  gdk_monitor_get_workarea(monitor, &w);
  return ShellScreen{g.x * scale,     g.y * scale,     g.width * scale,
                     g.height * scale, w.x * scale,     w.y * scale,
                     w.width * scale, w.height * scale, static_cast<double>(scale)};
}

void apply_note_style(Window* w) {
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
}

}  // namespace

Status create_note_window(const ShellNoteWindow& spec) {
  return on_main_and_wait<Status>([spec]() -> Status {
    WindowSettings settings;
    settings.label = spec.label;
    settings.page = "note.html";
    settings.title = spec.title;
    settings.width = spec.width;
    settings.height = spec.height;
    settings.min_width = 180;
    settings.min_height = 36;
    settings.visible = false;
    settings.decorations = false;
    settings.resizable = true;
    settings.focus = false;  // the ready report gives the focus when it is due
    if (auto made = create_window(settings); !made) return made;
    Window* w = find_window(spec.label);
    if (!w) return fail("the note window went away");
    GtkWindow* win = GTK_WINDOW(w->window);
    apply_note_style(w);
    gtk_window_set_keep_above(win, spec.on_top ? TRUE : FALSE);
    gtk_window_set_keep_below(win, FALSE);
    gtk_widget_realize(w->window);
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      gdk_window_set_functions(
          gdk, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_CLOSE));
    }
    return {};
  });
}

std::optional<std::vector<ShellScreen>> shell_monitors() {
  return on_main_and_wait<std::optional<std::vector<ShellScreen>>>(
      []() -> std::optional<std::vector<ShellScreen>> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        std::vector<ShellScreen> out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
          out.push_back(screen_of(gdk_display_get_monitor(display, i)));
        }
        return out;
      });
}

std::optional<ShellScreen> shell_window_monitor(std::string_view label_view) {
  return on_main_and_wait<std::optional<ShellScreen>>(
      [label = std::string(label_view)]() -> std::optional<ShellScreen> {
        Window* w = find_window(label);
        GdkDisplay* display = gdk_display_get_default();
        if (!w || !display) return std::nullopt;
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (!gdk) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
        if (!monitor) return std::nullopt;
        return screen_of(monitor);
      });
}

std::optional<ShellScreen> shell_primary_monitor() {
  return on_main_and_wait<std::optional<ShellScreen>>([]() -> std::optional<ShellScreen> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) return std::nullopt;
    return screen_of(monitor);
  });
}

bool shell_places_windows() {
  return on_main_and_wait<bool>([] { return x11_display(); });
}

std::optional<std::pair<int, int>> window_outer_position(std::string_view label_view) {
  return on_main_and_wait<std::optional<std::pair<int, int>>>(
      [label = std::string(label_view)]() -> std::optional<std::pair<int, int>> {
        if (!x11_display()) return std::nullopt;
        return window_position(label);
      });
}

std::optional<std::pair<int, int>> window_inner_size(std::string_view label_view) {
  return on_main_and_wait<std::optional<std::pair<int, int>>>(
      [label = std::string(label_view)]() -> std::optional<std::pair<int, int>> {
        Window* w = find_window(label);
        if (!w) return std::nullopt;
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        const int scale = window_scale(w);
        return std::pair{width * scale, height * scale};
      });
}

void resize_window(std::string_view label, double width, double height) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), width, height] { resize_window(label, width, height); });
    return;
  }
  if (Window* w = find_window(label)) {
    gtk_window_resize(GTK_WINDOW(w->window), std::max(1, static_cast<int>(width)),
                      std::max(1, static_cast<int>(height)));
  }
}

void set_window_keep_above(std::string_view label, bool above) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label), above] { set_window_keep_above(label, above); });
    return;
  }
  if (Window* w = find_window(label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), above);
}

void show_window_at_bottom(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { show_window_at_bottom(label); });
    return;
  }
  Window* w = find_window(label);
  if (!w) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_widget_show(w->window);
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_lower(gdk);
}

std::optional<bool> window_minimized(std::string_view label_view) {
  return on_main_and_wait<std::optional<bool>>(
      [label = std::string(label_view)]() -> std::optional<bool> {
        Window* w = find_window(label);
        if (!w) return std::nullopt;
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (!gdk) return false;
        return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
      });
}

std::optional<unsigned long> window_native_handle(std::string_view label_view) {
  return on_main_and_wait<std::optional<unsigned long>>(
      [label = std::string(label_view)]() -> std::optional<unsigned long> {
        Window* w = find_window(label);
        if (!w) return std::nullopt;
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
        return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk));
      });
}

void apply_note_window_style(std::string_view label) {
  if (!on_main_thread()) {
    run_on_main([label = std::string(label)] { apply_note_window_style(label); });
    return;
  }
  if (Window* w = find_window(label)) apply_note_style(w);
}

}  // namespace penvik
