// A bounded pool of threads for the blocking steps of print jobs (fetching,
// staging, submitting), so that a thousand queued jobs cost a thousand
// records, not a thousand threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"

namespace qb::agent {

struct ExecutorLimits {
  // Tasks running at once. A task mostly waits on a download or a spooler
  // call, but a PDF job renders pages in the spooler call and holds a page
  // bitmap while it does, so this also caps that memory.
  int workers = 8;
  // Tasks of one key (one printer) running at once: a printer whose driver
  // is slow cannot take every worker from the others.
  int perKey = 4;
  // Workers that may be written off as stuck and replaced. A driver call that
  // never returns keeps its thread forever; once this many are stuck, no
  // replacement is made and the pool runs with fewer workers.
  int spares = 8;
  // How long a task may run before it counts as stuck.
  std::chrono::milliseconds guard{std::chrono::seconds(180)};
  // An idle worker ends after this, so an idle agent holds no worker.
  std::chrono::milliseconds idleExit{std::chrono::seconds(30)};
};

class Executor {
 public:
  // Starts a thread running the given function; the owner counts and joins
  // them (the agent's task set).
  using Spawn = std::function<void(std::function<void()>)>;

  Executor(ExecutorLimits limits, Spawn spawn);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`; tasks of one key start in the order posted. When it is
  // still running `guard` after it started, `onStuck` runs on a thread of its
  // own, the worker is written off and another takes its place. Returns false,
  // dropping the task, once Stop was called.
  bool Post(const std::string& key, std::function<void()> task, std::function<void()> onStuck);

  // Drops the queued tasks and lets every worker end once its task returns.
  void Stop();

  // Threads the pool holds now: idle and busy workers and stuck ones.
  int Threads();
  // Tasks waiting for a worker.
  size_t Queued();

 private:
  struct item {
    std::string key;
    std::function<void()> task;
    std::function<void()> onStuck;
  };
  struct running {
    std::string key;
    std::function<void()> onStuck;
    bool stuck = false;
  };

  void work();
  // Whether a worker may start another task: one is queued whose key has
  // room. Takes that task out of the queue when there is.
  bool takeLocked(item* out);
  // Queued tasks that could start now, given what their keys have running.
  int startableLocked() const;
  void startWorkerIfNeededLocked();
  void onGuard(uint64_t id);

  const ExecutorLimits limits_;
  const Spawn spawn_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<item> queue_;
  std::map<std::string, int> queuedPerKey_;
  std::map<std::string, int> perKey_;    // tasks of a key running and not stuck
  std::map<uint64_t, running> running_;  // by task id
  uint64_t nextID_ = 1;
  int idle_ = 0;   // workers waiting for a task
  int busy_ = 0;   // workers running a task within its guard
  int stuck_ = 0;  // workers still in a task past its guard
  // Workers spawned that have not yet looked at the queue (counted in busy_
  // too): each will take one startable task.
  int starting_ = 0;
  bool stopped_ = false;
};

}  // namespace qb::agent
