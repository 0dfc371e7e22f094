#include "agent/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "agent_harness.h"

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
        ++spawned_;
      }
      std::thread([this, task = std::move(task)]() mutable {
        task();
        task = nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        --live_;
        cv_.notify_all();
      }).detach();
      return true;
    };
  }
  bool WaitAllEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return live_ == 0; });
  }
  // Threads started so far.
  int Spawned() {
    std::lock_guard<std::mutex> lock(mu_);
    return spawned_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
  int spawned_ = 0;
};

TEST(ExecutorTest, EachLaneRunsItsTasksWithinItsShare) {
  Threads threads;
  ExecutorLimits limits;
  limits.perLane = 2;
  Executor ex(limits, threads.Spawner());

  std::mutex mu;
  std::map<std::string, int> running, most;
  std::map<std::string, std::vector<int>> started;
  int maxThreads = 0;
  std::atomic<int> done{0};
  const int perLane = 30;
  for (int i = 0; i < perLane; ++i) {
    for (std::string lane : {"A", "B", "C"}) {
      ex.Post(lane, [&, lane, i] {
        int threadsNow = ex.Threads();
        {
          std::lock_guard<std::mutex> lock(mu);
          started[lane].push_back(i);
          most[lane] = std::max(most[lane], ++running[lane]);
          maxThreads = std::max(maxThreads, threadsNow);
        }
        std::this_thread::sleep_for(2ms);
        {
          std::lock_guard<std::mutex> lock(mu);
          --running[lane];
        }
        ++done;
      });
    }
  }
  ASSERT_TRUE(eventually([&] { return done == 3 * perLane; }));

  // Lanes share nothing: every lane gets its whole share at once, here two
  // tasks a lane that each wait for all six to arrive.
  std::atomic<int> arrived{0};
  std::atomic<int> metAll{0};
  for (int i = 0; i < 2; ++i) {
    for (std::string lane : {"A", "B", "C"}) {
      ex.Post(lane, [&] {
        ++arrived;
        if (eventually([&] { return arrived == 6; }, 5s)) ++metAll;
      });
    }
  }
  EXPECT_TRUE(eventually([&] { return metAll == 6; }));

  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(10s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_LE(maxThreads, 6);
  for (std::string lane : {"A", "B", "C"}) {
    EXPECT_LE(most[lane], 2) << lane;
    ASSERT_EQ(started[lane].size(), size_t(perLane)) << lane;
    std::vector<int> ran = started[lane];
    std::sort(ran.begin(), ran.end());
    for (int i = 0; i < perLane; ++i) EXPECT_EQ(ran[i], i) << lane;
  }
}

// With one thread a lane, each task starts only after the one before it
// returned, so the order their bodies see is the order they were posted in.
TEST(ExecutorTest, TasksOfALaneStartInTheOrderPosted) {
  Threads threads;
  ExecutorLimits limits;
  limits.perLane = 1;
  Executor ex(limits, threads.Spawner());
  std::mutex mu;
  std::map<std::string, std::vector<int>> started;
  std::atomic<int> done{0};
  constexpr int kEach = 30;
  for (int i = 0; i < kEach; ++i) {
    for (std::string lane : {"A", "B"}) {
      ex.Post(lane, [&, lane, i] {
        {
          std::lock_guard<std::mutex> lock(mu);
          started[lane].push_back(i);
        }
        ++done;
      });
    }
  }
  ASSERT_TRUE(eventually([&] { return done == 2 * kEach; }));
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(10s));
  std::lock_guard<std::mutex> lock(mu);
  for (std::string lane : {"A", "B"}) {
    ASSERT_EQ(started[lane].size(), size_t(kEach)) << lane;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(started[lane][i], i) << lane;
  }
}

