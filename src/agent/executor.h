// Threads for the blocking steps of print jobs (staging, submitting, asking
// the spooler), in lanes: one lane per printer, each with threads of its own.
//
// A driver call that never returns keeps its thread for good. Lanes make that
// cost only its printer: a lane holds at most `perLane` threads, stuck ones
// included, so a hung printer's later tasks wait in its lane while every
// other lane keeps its full share. There is no limit across lanes, since any
// such limit could be filled by stuck calls and leave the agent unable to
// print. Threads therefore number at most perLane × lanes with work, and
// lanes at most maxLanes.
//
// Each lane remembers when it last made progress (a task began or ended), so
// that a caller can tell a lane whose threads are all held by calls that
// never return from one that is merely slow: a slow lane keeps making
// progress, and its waiting tasks may wait as long as it does.
//
// Threads: Post and Withdraw from any thread; tasks run on the lane's
// threads. mu_ guards every field. Lock order: a caller may hold its own
// lock while it posts or withdraws (the agent's jobRun::mu, then mu_), and
// `spawn` runs under mu_ (mu_, then the agent's tasksMu_). Tasks and
// `whenIdle` run without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace qb::agent {

struct ExecutorLimits {
  // Threads one lane may hold, busy or stuck.
  int perLane = 4;
  // An idle thread ends after this, so an idle agent holds none.
  std::chrono::milliseconds idleExit{std::chrono::seconds(30)};
  // Lanes at once; a task for another lane past this is refused.
  int maxLanes = 256;
};

extern const base::Error ErrExecutorStopped;

class Executor {
 public:
  // Starts a thread running the given function; the owner counts and joins
  // them (the agent's task set). Returns false when no thread could be made.
  using Spawn = std::function<bool(std::function<void()>)>;
  using TaskID = uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  // `whenIdle`, when given, runs on the last thread to end once no lane has
  // work or threads left (the end of a burst), outside the executor's lock.
  // `now` gives the time of the lanes' progress (the steady clock by default).
  Executor(ExecutorLimits limits, Spawn spawn, std::function<void()> whenIdle = nullptr,
           std::function<TimePoint()> now = nullptr);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task` in `lane`; a lane's tasks start in the order posted. Returns
  // the task's id; or 0, the task dropped, once Stop was called. The same,
  // with why a task was refused: ErrExecutorStopped, too many lanes, or no
  // thread to run it (the process is out of threads).
  TaskID Post(const std::string& lane, std::function<void()> task);
  base::Result<TaskID> TryPost(const std::string& lane, std::function<void()> task);
  // Takes a task out of its lane if it has not started; it then never runs
  // and is destroyed before this returns. Returns whether it was waiting.
  bool Withdraw(TaskID id);

  // Drops the queued tasks and lets every thread end once its task returns.
  void Stop();

  // When `lane` last made progress, while every one of its threads is busy
  // and tasks wait; nothing while it has a thread to spare or nothing waits.
  std::optional<TimePoint> StalledSince(const std::string& lane);

  // Threads held now, by every lane or by one.
  int Threads();
  int Threads(const std::string& lane);
  // Tasks waiting for a thread.
  size_t Queued();

 private:
  struct item {
    TaskID id = 0;
    std::function<void()> task;
  };
  // Guarded by mu_, which the analysis cannot name from here.
  struct lane {
    std::deque<item> queue;
    base::CondVar wake;
    int threads = 0;  // idle and busy
    int idle = 0;
    TimePoint progress{};  // a task last began or ended
  };

  void work(const std::string& name, lane* l);

  const ExecutorLimits limits_;
  const Spawn spawn_;
  const std::function<void()> whenIdle_;
  const std::function<TimePoint()> now_;

  base::Mutex mu_;  // guards every field below and the lanes; held while spawn_ runs
  // A lane goes once it has neither threads nor tasks; its address is stable
  // while its threads run.
  std::map<std::string, std::unique_ptr<lane>> lanes_ GUARDED_BY(mu_);
  std::map<TaskID, std::string> queuedIn_ GUARDED_BY(mu_);  // lane of every waiting task
  TaskID nextID_ GUARDED_BY(mu_) = 1;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::agent
