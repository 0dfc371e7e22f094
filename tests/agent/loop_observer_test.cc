// The run loop's observer, which feeds a service manager's watchdog: the loop
// is reported alive as it goes round, not while its read loop is stuck on a
// message (even as the writer goes on pinging), and each reconnect wait is
// announced with its length and cause.
#include <gtest/gtest.h>

#include "agent_harness.h"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;

// Counts the alive notices and records the reconnect notices. Declared
// before the harness: the agent's threads call it until the harness ends.
class LoopRecorder {
 public:
  void Attach(Agent& agent) {
    LoopObserver o;
    o.alive = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++alive_;
      cv_.notify_all();
    };
    o.reconnecting = [this](std::chrono::nanoseconds wait, const base::Error& why) {
      std::lock_guard<std::mutex> lock(mu_);
      reconnects_.push_back({wait, why.Message()});
      cv_.notify_all();
    };
    agent.SetLoopObserver(std::move(o));
  }

  int Alive() {
    std::lock_guard<std::mutex> lock(mu_);
    return alive_;
  }
  bool WaitAlive(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return alive_ >= n; });
  }
  // The next reconnect notice: the wait and the cause's text.
  std::optional<std::pair<std::chrono::nanoseconds, std::string>> NextReconnect() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return taken_ < reconnects_.size(); })) return std::nullopt;
    return reconnects_[taken_++];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int alive_ = 0;
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> reconnects_;
  size_t taken_ = 0;
};

bool isPing(const std::string& m) {
  return m.find(R"("type":"ping")") != std::string::npos;
}

TEST(LoopObserverTest, AliveWhileHealthySilentWhileTheReadLoopIsStuck) {
  AgentTiming timing = fastTiming();
  timing.pingPeriod = 15s;
  // The job's own time limit runs on the same clock: far beyond the pings,
  // so that the wakes this test waits for are the pings'.
  timing.spoolTimeout = std::chrono::hours(1);
  // A status listener that hangs once a job is active stands for any step of
  // the read loop's message handling that never returns.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool holding = false, released = false;
  LoopRecorder loop;
  AgentHarness h(timing);
  auto clock = h.UseManualClock();
  h.agent->SetStatusListener([&](const Status& s) {
    if (s.ActiveJobs == 0) return;
    std::unique_lock<std::mutex> lock(gateMu);
    holding = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return released; });
  });
  loop.Attach(*h.agent);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  // The first inventory, then the session's start.
  ASSERT_TRUE(loop.WaitAlive(2));

  // Each ping finds the read loop waiting for the network: alive.
  int before = loop.Alive();
  ASSERT_EQ(clock->WaitForWake(15s), std::optional<std::chrono::nanoseconds>(15s));
  clock->Advance(15s);
  ASSERT_TRUE(peer->WaitForMessage(isPing));
  EXPECT_EQ(loop.Alive(), before + 1);

  // The read loop stops inside a dispatch; the writer goes on pinging.
  peer->Send(dispatchMessage("j-stuck"));
  {
    std::unique_lock<std::mutex> lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 20s, [&] { return holding; }));
  }
  before = loop.Alive();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(clock->WaitForWake(15s), std::optional<std::chrono::nanoseconds>(15s));
    clock->Advance(15s);
    ASSERT_TRUE(peer->WaitForMessage(isPing)) << "the writer stopped too";
  }
  EXPECT_EQ(loop.Alive(), before) << "a stuck read loop was reported alive";

  // Once the message is handled, the loop reads the next one (its log line
  // shows it did), and the next ping reports the loop alive again.
  {
    std::lock_guard<std::mutex> lock(gateMu);
    released = true;
  }
  gateCv.notify_all();
  clock->Advance(1ms);
  peer->Send(R"({"type":"job.cancel"})");
  ASSERT_NE(h.logs.WaitFor("malformed job.cancel"), "");
  ASSERT_EQ(clock->WaitForWake(15s), std::optional<std::chrono::nanoseconds>(15s - 1ms));
  clock->Advance(15s - 1ms);
  ASSERT_TRUE(peer->WaitForMessage(isPing));
  EXPECT_EQ(loop.Alive(), before + 1);
}

TEST(LoopObserverTest, ReconnectWaitsAreAnnouncedWithTheirCause) {
  AgentTiming timing = fastTiming();
  timing.firstReconnectDelay = 2s;
  timing.maxReconnectDelay = 30s;
  LoopRecorder loop;
  AgentHarness h(timing);
  auto clock = h.UseManualClock();
  h.agent->SetRandomForTesting([](int64_t) { return 0; });  // the shortest wait of each range
  loop.Attach(*h.agent);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);

  // The service going away is no failure: the notice has no cause.
  peer->Close(1001, "going away");
  auto away = loop.NextReconnect();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->first, 1s);
  EXPECT_EQ(away->second, "");
  int alive = loop.Alive();
  ASSERT_EQ(clock->WaitForWake(1s), std::optional<std::chrono::nanoseconds>(1s));
  clock->Advance(1s);
  // The wait's end and the new session each count as the loop going round.
  ASSERT_TRUE(loop.WaitAlive(alive + 2));

  peer = h.Connected();
  ASSERT_TRUE(peer);
  h.svc.RefuseUpgrades(503);
  peer->Drop();
  auto lost = loop.NextReconnect();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->first, 2s);
  EXPECT_NE(lost->second, "");
  ASSERT_EQ(clock->WaitForWake(2s), std::optional<std::chrono::nanoseconds>(2s));
  clock->Advance(2s);
  auto refused = loop.NextReconnect();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, 4s);
  EXPECT_NE(refused->second.find("503"), std::string::npos) << refused->second;
}

}  // namespace
}  // namespace qb::agent
