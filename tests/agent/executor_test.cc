#include "agent/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace qb::agent {
namespace {

using namespace std::chrono_literals;

// Threads started for an executor; each test stops its executors and waits
// for them before they go away.
class Threads {
 public:
  Executor::Spawn Spawner() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++live_;
      }
      std::thread([this, task = std::move(task)]() mutable {
        task();
        task = nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        --live_;
        cv_.notify_all();
      }).detach();
    };
  }
  bool WaitAllEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ExecutorTest, RunsEveryTaskWithinItsLimitsAndInOrderPerKey) {
  Threads threads;
  ExecutorLimits limits;
  limits.workers = 3;
  limits.perKey = 2;
  Executor ex(limits, threads.Spawner());

  std::mutex mu;
  std::map<std::string, int> running;
  std::map<std::string, int> most;
  std::map<std::string, std::vector<int>> started;
  int all = 0, mostAll = 0, maxThreads = 0;
  std::atomic<int> done{0};
  const int perKey = 30;
  for (int i = 0; i < perKey; ++i) {
    for (std::string key : {"A", "B", "C"}) {
      ex.Post(
          key,
          [&, key, i] {
            int threadsNow = ex.Threads();
            {
              std::lock_guard<std::mutex> lock(mu);
              started[key].push_back(i);
              most[key] = std::max(most[key], ++running[key]);
              mostAll = std::max(mostAll, ++all);
              maxThreads = std::max(maxThreads, threadsNow);
            }
            std::this_thread::sleep_for(2ms);
            {
              std::lock_guard<std::mutex> lock(mu);
              --running[key];
              --all;
            }
            ++done;
          },
          nullptr);
    }
  }
  ASSERT_TRUE(eventually([&] { return done == 3 * perKey; }));

  // As many at once as the limit allows: three tasks that each wait for the
  // other two all get to run.
  std::atomic<int> arrived{0};
  std::atomic<int> metAll{0};
  for (std::string key : {"A", "B", "C"}) {
    ex.Post(
        key,
        [&] {
          ++arrived;
          if (eventually([&] { return arrived == 3; }, 5s)) ++metAll;
        },
        nullptr);
  }
  EXPECT_TRUE(eventually([&] { return metAll == 3; }));

  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(10s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_LE(mostAll, 3);
  EXPECT_LE(maxThreads, 3);
  for (std::string key : {"A", "B", "C"}) {
    EXPECT_LE(most[key], 2) << key;
    ASSERT_EQ(started[key].size(), size_t(perKey)) << key;
    // Two of a key run at once, so their bodies may note their starts in
    // either order (the order is the next test's); each ran once.
    std::vector<int> ran = started[key];
    std::sort(ran.begin(), ran.end());
    for (int i = 0; i < perKey; ++i) EXPECT_EQ(ran[i], i) << key;
  }
}

// With one task of a key at a time, each starts only after the one before
// it returned, so the order their bodies see is the order they were taken in.
TEST(ExecutorTest, TasksOfAKeyStartInTheOrderPosted) {
  Threads threads;
  ExecutorLimits limits;
  limits.workers = 3;
  limits.perKey = 1;
  Executor ex(limits, threads.Spawner());
  std::mutex mu;
  std::map<std::string, std::vector<int>> started;
  std::atomic<int> done{0};
  constexpr int kEach = 30;
  for (int i = 0; i < kEach; ++i) {
    for (std::string key : {"A", "B"}) {
      ex.Post(
          key,
          [&, key, i] {
            {
              std::lock_guard<std::mutex> lock(mu);
              started[key].push_back(i);
            }
            ++done;
          },
          nullptr);
    }
  }
  ASSERT_TRUE(eventually([&] { return done == 2 * kEach; }));
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(10s));
  std::lock_guard<std::mutex> lock(mu);
  for (std::string key : {"A", "B"}) {
    ASSERT_EQ(started[key].size(), size_t(kEach)) << key;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(started[key][i], i) << key;
  }
}

