// The tray icon and the note overview: placement, the overview's life with its
// timers, the tooltip and glyph, and the icon as a StatusNotifierItem on a
// private session bus with a fake watcher (run under dbus-run-session).
#include "notes/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/dispatch.h"
#include "core/language.h"
#include "main_loop.h"
#include "notes/notes.h"
#include "platform/clock.h"
#include "private_bus.h"
#include "shell/shell.h"
#include "startup_env.h"
#include "windows/quit.h"

namespace penvik {
namespace {

using penvik::testing::run_until;

// ---- Placement -----------------------------------------------------------------

TEST(OverviewPosition, KeepsTheOverviewInsideTheWorkAreaBesideTheIcon) {
  // The monitor is given as x, y, width, height and scale of its work area, the icon as x, y,
  // width and height. All are pixels in one desktop-wide space, so the second monitor starts at x
  // = 1920.
  struct Case {
    const char* what;
    MonitorArea monitor;
    IconRect icon;
    OverviewPlace expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The overview is 340 × 460 with a margin of 12, both times the scale. It is centred on the icon
  // and then kept inside the work area. For the first row 1900 - 170 = 1730 is cut to 1920 - 340 -
  // 12 = 1568, and y is 1040 - 460 - 12 = 568. For the middle icon the centre is 948 + 12 = 960,
  // so x is 790. In the narrow row the right limit, 400 - 352 = 48, lies left of the left limit,
  // 112, and the left one wins.
  const Case cases[] = {
      // 1920 × 1080, a 40-pixel taskbar at the bottom.
      {"bottom, right edge, scale 1", {0, 0, 1920, 1040, 1}, {1900, 1060, 0, 0}, {1568, 568}},
      {"bottom, middle, scale 1", {0, 0, 1920, 1040, 1}, {948, 1048, 24, 24}, {790, 568}},
      {"bottom, left edge, scale 1", {0, 0, 1920, 1040, 1}, {2, 1050, 0, 0}, {12, 568}},
      // The taskbar at the top: the work area starts below it.
      {"top, right edge, scale 1", {0, 40, 1920, 1040, 1}, {1900, 10, 0, 0}, {1568, 52}},
      {"top, middle, scale 1", {0, 40, 1920, 1040, 1}, {948, 8, 24, 24}, {790, 52}},
      // A second monitor right of the first, scale 1.5: 510 × 690, margin 18.
      {"bottom, right edge, scale 1.5", {1920, 0, 2880, 1560, 1.5}, {4780, 1590, 0, 0}, {4272, 852}},
      {"top, right edge, scale 1.5", {1920, 60, 2880, 1560, 1.5}, {4780, 20, 0, 0}, {4272, 78}},
      {"top, middle, scale 1.5", {1920, 60, 2880, 1560, 1.5}, {3342, 20, 36, 36}, {3105, 78}},
      // Narrower than the overview and its margins: the left margin.
      {"narrow, scale 1", {100, 0, 300, 800, 1}, {390, 790, 0, 0}, {112, 328}},
      {"narrow, scale 1.5", {0, 0, 500, 1200, 1.5}, {490, 10, 0, 0}, {18, 18}},
      // A value that is no number becomes 0.
      {"not a number", {0, 0, 1920, 1040, 1}, {nan, 10, 0, 0}, {0, 12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overview_position(c.monitor, c.icon), c.expected) << c.what;
  }
}

// ---- Tooltip, menu, glyph ----------------------------------------------------------

TEST(TrayTexts, TooltipCountsOpenNotesInBothLanguages) {
  // With no open notes the tooltip is the name alone. The singular is used for 1, and larger
  // numbers are written without a thousands separator.
  EXPECT_EQ(tray_tooltip(0, false), "Penvik");
  EXPECT_EQ(tray_tooltip(0, true), "Penvik");
  EXPECT_EQ(tray_tooltip(1, false), "Penvik \u00b7 1 note fremme");
  EXPECT_EQ(tray_tooltip(1, true), "Penvik \u00b7 1 note open");
  EXPECT_EQ(tray_tooltip(2, true), "Penvik \u00b7 2 notes open");
  EXPECT_EQ(tray_tooltip(1234, false), "Penvik \u00b7 1234 noter fremme");
}

TEST(TrayTexts, MenuFollowsTheInterfaceLanguage) {
  set_ui_english(false);
  const auto da = build_tray_menu();
  set_ui_english(true);
  const auto en = build_tray_menu();
  // Set back before the assertions, so that one that ends the test early cannot leave the language
  // in English.
  set_ui_english(false);
  // The ids are what handle_tray_menu receives, so they stay the same in both languages while the
  // labels change. The empty id is the separator.
  const std::vector<std::string> ids = {"ny-note", "noteliste", "vis-noter", "skjul-noter",
                                        "",        "vis",       "afslut"};
  ASSERT_EQ(da.size(), ids.size());
  ASSERT_EQ(en.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(da[i].id, ids[i]);
    EXPECT_EQ(en[i].id, ids[i]);
  }
  EXPECT_EQ(da[0].label, "Ny note (Super+Alt+N)");
  EXPECT_EQ(en[0].label, "New note (Super+Alt+N)");
  EXPECT_EQ(da[3].label, "Skjul alle noter");
  EXPECT_EQ(en[6].label, "Quit");
}

TEST(TrayTexts, TheTwoGlyphsShareOneMaskInsideTheNote) {
  const TrayImage dark = note_glyph(false);
  const TrayImage light = note_glyph(true);
  // 32 × 32 pixels with four bytes each, in the order red, green, blue, alpha. The size is checked
  // first because the loops index without bounds checks.
  ASSERT_EQ(dark.rgba.size(), 4096u);
  ASSERT_EQ(light.rgba.size(), 4096u);
  int opaque = 0;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      const std::size_t i = static_cast<std::size_t>((row * 32 + col) * 4);
      ASSERT_EQ(dark.rgba[i + 3], light.rgba[i + 3]) << col << "," << row;
      const std::uint8_t a = dark.rgba[i + 3];
      // The drawing stays within columns 4 to 27 and rows 2 to 29, which leaves an empty border
      // around the note.
      if (col < 4 || col > 27 || row < 2 || row > 29) {
        EXPECT_EQ(a, 0) << col << "," << row;
      }
      if (a == 0) {
        // Fully transparent pixels also have no colour, so nothing shines through in a panel that
        // mixes colours without looking at alpha first.
        EXPECT_EQ(dark.rgba[i], 0);
        EXPECT_EQ(light.rgba[i], 0);
        continue;
      }
      if (a == 255) ++opaque;
      // The colour is not multiplied by alpha: a half-covered pixel at an edge still has the full
      // FF for a dark taskbar, and the dark shade for a light one.
      EXPECT_EQ(dark.rgba[i], 0xFF);
      EXPECT_GE(light.rgba[i], 0x1A);
      EXPECT_LE(light.rgba[i], 0x1E);
    }
  }
  // Without a lower limit an empty glyph would satisfy all the checks in the loop.
  EXPECT_GT(opaque, 200);
  // The stroke is solid, the middle of the note clear, the folded corner solid
  // and the cut-off corner empty.
  auto alpha = [&](int col, int row) { return dark.rgba[static_cast<std::size_t>((row * 32 + col) * 4 + 3)]; };
  // Column 5, row 15 is pixel 15 * 32 + 5 = 485, so its alpha is byte 485 * 4 + 3 = 1943.
  EXPECT_EQ(alpha(5, 15), 255);
  EXPECT_EQ(alpha(12, 12), 0);
  EXPECT_EQ(alpha(18, 21), 255);
  EXPECT_EQ(alpha(27, 29), 0);
}

// ---- The overview's life -------------------------------------------------------------

struct FakeWindow {
  bool visible = false;
  // Stays empty until move_window is called, so a test can tell "never moved" from "moved to 0,0".
  std::optional<std::pair<int, int>> at = std::nullopt;
};

// Stands in for the shell: it records the calls in order, keeps a small table of windows and holds
// timers back until a test runs them. The operations capture this object, so it must stay in place
// for as long as they are installed; the destructor takes them out again.
class FakeTray {
 public:
  FakeTray() {
    TrayOps o;
    o.window_exists = [this](std::string_view l) { return windows.contains(std::string(l)); };
    // No value means that the question got no answer, which is different from hidden. The timer
    // test depends on that difference.
    o.window_visible = [this](std::string_view l) -> std::optional<bool> {
      if (visibility_fails) return std::nullopt;
      auto it = windows.find(std::string(l));
      if (it == windows.end()) return std::nullopt;
      return it->second.visible;
    };
    o.show_window = [this](std::string_view l, bool focus) {
      calls.push_back(std::string(focus ? "show+focus " : "show ") + std::string(l));
      // A call for an unknown window is still recorded but changes nothing, so a test sees it in
      // the list of calls.
      if (auto it = windows.find(std::string(l)); it != windows.end()) it->second.visible = true;
    };
    o.hide_window = [this](std::string_view l) {
      calls.push_back("hide " + std::string(l));
      if (auto it = windows.find(std::string(l)); it != windows.end()) it->second.visible = false;
    };
    o.destroy_window = [this](std::string_view l) {
      calls.push_back("destroy " + std::string(l));
      windows.erase(std::string(l));
    };
    o.create_window = [this](const WindowSettings& s) -> Status {
      // The attempt is recorded before the refusal, so a failed creation appears in the calls as
      // well.
      calls.push_back("create " + s.label);
      created.push_back(s);
      if (refuse) return fail("kein Fenster");
      windows[s.label] = FakeWindow{s.visible};
      return {};
    };
    o.move_window = [this](std::string_view l, int x, int y) {
      calls.push_back("move " + std::string(l) + " " + std::to_string(x) + "," + std::to_string(y));
      if (auto it = windows.find(std::string(l)); it != windows.end()) it->second.at = {x, y};
    };
    o.monitor_at = [this](double x, double y) -> std::optional<MonitorArea> {
      // The whole screen is 1080 high while the work area is 1040, so an icon inside the taskbar,
      // at y = 1060, still finds its monitor.
      if (x < 0 || y < 0 || x >= 1920 || y >= 1080) return std::nullopt;
      return monitor;
    };
    // The map keeps the labels sorted, which gives the calls for several windows a fixed order to
    // compare with.
    o.window_labels = [this] {
      std::vector<std::string> out;
      for (const auto& [l, w] : windows) out.push_back(l);
      return out;
    };
    o.emit = [this](std::string_view name, std::string_view to) {
      calls.push_back("emit " + std::string(name) + " " + std::string(to));
    };
    // Nothing runs on its own. A test picks a timer and calls it, also more than once or out of
    // order.
    o.post_after = [this](int delay, std::function<void()> job) {
      timers.push_back({delay, std::move(job)});
    };
    // Background work is done at once on the calling thread, so its effects are there when the
    // call under test returns.
    o.spawn = [](std::function<void()> job) { job(); };
    o.light_taskbar = [this] { return light; };
    set_tray_ops_for_testing(o);
    // The state behind the tray is global, so what an earlier test left, such as the time of the
    // last hide, is cleared before the clock starts from fixed values.
    reset_tray_state_for_testing();
    set_clock_for_testing(1'000'000, 5'000'000);
  }
  ~FakeTray() {
    set_tray_ops_for_testing(std::nullopt);
    reset_tray_state_for_testing();
    clear_clock_for_testing();
  }
  // Returns the calls and empties the list, so each check covers just what happened since the one
  // before.
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

