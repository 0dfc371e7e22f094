// The process's own figures for the benchmarks: threads alive and resident
// memory, from /proc/self/status on Linux and from the Win32 process APIs on
// Windows (under Wine too).
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <psapi.h>
#include <tlhelp32.h>
#else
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

}  // namespace qb::bench
