// A tray that shows nothing and that tests read and click. Every change is
// recorded, so a test can wait for a state and look at the history of titles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "tray/tray.h"
#include "tray/ui.h"

namespace qb::testing {

class FakeTray : public tray::Tray {
 public:
  struct Item {
    std::string title, tooltip;
    bool checkbox = false, checked = false, separator = false, disabled = false, hidden = false;
  };
  struct State {
    bool ready = false, quit = false;
    std::string tooltip;
    tray::Canvas icon = tray::Canvas(0);  // the last image set
    std::vector<Item> items;
    // Every title ever set, in order, with the item's index (from 0).
    std::vector<std::pair<size_t, std::string>> titles;

    // The item whose title is `title`; nullptr when none.
    const Item* Find(const std::string& title) const {
      for (const auto& it : items) {
        if (it.title == title) return &it;
      }
      return nullptr;
    }
    bool Shown(const std::string& title) const {
      const Item* it = Find(title);
      return it && !it->hidden;
    }
    // The status lines: the first two items.
    std::string Line(int n) const { return items.size() > 1 ? items[n - 1].title : ""; }
    // The titles ever set on the item at `index`.
    std::vector<std::string> History(size_t index) const {
      std::vector<std::string> out;
      for (const auto& [i, t] : titles) {
        if (i == index) out.push_back(t);
      }
      return out;
    }
  };

  base::Error Run(std::function<void()> onReady,
                  std::function<void(tray::ItemID)> onClick) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      onClick_ = std::move(onClick);
      if (s_.quit) return base::Error();
    }
    onReady();
    std::unique_lock<std::mutex> lock(mu_);
    s_.ready = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return s_.quit; });
    return base::Error();
  }
  void Quit() override {
    change([](State& s) { s.quit = true; });
  }
  void SetTooltip(const std::string& text) override {
    change([&](State& s) { s.tooltip = text; });
  }
  void SetIcon(const tray::Canvas& image) override {
    change([&](State& s) { s.icon = image; });
  }
  tray::ItemID AddItem(const std::string& title, const std::string& tooltip) override {
    return add(Item{title, tooltip});
  }
  tray::ItemID AddCheckItem(const std::string& title, const std::string& tooltip,
                            bool checked) override {
    Item it{title, tooltip};
    it.checkbox = true;
    it.checked = checked;
    return add(it);
  }
  void AddSeparator() override {
    Item it;
    it.separator = true;
    add(it);
  }
  void Disable(tray::ItemID id) override {
    change([&](State& s) { s.items.at(id - 1).disabled = true; });
  }
  void Hide(tray::ItemID id) override {
    change([&](State& s) { s.items.at(id - 1).hidden = true; });
  }
  void SetTitle(tray::ItemID id, const std::string& title) override {
    {
      // A paused tray holds the caller here, like a busy window thread would.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !paused_; });
    }
    change([&](State& s) {
      s.items.at(id - 1).title = title;
      s.titles.emplace_back(id - 1, title);
    });
  }
  void Check(tray::ItemID id) override {
    change([&](State& s) { s.items.at(id - 1).checked = true; });
  }
  void Uncheck(tray::ItemID id) override {
    change([&](State& s) { s.items.at(id - 1).checked = false; });
  }
  bool Checked(tray::ItemID id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return s_.items.at(id - 1).checked;
  }

  // Test side.
  State Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }
  // Waits (a few seconds at most) for `pred` to hold.
  bool WaitFor(const std::function<bool(const State&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(s_); });
  }
  // Clicks the visible, enabled item titled `title`; false when there is none.
  bool Click(const std::string& title) {
    std::function<void(tray::ItemID)> click;
    tray::ItemID id = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < s_.items.size(); ++i) {
        const Item& it = s_.items[i];
        if (it.title == title && !it.hidden && !it.disabled && !it.separator) {
          id = static_cast<tray::ItemID>(i + 1);
        }
      }
      click = onClick_;
    }
    if (id == 0 || !click) return false;
    click(id);
    return true;
  }
  // While paused, SetTitle blocks its caller.
  void Pause(bool on) {
    change([&](State&) { paused_ = on; });
  }

 private:
  template <class F>
  void change(F f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      f(s_);
    }
    cv_.notify_all();
  }
  tray::ItemID add(Item it) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.items.push_back(std::move(it));
    cv_.notify_all();
    return static_cast<tray::ItemID>(s_.items.size());
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State s_;
  bool paused_ = false;
  std::function<void(tray::ItemID)> onClick_;
};

// An agent whose statuses and end a test decides. Run ends when its context
// ends (with RunResultOnCancel) or when Finish is called.
class FakeAgent : public tray::AgentRunner {
 public:
  void SetStatusListener(std::function<void(const agent::Status&)> onStatus) override {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = std::move(onStatus);
  }
  base::Error Run(const base::ContextPtr& ctx) override {
    base::Registration reg = ctx->OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    started_ = true;
    ctx_ = ctx;
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished_ || ctx->Done(); });
    ended_ = true;
    cv_.notify_all();
    return finished_ ? finishErr_ : onCancel_;
  }

  void Push(const agent::Status& s) {
    std::function<void(const agent::Status&)> l;
    {
      std::lock_guard<std::mutex> lock(mu_);
      l = listener_;
    }
    l(s);
  }
  void Finish(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    finishErr_ = std::move(err);
    cv_.notify_all();
  }
  void RunResultOnCancel(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    onCancel_ = std::move(err);
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
  }
  bool WaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }
  bool HasListener() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(listener_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(const agent::Status&)> listener_;
  bool started_ = false, finished_ = false, ended_ = false;
  base::Error finishErr_, onCancel_;
  base::ContextPtr ctx_;
};

}  // namespace qb::testing
