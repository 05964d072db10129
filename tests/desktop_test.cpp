// The desktop keeper's decisions: when the desktop counts as in front, and
// which notes are restored, raised and released on a tick.
#include "windows/desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penvik {
namespace {

using Labels = std::vector<std::string>;

// The defaulted `note` and `above` let a row spell out just the fields its outcome depends on. A
// row that sets `above` has to give `note` as well, so the leaving test passes an empty string
// there.
KeeperScene scene(bool showing, KeeperActive active, std::string note = "", bool above = false) {
  return KeeperScene{showing, active, std::move(note), above};
}

TEST(DesktopKeeper, DecidesWhenTheDesktopIsInFront) {
  struct Case {
    const char* name;
    bool was_active;
    KeeperScene scene;
    bool in_front;
  };
  // A shown desktop wins over whatever is active, so `showing` with `kOther` still gives true. An
  // active own note keeps the previous answer: true stays true, false stays false. `kOther` and
  // `kNone` without a shown desktop give false even when `was_active` is true.
  const Case cases[] = {
      {"desktop shown", false, scene(true, KeeperActive::kOther), true},
      {"desktop shown, nothing active", false, scene(true, KeeperActive::kNone), true},
      {"desktop or panel of another program active", false,
       scene(false, KeeperActive::kDesktopOrDock), true},
      {"a note clicked while the desktop was in front", true,
       scene(false, KeeperActive::kOwnNote, "note-a"), true},
      {"a note clicked in ordinary work", false, scene(false, KeeperActive::kOwnNote, "note-a"),
       false},
      {"another window active", true, scene(false, KeeperActive::kOther), false},
      {"nothing active, desktop not shown", false, scene(false, KeeperActive::kNone), false},
      {"nothing active after the desktop", true, scene(false, KeeperActive::kNone), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_in_front(c.was_active, c.scene), c.in_front) << c.name;
    // The same answer is asked of the plan, with no notes and nothing recorded, so `active` must
    // agree with `desktop_in_front` in each row.
    EXPECT_EQ(plan_keeper_tick(c.was_active, c.scene, {}, {}).active, c.in_front) << c.name;
  }
}

TEST(DesktopKeeper, InFrontRestoresMinimisedNotesAndRaisesThoseNotAboveYet) {
  // After the label, the rows read: open and visible, minimised, already above. The one hidden
  // note must appear in none of the lists.
  const std::vector<KeeperNote> notes = {
      {"note-plain", true, false, false},         {"note-minimised", true, true, false},
      {"note-user-above", true, false, true},      // the user keeps it above: never recorded
      {"note-minimised-above", true, true, true},  // restored, not recorded
      {"note-hidden", false, false, false},        // the spare or a hidden note
  };
  // Both values give the same plan, so a note minimised or opened while the desktop is already in
  // front is still picked up on a later tick.
  for (bool was_active : {false, true}) {
    const KeeperPlan plan =
        plan_keeper_tick(was_active, scene(true, KeeperActive::kNone), notes, {});
    EXPECT_TRUE(plan.active);
    EXPECT_EQ(plan.restore, (Labels{"note-minimised", "note-minimised-above"}));
    // `note-minimised` stands in both lists because it is minimised and not above.
    // `note-minimised-above` is restored only, and staying out of `raise` keeps it from being
    // released later.
    EXPECT_EQ(plan.raise, (Labels{"note-plain", "note-minimised"}));
    EXPECT_TRUE(plan.release.empty());
    EXPECT_FALSE(plan.forget_raised);
  }
}

TEST(DesktopKeeper, LeavingReleasesOnlyRecordedNotesStillOpen) {
  const std::vector<KeeperNote> notes = {
      {"note-a", true, false, true},
      {"note-b", true, false, true},
      {"note-user-above", true, false, true},
  };
  // `note-closed` is recorded but no longer among the notes, so it cannot be released.
  // `note-user-above` is above but not recorded, so it stays as the user set it.
  const Labels raised = {"note-a", "note-closed", "note-b"};
  struct Case {
    const char* name;
    KeeperScene scene;
    Labels release;
    bool behind_active;
  };
  const Case cases[] = {
      {"a text window comes to the front",
       scene(false, KeeperActive::kOther),
       {"note-a", "note-b"},
       true},
      {"a window that keeps above itself",
       scene(false, KeeperActive::kOther, "", true),
       {"note-a", "note-b"},
       false},
      {"nothing active", scene(false, KeeperActive::kNone), {"note-a", "note-b"}, false},
  };
  for (const Case& c : cases) {
    // Passing true for `was_active` makes this the tick on which the desktop stops being in front.
    const KeeperPlan plan = plan_keeper_tick(true, c.scene, notes, raised);
    EXPECT_FALSE(plan.active) << c.name;
    // The whole record is dropped, the closed note included; otherwise its label would linger
    // until the next time.
    EXPECT_TRUE(plan.forget_raised) << c.name;
    EXPECT_EQ(plan.release, c.release) << c.name;
    // Notes go behind the active window just when there is one and it does not keep above itself.
    EXPECT_EQ(plan.behind_active, c.behind_active) << c.name;
    EXPECT_TRUE(plan.raise.empty() && plan.restore.empty()) << c.name;
  }
}

TEST(DesktopKeeper, ANoteTheWindowManagerHidWithTheDesktopIsBroughtForward) {
  const std::vector<KeeperNote> notes = {
      {"note-minimised", true, true, false, true},
      {"note-a", true, false, false, true},
      {"note-b", true, false, false, true},
      {"note-shown", true, false, false, false},
  };
  // While the desktop is shown: the first hidden note that is not minimised.
  EXPECT_EQ(plan_keeper_tick(false, scene(true, KeeperActive::kNone), notes, {}).bring_forward,
            "note-a");
  // Shown notes, and a desktop no longer shown (an own note active), need nothing of it.
  EXPECT_EQ(plan_keeper_tick(true, scene(true, KeeperActive::kNone), {notes[0], notes[3]}, {})
                .bring_forward,
            "");
  // The own note keeps `active` true through `was_active`, but `showing` is false, so nothing is
  // brought forward while the minimised note is still restored.
  const KeeperPlan after = plan_keeper_tick(true, scene(false, KeeperActive::kOwnNote), notes, {});
  EXPECT_TRUE(after.active);
  EXPECT_EQ(after.bring_forward, "");
  EXPECT_EQ(after.restore, (Labels{"note-minimised"}));
}

TEST(DesktopKeeper, IdleTicksTouchNothing) {
  // The note is both minimised and recorded, so a plan that skipped the check for a change of
  // state would show up in `restore` or `release`.
  const std::vector<KeeperNote> notes = {{"note-a", true, true, false}};
  const KeeperPlan plan =
      plan_keeper_tick(false, scene(false, KeeperActive::kOther), notes, {"note-a"});
  EXPECT_FALSE(plan.active);
  EXPECT_FALSE(plan.forget_raised);
  EXPECT_TRUE(plan.restore.empty() && plan.raise.empty() && plan.release.empty());
}

}  // namespace
}  // namespace penvik
