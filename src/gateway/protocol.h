// The messages exchanged with the service over the WebSocket session.
//
// Every message is an envelope {"type": ..., "data": ...}; the agent writes it
// compactly, "type" first, followed by one line feed. Incoming envelopes may
// carry their keys in any letter case and any order; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qb::gateway {

using base::Error;
using base::Json;
using base::Result;

// Message types.
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypeJobDispatch = "job.dispatch";
inline constexpr std::string_view kTypeJobCancel = "job.cancel";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeJobStatus = "job.status";

// Job statuses the agent reports.
inline constexpr std::string_view kStatusSent = "sent";
inline constexpr std::string_view kStatusPrinting = "printing";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";

// Failure codes of a "failed" report.
inline constexpr std::string_view kCodeContentUnavailable = "content_unavailable";
inline constexpr std::string_view kCodeSpoolError = "spool_error";

// How completion was established.
inline constexpr std::string_view kConfidenceSpooler = "spooler";

// The envelope. Data holds the raw JSON text of the payload; absent when the
// message has none (a "data" of JSON null is present and reads "null").
struct Message {
  std::string Type;
  std::optional<std::string> Data;
};

struct WelcomeData {
  std::string DeviceID;
  int64_t HeartbeatIntervalSeconds = 0;
};

struct JobDispatchContent {
  std::string Format;
  std::optional<std::string> URL;
  std::optional<Json> FetchAuth;
  bool Inline = false;
};

struct JobDispatchData {
  std::string JobID;
  std::string PrinterID;
  std::string PrinterSystemName;
  std::optional<std::string> Title;
  int64_t Copies = 0;
  std::optional<Json> Options;
  JobDispatchContent Content;
};

struct JobCancelData {
  std::string JobID;
};

struct JobStatusError {
  std::string Code;
  std::string Message;
};

struct JobStatusData {
  std::string JobID;
  std::string Status;
  std::optional<JobStatusError> Error;
  std::optional<std::string> CompletionConfidence;
};

// Builds an envelope; with no payload the message has no data.
Result<Message> NewMessage(std::string type, const std::optional<Json>& payload = std::nullopt);

// The bytes of one outgoing WebSocket text message: the envelope and "\n".
std::string EncodeMessage(const Message& msg);

// Parses one incoming message. Fails when the text is not JSON, not an
// object (JSON null reads as an empty envelope), or "type" is not a string.
Result<Message> DecodeMessage(std::string_view text);

// Payload records to and from JSON. The decoders take the data text of an
// envelope; JSON null yields an empty record.
Json ToJSON(const JobStatusData& d);
Error DecodeWelcome(std::string_view data, WelcomeData* out);
Error DecodeJobDispatch(std::string_view data, JobDispatchData* out);
Error DecodeJobCancel(std::string_view data, JobCancelData* out);

}  // namespace qb::gateway
