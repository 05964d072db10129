#include "core/panic.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/datafolder.h"
#include "core/log.h"
#include "platform/fs.h"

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

// --- Fatal signals ---------------------------------------------------------
// The handler runs in a process that may be broken anywhere: it uses only
// async-signal-safe calls, on paths and text prepared at installation.

constexpr std::array<int, 5> kFatalSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
std::array<struct sigaction, kFatalSignals.size()> g_previous_actions{};

char g_crash_data_dir[PATH_MAX] = {};
char g_crash_log_dir[PATH_MAX] = {};
char g_crash_log_file[PATH_MAX] = {};

// Set once a crash line is written (or the crash was logged as a panic), so
// that a crash logs one line however many signals follow it.
std::atomic<bool> g_crash_logged{false};
static_assert(std::atomic<bool>::is_always_lock_free);

const char* signal_name(int sig) {
  switch (sig) {
    case SIGABRT:
      return "SIGABRT";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// Appends the decimal digits of `n` at `out`; returns the end.
char* put_decimal(char* out, std::uint64_t n) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) *out++ = digits[--len];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

void write_crash_line(int sig) {
  if (g_crash_log_file[0] == '\0') return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t ms = now.tv_sec < 0 ? 0
                                          : static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                                static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  char line[128];
  char* end = put_decimal(line, ms);
  end = put_text(end, " FEJL panic (signal): ");
  end = put_text(end, signal_name(sig));
  *end++ = '\n';
  ::mkdir(g_crash_data_dir, 0700);
  ::mkdir(g_crash_log_dir, 0700);
  const int fd = ::open(g_crash_log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: the line arrives whole or not at all.
  const ssize_t written = ::write(fd, line, static_cast<std::size_t>(end - line));
  (void)written;
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!g_crash_logged.exchange(true)) write_crash_line(sig);
  // A handler that was there before ours gets the signal too. (The script
  // engine's handlers are installed after ours and hand on only the signals
  // that are not their own.)
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& previous = g_previous_actions[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
    }
  }
  // Then the default action: the signal is raised again and ends the process
  // once this handler returns (a fault repeats at its instruction).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void install_fatal_signal_handlers() {
  // The main thread's handler has a stack of its own, for a stack overflow.
  static std::array<char, 64 * 1024> alternate_stack;
  stack_t stack{};
  stack.ss_sp = alternate_stack.data();
  stack.ss_size = alternate_stack.size();
  ::sigaltstack(&stack, nullptr);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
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
  // Logged: the abort below adds no line of its own.
  g_crash_logged = true;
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
    remember_crash_log_path();
    install_fatal_signal_handlers();
  });
}

void remember_crash_log_path() {
  g_crash_log_file[0] = '\0';
  auto folder = data_folder();
  if (!folder) return;
  const std::string data = folder->string();
  const std::string dir = (*folder / "log").string();
  const std::string file = (*folder / "log" / "penvik.log").string();
  if (file.size() >= sizeof g_crash_log_file) return;
  // Made now: the handler can make only the last two folders.
  (void)make_dirs(dir, 0700);
  std::memcpy(g_crash_data_dir, data.c_str(), data.size() + 1);
  std::memcpy(g_crash_log_dir, dir.c_str(), dir.size() + 1);
  std::memcpy(g_crash_log_file, file.c_str(), file.size() + 1);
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
