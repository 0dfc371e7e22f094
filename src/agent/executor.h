// Threads for the blocking steps of print jobs (staging, submitting, asking
// the spooler), in lanes: one lane per printer, each with threads of its own.
//
// A driver call that never returns keeps its thread for good. Lanes make that
// cost only its printer: a lane holds at most `perLane` threads, stuck ones
// included, so a hung printer's later tasks wait in its lane while every
// other lane keeps its full share. There is no limit across lanes, since any
// such limit could be filled by stuck calls and leave the agent unable to
// print. Threads therefore number at most perLane × lanes with work.
//
// Threads: Post and Withdraw from any thread; tasks run on the lane's
// threads. mu_ guards every field.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qb::agent {

struct ExecutorLimits {
  // Threads one lane may hold, busy or stuck.
  int perLane = 4;
  // An idle thread ends after this, so an idle agent holds none.
  std::chrono::milliseconds idleExit{std::chrono::seconds(30)};
};

class Executor {
 public:
  // Starts a thread running the given function; the owner counts and joins
  // them (the agent's task set).
  using Spawn = std::function<void(std::function<void()>)>;
  using TaskID = uint64_t;

  // `whenIdle`, when given, runs on the last thread to end once no lane has
  // work or threads left (the end of a burst), outside the executor's lock.
  Executor(ExecutorLimits limits, Spawn spawn, std::function<void()> whenIdle = nullptr);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task` in `lane`; a lane's tasks start in the order posted. Returns
  // the task's id, or 0 (the task dropped) once Stop was called.
  TaskID Post(const std::string& lane, std::function<void()> task);
  // Takes a task out of its lane if it has not started; it then never runs
  // and is destroyed before this returns. Returns whether it was waiting.
  bool Withdraw(TaskID id);

  // Drops the queued tasks and lets every thread end once its task returns.
  void Stop();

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
  struct lane {
    std::deque<item> queue;
    std::condition_variable wake;
    int threads = 0;  // idle and busy
    int idle = 0;
  };

  void work(const std::string& name, lane* l);

  const ExecutorLimits limits_;
  const Spawn spawn_;
  const std::function<void()> whenIdle_;

  std::mutex mu_;  // guards every field below
  // A lane goes once it has neither threads nor tasks; its address is stable
  // while its threads run.
  std::map<std::string, std::unique_ptr<lane>> lanes_;
  std::map<TaskID, std::string> queuedIn_;  // lane of every waiting task
  TaskID nextID_ = 1;
  bool stopped_ = false;
};

}  // namespace qb::agent
