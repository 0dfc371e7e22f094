#include "tray/system_tray_headless.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace qb::tray {

namespace {

class HeadlessTray : public Tray {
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
  void SetIcon(const std::string&) override {}
  ItemID AddItem(const std::string&, const std::string&) override { return add(false); }
  ItemID AddCheckItem(const std::string&, const std::string&, bool checked) override {
    return add(checked);
  }
  void AddSeparator() override {}
  void Disable(ItemID) override {}
  void Hide(ItemID) override {}
  void SetTitle(ItemID, const std::string&) override {}
  void Check(ItemID id) override { setChecked(id, true); }
  void Uncheck(ItemID id) override { setChecked(id, false); }
  bool Checked(ItemID id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return checked_[id];
  }

 private:
  ItemID add(bool checked) {
    std::lock_guard<std::mutex> lock(mu_);
    checked_[++last_] = checked;
    return last_;
  }
  void setChecked(ItemID id, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    checked_[id] = on;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  ItemID last_ = 0;
  std::map<ItemID, bool> checked_;
};

}  // namespace

std::unique_ptr<Tray> NewHeadlessTray() {
  return std::make_unique<HeadlessTray>();
}

}  // namespace qb::tray
