// Quiet mode's Wi-Fi side through the dispatcher and the real NetworkManager
// layer, against a stand-in NetworkManager on the test's own bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/dispatch.h"
#include "document_env.h"
#include "private_bus.h"
#include "startup_env.h"
#include "windows/quiet.h"

namespace penvik::testing {
namespace {

// Only the one property is described, so GDBus itself turns down calls for anything else on this
// interface. The readwrite access is what lets a Set request reach the handler.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="WirelessEnabled" type="b" access="readwrite"/>
  </interface>
</node>)";

// How the stand-in answers a request to switch.
enum class Radio { obeys, refuses, ignores };

// A NetworkManager with only the Wi-Fi switch, served on a thread of its own.
class FakeNetworkManager {
 public:
  // Returns only once the thread has finished its setup, so a test can read serving() straight
  // away. With no bus address it returns early: no thread exists and serving() stays false.
  explicit FakeNetworkManager(bool enabled) : enabled_(enabled) {
    if (bus_daemon_.address().empty()) return;
    const std::string address = bus_daemon_.address();
    // Set before any client connects, since GIO reads this variable when it opens the system bus.
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", address);
    // A local captured by reference. The wait at the end of the constructor keeps it alive until
    // the thread has made its last use of it.
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, address, &ready] {
      GMainContext* context = g_main_context_new();
      // GDBus delivers property calls on the context that is thread-default at registration.
      // Without this push they would go to the default context, which this loop does not run.
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GError* error = nullptr;
      // A connection of its own, not the process's shared system bus connection. The message bus
      // flag makes GDBus say Hello to the daemon, which must happen before a name can be
      // requested.
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus_ != nullptr) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // The first slot, for method calls, is null because the interface has properties only.
        static const GDBusInterfaceVTable vtable = {nullptr, &FakeNetworkManager::get, &FakeNetworkManager::set, {}};
        // The object is registered before the name is requested, so a client that finds the name
        // also finds the property. Passing this as user data is how the static handlers reach the
        // instance.
        g_dbus_connection_register_object(bus_, "/org/freedesktop/NetworkManager",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.NetworkManager", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        serving_ = owned != nullptr;
      }
      g_clear_error(&error);
      // Set on failure too, or the constructor would spin for ever. It comes after the writes to
      // loop_ and serving_, which are plain fields that the test's thread reads once it has seen
      // the flag.
      ready = true;
      g_main_loop_run(loop_);
      if (bus_) g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    while (!ready) std::this_thread::yield();
  }
  // Quitting the loop from here wakes the thread, which then releases its own GLib objects. The
  // join must come before the members go, because the handlers use them. A thread that never
  // started leaves nothing to stop.
  ~FakeNetworkManager() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool serving() const { return serving_; }
  bool enabled() const { return enabled_; }
  std::atomic<Radio> radio{Radio::obeys};
  // Counts obeyed requests, even those that leave the value as it was. Refused and ignored ones
  // are not counted.
  std::atomic<int> switches{0};

 private:
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GError**, gpointer self) {
    return g_variant_new_boolean(static_cast<FakeNetworkManager*>(self)->enabled_.load());
  }
  static gboolean set(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* value, GError** error, gpointer self_ptr) {
    auto* self = static_cast<FakeNetworkManager*>(self_ptr);
    // FALSE with the error filled in becomes a D-Bus error reply to the caller.
    if (self->radio == Radio::refuses) {
      g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Not authorized");
      return FALSE;
    }
    if (self->radio == Radio::obeys) {
      self->enabled_ = g_variant_get_boolean(value);
      ++self->switches;
    }
    // Reached for an ignored request as well, so the caller sees success though enabled_ is
    // unchanged. No change signal is sent, so only reading the property back tells the two apart.
    return TRUE;
  }

  // Declared first and therefore destroyed last, after the environment override that points at it.
  PrivateBus bus_daemon_;
  ScopedEnv env_;
  std::atomic<bool> enabled_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool serving_ = false;
};

