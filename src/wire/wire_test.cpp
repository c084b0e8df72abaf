#include "wire/wire.h"

#include <gtest/gtest.h>

#include <set>

namespace zelkaro::wire {
namespace {

using base::json::Marshal;
using base::json::Unmarshal;

TEST(CapabilitiesTest, ListsPerOperatingSystem) {
  struct Case {
    const char* os;
    size_t count;
    const char* os_specific;
  } cases[] = {
      {"windows", 45, "exec.powershell-v1"},
      {"darwin", 34, "service.launchd-v1"},
      {"linux", 27, "status.unix-v1"},
      {"freebsd", 27, "exec.shell-v1"},
  };
  for (const auto& c : cases) {
    auto caps = AgentCapabilitiesForOS(c.os);
    EXPECT_EQ(caps.size(), c.count) << c.os;
    EXPECT_EQ(std::set<std::string>(caps.begin(), caps.end()).size(), caps.size()) << c.os;
    EXPECT_EQ(caps.front(), "transfer.file-v1");
    EXPECT_NE(std::find(caps.begin(), caps.end(), c.os_specific), caps.end()) << c.os;
  }
  auto win = AgentCapabilitiesForOS("windows");
  EXPECT_EQ(win[18], "exec.powershell-v1");
  EXPECT_EQ(win.back(), "watchdog.update-rollback-audit-v1");
  auto linux = AgentCapabilitiesForOS("linux");
  EXPECT_EQ(linux[20], "package.install-signed-v1");
  EXPECT_EQ(linux[21], "package.invoke-shell-v1");
  EXPECT_EQ(AgentCapabilitiesForOS("darwin").back(), "watchdog.update-rollback-audit-v1");
  EXPECT_EQ(WatchdogCapabilities().size(), 7u);
}

Envelope ValidEnvelope() {
  Envelope e;
  e.Protocol = "zelkaro";
  e.Version = 1;
  e.Type = "job.execute";
  e.MessageID = std::string(16, 'm');
  e.CorrelationID = std::string(64, 'c');
  e.Timestamp = base::Time::Now();
  e.Payload = base::json::RawJson("{}");
  return e;
}

TEST(EnvelopeTest, ValidationRules) {
  struct Case {
    const char* name;
    void (*mutate)(Envelope&);
    const char* error;  // nullptr: valid
  } cases[] = {
      {"valid", [](Envelope&) {}, nullptr},
      {"capital protocol", [](Envelope& e) { e.Protocol = "Zelkaro"; }, "unsupported protocol"},
      {"version 2", [](Envelope& e) { e.Version = 2; }, "unsupported protocol"},
      {"short type", [](Envelope& e) { e.Type = "ab"; }, "invalid type"},
      {"long type", [](Envelope& e) { e.Type = std::string(81, 't'); }, "invalid type"},
      {"message id 15", [](Envelope& e) { e.MessageID = std::string(15, 'm'); },
       "invalid message_id"},
      {"message id 65", [](Envelope& e) { e.MessageID = std::string(65, 'm'); },
       "invalid message_id"},
      {"message id 64", [](Envelope& e) { e.MessageID = std::string(64, 'm'); }, nullptr},
      {"correlation 15", [](Envelope& e) { e.CorrelationID = std::string(15, 'c'); },
       "invalid correlation_id"},
      {"no correlation", [](Envelope& e) { e.CorrelationID.clear(); }, "invalid correlation_id"},
      {"correlation 16", [](Envelope& e) { e.CorrelationID = std::string(16, 'c'); }, nullptr},
      {"zero time", [](Envelope& e) { e.Timestamp = base::Time(); },
       "missing timestamp or payload"},
      {"no payload", [](Envelope& e) { e.Payload = {}; }, "missing timestamp or payload"},
  };
  for (const auto& c : cases) {
    Envelope e = ValidEnvelope();
    c.mutate(e);
    auto st = e.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

// The one-pass reading and writing agree with the record's own, payload for payload.
TEST(EnvelopeTest, OnePassReadingAndWritingMatchTheRecord) {
  const char* payloads[] = {
      R"({"job_id":"j_1","profile":"status","payload":{"x":[1,2]}})",
      R"([1,"two",{"three":null}])",
      R"("text with \"payload\":null} inside")",
      R"({"name":"caf\u00e9 \u2603","n":-1.5e3})",
      "null",
      "",  // empty
  };
  for (const char* p : payloads) {
    Envelope e = ValidEnvelope();
    // Payloads as the programs make them: written by Marshal.
    e.Payload = *p == '\0' ? base::json::RawJson()
                           : base::json::RawJson(base::json::Dump(*base::json::Parse(p)));
    std::string want = Marshal(e);
    EXPECT_EQ(MarshalEnvelope(e), want) << p;

    Envelope plain, read;
    ASSERT_TRUE(base::json::Unmarshal(want, plain).ok()) << want;
    base::json::Json payload;
    bool present = true;
    ASSERT_TRUE(ReadEnvelope(want, read, &payload, &present).ok()) << want;
    EXPECT_TRUE(read.Payload.empty());
    EXPECT_EQ(read.Type, plain.Type);
    EXPECT_EQ(read.MessageID, plain.MessageID);
    EXPECT_EQ(read.CorrelationID, plain.CorrelationID);
    EXPECT_EQ(read.Timestamp, plain.Timestamp);
    EXPECT_TRUE(present) << p;  // written as null when empty
    EXPECT_EQ(read.ValidateRead(present).ok(), plain.Validate().ok()) << p;
    EXPECT_EQ(base::json::Dump(payload), plain.Payload.text) << p;
  }
  // Without the member: no payload, as the record reads it.
  auto doc = *base::json::Parse(Marshal(ValidEnvelope()));
  doc.erase("payload");
  Envelope plain, read;
  base::json::Json payload;
  bool present = true;
  ASSERT_TRUE(base::json::Unmarshal(base::json::Dump(doc), plain).ok());
  ASSERT_TRUE(ReadEnvelope(base::json::Dump(doc), read, &payload, &present).ok());
  EXPECT_FALSE(present);
  EXPECT_TRUE(payload.is_null());
  EXPECT_EQ(read.ValidateRead(present).error().Text(), plain.Validate().error().Text());
  // Member names are matched without regard to case, the last one winning, as the record does.
  std::string text = Marshal(ValidEnvelope());
  text.replace(text.find("\"payload\":"), 10, "\"Payload\":[1],\"payLoad\":");
  ASSERT_TRUE(base::json::Unmarshal(text, plain).ok()) << text;
  ASSERT_TRUE(ReadEnvelope(text, read, &payload, &present).ok()) << text;
  EXPECT_TRUE(present);
  EXPECT_EQ(base::json::Dump(payload), plain.Payload.text) << text;
  EXPECT_FALSE(ReadEnvelope("[1]", read, &payload, &present).ok());
  EXPECT_FALSE(ReadEnvelope("{\"payload\":", read, &payload, &present).ok());
}

TEST(EnvelopeTest, ReplyCarriesCorrelationAndEmptyFlags) {
  Envelope reply =
      NewEnvelope("job.result", "corr-0123456789abcdef", base::json::RawJson("{\"a\":1}"));
  EXPECT_EQ(reply.MessageID.size(), 34u);
  EXPECT_TRUE(reply.MessageID.starts_with("m_"));
  EXPECT_TRUE(reply.Validate().ok());
  std::string text = Marshal(reply);
  EXPECT_NE(text.find("\"flags\":[]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"correlation_id\":\"corr-0123456789abcdef\""), std::string::npos);
  EXPECT_NE(text.find("\"payload\":{\"a\":1}"), std::string::npos);
}

TEST(RecordsTest, JobRecordsKeepKeysAndOmitEmpty) {
  JobRequest req;
  ASSERT_TRUE(Unmarshal(R"({"JOB_ID":"j1","authorization_id":"a1","profile":"shell","script":"echo",
      "not_before":"2026-01-01T00:00:00Z","expires_at":"2026-01-01T01:00:00.5Z","timeout_seconds":60,
      "output_limit_bytes":10,"transfer_size":9007199254740993,"TransferLocalPath":"/etc/passwd",
      "future_field":true})",
                        req)
                  .ok());
  EXPECT_EQ(req.JobID, "j1");
  EXPECT_EQ(req.ExpiresAt.Format(), "2026-01-01T01:00:00.5Z");
  EXPECT_EQ(req.TransferSize, 9007199254740993LL);
  EXPECT_EQ(req.TransferLocalPath, "");  // never taken from the wire

  JobResult res = FailureResult("denied", "profile_denied", "unknown execution profile");
  EXPECT_EQ(Marshal(res),
            R"({"job_id":"","state":"denied","exit_code":-1,"stdout":"","stderr":"",)"
            R"("error_code":"profile_denied","error_message":"unknown execution profile",)"
            R"("truncated":false})");
}

}  // namespace
}  // namespace zelkaro::wire

namespace zelkaro::wire {
namespace {

TEST(AcceptTest, DebugStringQuotesThePeersTexts) {
  Accept a;
  a.Type = "bootstrap.accept";
  a.OperatingMode = "recovery PolicyRevision:9\nforged log line";
  a.PolicyRevision = 4;
  EXPECT_EQ(a.DebugString(),
            "{Type:\"bootstrap.accept\" MessageID:\"\" CorrelationID:\"\" SelectedMessageVersion:0 "
            "OperatingMode:\"recovery PolicyRevision:9\\nforged log line\" "
            "ServerTime:0001-01-01T00:00:00Z HeartbeatSeconds:0 PolicyRevision:4}");
}

}  // namespace
}  // namespace zelkaro::wire
