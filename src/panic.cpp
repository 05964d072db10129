#include "panic.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "log.h"

namespace penvik {
namespace {

// Thrown by panic_here on a background thread; caught at the thread's top.
// Not derived from std::exception so ordinary handlers let it pass.
struct ThreadPanic {};

// Where an escaping exception was thrown is not known.
constexpr const char* kUnknownFile = "ukendt";

std::string thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0]) return buf;
  return "<unnamed>";
}

void stderr_hook(const PanicInfo& info) {
  std::string text = "thread '" + thread_name() + "' panicked at " + info.file + ":" +
                     std::to_string(info.line) + ":" + std::to_string(info.column) + ":\n" +
                     info.message.value_or("(no message)") + "\n";
  // stderr is unbuffered; one call keeps concurrent reports apart.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The hooks are set during start-up and kept for the life of the process; a
// replaced one is leaked on purpose so that a hook running elsewhere stays valid.
std::atomic<PanicHook*> g_hook{nullptr};

void run_hook(const PanicInfo& info) {
  if (PanicHook* hook = g_hook.load()) {
    if (*hook) (*hook)(info);
  } else {
    stderr_hook(info);
  }
}

bool on_main_thread() { return ::gettid() == ::getpid(); }

std::terminate_handler g_previous_terminate = nullptr;

PanicInfo info_from_exception(std::exception_ptr ep) {
  PanicInfo info{std::nullopt, kUnknownFile, 0, 0};
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (const std::string& s) {
    info.message = s;
  } catch (const char* s) {
    if (s) info.message = s;
  } catch (...) {
  }
  return info;
}

[[noreturn]] void on_terminate() {
  if (std::exception_ptr ep = std::current_exception()) {
    bool already_logged = false;
    try {
      std::rethrow_exception(ep);
    } catch (const ThreadPanic&) {
      already_logged = true;  // panic_here on a thread that was not guarded
    } catch (...) {
    }
    if (!already_logged) run_hook(info_from_exception(ep));
  } else {
    run_hook(PanicInfo{"std::terminate", kUnknownFile, 0, 0});
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
  PanicHook* old = g_hook.exchange(new PanicHook(stderr_hook));
  return old ? *old : PanicHook(stderr_hook);
}

void set_panic_hook(PanicHook hook) { g_hook.exchange(new PanicHook(std::move(hook))); }

std::string panic_log_line(const PanicInfo& info) {
  std::string line = "FEJL panic (" + info.file + ":" + std::to_string(info.line) + "): ";
  if (info.message) line += cut_chars(*info.message, 300);
  return line;
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
      write_log(panic_log_line(info));
      if (previous) previous(info);
    });
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

void panic_here(std::string_view message, std::source_location where) {
  run_hook(PanicInfo{std::string(message), where.file_name(), where.line(), where.column()});
  if (on_main_thread()) std::_Exit(101);
  throw ThreadPanic{};
}

bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const ThreadPanic&) {
    // Logged where it was raised.
  } catch (...) {
    run_hook(info_from_exception(std::current_exception()));
  }
  return false;
}

std::thread spawn_guarded_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      // Linux keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run_guarded(body);
    });
  } catch (const std::system_error& e) {
    panic_here(std::string("failed to spawn thread: ") + e.what());
  }
}

bool panic_self_test_wanted() {
  return std::getenv("KX_TEST") != nullptr && std::getenv("KX_PANIK") != nullptr;
}

void run_panic_self_test(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  panic_here("testnedbrud (KX_PANIK)");
}

void start_panic_self_test_if_wanted() {
  if (!panic_self_test_wanted()) return;
  spawn_guarded_thread("panik-selvtest", [] { run_panic_self_test(); }).detach();
}

}  // namespace penvik