// Calls that never return fill only their own lane: its later tasks wait,
// every other lane keeps running, the threads stay within the lanes'
// shares, and the stuck lane serves its queue once a call returns.
TEST(ExecutorTest, AStuckLaneHoldsOnlyItsOwnThreads) {
  Threads threads;
  ExecutorLimits limits;
  limits.perLane = 2;
  Executor ex(limits, threads.Spawner());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuckStarted{0}, stuckLaneRan{0}, healthyRan{0};
  for (int i = 0; i < 5; ++i) {
    ex.Post("hung", [&, released] {
      ++stuckStarted;
      released.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return stuckStarted == 2; }));
  ex.Post("hung", [&] { ++stuckLaneRan; });
  // Threads are started as tasks are posted: none more for the stuck lane,
  // so none of its later tasks can start.
  EXPECT_EQ(threads.Spawned(), 2);
  for (int i = 0; i < 200; ++i) {
    ex.Post(i % 2 ? "A" : "B", [&] { ++healthyRan; });
  }
  ASSERT_TRUE(eventually([&] { return healthyRan == 200; }));
  EXPECT_EQ(stuckStarted, 2);
  EXPECT_EQ(stuckLaneRan, 0);
  EXPECT_EQ(ex.Threads("hung"), 2);
  EXPECT_LE(threads.Spawned(), 6);

  release.set_value();
  EXPECT_TRUE(eventually([&] { return stuckLaneRan == 1 && stuckStarted == 5; }));
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(10s));
}

// A task withdrawn before it started never runs, and what it holds is gone
// when Withdraw returns; one that started cannot be withdrawn.
TEST(ExecutorTest, WithdrawnTasksNeverRun) {
  Threads threads;
  ExecutorLimits limits;
  limits.perLane = 1;
  Executor ex(limits, threads.Spawner());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  std::atomic<int> ran{0};
  auto first = ex.Post("P", [&, released] {
    blocking = true;
    released.wait();
  });
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto second = ex.Post("P", [&, held] { ++ran; });
  held.reset();
  auto third = ex.Post("P", [&] { ran += 10; });

  EXPECT_FALSE(ex.Withdraw(first)) << "a running task was withdrawn";
  EXPECT_TRUE(ex.Withdraw(second));
  EXPECT_TRUE(watch.expired()) << "the withdrawn task's captures outlived Withdraw";
  EXPECT_FALSE(ex.Withdraw(second));
  EXPECT_EQ(ex.Queued(), 1u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return ran == 10; }));
  EXPECT_FALSE(ex.Withdraw(third));
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(10s));
  EXPECT_EQ(ran, 10);
}

// Threads on their way count: a burst for one lane starts only its share,
// however slowly the threads get going.
TEST(ExecutorTest, ABurstStartsNoMoreThreadsThanItsLaneMayUse) {
  Threads threads;
  std::mutex mu;
  std::vector<std::function<void()>> held;  // spawned, not yet running
  Executor::Spawn spawnReal = threads.Spawner();
  ExecutorLimits limits;
  limits.perLane = 4;
  Executor ex(limits, [&](std::function<void()> worker) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::move(worker));
    return true;
  });
  std::atomic<int> ran{0};
  auto spawned = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return held.size();
  };
  for (int i = 0; i < 20; ++i) ex.Post("A", [&] { ++ran; });
  EXPECT_EQ(spawned(), 4u);
  for (int i = 0; i < 2; ++i) ex.Post("B", [&] { ++ran; });
  EXPECT_EQ(spawned(), 6u);

  std::vector<std::function<void()>> workers;
  {
    std::lock_guard<std::mutex> lock(mu);
    workers.swap(held);
  }
  for (auto& w : workers) spawnReal(std::move(w));
  ASSERT_TRUE(eventually([&] { return ran == 22; }));
  EXPECT_EQ(spawned(), 0u) << "threads were started while others could take the work";
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(5s));
}

TEST(ExecutorTest, IdleThreadsEndAndStopDropsWhatIsQueued) {
  Threads threads;
  ExecutorLimits limits;
  limits.perLane = 2;
  limits.idleExit = 30ms;
  Executor ex(limits, threads.Spawner());
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) ex.Post("P", [&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 10; }));
  EXPECT_TRUE(threads.WaitAllEnded(5s)) << "idle threads stayed";
  EXPECT_EQ(ex.Threads(), 0);

  limits.perLane = 1;
  Executor one(limits, threads.Spawner());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  one.Post("P", [&, released] {
    blocking = true;
    released.wait();
  });
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  one.Post("P", [&] { ++ran; });
  EXPECT_EQ(one.Queued(), 1u);
  one.Stop();
  EXPECT_EQ(one.Queued(), 0u);
  EXPECT_EQ(one.Post("P", [&] { ++ran; }), 0u);
  release.set_value();
  EXPECT_TRUE(threads.WaitAllEnded(5s));
  EXPECT_EQ(ran, 10);
}

