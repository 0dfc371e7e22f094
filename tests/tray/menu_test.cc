// The menu every platform renders: what each call leaves in it and which
// calls a platform hears of (the Linux tray sends the panel a signal for
// each).
#include "tray/menu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qb::tray {
namespace {

// Stands in for a platform tray: the item model comes from MenuTray, and this class adds a log of
// the change reports and a readable view of the items. Running, tooltip and icon do nothing, since
// the tests look at the menu alone.
class RecordingTray : public MenuTray {
 public:
  base::Error Run(std::function<void()>, std::function<void(ItemID)>) override {
    return base::Error();
  }
  void Quit() override {}
  void SetTooltip(const std::string&) override {}
  void SetIcon(const Canvas&) override {}

  // Each item as "title:flags": c checkable, x checked, d disabled, h hidden,
  // s separator, * clickable.
  std::vector<std::string> Items() {
    // itemsLocked needs mu_ held for as long as the items are being read, so the text is built
    // inside the lock.
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const MenuItem& it : itemsLocked()) {
      std::string flags;
      if (it.checkable) flags += 'c';
      if (it.checked) flags += 'x';
      if (it.disabled) flags += 'd';
      if (it.hidden) flags += 'h';
      if (it.separator) flags += 's';
      if (it.Clickable()) flags += '*';
      out.push_back(it.title + ":" + flags);
    }
    return out;
  }
  // What the platform was told of since the last call: (id, added).
  std::vector<std::pair<ItemID, bool>> TakeChanges() {
    base::MutexLock lock(mu_);
    // Empties the log while handing it over, so the next call returns only what came later.
    return std::exchange(changes_, {});
  }

 protected:
  // Takes no lock of its own: changes_ is read under mu_, so whoever calls this must already hold
  // it.
  void menuChangedLocked(ItemID id, bool added) override { changes_.emplace_back(id, added); }

 private:
  std::vector<std::pair<ItemID, bool>> changes_;
};

TEST(MenuTest, EachCallLeavesItsStateAndReportsOnlyChanges) {
  struct Case {
    const char* name;
    std::function<void(Tray&)> calls;
    std::vector<std::string> items;
    // Ids in the order they were reported, counted after the three items were added.
    std::vector<ItemID> reported;
  };
  const std::vector<std::string> untouched = {"Status:*", "Start at login:c*", ":s"};
  const Case cases[] = {
      {"nothing", [](Tray&) {}, untouched, {}},
      {"disable twice",
       [](Tray& t) {
         t.Disable(1);
         // The second call changes nothing, so one report is expected for two calls.
         t.Disable(1);
       },
       {"Status:d", "Start at login:c*", ":s"},
       {1}},
      {"hide", [](Tray& t) { t.Hide(2); }, {"Status:*", "Start at login:ch", ":s"}, {2}},
      {"check twice, then uncheck",
       [](Tray& t) {
         // Three calls give two reports, one for checking and one for unchecking, although the
         // item ends as it began.
         t.Check(2);
         t.Check(2);
         t.Uncheck(2);
       },
       untouched,
       {2, 2}},
      {"uncheck the unchecked", [](Tray& t) { t.Uncheck(2); }, untouched, {}},
      {"the same title", [](Tray& t) { t.SetTitle(1, "Status"); }, untouched, {}},
      {"a title is kept as given",
       [](Tray& t) { t.SetTitle(1, "Labels & Receipts_2F"); },
       {"Labels & Receipts_2F:*", "Start at login:c*", ":s"},
       {1}},
      {"a separator hides but is never clickable",
       [](Tray& t) { t.Hide(3); },
       {"Status:*", "Start at login:c*", ":hs"},
       {3}},
      {"ids that name no item",
       [](Tray& t) {
         // The menu holds ids 1 to 3, so these lie just below, further below and just above the
         // range; they must neither fail nor be reported.
         for (ItemID id : {0, -1, 4}) {
           t.Disable(id);
           t.Hide(id);
           t.Check(id);
           t.SetTitle(id, "x");
         }
       },
       untouched,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTray tray;
    // Ids count from 1 in the order of adding, and the cases rely on that: 1 is the plain item, 2
    // the check item, 3 the separator.
    ASSERT_EQ(tray.AddItem("Status", "Connected to the service"), 1);
    ASSERT_EQ(tray.AddCheckItem("Start at login", "", false), 2);
    tray.AddSeparator();
    // Also drains the three reports of adding; otherwise they would turn up among those of the
    // case.
    EXPECT_EQ(tray.TakeChanges(),
              (std::vector<std::pair<ItemID, bool>>{{1, true}, {2, true}, {3, true}}));
    c.calls(tray);
    EXPECT_EQ(tray.Items(), c.items);
    std::vector<ItemID> reported;
    for (const auto& [id, added] : tray.TakeChanges()) {
      EXPECT_FALSE(added);
      reported.push_back(id);
    }
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(MenuTest, CheckedReadsTheModel) {
  RecordingTray tray;
  ItemID on = tray.AddCheckItem("Start at login", "", true);
  ItemID plain = tray.AddItem("Quit", "");
  EXPECT_TRUE(tray.Checked(on));
  // An item that cannot be checked reads as unchecked, and so does an id that names nothing, such
  // as 3 in a menu of two.
  EXPECT_FALSE(tray.Checked(plain));
  EXPECT_FALSE(tray.Checked(0));
  EXPECT_FALSE(tray.Checked(3));
  tray.Uncheck(on);
  EXPECT_FALSE(tray.Checked(on));
}

}  // namespace
}  // namespace qb::tray
