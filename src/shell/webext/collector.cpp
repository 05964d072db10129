#include "shell/webext/collector.h"

#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace penvik::webext {

bool CollectPolicy::should_collect(double now, double read_mb, double idle_seconds) {
  const double memory_mb = read_mb + released_mb_;
  if (!baseline_ || memory_mb < *baseline_) baseline_ = memory_mb;
  const double grown = memory_mb - *baseline_;
  if (grown < kGrowthMb) return false;
  if (last_ && now - *last_ < std::max(kMinGapSeconds, last_took_seconds_ / kMaxShareOfTime))
    return false;
  return grown >= kForceGrowthMb || idle_seconds >= kIdleSeconds;
}

void CollectPolicy::collected(double now, double memory_mb, double took_ms) {
  baseline_ = memory_mb;
  released_mb_ = 0;
  last_ = now;
  last_took_seconds_ = took_ms / 1000;
}

bool TrimPolicy::should_trim(double memory_mb, double idle_seconds) {
  const bool steady = last_mb_ && std::abs(memory_mb - *last_mb_) < kSteadyMb;
  last_mb_ = memory_mb;
  if (!armed_ && after_mb_ && memory_mb - *after_mb_ >= kRearmMb) armed_ = true;
  return armed_ && steady && idle_seconds >= kIdleSeconds;
}

void TrimPolicy::trimmed(double after_mb) {
  armed_ = false;
  after_mb_ = after_mb;
  last_mb_ = after_mb;
}

namespace {

constexpr unsigned kCollectPollSeconds = 5;
// Readings close enough together that a settled page gives its heap back
// within a few seconds.
constexpr unsigned kTrimPollSeconds = 1;
// The reports to the window, read by the program's tests (page_memory.h).
constexpr const char* kCollected = "penvik-collected";
constexpr const char* kTrimmed = "penvik-trimmed";
constexpr const char* kInputEvents[] = {"keydown", "beforeinput", "pointerdown", "wheel"};

// WebKit's own release under critical memory pressure, done at once: it
// drops the caches and the compiled code that keep old garbage reachable,
// then collects. Its script engine exports it; where a WebKit lacks it, a
// synchronous full collection is the fallback (the public JSGarbageCollect
// only hints and is mostly ignored).
using PressureHandler = void* (*)();
using Release = void (*)(void* handler, bool critical, bool synchronous);
using FullCollection = void (*)(JSContextRef);

struct Watch {
  PressureHandler handler = nullptr;
  Release release = nullptr;
  FullCollection collect = nullptr;
  CollectPolicy policy;
  TrimPolicy trim;
  HiddenRelease hidden;
  gint64 last_input_us = 0;
  std::vector<WebKitWebPage*> pages;
};

Watch& watch() {
  static Watch w;
  return w;
}

// Anonymous resident memory in MB: what typing's garbage grows.
std::optional<double> anonymous_mb() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return std::nullopt;
  std::optional<double> mb;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      mb = static_cast<double>(std::strtoll(line + 8, nullptr, 10)) / 1024;
      break;
    }
  }
  std::fclose(f);
  return mb;
}

double seconds(gint64 us) { return static_cast<double>(us) / 1e6; }

void on_input(GPtrArray*, gpointer) {
  watch().last_input_us = g_get_monotonic_time();
  watch().trim.woke();
}

void on_document_loaded(WebKitWebPage*, gpointer) { watch().trim.woke(); }

void on_visibility(GPtrArray*, gpointer) {
  watch().trim.woke();
  watch().hidden.visibility_changed();
}

// What the page answers to a yes-or-no script; empty when it cannot answer.
std::optional<bool> page_answers(WebKitWebPage* page, const char* script) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSCContext* js =
      frame ? webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default())
            : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!js) return std::nullopt;
  JSCValue* answer = jsc_context_evaluate(js, script, -1);
  std::optional<bool> said;
  if (answer && jsc_value_is_boolean(answer)) said = jsc_value_to_boolean(answer);
  if (jsc_context_get_exception(js)) jsc_context_clear_exception(js);
  if (answer) g_object_unref(answer);
  g_object_unref(js);
  return said;
}

// A page at work that a release would slow: the print view open (it lays
// out hundreds of sheets), or a page that is not one of the program's own
// with its script (the PDF's copy, printing). Asked of the page itself; a
// page that cannot answer counts as busy.
bool busy(WebKitWebPage* page) {
  return page_answers(page,
                      "!document.querySelector('script') || !document.body || "
                      "document.body.classList.contains('print-preview')")
      .value_or(true);
}

// A page out of sight: the tray's main window, a prepared text window.
bool hidden(WebKitWebPage* page) {
  return page_answers(page, "document.visibilityState === 'hidden'").value_or(false);
}