// What the agent hangs the release of a burst's memory on.
TEST(ExecutorTest, TheEndOfABurstIsToldOnceItsLastThreadEnds) {
  Threads threads;
  ExecutorLimits limits;
  limits.perLane = 2;
  limits.idleExit = 30ms;
  std::atomic<int> told{0};
  Executor ex(limits, threads.Spawner(), [&] { ++told; });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  ex.Post("A", [released] { released.wait(); });
  for (int i = 0; i < 10; ++i) ex.Post(i % 2 ? "A" : "B", [&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 10; }));
  // Lane B has ended, lane A still holds a thread: the burst goes on.
  ASSERT_TRUE(eventually([&] { return ex.Threads("B") == 0; }));
  EXPECT_EQ(told, 0);
  release.set_value();
  ASSERT_TRUE(threads.WaitAllEnded(5s));
  EXPECT_EQ(told, 1);

  ex.Post("C", [&] { ++ran; });
  ASSERT_TRUE(threads.WaitAllEnded(5s));
  EXPECT_EQ(ran, 11);
  EXPECT_EQ(told, 2);
  ex.Stop();
}

// A lane is stalled when every thread is held and tasks wait, since the last
// time a task began or ended: a slow lane that finishes tasks is never
// stalled for longer than one task, however long its queue.
TEST(ExecutorTest, ALaneIsStalledOnlyWhileNoTaskBeginsOrEnds) {
  Threads threads;
  ExecutorLimits limits;
  limits.perLane = 2;
  std::atomic<int64_t> now{0};
  auto at = [](int64_t s) { return Executor::TimePoint(std::chrono::seconds(s)); };
  Executor ex(limits, threads.Spawner(), nullptr, [&] { return at(now.load()); });
  std::mutex mu;
  std::condition_variable cv;
  int release = 0;  // tasks allowed to end
  int started = 0;
  auto task = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release > 0; });
    --release;
  };
  auto waitStarted = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return started >= n; });
  };
  ex.Post("P", task);
  EXPECT_FALSE(ex.StalledSince("P")) << "a thread to spare";
  ex.Post("P", task);
  ASSERT_TRUE(waitStarted(2));
  EXPECT_FALSE(ex.StalledSince("P")) << "nothing waits";
  now = 10;
  ex.Post("P", task);
  ex.Post("P", task);
  ASSERT_TRUE(ex.StalledSince("P"));
  EXPECT_EQ(*ex.StalledSince("P"), at(0)) << "both threads began at 0 and nothing ended since";
  now = 100;
  {
    std::lock_guard<std::mutex> lock(mu);
    release = 1;
    cv.notify_all();
  }
  ASSERT_TRUE(waitStarted(3));
  // The ended task's thread took the next one at 100: progress.
  ASSERT_TRUE(ex.StalledSince("P"));
  EXPECT_EQ(*ex.StalledSince("P"), at(100));
  EXPECT_FALSE(ex.StalledSince("Q")) << "no such lane";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = 100;
    cv.notify_all();
  }
  ex.Stop();
  EXPECT_TRUE(threads.WaitAllEnded(5s));
}

// Lanes are bounded in number, and a lane that cannot get a thread refuses
// its task instead of keeping it where nothing would ever run it; neither
// ends the process.
TEST(ExecutorTest, RefusesTasksPastTheLaneCapOrWithoutAThread) {
  Threads threads;
  ExecutorLimits limits;
  limits.maxLanes = 2;
  limits.idleExit = 10ms;
  bool threadsLeft = true;
  Executor::Spawn spawnReal = threads.Spawner();
  Executor ex(limits, [&](std::function<void()> worker) {
    return threadsLeft && spawnReal(std::move(worker));
  });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto hold = [&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  EXPECT_TRUE(ex.TryPost("A", hold).ok());
  EXPECT_TRUE(ex.TryPost("B", hold).ok());
  auto third = ex.TryPost("C", hold);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Message(), "more than 2 printers are busy at once");

  threadsLeft = false;
  // A lane with a thread already takes the task in its turn.
  EXPECT_TRUE(ex.TryPost("A", [] {}).ok());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(threads.WaitAllEnded(5s));
  // Every lane gone with its threads: a new task gets none.
  auto orphan = ex.TryPost("A", [] {});
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().Message(), "no thread could be started for the job");
  EXPECT_EQ(ex.Queued(), 0u);
  ex.Stop();
  EXPECT_TRUE(ex.TryPost("A", [] {}).error().Is(ErrExecutorStopped));
}

}  // namespace
}  // namespace qb::agent
