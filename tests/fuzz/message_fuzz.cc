// The session's messages: the envelope and every record the agent decodes
// from its data.
#include "fuzz_support.h"
#include "gateway/protocol.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  // Each record decoder also reads the bytes directly: the envelope hands
  // them the data re-encoded, which hides shapes a raw payload can have.
  std::vector<std::string_view> payloads = {text};
  auto msg = gateway::DecodeMessage(text);
  std::string encoded;
  if (msg.ok()) {
    encoded = gateway::EncodeMessage(*msg);
    if (!gateway::DecodeMessage(encoded).ok()) __builtin_trap();
    if (msg->Data) payloads.push_back(*msg->Data);
  }
  for (std::string_view p : payloads) {
    gateway::WelcomeData welcome;
    (void)gateway::DecodeWelcome(p, &welcome);
    gateway::JobDispatchData dispatch;
    (void)gateway::DecodeJobDispatch(p, &dispatch);
    gateway::JobCancelData cancel;
    (void)gateway::DecodeJobCancel(p, &cancel);
  }
  return 0;
}