  std::map<std::string, FakeWindow> windows;
  std::vector<std::string> calls;
  std::vector<WindowSettings> created;
  std::vector<std::pair<int, std::function<void()>>> timers;
  MonitorArea monitor{0, 0, 1920, 1040, 1};
  bool refuse = false;
  bool visibility_fails = false;
  bool light = false;
};

// Sends a command as if the page in the given window had sent it. The answer is written to a local
// variable, so it has to arrive before this function returns; "no answer" stands for one that did
// not.
Reply call(std::string_view name, std::string_view window) {
  register_tray_commands();
  std::optional<Reply> answer;
  CallContext ctx;
  ctx.window = std::string(window);
  EXPECT_TRUE(dispatch_command(name, Json::object(), ctx, [&](Reply r) { answer = std::move(r); }));
  return answer.value_or(fail("no answer"));
}

// The first click stores the icon's rectangle and creates a hidden window. The page then reports
// that it is ready, and the stored rectangle gives the place, so the user never sees an empty
// window or one that jumps.
TEST(NoteOverview, FirstClickCreatesItHiddenAndItsPageShowsItAtTheClampedPlace) {
  FakeTray fake;
  handle_tray_click({1900, 1060, 0, 0});
  EXPECT_EQ(fake.take_calls(), std::vector<std::string>{"create noteoversigt"});
  ASSERT_EQ(fake.created.size(), 1u);
  const WindowSettings& s = fake.created[0];
  EXPECT_EQ(s.page, "noteoversigt.html");
  EXPECT_EQ(s.title, "Noter");
  EXPECT_EQ(s.width, 340);
  EXPECT_EQ(s.height, 460);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.resizable);