void forget_page(gpointer, GObject* gone) {
  auto& pages = watch().pages;
  std::erase(pages, reinterpret_cast<WebKitWebPage*>(gone));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!webkit_frame_is_main_frame(frame)) return;
  auto& pages = watch().pages;
  if (std::find(pages.begin(), pages.end(), page) == pages.end()) {
    pages.push_back(page);
    g_object_weak_ref(G_OBJECT(page), forget_page, nullptr);
    g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
  }
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!js) return;
  JSCValue* window = jsc_context_get_global_object(js);
  JSCValue* listener = jsc_value_new_function_variadic(js, nullptr, G_CALLBACK(on_input), nullptr,
                                                       nullptr, G_TYPE_NONE);
  // Passive, so that listening never holds up scrolling.
  JSCValue* options = jsc_value_new_object(js, nullptr, nullptr);
  JSCValue* yes = jsc_value_new_boolean(js, TRUE);
  jsc_value_object_set_property(options, "capture", yes);
  jsc_value_object_set_property(options, "passive", yes);
  for (const char* type : kInputEvents) {
    JSCValue* r = jsc_value_object_invoke_method(window, "addEventListener", G_TYPE_STRING, type,
                                                 JSC_TYPE_VALUE, listener, JSC_TYPE_VALUE, options,
                                                 G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  JSCValue* shown = jsc_value_new_function_variadic(js, nullptr, G_CALLBACK(on_visibility), nullptr,
                                                    nullptr, G_TYPE_NONE);
  JSCValue* r =
      jsc_value_object_invoke_method(window, "addEventListener", G_TYPE_STRING, "visibilitychange",
                                     JSC_TYPE_VALUE, shown, JSC_TYPE_VALUE, options, G_TYPE_NONE);
  if (r) g_object_unref(r);
  if (jsc_context_get_exception(js)) jsc_context_clear_exception(js);
  for (JSCValue* v : {shown, yes, options, listener, window}) g_object_unref(v);
  g_object_unref(js);
}

void report(WebKitWebPage* page, const char* name, double before, double after, double took) {
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(name, g_variant_new("(ddd)", before, after, took)), nullptr,
      nullptr, nullptr);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// One heap per web process: any page's context collects them all.
void release_all(Watch& w, WebKitWebPage* page, JSGlobalContextRef context, double before) {
  const auto start = std::chrono::steady_clock::now();
  if (w.release)
    w.release(w.handler(), true, true);
  else
    w.collect(context);
  const double took = ms_since(start);
  const double after = anonymous_mb().value_or(before);
  w.policy.collected(seconds(g_get_monotonic_time()), after, took);
  // WebKit's release hands the C heap back itself.
  w.trim.trimmed(after);
  report(page, kCollected, before, after, took);
}

JSGlobalContextRef context_of(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return context;
}

// True when it collected.
bool collect(Watch& w, double before, double now_s, double idle_s) {
  if (!w.policy.should_collect(now_s, before, idle_s)) return false;
  // Not in the middle of the print view's sheets either: a release there
  // holds the page for seconds, and the view takes it all back.
  if (std::any_of(w.pages.begin(), w.pages.end(), busy)) return false;
  WebKitWebPage* page = w.pages.front();
  JSGlobalContextRef context = context_of(page);
  if (!context) return false;
  release_all(w, page, context, before);
  return true;
}

gboolean poll_collect(gpointer) {
  auto& w = watch();
  const std::optional<double> before = anonymous_mb();
  if (!before || w.pages.empty()) return G_SOURCE_CONTINUE;
  const gint64 now = g_get_monotonic_time();
  collect(w, *before, seconds(now), seconds(now - w.last_input_us));
  return G_SOURCE_CONTINUE;
}

gboolean poll_trim(gpointer) {
  auto& w = watch();
  const std::optional<double> before = anonymous_mb();
  if (!before || w.pages.empty()) return G_SOURCE_CONTINUE;
  const double idle = seconds(g_get_monotonic_time() - w.last_input_us);
  if (!w.trim.should_trim(*before, idle)) return G_SOURCE_CONTINUE;
  if (std::any_of(w.pages.begin(), w.pages.end(), busy)) return G_SOURCE_CONTINUE;
  // Out of sight, its compiled code and caches go too: the open from the
  // tray measured no slower for it.
  if ((w.release || w.collect) &&
      w.hidden.should_release(std::all_of(w.pages.begin(), w.pages.end(), hidden))) {
    if (JSGlobalContextRef context = context_of(w.pages.front())) {
      w.hidden.released();
      release_all(w, w.pages.front(), context, *before);
      return G_SOURCE_CONTINUE;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  malloc_trim(0);
  const double took = ms_since(start);
  const double after = anonymous_mb().value_or(*before);
  w.trim.trimmed(after);
  w.policy.heap_released(*before - after);
  report(w.pages.front(), kTrimmed, *before, after, took);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_collector() {
  auto& w = watch();
  if (w.last_input_us != 0) return;
  // WTF::MemoryPressureHandler::singleton() and its releaseMemory(Critical, Synchronous).
  w.handler = reinterpret_cast<PressureHandler>(
      dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler9singletonEv"));
  w.release =
      w.handler
          ? reinterpret_cast<Release>(dlsym(
                RTLD_DEFAULT,
                "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE"))
          : nullptr;
  if (!w.release)
    w.collect = reinterpret_cast<FullCollection>(
        dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  // WebKit's own monitor measures the process by reading /proc/self/smaps on
  // the page's thread at every poll: with a large page (a long text, the
  // print view) that holds the page half a second or more, and its strict
  // collection above a size holds it for seconds. The collector here does
  // that job from cheap readings, so WebKit's is switched off.
  using PeriodicMonitor = void (*)(void* handler, bool use);
  if (w.handler) {
    if (auto* monitor = reinterpret_cast<PeriodicMonitor>(dlsym(
            RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler33setShouldUsePeriodicMemoryMonitorEb")))
      monitor(w.handler(), false);
  }
  w.last_input_us = g_get_monotonic_time();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  if (w.release || w.collect) g_timeout_add_seconds(kCollectPollSeconds, poll_collect, nullptr);
  g_timeout_add_seconds(kTrimPollSeconds, poll_trim, nullptr);
}

}  // namespace penvik::webext
