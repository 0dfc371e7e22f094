// The process's own figures for the benchmarks: threads alive and resident
// memory, from /proc/self/status on Linux and from the Win32 process APIs on
// Windows (under Wine too).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#include <fstream>
#endif

namespace qb::bench {

#ifndef _WIN32
// The number after `key` ("VmRSS:", "VmHWM:", "Threads:"), or -1.
inline long ProcStatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}
#endif

inline long ThreadCount() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  long n = 0;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
#else
  return ProcStatusField("Threads:");
#endif
}

// Peak resident memory in KiB.
inline long PeakResidentKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
#else
  return ProcStatusField("VmHWM:");
#endif
}

// Threads of this process now: the entries of /proc/self/task on Linux (one
// directory read, cheap enough every few milliseconds); a Toolhelp snapshot
// on Windows.
inline long ThreadsNow() {
#ifdef _WIN32
  return ThreadCount();
#else
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
#endif
}

// Resident memory now in KiB: VmRSS on Linux, the working set on Windows.
inline long ResidentKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<long>(pmc.WorkingSetSize / 1024);
#else
  return ProcStatusField("VmRSS:");
#endif
}

// Samples the thread count on a timer of its own, so that the peak does not
// depend on when status messages happen to arrive. The sampler is itself one
// of the threads counted; threads that live and die between two samples are
// missed.
class ThreadSampler {
 public:
  static constexpr std::chrono::milliseconds kEvery{5};

  ThreadSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sampleOnce();
            std::this_thread::sleep_for(kEvery);
          }
        }) {}
  long PeakThreads() {
    sampleOnce();
    return peakThreads_;
  }
  // Starts a new peak from the current reading (a new phase).
  void Restart() { peakThreads_ = ThreadsNow(); }

 private:
  void sampleOnce() {
    long n = ThreadsNow();
    long seen = peakThreads_.load();
    while (n > seen && !peakThreads_.compare_exchange_weak(seen, n)) {
    }
  }
  std::atomic<long> peakThreads_{0};
  std::jthread thread_;  // last: stops and joins before the counters go
};

}  // namespace qb::bench