  // From another window the commands do nothing.
  ASSERT_TRUE(call("overview_ready", "main"));
  ASSERT_TRUE(call("overview_hide", "main"));
  EXPECT_TRUE(fake.take_calls().empty());

  ASSERT_EQ(call("overview_ready", "noteoversigt").value(), Json(nullptr));
  // The move comes before the show, so the window appears in its final place. The numbers are
  // those of the first placement row.
  EXPECT_EQ(fake.take_calls(),
            (std::vector<std::string>{"move noteoversigt 1568,568", "show+focus noteoversigt"}));
  // A reloaded page finds no rectangle.
  ASSERT_TRUE(call("overview_ready", "noteoversigt"));
  EXPECT_TRUE(fake.take_calls().empty());
}

TEST(NoteOverview, AClickHidesItAndAClickSoonAfterAHideDoesNotShowIt) {
  FakeTray fake;
  handle_tray_click({1900, 1060, 0, 0});
  call("overview_ready", "noteoversigt");
  fake.take_calls();

  handle_tray_click({1900, 1060, 0, 0});
  EXPECT_EQ(fake.take_calls(), std::vector<std::string>{"hide noteoversigt"});
  // A hide does not close the window; it starts a wait of 120,000 ms, after which the hidden
  // window may be destroyed.
  ASSERT_EQ(fake.timers.size(), 1u);
  EXPECT_EQ(fake.timers[0].first, 120'000);

  // Clicking the icon while the overview has the focus first hides it through the loss of focus,
  // and then the click arrives. Without a quiet period that click would open it again. At 399 ms
  // it is still ignored.
  advance_clock_for_testing(399);
  handle_tray_click({1900, 1060, 0, 0});
  EXPECT_TRUE(fake.take_calls().empty()) << "the click that took the focus away";

  // Together that makes 400 ms, the first moment at which a click counts again.
  advance_clock_for_testing(1);
  handle_tray_click({20, 10, 0, 0});  // an icon at the top left now
  // The page is already loaded, so it is told by an event that it is being shown instead of
  // reporting ready again. The icon at x = 20 would give 20 - 170 = -150, which is raised to the
  // margin of 12.
  EXPECT_EQ(fake.take_calls(),
            (std::vector<std::string>{"move noteoversigt 12,12", "emit overview-shown noteoversigt",
                                      "show+focus noteoversigt"}));
  EXPECT_EQ(fake.created.size(), 1u) << "shown again, not created again";
}

// Each hide starts its own timer and none is cancelled, so a timer has to find out for itself
// whether it still applies: its hide must be the latest one and the window must be hidden when it
// runs.
TEST(NoteOverview, OnlyTheTimerOfTheLastHideClosesItAndOnlyWhileHidden) {
  FakeTray fake;
  handle_tray_click({1900, 1060, 0, 0});
  call("overview_ready", "noteoversigt");
  ASSERT_TRUE(call("overview_hide", "noteoversigt"));  // first hide
  advance_clock_for_testing(60'000);
  handle_tray_click({1900, 1060, 0, 0});  // shown again
  advance_clock_for_testing(1'000);
  // Losing the focus hides the overview just as the command does, and starts the second timer.
  tray_window_event(WindowEvent{"noteoversigt", WindowEventKind::kUnfocused});  // second hide
  ASSERT_EQ(fake.timers.size(), 2u);
  fake.take_calls();

  // The first timer belongs to a hide that was followed by another. If it acted, the window would
  // close too soon after the second hide.
  fake.timers[0].second();
  EXPECT_TRUE(fake.take_calls().empty()) << "a later hide owns the window";
  EXPECT_TRUE(fake.windows.contains("noteoversigt"));

  // The last timer with the overview shown again in between: it stays.
  fake.windows["noteoversigt"].visible = true;
  // The same timer is run three times here, under different conditions. The conditions that keep
  // the window must not use the timer up, or the last run could not close it.
  fake.timers[1].second();
  EXPECT_TRUE(fake.windows.contains("noteoversigt"));
  // An unanswered visibility question keeps it too.
  fake.windows["noteoversigt"].visible = false;
  // When the shell cannot say whether the window is visible, it is kept, because closing one the
  // user is looking at would be worse than keeping a hidden one.
  fake.visibility_fails = true;
  fake.timers[1].second();
  EXPECT_TRUE(fake.windows.contains("noteoversigt"));
  fake.visibility_fails = false;
  fake.timers[1].second();
  EXPECT_FALSE(fake.windows.contains("noteoversigt"));

  // The next click creates it again, hidden, until its page is ready.
  fake.take_calls();
  // Moves past the 400 ms quiet period as well, so the click counts. The window was destroyed, so
  // it goes through creation and the ready report again.
  advance_clock_for_testing(120'000);
  handle_tray_click({1900, 1060, 0, 0});
  EXPECT_EQ(fake.take_calls(), std::vector<std::string>{"create noteoversigt"});
  EXPECT_FALSE(fake.windows["noteoversigt"].visible);
}

TEST(NoteOverview, FailuresAreLoggedOrDroppedAndPlacementNeverFails) {
  // The log is written under this home. It is declared before the fake tray and therefore outlives
  // it.
  penvik::testing::TempHome home;
  FakeTray fake;
  fake.refuse = true;
  handle_tray_click({1900, 1060, 0, 0});
  const auto log = penvik::testing::read_log_messages(home.data());
  ASSERT_FALSE(log.empty());
  // The refusal reaches the log with the window's label in front, and nothing is thrown or shown.
  EXPECT_EQ(log.back(), "noteoversigt: kein Fenster");

  // The rectangle waits for the next creation; off every monitor the window
  // keeps the place the shell gave it.
  fake.refuse = false;
  // No monitor contains this point, so there is no work area to compute a place from. The window
  // is shown without a move.
  handle_tray_click({5000, 5000, 0, 0});
  call("overview_ready", "noteoversigt");
  // Two creations are listed because the calls were not emptied after the refused one.
  EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"create noteoversigt", "create noteoversigt",
                                                          "show+focus noteoversigt"}));
}

// Note windows are recognised by the "note-" prefix, so main and a window called just "note" are
// left alone. The spare is a prepared window without a note: hiding it does no harm, but showing
// it would put an empty note on the screen.
TEST(TrayMenu, HideAllNotesHidesNoteWindowsOnlyAndShowAllSkipsTheSpare) {
  FakeTray fake;
  fake.windows["main"] = {true};
  fake.windows["note-a"] = {true};
  fake.windows["note-b"] = {true};
  fake.windows["note-spare"] = {false};
  fake.windows["note"] = {true};  // no "note-" label
  // The spare slot is not filled yet, and hiding does not ask what is visible, so note-spare is
  // hidden along with the others.
  handle_tray_menu("skjul-noter");
  EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"hide note-a", "hide note-b",
                                                          "hide note-spare"}));
  {
    // The lock is held inside this block alone, so it is free again when the menu handler reads
    // the slot.
    auto slot = spare_note_slot().lock();
    (*slot)->label = "note-spare";
  }
  handle_tray_menu("vis-noter");
  // The notes are shown without focus, or each would take it from the one before.
  EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"show note-a", "show note-b"}));
  handle_tray_menu("ukendt");
  EXPECT_TRUE(fake.take_calls().empty());
  // Empties the global spare slot, which would otherwise name a window that does not exist in
  // later tests.
  reset_notes_for_testing();
}