class QuietBed : public DocumentBed {
 public:
  explicit QuietBed(bool ro_wifi) {
    // Beds are built many times in one process, but the static's initializer registers the
    // commands only once.
    static const bool registered = [] {
      register_quiet_commands();
      return true;
    }();
    (void)registered;
    // With this variable set the quiet code only logs what it would do, so a value inherited from
    // the shell would make the switching tests fail.
    env_.unset("KX_TEST");
    Settings s = load_settings();
    s.roWifi = ro_wifi;
    (void)write_settings(s);
    clear_settings_cache_for_testing();
    QuietHooks hooks;
    hooks.set_fullscreen = [this](std::string_view label, bool on) {
      fullscreen.emplace_back(std::string(label) + (on ? " på" : " af"));
    };
    set_quiet_hooks(std::move(hooks));
    (void)take_quiet_wifi_off();
  }
  // The installed hook captures this, so it is replaced before the fullscreen list it writes to is
  // destroyed.
  ~QuietBed() {
    set_quiet_hooks({});
    (void)take_quiet_wifi_off();
  }
  stdfs::path marker() const { return home() / ".local/share/dk.morvela.penvik/wifi-slukket"; }
  std::vector<std::string> log() const {
    return read_log_messages(home() / ".local/share/dk.morvela.penvik");
  }
  // Matches a whole message, not a part of one, and reads the log afresh on each call.
  bool logged(const std::string& line) const {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> fullscreen;

 private:
  ScopedEnv env_;
};

TEST(Quiet, EnteringSwitchesWifiOffAndLeavingSwitchesItBackOn) {
  QuietBed bed(/*ro_wifi=*/true);
  FakeNetworkManager nm(/*enabled=*/true);
  ASSERT_TRUE(nm.serving());
  auto on = invoke("ro_set", Json{{"on", true}}, "tekst-2");
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(*on, Json(true));
  // Checked without waiting: the switch has to be complete by the time invoke returns.
  EXPECT_FALSE(nm.enabled());
  EXPECT_TRUE(stdfs::exists(bed.marker()));
  EXPECT_TRUE(bed.logged("ro: wifi slukket"));

  auto off = invoke("ro_set", Json{{"on", false}}, "tekst-2");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Json(false));
  EXPECT_TRUE(nm.enabled());
  EXPECT_FALSE(stdfs::exists(bed.marker()));
  EXPECT_TRUE(bed.logged("ro: wifi tændt igen"));
  EXPECT_EQ(bed.fullscreen, (std::vector<std::string>{"tekst-2 på", "tekst-2 af"}));
}

TEST(Quiet, WifiAlreadyOffIsNotOursToSwitchOn) {
  QuietBed bed(true);
  FakeNetworkManager nm(/*enabled=*/false);
  ASSERT_TRUE(nm.serving());
  ASSERT_TRUE(invoke("ro_set", Json{{"on", true}}));
  ASSERT_TRUE(invoke("ro_set", Json{{"on", false}}));
  EXPECT_FALSE(nm.enabled());
  // The count matters here because enabled() alone would not reveal a needless request to switch
  // off a radio that is already off.
  EXPECT_EQ(nm.switches.load(), 0);
  EXPECT_FALSE(stdfs::exists(bed.marker()));
  EXPECT_FALSE(bed.logged("ro: wifi slukket"));
  EXPECT_FALSE(bed.logged("ro: wifi tændt igen"));
}

TEST(Quiet, WithoutTheSettingOnlyTheWindowChanges) {
  QuietBed bed(false);
  FakeNetworkManager nm(true);
  ASSERT_TRUE(invoke("ro_set", Json{{"on", true}}));
  EXPECT_TRUE(nm.enabled());
  // The button switches it off at once, and back on.
  ASSERT_TRUE(invoke("ro_wifi", Json{{"off", true}}));
  EXPECT_FALSE(nm.enabled());
  EXPECT_TRUE(stdfs::exists(bed.marker()));
  ASSERT_TRUE(invoke("ro_wifi", Json{{"off", false}}));
  EXPECT_TRUE(nm.enabled());
  EXPECT_FALSE(stdfs::exists(bed.marker()));
}

