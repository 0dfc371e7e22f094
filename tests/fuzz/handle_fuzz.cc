// Spool handles as the job ledger gives them back to the spooler (both
// spoolers read them with ParseHandle).
#include "fuzz_support.h"
#include "spooler/handle.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto parts = spooler::ParseHandle(text);
  if (!parts.ok()) return 0;
  // A handle without leading zeros is the one its parts format to.
  const std::string again = spooler::FormatHandle(parts->JobID, parts->Printer);
  if (text[0] != '0' || text[1] == ':') {
    if (again != text) __builtin_trap();
  }
  auto reread = spooler::ParseHandle(again);
  if (!reread.ok() || reread->JobID != parts->JobID || reread->Printer != parts->Printer) {
    __builtin_trap();
  }
  return 0;
}
