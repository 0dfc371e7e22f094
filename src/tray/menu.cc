/*
 * Turns each menu call into an edit of one item list under mu_, reporting it through
 * menuChangedLocked before the lock is released. Additions go through add, which returns the new
 * item's position as its ID; state changes go through update. Items are never erased, and Hide
 * only sets a flag, so an ID keeps naming the same item.
 */
#include "tray/menu.h"
#include "base/mutex.h"

#include <utility>

namespace qb::tray {

ItemID MenuTray::AddItem(const std::string& title, const std::string& tooltip) {
  return add(MenuItem{title, tooltip});
}

ItemID MenuTray::AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) {
  MenuItem it{title, tooltip};
  it.checkable = true;
  it.checked = checked;
  return add(std::move(it));
}

void MenuTray::AddSeparator() {
  MenuItem it;
  it.separator = true;
  // A separator uses up an ID too, which keeps item `id` at index id - 1.
  add(std::move(it));
}

void MenuTray::Disable(ItemID id) {
  update(id, [](MenuItem& it) { it.disabled = true; });
}

void MenuTray::Hide(ItemID id) {
  update(id, [](MenuItem& it) { it.hidden = true; });
}

void MenuTray::SetTitle(ItemID id, const std::string& title) {
  update(id, [&](MenuItem& it) { it.title = title; });
}

void MenuTray::Check(ItemID id) {
  update(id, [](MenuItem& it) { it.checked = true; });
}

void MenuTray::Uncheck(ItemID id) {
  update(id, [](MenuItem& it) { it.checked = false; });
}

bool MenuTray::Checked(ItemID id) {
  base::MutexLock lock(mu_);
  const MenuItem* it = itemLocked(id);
  return it && it->checked;
}

void MenuTray::menuChangedLocked(ItemID, bool) {}

const MenuItem* MenuTray::itemLocked(ItemID id) const {
  if (id < 1 || static_cast<size_t>(id) > items_.size()) return nullptr;
  return &items_[id - 1];
}

ItemID MenuTray::add(MenuItem it) {
  base::MutexLock lock(mu_);
  items_.push_back(std::move(it));
  // Taken after the append, so the first ID is 1 and 0 names no item.
  auto id = static_cast<ItemID>(items_.size());
  menuChangedLocked(id, true);
  return id;
}

template <class F>
void MenuTray::update(ItemID id, F change) {
  base::MutexLock lock(mu_);
  if (!itemLocked(id)) return;
  MenuItem& it = items_[id - 1];
  // The copy lets a repeated Check, for instance, go unreported.
  MenuItem before = it;
  change(it);
  if (it != before) menuChangedLocked(id, false);
}

}  // namespace qb::tray
