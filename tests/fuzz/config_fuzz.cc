// The configuration file, read from disk as the agent reads it at start.
#include "agent/config.h"
#include "base/file.h"
#include "fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchPath("agent.json");
  if (base::WriteFile(path, fuzz::AsText(data, size), 0600)) return 0;
  auto config = agent::LoadConfig(path);
  (void)base::RemoveFile(path);
  if (config.ok()) (void)agent::EncodeConfig(*config);
  return 0;
}