// ---- The icon on a session bus -------------------------------------------------------

const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)xml";

// A panel as far as the bus goes: owns the watcher's name on a connection of
// its own and remembers who registered which item.
class FakeWatcher {
 public:
  // Each failure leaves bus_ or object_ empty and returns, since a constructor cannot report it;
  // the fixture checks ready() afterwards.
  FakeWatcher() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      g_clear_error(&error);
      return;
    }
    // A connection of its own rather than the process's shared one, so the watcher and the tray
    // icon are two separate parties on the bus, as a panel and a program are.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus_ == nullptr) {
      g_clear_error(&error);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    // The object is in place before the name is requested. The icon calls as soon as it sees the
    // name, and would get an error if nothing answered at the path yet.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // call_sync runs the main loop while it waits, so the icon may register before the constructor
    // is finished.
    GVariant* reply = call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "RequestName",
                                g_variant_new("(su)", kTrayWatcherName, 4u));
    if (reply) g_variant_unref(reply);
  }
  ~FakeWatcher() {
    if (bus_ == nullptr) return;
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    // Giving up the name is what tells the icon that the panel is gone. The connection is closed
    // after that.
    GVariant* reply = call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ReleaseName",
                                g_variant_new("(s)", kTrayWatcherName));
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  bool ready() const { return bus_ != nullptr && object_ != 0; }

  // Returns the reply, which the caller has to unref, or null on an error or a timeout, with the
  // text in last_error.
  GVariant* call_sync(const char* dest, const char* path, const char* iface, const char* method,
                      GVariant* params) {
    // Asynchronously, so that the item, served on this thread's context, can answer.
    GVariant* out = nullptr;
    bool done = false;
    struct Wait {
      GVariant** out;
      bool* done;
      std::string* error;
    } wait{&out, &done, &last_error};
    last_error.clear();
    // The call gives up after 5,000 ms and the loop below waits up to 10,000 ms, so the callback
    // has run before the local variables it writes to go out of scope. A longer call timeout would
    // need a longer wait.
    g_dbus_connection_call(
        bus_, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          *w->out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) {
            *w->error = error->message;
            g_error_free(error);
          }
          *w->done = true;
        },
        &wait);
    run_until([&] { return done; }, 10'000);
    return out;
  }
  // One property of the registered item.
  GVariant* item_property(const char* name) {
    // The service name comes from the registration, so the icon must have registered before this
    // is called. The caller has to unref the returned value.
    GVariant* reply =
        call_sync(service.c_str(), kTrayItemPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // The value taken out of the variant has a reference of its own, so the reply can be released
    // first.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string tooltip_title() {
    GVariant* tip = item_property("ToolTip");
    if (tip == nullptr) return "<none>";
    const char* title = nullptr;
    // A tooltip holds an icon name, a list of pictures, the title and a description; null skips
    // the parts that are not wanted. The title points into the variant, so it is copied before the
    // unref.
    g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(tip);
    return out;
  }

  std::string service;  // as registered
  std::string last_error;  // of the last call_sync
  std::string sender;
  // Starts at 0 in each new watcher, so a value above 0 means that the icon registered with this
  // one and not with an earlier one.
  int registrations = 0;

 private:
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      // The text belongs to the parameters and is valid only during the call, so it is copied into
      // the string.
      g_variant_get(params, "(&s)", &service);
      self->service = service;
      self->sender = sender;
      ++self->registrations;
    }
    // All methods get an empty reply, registrations of hosts too; without one the caller would
    // wait until its call timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError**, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const std::string_view p(name);
    if (p == "RegisteredStatusNotifierItems") {
      const char* items[] = {self->service.c_str(), nullptr};
      // Before the first registration the length is 0, which gives an empty list rather than one
      // with an empty name.
      return g_variant_new_strv(items, self->service.empty() ? 0 : 1);
    }
    // Says that a panel is there to draw the icon. An icon may otherwise decide that nobody would
    // show it.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
};