TEST(Quiet, ASwitchTheSystemRefusesOrIgnoresIsNeitherClaimedNorMarked) {
  // Each round gets a new bed and a new service. In the ignoring round the request itself
  // succeeds, so the test passes only if success is not taken as proof of the switch.
  for (Radio radio : {Radio::refuses, Radio::ignores}) {
    QuietBed bed(true);
    FakeNetworkManager nm(true);
    nm.radio = radio;
    ASSERT_TRUE(invoke("ro_set", Json{{"on", true}}));
    EXPECT_TRUE(nm.enabled());
    EXPECT_FALSE(stdfs::exists(bed.marker()));
    EXPECT_FALSE(bed.logged("ro: wifi slukket"));
    const auto lines = bed.log();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("ro: wifi kunne ikke slukkes: ");
    }));
    // Nothing was switched off, so leaving switches nothing on.
    ASSERT_TRUE(invoke("ro_set", Json{{"on", false}}));
    EXPECT_FALSE(bed.logged("ro: wifi tændt igen"));
  }
}

TEST(Quiet, AMarkerLeftByAnEarlierRunSwitchesWifiOnAtStart) {
  QuietBed bed(true);
  FakeNetworkManager nm(/*enabled=*/false);
  stdfs::create_directories(bed.marker().parent_path());
  // The marker is empty: its presence alone has to trigger the switch.
  write_bytes(bed.marker(), "");
  quiet_wifi_at_start();
  // The switch may finish after the call returns, so this polls for up to 500 × 10 ms, or 5
  // seconds, and stops as soon as the marker is gone.
  for (int i = 0; i < 500 && stdfs::exists(bed.marker()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(nm.enabled());
  EXPECT_FALSE(stdfs::exists(bed.marker()));
}

TEST(Quiet, AFailedSwitchOnKeepsTheMarkerForTheNextStart) {
  QuietBed bed(true);
  FakeNetworkManager nm(true);
  ASSERT_TRUE(invoke("ro_set", Json{{"on", true}}));
  ASSERT_TRUE(stdfs::exists(bed.marker()));
  // Refusal starts only now, after the radio has gone off and the marker has been written, so just
  // the switch back on fails.
  nm.radio = Radio::refuses;
  quiet_wifi_at_exit();
  EXPECT_TRUE(stdfs::exists(bed.marker()));
  const auto lines = bed.log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ro: wifi kunne ikke tændes: ");
  }));
}

TEST(Quiet, UnderTestOnlyTheDryRunLines) {
  QuietBed bed(true);
  FakeNetworkManager nm(true);
  ScopedEnv env;
  // Undoes the bed's unset, so it has to come after the bed is built.
  env.set("KX_TEST", "1");
  ASSERT_TRUE(invoke("ro_set", Json{{"on", true}}));
  EXPECT_TRUE(nm.enabled());
  EXPECT_FALSE(stdfs::exists(bed.marker()));
  // A stale marker at start switches nothing either, and stays.
  stdfs::create_directories(bed.marker().parent_path());
  write_bytes(bed.marker(), "");
  nm.radio = Radio::obeys;
  quiet_wifi_at_start();
  // Something that should not happen cannot be polled for, so a fixed pause gives a wrong switch
  // time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(nm.switches.load(), 0);
  EXPECT_TRUE(stdfs::exists(bed.marker()));
  // Compares the entire log: one line from entering, one from the start, and nothing more.
  EXPECT_EQ(bed.log(), (std::vector<std::string>{"ro: wifi ville være slukket (testkørsel)",
                                                 "ro: wifi ville være tændt igen (testkørsel)"}));
}

}  // namespace
}  // namespace penvik::testing
