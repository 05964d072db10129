// A session bus of a test's own, optionally with an unlocked gnome-keyring on
// it, so the real program (run as a child) meets a real Secret Service that
// no other test shares.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace penvik::testing {

// A session bus of the test's own, with an unlocked gnome-keyring on it unless
// asked for none, so the real program meets a real Secret Service.
class OwnKeyring {
 public:
  // Never throws for a failed start: the reason goes to error_ and the constructor returns early,
  // so a caller must check error() before using address(). The order matters: the bus first, then
  // its address, then a keyring told that address, then a wait until the keyring is reachable.
  OwnKeyring(const std::filesystem::path& home, bool with_keyring) {
    // Without a keyring, a bus that activates nothing: the session bus's own
    // service files would start one on demand.
    config_ = std::filesystem::temp_directory_path() / ("penvik-bus-" + std::to_string(::getpid()) + ".conf");
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before dbus-daemon is started with it.
    std::ofstream(config_) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                              "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                              "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>";
    // An empty path, when the tool is not found, is not tested here; spawning it fails and gives
    // the error below.
    const std::string dbus = tool("dbus-daemon");
    const std::string config_arg = with_keyring ? "--session" : "--config-file=" + config_.string();
    // --nofork keeps the daemon in the spawned process, so bus_ is the process to signal later.
    // --print-address=1 sends the address to standard output, which is the pipe read through
    // `out`.
    const char* bus_argv[] = {dbus.c_str(), config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
    int out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(bus_argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                                  nullptr, &bus_, nullptr, &out, nullptr, nullptr)) {
      error_ = "dbus-daemon did not start";
      return;
    }
    // Reads one byte at a time and stops at the newline. Reading to end of file instead would
    // hang, as the daemon goes on running with its end open. The read also serves as the wait for
    // the bus to be up.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out);
    // Reached when the pipe closed before any text came, for instance because the daemon exited at
    // once.
    if (address_.empty()) {
      error_ = "dbus-daemon printed no address";
      return;
    }
    if (!with_keyring) return;
    const std::string keyring = tool("gnome-keyring-daemon");
    if (keyring.empty()) {
      error_ = "gnome-keyring-daemon is not installed";
      return;
    }
    // g_get_environ gives a copy, so the test process keeps its own variables. g_environ_setenv
    // may move the array, which is why its result is assigned back each time.
    gchar** envp = g_get_environ();
    envp = g_environ_setenv(envp, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    envp = g_environ_setenv(envp, "HOME", home.c_str(), TRUE);
    // --unlock makes the daemon take the keyring password from standard input, hence the `in`
    // pipe. --foreground keeps it from detaching, so keyring_ stays the process to end.
    const char* argv[] = {keyring.c_str(), "--foreground", "--unlock", "--components=secrets", nullptr};
    int in = -1;
    const bool started =
        g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), envp, GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &keyring_, &in, nullptr, nullptr,
                                 nullptr);
    g_strfreev(envp);
    // Once started, the daemon gets the 11 bytes of the password without a terminator; closing the
    // pipe then marks the end of it.
    if (!started) {
      error_ = "gnome-keyring-daemon did not start";
      return;
    }
    (void)!::write(in, "penvik-test", 11);
    ::close(in);
    // A started process is not yet a usable service, so a test may not look for secrets before the
    // name is on the bus.
    if (!wait_for_secrets()) error_ = "no Secret Service appeared on the bus";
  }
  // The keyring goes before the bus it is connected to. A pid of 0 means that process was not
  // started, and must be skipped: kill(0, ...) would signal the test's whole process group.
  ~OwnKeyring() {
    for (GPid pid : {keyring_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // The error_code overload does not throw on a failed removal, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove(config_, ec);
  }
  // Empty means that everything asked for is running.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  // Looks in three fixed directories in this order and ignores PATH; an empty string means not
  // found.
  static std::string tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
      if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
    return {};
  }
  // Polls the bus about every 50 ms for up to 60 seconds, on a private connection that is closed
  // over to this address rather than the user's session bus.
  bool wait_for_secrets() const {
    // MESSAGE_BUS_CONNECTION makes GDBus send the Hello call that a bus requires before it accepts
    // other messages.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    bool owned = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!owned && std::chrono::steady_clock::now() < until) {
      // Asks the bus itself who is there, so the question does not start a Secret Service by
      // activation. A null reply counts as "not yet" and is tried again.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        // g_variant_get writes a gboolean, which is int-sized; a C++ bool here would be overrun.
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(bus);
    return owned;
  }

  std::filesystem::path config_;
  GPid bus_ = 0;
  GPid keyring_ = 0;
  std::string address_;
  std::string error_;
};

// Stores `secret` under the program's schema and `target` with secret-tool
// on the bus at `address`; false when the tool is missing or fails.
inline bool secret_tool_store(const std::string& address, const std::string& target,
                              const std::string& secret) {
  const std::string tool = "/usr/bin/secret-tool";
  if (!std::filesystem::exists(tool)) return false;
  // The secret is left out of the arguments, since secret-tool reads it from standard input. After
  // the label come attribute name and value in pairs.
  std::vector<std::string> argv_text{tool,          "store",  "--label=Penvik test",
                                     "xdg:schema",  "dk.morvela.penvik.Credential",
                                     "target",      target};
  // These pointers lead into the strings of argv_text, which must therefore not change or go away
  // before the spawn. The null at the end closes the list.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** envp = g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  GPid pid = 0;
  int in = -1;
  // DO_NOT_REAP_CHILD leaves the exit status for the waitpid below; without it GLib would collect
  // the child itself.
  const bool started = g_spawn_async_with_pipes(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                nullptr, &pid, &in, nullptr, nullptr, nullptr);
  g_strfreev(envp);
  if (!started) return false;
  (void)!::write(in, secret.data(), secret.size());
  ::close(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace penvik::testing
