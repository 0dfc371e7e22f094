/*
 * Honours a tray's contract without drawing: Run calls onReady on its own thread, then sleeps on
 * the condition variable until Quit sets the flag under the same lock. After an earlier Quit, Run
 * returns at once and onReady is not called.
 */
#include "tray/system_tray_headless.h"

#include "base/mutex.h"
#include "tray/menu.h"

namespace qb::tray {

namespace {

class HeadlessTray : public MenuTray {
 public:
  base::Error Run(std::function<void()> onReady, std::function<void(ItemID)>) override {
    {
      base::MutexLock lock(mu_);
      if (quit_) return base::Error();
    }
    onReady();
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [this]() REQUIRES(mu_) { return quit_; });
    return base::Error();
  }
  void Quit() override {
    {
      base::MutexLock lock(mu_);
      quit_ = true;
    }
    cv_.NotifyAll();
  }
  void SetTooltip(const std::string&) override {}
  void SetIcon(const Canvas&) override {}

 private:
  base::CondVar cv_;
  bool quit_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<Tray> NewHeadlessTray() {
  return std::make_unique<HeadlessTray>();
}

}  // namespace qb::tray
