// Names the calling thread for the tools that list a process's threads (top,
// /proc/<pid>/task/*/comm, a debugger), so that one can tell which of them
// wakes or holds memory. Best effort: a system that cannot keep the name
// ignores it. Linux keeps the first 15 bytes.
#pragma once

namespace qb::base {

void NameThread(const char* name);

}  // namespace qb::base
