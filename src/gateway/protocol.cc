/*
 * Converts between the text of session messages and typed records, in two stages. DecodeMessage
 * opens only the envelope and keeps the payload as raw text; the decoder for that payload's type
 * then parses the text into its record. Outgoing, ToJSON builds a status payload, NewMessage turns
 * it into text and EncodeMessage wraps it in the envelope.
 */
#include "gateway/protocol.h"

namespace qb::gateway {

using base::DecodeObject;
using base::Into;
using base::IntoObject;

Result<Message> NewMessage(std::string type, const std::optional<Json>& payload) {
  Message m;
  m.Type = std::move(type);
  // A payload of JSON null is still a payload: Data becomes "null", while nullopt leaves Data
  // unset and the key out of the envelope.
  if (payload) m.Data = base::EncodeJSON(*payload);
  return m;
}

std::string EncodeMessage(const Message& msg) {
  std::string out = "{\"type\":";
  out += base::EncodeJSON(Json(msg.Type));
  if (msg.Data) {
    out += ",\"data\":";
    // Data is spliced in unescaped, so it must already be valid JSON text. Type "ping" without
    // data gives {"type":"ping"} and the line feed.
    out += *msg.Data;
  }
  out += "}\n";
  return out;
}

Result<Message> DecodeMessage(std::string_view text) {
  // The data stays as the sender wrote it: a value in it that no record can
  // hold fails when that record is decoded, and does not end the session.
  auto members = base::ParseJSONMembers(text);
  if (!members.ok()) return members.error();
  Message m;
  Error err = DecodeObject(*members, "Message",
                           {{"type",
                             [&m](const Json& raw, const std::string& where) -> Error {
                               // Each member arrives as a string holding its raw JSON text, so
                               // "type" needs a second parse to lose its quotes and escapes; Into
                               // then checks that it is a string.
                               auto v = base::ParseJSON(raw.get<std::string>());
                               if (!v.ok()) return v.error();
                               return Into(&m.Type)(*v, where);
                             }},
                            {"data", [&m](const Json& raw, const std::string&) -> Error {
                               m.Data = raw.get<std::string>();
                               return Error();
                             }}});
  if (err) return err;
  return m;
}

Json ToJSON(const JobStatusData& d) {
  Json j = Json::object();
  j["job_id"] = d.JobID;
  j["status"] = d.Status;
  if (d.Error) {
    Json e = Json::object();
    e["code"] = d.Error->Code;
    e["message"] = d.Error->Message;
    j["error"] = std::move(e);
  } else {
    // An absent error or confidence is written as an explicit null, so both keys are in every
    // report.
    j["error"] = nullptr;
  }
  if (d.CompletionConfidence) {
    j["completion_confidence"] = *d.CompletionConfidence;
  } else {
    j["completion_confidence"] = nullptr;
  }
  return j;
}

namespace {
Result<Json> parseData(std::string_view data) {
  return base::ParseJSON(data);
}
}  // namespace

Error DecodeWelcome(std::string_view data, WelcomeData* out) {
  auto v = parseData(data);
  // Malformed text returns here, before any field of `out` is written.
  if (!v.ok()) return v.error();
  return DecodeObject(*v, "WelcomeData",
                      {{"device_id", Into(&out->DeviceID)},
                       {"heartbeat_interval_seconds", Into(&out->HeartbeatIntervalSeconds)}});
}

Error DecodeJobDispatch(std::string_view data, JobDispatchData* out) {
  auto v = parseData(data);
  if (!v.ok()) return v.error();
  // Decodes the nested object straight into out->Content; its error is returned through the outer
  // DecodeObject call.
  auto content = [out](const Json& c, const std::string&) -> Error {
    JobDispatchContent& dc = out->Content;
    return DecodeObject(c, "JobDispatchContent",
                        {{"format", Into(&dc.Format)},
                         {"url", Into(&dc.URL)},
                         {"fetch_auth", IntoObject(&dc.FetchAuth)},
                         {"inline", Into(&dc.Inline)}});
  };
  return DecodeObject(*v, "JobDispatchData",
                      {{"job_id", Into(&out->JobID)},
                       {"printer_id", Into(&out->PrinterID)},
                       {"printer_system_name", Into(&out->PrinterSystemName)},
                       {"title", Into(&out->Title)},
                       {"copies", Into(&out->Copies)},
                       {"options", IntoObject(&out->Options)},
                       {"content", content}});
}

Error DecodeJobCancel(std::string_view data, JobCancelData* out) {
  auto v = parseData(data);
  if (!v.ok()) return v.error();
  return DecodeObject(*v, "JobCancelData", {{"job_id", Into(&out->JobID)}});
}

}  // namespace qb::gateway
