// An Agent running against the local test service and a fake spooler, with
// short periods (or a clock moved by hand), captured logs, recorded status snapshots and a
// temporary folder of its own; and the helpers its tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "agent/agent.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/spooler_fake.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace qb::agent {

inline AgentTiming fastTiming() {
  using namespace std::chrono_literals;
  AgentTiming t;
  t.inventoryPeriod = std::chrono::hours(1);
  t.pingPeriod = std::chrono::hours(1);
  t.firstReconnectDelay = 20ms;
  t.maxReconnectDelay = 100ms;
  t.spoolTimeout = 10s;
  t.spoolPollInterval = 20ms;
  t.cancelTimeout = 2s;
  return t;
}

class AgentHarness {
 public:
  explicit AgentHarness(AgentTiming timing = fastTiming(), std::string token = "tok")
      : spooler(std::make_shared<qb::testing::FakeSpooler>()) {
    spooler->SetPrinters({{"Label Printer", "online", std::nullopt}});
    agent = Agent::New(Client::New(svc.BaseURL() + "/", std::move(token), "v-test"), spooler,
                       logs.Logger());
    agent->SetTimingForTesting(timing);
    agent->SetStatusListener([this](const Status& s) {
      std::lock_guard<std::mutex> lock(mu_);
      statuses_.push_back(s);
      cv_.notify_all();
    });
  }

  // The agent's tasks call back into the listener, the log capture and the
  // fake spooler, so all of them end before any of those go.
  ~AgentHarness() {
    if (ctx) ctx->Cancel();
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(agent->Shutdown(std::chrono::seconds(30))) << "agent tasks still running";
    svc.Stop();
  }

  // Puts the agent on a clock the test moves by hand. Call before Start.
  std::shared_ptr<qb::testing::ManualClock> UseManualClock() {
    clock = std::make_shared<qb::testing::ManualClock>();
    agent->SetClockForTesting(clock);
    return clock;
  }

  void Start() {
    ctx = base::Context::WithCancel(base::Context::Background());
    auto done = std::make_shared<std::promise<base::Error>>();
    result_ = done->get_future();
    runner_ = std::thread([this, done] { done->set_value(agent->Run(ctx)); });
  }

  // Run's result, or nothing when it has not returned within `limit`.
  std::optional<base::Error> WaitResult(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  // Whether the agent's current status comes to satisfy `pred` within `limit`
  // (for conditions that earlier snapshots may already have met).
  bool WaitCurrentStatus(const std::function<bool(const Status&)>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(agent->SnapshotForTesting())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The first status snapshot for which `pred` holds.
  std::optional<Status> WaitStatus(const std::function<bool(const Status&)>& pred,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Status> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& s : statuses_) {
        if (pred(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // A connection that has been greeted and is serving.
  std::shared_ptr<qb::testing::WsPeer> Connected() { return svc.WaitForConnection(); }

  // The agent's temporary folder, its own: made before anything else and
  // gone after (with whatever a test left staged).
  qb::testing::StagingDir staging;
  qb::testing::TestService svc;
  std::shared_ptr<qb::testing::FakeSpooler> spooler;
  qb::testing::LogCapture logs;
  std::shared_ptr<Agent> agent;
  base::ContextPtr ctx;
  std::shared_ptr<qb::testing::ManualClock> clock;  // when UseManualClock was called

 private:
  std::thread runner_;
  std::future<base::Error> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> statuses_;
};

// "job.dispatch" for a raw job whose document comes from the service.
inline std::string dispatchMessage(const std::string& jobID, const std::string& content = "",
                                   const std::string& printer = "Label Printer") {
  std::string c = content.empty() ? R"({"format":"raw","inline":true})" : content;
  return R"({"type":"job.dispatch","data":{"job_id":")" + jobID +
         R"(","printer_id":"p1","printer_system_name":")" + printer +
         R"(","title":"Label","copies":1,"options":null,"content":)" + c + "}}";
}

// Whether a message from the agent is the job.status `status` of `jobID`.
inline std::function<bool(const std::string&)> statusOf(const std::string& jobID,
                                                        const std::string& status) {
  return [=](const std::string& m) {
    return m.find(R"("type":"job.status")") != std::string::npos &&
           m.find(R"("job_id":")" + jobID + "\"") != std::string::npos &&
           m.find(R"("status":")" + status + "\"") != std::string::npos;
  };
}

// Whether every job of `ids` has reported `status` on `peer` within `limit`,
// in whatever order (jobs of one printer may finish in any order).
inline bool WaitReported(qb::testing::WsPeer& peer, const std::vector<std::string>& ids,
                         const std::string& status,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto messages = peer.Messages();
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      auto is = statusOf(id, status);
      if (std::none_of(messages.begin(), messages.end(), is)) missing.push_back(id);
    }
    if (missing.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << missing.size() << " of " << ids.size() << " jobs did not report " << status
                    << ", " << missing[0] << " among them";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Every job's status messages on `peer`, counted per job and status.
inline std::map<std::pair<std::string, std::string>, int> statusCounts(qb::testing::WsPeer& peer) {
  std::map<std::pair<std::string, std::string>, int> counts;
  for (const auto& m : peer.Messages()) {
    if (m.find(R"("type":"job.status")") == std::string::npos) continue;
    auto field = [&](const std::string& key) {
      auto at = m.find("\"" + key + "\":\"");
      if (at == std::string::npos) return std::string();
      at += key.size() + 4;
      return m.substr(at, m.find('"', at) - at);
    };
    ++counts[{field("job_id"), field("status")}];
  }
  return counts;
}

// How many `status` messages of `jobID` `peer` has received.
inline int countReported(qb::testing::WsPeer& peer, const std::string& jobID,
                         const std::string& status) {
  auto is = statusOf(jobID, status);
  auto messages = peer.Messages();
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), is));
}

// Whether `pred` comes to hold within `limit`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// "<prefix>0" .. "<prefix><n-1>".
inline std::vector<std::string> JobIDs(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

}  // namespace qb::agent
