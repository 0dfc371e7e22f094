#include "tray/system_tray_headless.h"

#include <condition_variable>

#include "tray/menu.h"

namespace qb::tray {

namespace {

class HeadlessTray : public MenuTray {
 public:
  base::Error Run(std::function<void()> onReady, std::function<void(ItemID)>) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) return base::Error();
    }
    onReady();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return quit_; });
    return base::Error();
  }
  void Quit() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }
  void SetTooltip(const std::string&) override {}
  void SetIcon(const Canvas&) override {}

 private:
  std::condition_variable cv_;
  bool quit_ = false;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Tray> NewHeadlessTray() {
  return std::make_unique<HeadlessTray>();
}

}  // namespace qb::tray
