/*
 * Tries one tray and, if its Run fails before the menu callback has started, runs a second in its
 * place. An atomic pointer names the current tray; menu, tooltip and icon calls go through it from
 * any thread, while Quit reaches both.
 */
#include <atomic>

#include "tray/tray.h"

namespace qb::tray {

namespace {

class TrayWithFallback : public Tray {
 public:
  TrayWithFallback(std::unique_ptr<Tray> preferred, std::unique_ptr<Tray> fallback)
      : preferred_(std::move(preferred)),
        fallback_(std::move(fallback)),
        active_(preferred_.get()) {}

  base::Error Run(std::function<void()> onReady, std::function<void(ItemID)> onClick) override {
    bool ready = false;
    // `onClick` is passed as a copy because the fallback may still need it.
    base::Error err = preferred_->Run(
        [&] {
          ready = true;
          onReady();
        },
        onClick);
    // Once `onReady` has started, an error is final: a second run would call it twice.
    if (!err || ready) return err;
    // Switched before the fallback runs, so the items its `onReady` adds land there.
    active_.store(fallback_.get());
    return fallback_->Run(std::move(onReady), std::move(onClick));
  }
  void Quit() override {
    // Quitting both covers a Quit that races with the switch.
    preferred_->Quit();
    fallback_->Quit();
  }
  void SetTooltip(const std::string& text) override { active()->SetTooltip(text); }
  void SetIcon(const Canvas& image) override { active()->SetIcon(image); }
  ItemID AddItem(const std::string& title, const std::string& tooltip) override {
    return active()->AddItem(title, tooltip);
  }
  ItemID AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    return active()->AddCheckItem(title, tooltip, checked);
  }
  void AddSeparator() override { active()->AddSeparator(); }
  void Disable(ItemID id) override { active()->Disable(id); }
  void Hide(ItemID id) override { active()->Hide(id); }
  void SetTitle(ItemID id, const std::string& title) override { active()->SetTitle(id, title); }
  void Check(ItemID id) override { active()->Check(id); }
  void Uncheck(ItemID id) override { active()->Uncheck(id); }
  bool Checked(ItemID id) override { return active()->Checked(id); }

 private:
  Tray* active() const { return active_.load(); }

  const std::unique_ptr<Tray> preferred_, fallback_;
  // Declared after `preferred_`, from which it is initialized; owns nothing.
  std::atomic<Tray*> active_;
};

}  // namespace

std::unique_ptr<Tray> NewTrayWithFallback(std::unique_ptr<Tray> preferred,
                                          std::unique_ptr<Tray> fallback) {
  return std::make_unique<TrayWithFallback>(std::move(preferred), std::move(fallback));
}

}  // namespace qb::tray
