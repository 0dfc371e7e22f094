/*
 * Pins down the session's wire format in both directions: the exact bytes sent, and what the
 * decoders accept or refuse. Encoding runs from a record through ToJSON and NewMessage to
 * EncodeMessage, which ends the message with a newline. Decoding has two stages: DecodeMessage
 * reads the envelope and keeps its data as JSON text, then a record decoder fills the caller's
 * struct from that text. Record decoders return an error that tests false on success, so
 * ASSERT_FALSE around one means that it worked, while DecodeMessage gives a result checked with
 * ok().
 */
#include "gateway/protocol.h"

#include <gtest/gtest.h>

namespace qb::gateway {
namespace {

std::string encodeStatus(const JobStatusData& d) {
  auto m = NewMessage(std::string(kTypeJobStatus), ToJSON(d));
  EXPECT_TRUE(m.ok());
  return EncodeMessage(*m);
}

TEST(ProtocolTest, JobStatusBytes) {
  EXPECT_EQ(encodeStatus({"job-1", "sent", std::nullopt, std::nullopt}),
            R"({"type":"job.status","data":{"job_id":"job-1","status":"sent","error":null,)"
            R"("completion_confidence":null}})"
            "\n");
  EXPECT_EQ(encodeStatus({"j", "succeeded", std::nullopt, "spooler"}),
            R"({"type":"job.status","data":{"job_id":"j","status":"succeeded","error":null,)"
            R"("completion_confidence":"spooler"}})"
            "\n");
  EXPECT_EQ(encodeStatus({"j", "failed",
                          JobStatusError{"spool_error", "The local spooler rejected the job: A&B"},
                          std::nullopt}),
            R"({"type":"job.status","data":{"job_id":"j","status":"failed","error":)"
            R"({"code":"spool_error","message":"The local spooler rejected the job: A\u0026B"},)"
            R"("completion_confidence":null}})"
            "\n");
}

TEST(ProtocolTest, PingCarriesBareIntegerAndNoPayloadOmitsData) {
  auto ping = NewMessage("ping", Json(int64_t{1781596800123}));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(EncodeMessage(*ping), "{\"type\":\"ping\",\"data\":1781596800123}\n");
  auto bare = NewMessage("pong");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(EncodeMessage(*bare), "{\"type\":\"pong\"}\n");
}

TEST(ProtocolTest, DecodeEnvelope) {
  // Member names match whatever their case, and unknown members are ignored.
  auto m = DecodeMessage(R"({"Type":"welcome","DATA":{"device_id":"d1"},"extra":1})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, "welcome");
  ASSERT_TRUE(m->Data.has_value());

  auto noData = DecodeMessage(R"({"type":"welcome"})");
  ASSERT_TRUE(noData.ok());
  EXPECT_FALSE(noData->Data.has_value());

  // An explicit null is kept as the text "null", distinct from the absent data above.
  auto nullData = DecodeMessage(R"({"type":"job.cancel","data":null})");
  ASSERT_TRUE(nullData.ok());
  EXPECT_EQ(nullData->Data, "null");

  // In turn: no JSON at all, a type that is not a string, an array for the envelope, and a second
  // value after the first.
  for (const char* bad : {"not json", R"({"type":5})", "[1,2]", R"({"type":"x"} {})"}) {
    EXPECT_FALSE(DecodeMessage(bad).ok()) << bad;
  }
}

TEST(ProtocolTest, HostileValuesFailOnlyTheirRecord) {
  auto m = DecodeMessage(
      R"({"type":"job.dispatch","data":{"job_id":"j1","title":"a\ud800b","copies":1}})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  JobDispatchData d;
  ASSERT_FALSE(DecodeJobDispatch(*m->Data, &d));
  EXPECT_EQ(*d.Title,
            "a\xEF\xBF\xBD"
            "b");

  // 1e400 is beyond a double's range. The envelope must still decode, so that the type is known,
  // and only the record fails, even when the number sits in a member it does not use.
  for (const char* huge : {R"({"job_id":"j2","copies":1e400})", R"({"job_id":"j2","x":-1e400})"}) {
    std::string text = std::string(R"({"type":"job.dispatch","data":)") + huge + "}";
    auto msg = DecodeMessage(text);
    ASSERT_TRUE(msg.ok()) << text;
    EXPECT_EQ(msg->Type, "job.dispatch");
    JobDispatchData x;
    EXPECT_TRUE(DecodeJobDispatch(*msg->Data, &x)) << huge;
  }
  // Beside the envelope's own members nothing is converted.
  EXPECT_TRUE(DecodeMessage(R"({"type":"pong","extra":1e400})").ok());
}

TEST(ProtocolTest, DecodeDispatch) {
  JobDispatchData d;
  ASSERT_FALSE(DecodeJobDispatch(
      R"({"job_id":"j1","printer_id":"p1","printer_system_name":"Label Printer","title":null,
          "copies":2,"options":{"duplex":"long_edge","dpi":"300"},
          "content":{"format":"raw","url":"https://x/doc","fetch_auth":{"type":"basic"},"inline":true}})",
      &d));
  EXPECT_EQ(d.JobID, "j1");
  EXPECT_EQ(d.PrinterSystemName, "Label Printer");
  EXPECT_FALSE(d.Title.has_value());
  EXPECT_EQ(d.Copies, 2);
  EXPECT_EQ((*d.Options)["duplex"], "long_edge");
  EXPECT_EQ(d.Content.Format, "raw");
  EXPECT_EQ(d.Content.URL, "https://x/doc");
  EXPECT_TRUE(d.Content.Inline);
  EXPECT_EQ((*d.Content.FetchAuth)["type"], "basic");

  // A null payload is no error and leaves the struct at its defaults.
  JobDispatchData empty;
  EXPECT_FALSE(DecodeJobDispatch("null", &empty));
  EXPECT_EQ(empty.JobID, "");

  for (const char* bad : {R"({"copies":1.5})", R"({"title":7})", R"({"content":"x"})",
                          R"({"options":"x"})", R"({"content":{"inline":"yes"}})"}) {
    JobDispatchData x;
    EXPECT_TRUE(DecodeJobDispatch(bad, &x)) << bad;
  }
}

TEST(ProtocolTest, DecodeWelcomeAndCancel) {
  WelcomeData w;
  ASSERT_FALSE(DecodeWelcome(R"({"device_id":"dev","heartbeat_interval_seconds":5})", &w));
  EXPECT_EQ(w.DeviceID, "dev");
  EXPECT_EQ(w.HeartbeatIntervalSeconds, 5);
  JobCancelData c;
  ASSERT_FALSE(DecodeJobCancel(R"({"JOB_ID":"j9"})", &c));
  EXPECT_EQ(c.JobID, "j9");
  // A number is not converted to a string, so the record is refused.
  EXPECT_TRUE(DecodeJobCancel(R"({"job_id":1})", &c));
}

}  // namespace
}  // namespace qb::gateway
