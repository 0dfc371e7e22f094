// A fixture for tests against the private cupsd of tests/support/cups_session.h:
// staging documents, submitting them, and watching the jobs and the sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "spooler/cups/spooler_cups.h"
#include "support/cups_session.h"
#include "support/temp_dir.h"

namespace qb::spooler::cups {

// A text no earlier run can have printed.
inline std::string nonce() {
  std::random_device rd;
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(rd());
}

class CupsSpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every IPP request is logged, so that a test can count what a call asked
    // (requestsLogged); read when the process's session starts.
    setenv("QB_CUPS_ACCESS_LOG_LEVEL", "all", 1);
    session_ = qb::testing::CupsSession::Get();
    ASSERT_NE(session_, nullptr) << qb::testing::CupsSession::startError();
  }

  std::string stage(const std::string& bytes) {
    std::string path = tmp_.Join("doc-" + std::to_string(staged_++));
    EXPECT_FALSE(base::WriteFile(path, bytes, 0644));
    return path;
  }

  base::Result<std::string> submit(const std::string& queue, const std::string& format,
                                   const std::string& bytes, int64_t copies = 1,
                                   std::optional<base::Json> options = std::nullopt,
                                   const std::string& tag = "") {
    SubmitRequest req;
    req.Tag = tag;
    req.PrinterSystemName = queue;
    req.Format = format;
    req.Copies = copies;
    req.Options = std::move(options);
    req.Path = stage(bytes);
    return spooler_.Submit(base::Context::Background(), req);
  }

  // Polls until the job reaches `want` or 30 s pass; the last status seen.
  SpoolStatus waitFor(const std::string& handle, SpoolStatus want) {
    SpoolStatus last = SpoolStatus::kPending;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto st = spooler_.Status(base::Context::Background(), handle);
      EXPECT_TRUE(st.ok()) << st.error().Message();
      if (!st.ok()) break;
      last = *st;
      if (last == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  // The sink's job files of `queue` ("raw", "pdf", "hold").
  std::vector<std::string> sinkJobs(const std::string& queue) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(session_->Sink(queue))) {
      if (e.path().extension() != ".bin") continue;
      auto data = base::ReadFile(e.path().string());
      if (data.ok()) out.push_back(*data);
    }
    return out;
  }

  // Waits up to 10 s for a job file of `queue` for which `match` holds.
  std::optional<std::string> waitForSink(const std::string& queue,
                                         const std::function<bool(const std::string&)>& match) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      for (const auto& job : sinkJobs(queue)) {
        if (match(job)) return job;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // The requests of IPP operation `op` ("Get-Jobs") the server has logged.
  // cupsd logs a request just after sending its answer, so a caller may see
  // the answer first: the count waits until a request made after the call
  // (lpstat -d, CUPS-Get-Default) is logged, and with it every earlier one.
  int requestsLogged(const std::string& op) {
    const int markers = countLogged("CUPS-Get-Default");
    EXPECT_TRUE(session_->Run("lpstat -d"));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countLogged("CUPS-Get-Default") == markers && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return countLogged(op);
  }
  int countLogged(const std::string& op) {
    auto log = base::ReadFile(session_->Dir() + "/log/access_log");
    EXPECT_TRUE(log.ok()) << log.error().Message();
    if (!log.ok()) return 0;
    // "POST / HTTP/1.1" 200 176 Get-Jobs successful-ok
    const std::string field = " " + op + " ";
    int n = 0;
    for (size_t at = log->find(field); at != std::string::npos; at = log->find(field, at + 1)) ++n;
    return n;
  }

  std::optional<DiscoveredPrinter> listed(const std::string& name) {
    auto printers = spooler_.ListPrinters(base::Context::Background());
    EXPECT_TRUE(printers.ok()) << printers.error().Message();
    if (!printers.ok()) return std::nullopt;
    for (auto& p : *printers) {
      if (p.SystemName == name) return p;
    }
    return std::nullopt;
  }

  qb::testing::CupsSession* session_ = nullptr;
  qb::testing::TempDir tmp_;
  int staged_ = 0;
  CupsSpooler spooler_{nullptr};
};

}  // namespace qb::spooler::cups
