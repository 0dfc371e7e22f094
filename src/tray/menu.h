// The tray's menu as every platform keeps it: its entries in the order added,
// with their titles, tooltips and states. A platform's tray only renders it.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "tray/tray.h"

namespace qb::tray {

struct MenuItem {
  std::string title;  // as given: each platform escapes its own mnemonic marks
  std::string tooltip;
  bool separator = false, checkable = false, checked = false, disabled = false, hidden = false;

  bool operator==(const MenuItem&) const = default;
  // Whether a click on it reaches onClick. The menu on screen may still show
  // a state from before the last change, so a platform asks again on a click.
  bool Clickable() const { return !separator && !disabled && !hidden; }
};

// A Tray whose menu calls all change one model, under one lock that the
// platform shares for its own state. Calls naming no item are ignored.
class MenuTray : public Tray {
 public:
  ItemID AddItem(const std::string& title, const std::string& tooltip) final;
  ItemID AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) final;
  void AddSeparator() final;
  void Disable(ItemID id) final;
  void Hide(ItemID id) final;
  void SetTitle(ItemID id, const std::string& title) final;
  void Check(ItemID id) final;
  void Uncheck(ItemID id) final;
  bool Checked(ItemID id) final;

 protected:
  // With mu_ held, after item `id` was added (`added`) or changed. A call
  // that changes nothing is not reported.
  virtual void menuChangedLocked(ItemID id, bool added) REQUIRES(mu_);

  // With mu_ held: every item, item `id` at index id - 1.
  const std::vector<MenuItem>& itemsLocked() const REQUIRES(mu_) { return items_; }
  // With mu_ held: the item `id` names, or nullptr.
  const MenuItem* itemLocked(ItemID id) const REQUIRES(mu_);

  // Guards the menu and the fields a platform names. A platform takes no
  // other lock under it; its callbacks out (clicks) run without it.
  base::Mutex mu_;

 private:
  ItemID add(MenuItem it);
  template <class F>
  void update(ItemID id, F change);

  std::vector<MenuItem> items_ GUARDED_BY(mu_);
};

}  // namespace qb::tray