// Gives each test a bus, a watcher and a tray without earlier state. The members are destroyed in
// reverse order, so the bus goes last, after the watcher connected to it.
class TrayOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but TearDown still runs, so the steps there have to cope with a
    // watcher that was never made.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a session bus: dbus-run-session -- ctest -R Tray";
    }
    // A bus of this test's own, set before anything in the process asks for one.
    ASSERT_FALSE(bus_.address().empty());
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    set_ui_english(false);
    reset_notes_for_testing();
    reset_tray_for_testing();
    // The watcher is there before any test calls create_tray, so the icon finds it at once.
    watcher = std::make_unique<FakeWatcher>();
    ASSERT_TRUE(watcher->ready());
  }
  void TearDown() override {
    // The tray is taken down while the watcher and the bus still exist, so it can leave the bus in
    // an orderly way.
    reset_tray_for_testing();
    watcher.reset();
    reset_notes_for_testing();
    reset_quit_for_testing();
  }
  penvik::testing::PrivateBus bus_;
  penvik::testing::ScopedEnv env_;
  std::unique_ptr<FakeWatcher> watcher;
};

TEST_F(TrayOnBus, RegistersWithTheWatcherAndShowsTooltipAndIcon) {
  FakeTray fake;
  ASSERT_TRUE(create_tray());
  // create_tray returns before the registration is through; that happens while the main loop runs.
  ASSERT_TRUE(run_until([&] { return watcher->registrations > 0; }, 10'000));
  EXPECT_TRUE(watcher->service.starts_with("org.kde.StatusNotifierItem-")) << watcher->service;

  GVariant* id = watcher->item_property("Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "penvik");
  g_variant_unref(id);
  GVariant* icon = watcher->item_property("IconName");
  ASSERT_NE(icon, nullptr);
  // With no open notes the icon is named and the panel looks it up in the icon theme. The drawn
  // glyph takes over below, when there are notes.
  EXPECT_STREQ(g_variant_get_string(icon, nullptr), "dk.morvela.penvik");
  g_variant_unref(icon);
  EXPECT_EQ(watcher->tooltip_title(), "Penvik");

  // Two notes open: the note glyph and the count, announced by signals.
  int new_tooltips = 0;
  // The signal is what makes a panel read the tooltip again. Without it the new text would be
  // there but not be seen.
  const guint sub = g_dbus_connection_signal_subscribe(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), nullptr, "org.kde.StatusNotifierItem",
      "NewToolTip", kTrayItemPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         gpointer data) { ++*static_cast<int*>(data); },
      &new_tooltips, nullptr);
  {
    // The lock ends with the block, before refresh_tray counts the same map.
    auto open = open_note_windows().lock();
    (**open)["note-1"] = "/n/1.md";
    (**open)["note-2"] = "/n/2.md";
  }
  refresh_tray();
  EXPECT_EQ(watcher->tooltip_title(), "Penvik \u00b7 2 noter fremme");
  GVariant* pixmaps = watcher->item_property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  // One picture of 32 × 32 pixels, four bytes each, which makes the 4,096 bytes checked below.
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0;
  gint32 h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  EXPECT_EQ(g_variant_get_size(bytes), 4096u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  // Signals are delivered by the main loop and may already have come during the calls above; then
  // this returns at once.
  run_until([&] { return new_tooltips > 0; }, 5'000);
  EXPECT_GE(new_tooltips, 1);

  // Unchanged count and theme: nothing is set again until the settings are saved.
  set_ui_english(true);
  // refresh_tray compares the count and the theme with what it set last. The language is not part
  // of that, so the tooltip stays Danish until the remembered state is dropped.
  refresh_tray();
  EXPECT_EQ(watcher->tooltip_title(), "Penvik \u00b7 2 noter fremme");
  forget_tray_icon_state();
  refresh_tray();
  EXPECT_EQ(watcher->tooltip_title(), "Penvik \u00b7 2 notes open");
  // The callback writes to a local variable, so it has to be removed before the test returns.
  g_dbus_connection_signal_unsubscribe(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), sub);
}

TEST_F(TrayOnBus, ActivateOpensTheOverviewAtTheClampedPlace) {
  FakeTray fake;
  ASSERT_TRUE(create_tray());
  ASSERT_TRUE(run_until([&] { return watcher->registrations > 0; }, 10'000));
  // Activate passes a point without a size, which gives the same rectangle as the direct clicks
  // above and so the same place, 1568,568.
  GVariant* reply = watcher->call_sync(watcher->service.c_str(), kTrayItemPath,
                                       "org.kde.StatusNotifierItem", "Activate",
                                       g_variant_new("(ii)", 1900, 1060));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  // The reply to Activate does not mean that the click has been handled, so the test waits for the
  // window itself.
  ASSERT_TRUE(run_until([&] { return fake.windows.contains("noteoversigt"); }, 5'000));
  ASSERT_TRUE(call("overview_ready", "noteoversigt"));
  EXPECT_EQ(fake.windows["noteoversigt"].at, (std::pair<int, int>{1568, 568}));
  EXPECT_TRUE(fake.windows["noteoversigt"].visible);
}

TEST_F(TrayOnBus, TheMenuListsItsItemsAndQuitStartsTheHandshake) {
  // There is no FakeTray here: the tray uses its normal operations, and what they do ends up in
  // this fake desktop.
  penvik::testing::FakeDesktop desktop;
  desktop.windows["main"] = {true};
  register_quit_commands();
  ASSERT_TRUE(create_tray());
  ASSERT_TRUE(run_until([&] { return watcher->registrations > 0; }, 10'000));

  GVariant* menu_path = watcher->item_property("Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), kTrayMenuPath);
  g_variant_unref(menu_path);

  // Asks for the layout from the root, item 0, with -1 for all levels and an empty list for all
  // properties. The reply is a revision and the root; the root's third part is its children, each
  // wrapped in a variant.
  GVariant* layout = watcher->call_sync(
      watcher->service.c_str(), kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 7u);
  std::vector<std::string> labels;
  for (gsize i = 0; i < 7; ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    const char* type = nullptr;
    // The separator has a type but no label, so it is written as "<separator>" to keep its place
    // in the list.
    if (g_variant_lookup(props, "label", "&s", &label)) {
      labels.emplace_back(label);
    } else if (g_variant_lookup(props, "type", "&s", &type)) {
      labels.emplace_back(std::string("<") + type + ">");
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Ny note (Super+Alt+N)", "Noteliste", "Vis alle noter",
                                              "Skjul alle noter", "<separator>", "Vis Penvik",
                                              "Afslut"}));

  // The root is 0 and the items count from 1 with the separator included, so 7 is "Afslut".
  GVariant* done = watcher->call_sync(
      watcher->service.c_str(), kTrayMenuPath, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", 7, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  // Choosing to quit does not end the program at once. The open windows are asked first, and the
  // labels still waiting for an answer show that the question is under way.
  ASSERT_TRUE(run_until([&] { return pending_quit_labels().has_value(); }, 5'000));
  bool asked = false;
  for (const auto& e : desktop.events.snapshot()) {
    if (e.name == "quit-requested") {
      asked = true;
      EXPECT_EQ(e.payload, Json(false));
    }
  }
  EXPECT_TRUE(asked);

  // A language change replaces the menu as a whole.
  set_ui_english(true);
  rebuild_tray_menu();
  // The same id is asked for after the rebuild. Item 7 must still be the quit entry, now in
  // English.
  GVariant* label = watcher->call_sync(watcher->service.c_str(), kTrayMenuPath,
                                       "com.canonical.dbusmenu", "GetProperty",
                                       g_variant_new("(is)", 7, "label"));
  ASSERT_NE(label, nullptr);
  GVariant* inner = nullptr;
  g_variant_get(label, "(v)", &inner);
  EXPECT_STREQ(g_variant_get_string(inner, nullptr), "Quit");
  g_variant_unref(inner);
  g_variant_unref(label);
  g_variant_unref(layout);
}

TEST_F(TrayOnBus, ARestartedPanelLearnsOfTheItemAgainAndStrayCallsAreRefused) {
  FakeTray fake;
  ASSERT_TRUE(create_tray());
  ASSERT_TRUE(run_until([&] { return watcher->registrations > 0; }, 10'000));
  // Copied because the watcher that holds it is destroyed on the next line.
  const std::string service = watcher->service;
  // The old watcher has to be gone before the new one is made. With a plain assignment of a new
  // one, both would exist for a moment and the name would still be taken.
  watcher.reset();
  watcher = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(watcher->ready());
  ASSERT_TRUE(run_until([&] { return watcher->registrations > 0; }, 10'000));
  // The icon keeps its name on the bus and announces it once more, without a new create_tray.
  EXPECT_EQ(watcher->service, service);

  // Unknown items are errors; a click far off every monitor leaves the
  // window where the shell put it.
  for (GVariant* params : {g_variant_new("(ii@as)", 99, -1, g_variant_new_strv(nullptr, 0)),
                           g_variant_new("(ii@as)", -5, 0, g_variant_new_strv(nullptr, 0))}) {
    GVariant* reply = watcher->call_sync(service.c_str(), kTrayMenuPath, "com.canonical.dbusmenu",
                                         "GetLayout", params);
    // An unknown or negative id must come back as a bus error with a text, not as an empty layout
    // and not as a call that times out.
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(watcher->last_error.find("no menu item"), std::string::npos) << watcher->last_error;
  }
  // The extreme values would overflow if 32-bit sums were made with them. The point lies on no
  // monitor, so no move follows, but the overview still opens.
  GVariant* reply = watcher->call_sync(service.c_str(), kTrayItemPath, "org.kde.StatusNotifierItem",
                                       "Activate", g_variant_new("(ii)", INT32_MIN, INT32_MAX));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  ASSERT_TRUE(run_until([&] { return fake.windows.contains("noteoversigt"); }, 5'000));
  ASSERT_TRUE(call("overview_ready", "noteoversigt"));
  EXPECT_EQ(fake.windows["noteoversigt"].at, std::nullopt);
  EXPECT_TRUE(fake.windows["noteoversigt"].visible);
}

TEST(TrayWithoutBus, OnlyLogsAndStartUpGoesOn) {
  penvik::testing::TempHome home;
  // With no bus address there is nothing to connect to. That must not stop the program from
  // starting, so create_tray still reports success and tray_built() tells the difference.
  home.env().unset("DBUS_SESSION_BUS_ADDRESS");
  reset_tray_for_testing();
  ASSERT_TRUE(create_tray());
  EXPECT_FALSE(tray_built());
  refresh_tray();  // nothing to refresh, nothing fails
  rebuild_tray_menu();
  const auto log = penvik::testing::read_log_messages(home.data());
  // Exactly one message: the refresh and the menu rebuild on a missing icon add none, so the log
  // does not fill up while the program runs.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "bakke: ingen sessionsbus, ikonet vises ikke");
  reset_tray_for_testing();
}

// When both flags are set, our own item is chosen; with the second one off, the indicator is used
// instead, and with both off there is no icon at all.
TEST(TrayKindChoice, AWatcherGetsOurItemAndOtherwiseTheIndicatorOrNothing) {
  EXPECT_EQ(choose_tray_kind(true, true), TrayKind::kStatusNotifierItem);
  EXPECT_EQ(choose_tray_kind(true, false), TrayKind::kAppIndicator);
  EXPECT_EQ(choose_tray_kind(false, false), TrayKind::kNone);
}

}  // namespace
}  // namespace penvik