// A task past its guard is written off: its callback runs, a replacement
// serves the queue, and once the spares are used up no more threads start
// until a stuck task returns.
TEST(ExecutorTest, StuckTasksAreReplacedWithinTheSpares) {
  Threads threads;
  ExecutorLimits limits;
  limits.workers = 1;
  limits.spares = 1;
  limits.guard = 50ms;
  Executor ex(limits, threads.Spawner());

  std::promise<void> release1, release2;
  std::shared_future<void> released1 = release1.get_future().share();
  std::shared_future<void> released2 = release2.get_future().share();
  std::atomic<int> stuck{0};
  std::atomic<bool> quickRan{false}, lastRan{false};
  ex.Post(
      "P", [released1] { released1.wait(); }, [&] { ++stuck; });
  ex.Post(
      "P", [&] { quickRan = true; }, [&] { ++stuck; });
  ASSERT_TRUE(eventually([&] { return quickRan.load(); }));
  EXPECT_TRUE(eventually([&] { return stuck == 1; }));

  ex.Post(
      "P", [released2] { released2.wait(); }, [&] { ++stuck; });
  ASSERT_TRUE(eventually([&] { return stuck == 2; }));
  ex.Post(
      "P", [&] { lastRan = true; }, nullptr);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(lastRan) << "a third thread started beyond one worker and one spare";
  EXPECT_EQ(ex.Threads(), 2);

  // The first stuck task returns: its thread goes back to work.
  release1.set_value();
  EXPECT_TRUE(eventually([&] { return lastRan.load(); }));
  release2.set_value();
  EXPECT_TRUE(eventually([&] { return ex.Threads() <= 1; }));
  EXPECT_EQ(stuck, 2);
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(10s));
}

// Workers on their way count: a burst for one printer starts only as many
// as that printer may use, however slowly the threads get going.
TEST(ExecutorTest, ABurstStartsNoMoreWorkersThanItsKeysMayUse) {
  Threads threads;
  std::mutex mu;
  std::vector<std::function<void()>> held;  // spawned, not yet running
  Executor::Spawn spawnReal = threads.Spawner();
  ExecutorLimits limits;
  limits.workers = 8;
  limits.perKey = 4;
  Executor ex(limits, [&](std::function<void()> worker) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::move(worker));
  });
  std::atomic<int> ran{0};
  auto spawned = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return held.size();
  };
  for (int i = 0; i < 20; ++i)
    ex.Post(
        "A", [&] { ++ran; }, nullptr);
  EXPECT_EQ(spawned(), 4u);
  for (int i = 0; i < 2; ++i)
    ex.Post(
        "B", [&] { ++ran; }, nullptr);
  EXPECT_EQ(spawned(), 6u);

  std::vector<std::function<void()>> workers;
  {
    std::lock_guard<std::mutex> lock(mu);
    workers.swap(held);
  }
  for (auto& w : workers) spawnReal(std::move(w));
  ASSERT_TRUE(eventually([&] { return ran == 22; }));
  EXPECT_EQ(spawned(), 0u) << "workers were started while others could take the work";
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(5s));
}

TEST(ExecutorTest, IdleWorkersEndAndStopDropsWhatIsQueued) {
  Threads threads;
  ExecutorLimits limits;
  limits.workers = 2;
  limits.idleExit = 30ms;
  Executor ex(limits, threads.Spawner());
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i)
    ex.Post(
        "P", [&] { ++ran; }, nullptr);
  ASSERT_TRUE(eventually([&] { return ran == 10; }));
  EXPECT_TRUE(threads.WaitAllEnded(5s)) << "idle workers stayed";
  EXPECT_EQ(ex.Threads(), 0);

  limits.workers = 1;
  Executor one(limits, threads.Spawner());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  one.Post(
      "P",
      [&, released] {
        blocking = true;
        released.wait();
      },
      nullptr);
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  one.Post(
      "P", [&] { ++ran; }, nullptr);
  one.Post(
      "Q", [&] { ++ran; }, nullptr);
  EXPECT_EQ(one.Queued(), 2u);
  one.Stop();
  EXPECT_EQ(one.Queued(), 0u);
  EXPECT_FALSE(one.Post(
      "P", [&] { ++ran; }, nullptr));
  release.set_value();
  EXPECT_TRUE(threads.WaitAllEnded(5s));
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace qb::agent
