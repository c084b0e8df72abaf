// Schedule snapshots kept per agent and sent on every connection, and the scheduled results
// agents upload over mutual TLS: stored once per occurrence, repeats counted, the test modes,
// and everything kept across a restart.
#include "schedules.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "broker.h"
#include "material.h"
#include "platform/fs.h"
#include "test_agent.h"
#include "wire/wire.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::Time;
using json::Json;
using testing::TestAgent;
using namespace std::chrono_literals;

const Time kDue = *Time::Parse("2026-03-01T09:00:00Z");

wire::ScheduledResult MakeResult(const std::string& occurrence, Time due, const std::string& state,
                                 int64_t exit_code, const std::string& out,
                                 const std::string& err = "", const std::string& value = "") {
  wire::JobResult job;
  job.JobID = "sj_" + occurrence;
  job.State = state;
  job.ExitCode = exit_code;
  job.Stdout = out;
  job.Stderr = err;
  job.Result = json::RawJson(value);
  wire::ScheduledResult r;
  r.OccurrenceID = occurrence;
  r.ScheduleID = "sch_backup";
  r.Revision = 3;
  r.ScheduledFor = due;
  r.StartedAt = due.Add(1s);
  r.CompletedAt = due.Add(2s);
  r.State = state;
  r.Result = json::RawJson(json::Marshal(job));
  return r;
}

class SchedulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("devbroker-schedules-");
    std::ostringstream ignored;
    ASSERT_TRUE(Init(dir_, ignored).ok());
    ca_pem_ = *fs::ReadFile(fs::Join(dir_, kRootCaFile));
    token_ = *ReadAdminToken(dir_);
    StartBroker();
    agent_ = TestAgent::Create("a_sched");
    ASSERT_TRUE(agent_.Enroll(broker_->ListenAddress(), ca_pem_).ok());
  }
  void TearDown() override {
    StopBroker();
    (void)fs::RemoveAll(dir_);
  }

  void StartBroker() {
    BrokerOptions o;
    o.dir = dir_;
    o.listen_port = 0;
    o.auto_approve = true;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    auto b = Broker::Start(std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(b).value();
  }
  void StopBroker() {
    if (broker_) broker_->Stop();
    broker_.reset();
  }
  void Restart() {
    StopBroker();
    StartBroker();
  }

  // The log line holding every part, or empty.
  std::string LogLine(const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& line : log_) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return line;
    }
    return {};
  }

  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr,
             int want_status = 200) {
    net::HttpRequest req;
    req.method = method;
    req.url = "https://" + broker_->AdminAddress() + path;
    req.headers = {{"Authorization", "Bearer " + token_}};
    if (!body.is_null()) req.body = json::Dump(body);
    net::TlsClientConfig tls;
    tls.ca_pem = ca_pem_;
    tls.server_name = "localhost";
    auto res = net::HttpsDo(base::Context::Background(), tls, req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res.ok()) return Json();
    EXPECT_EQ(res->status, want_status) << method << " " << path << ": " << res->body;
    auto parsed = json::Parse(res->body);
    EXPECT_TRUE(parsed.ok()) << res->body;
    return parsed.ok() ? *parsed : Json();
  }

  Json Listing() { return Admin("GET", "/admin/scheduled-results?agent_id=" + agent_.id); }
  void SetMode(const std::string& mode) {
    Admin("POST", "/admin/scheduled-results/mode", Json{{"mode", mode}});
  }

  // Uploads body as the agent (with its certificate unless with_cert is false); the status, and
  // the answer's "occurrence_id" in acked.
  int Upload(const std::string& body, bool with_cert = true, std::string* acked = nullptr,
             const std::string& method = "POST") {
    net::HttpRequest req;
    req.method = method;
    req.url = "https://" + broker_->ListenAddress() + kScheduledResultsPath;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    auto res = net::HttpsDo(base::Context::Background(), agent_.Tls(ca_pem_, with_cert), req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res.ok()) return 0;
    if (acked != nullptr) {
      auto parsed = json::Parse(res->body);
      *acked = parsed.ok() && parsed->is_object() ? parsed->value("occurrence_id", "") : "";
    }
    return res->status;
  }
  int Upload(const wire::ScheduledResult& r, std::string* acked = nullptr) {
    return Upload(json::Marshal(r), true, acked);
  }

  // The next message on conn, decoded as a schedule snapshot envelope.
  static wire::ScheduleSnapshot ReadSnapshot(net::WsConnection& conn) {
    conn.SetReadDeadline(net::WsConnection::Clock::now() + 10s);
    auto msg = conn.Read();
    wire::ScheduleSnapshot snapshot;
    EXPECT_TRUE(msg.ok()) << msg.error().Text();
    if (!msg.ok()) return snapshot;
    wire::Envelope env;
    EXPECT_TRUE(json::Unmarshal(msg->data, env).ok()) << msg->data;
    EXPECT_EQ(env.Type, wire::kTypeScheduleSnapshot);
    EXPECT_TRUE(env.Validate().ok()) << msg->data;
    EXPECT_TRUE(json::Unmarshal(env.Payload.text, snapshot).ok()) << env.Payload.text;
    return snapshot;
  }

  std::string dir_, ca_pem_, token_;
  std::unique_ptr<Broker> broker_;
  TestAgent agent_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(SchedulesTest, ResultsAreStoredOncePerOccurrenceWithRepeatsCountedAcrossARestart) {
  const auto first = MakeResult("occ_first", kDue, "succeeded", 0, "{\"greeting\": \"hi\"}\n", "",
                                "{\"greeting\":\"hi\"}");
  const auto second =
      MakeResult("occ_second", kDue.Add(1h), "failed", 3, std::string(kListedOutputLimit + 1, 'x'),
                 "disk full\n", "[\"" + std::string(kListedOutputLimit, 'y') + "\"]");
  auto conn = agent_.Connect(broker_->ListenAddress(), ca_pem_);  // listed among the agents
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  std::string acked;
  ASSERT_EQ(Upload(first, &acked), 200);
  EXPECT_EQ(acked, "occ_first");
  ASSERT_EQ(Upload(second, &acked), 200);
  EXPECT_EQ(acked, "occ_second");
  // A repeat is acknowledged again; one with other content too, but the first copy stays.
  ASSERT_EQ(Upload(first, &acked), 200);
  EXPECT_EQ(acked, "occ_first");
  auto changed = first;
  changed.State = "failed";
  ASSERT_EQ(Upload(changed, &acked), 200);
  EXPECT_EQ(acked, "occ_first");

  Json list = Listing();
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["occurrence_id"], "occ_first");
  EXPECT_EQ(list[0]["schedule_id"], "sch_backup");
  EXPECT_EQ(list[0]["revision"], 3);
  EXPECT_EQ(list[0]["scheduled_for"], "2026-03-01T09:00:00Z");
  EXPECT_EQ(list[0]["started_at"], "2026-03-01T09:00:01Z");
  EXPECT_EQ(list[0]["state"], "succeeded");
  EXPECT_EQ(list[0]["exit_code"], 0);
  EXPECT_EQ(list[0]["stdout"], "{\"greeting\": \"hi\"}\n");
  EXPECT_EQ(list[0]["result"], (Json{{"greeting", "hi"}}));
  EXPECT_EQ(list[0]["repeats"], 2);
  EXPECT_EQ(list[0]["differing_repeats"], 1);
  EXPECT_EQ(list[1]["occurrence_id"], "occ_second");
  EXPECT_EQ(list[1]["exit_code"], 3);
  EXPECT_FALSE(list[1].contains("stdout"));
  EXPECT_EQ(list[1]["stdout_bytes"], kListedOutputLimit + 1);
  EXPECT_EQ(list[1]["result_bytes"], kListedOutputLimit + 4);
  EXPECT_EQ(list[1]["stderr"], "disk full\n");
  EXPECT_EQ(list[1]["repeats"], 0);
  EXPECT_EQ(Admin("GET", "/admin/agents")[0]["scheduled_results"], 2);
  EXPECT_NE(LogLine({"scheduled result repeat", "a_sched", "occ_first", "repeats=2", "differs"}),
            "");

  // Kept across a restart; a line cut by a crash is skipped.
  const std::string file =
      fs::Join(dir_, "state/scheduled-results/" + base::Sha256Hex(agent_.id) + ".jsonl");
  EXPECT_EQ(fs::Stat(file)->mode, 0600);
  ASSERT_TRUE(fs::AppendFile(file, "{\"agent_id\":\"a_sched\",\"occurre\n", fs::kPrivate).ok());
  Restart();
  EXPECT_NE(LogLine({"skipping damaged record", file}), "");
  EXPECT_EQ(Listing(), list);
  ASSERT_EQ(Upload(second, &acked), 200);
  EXPECT_EQ(acked, "occ_second");
  Json after = Listing();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["repeats"], 1);
  EXPECT_EQ(after[1]["differing_repeats"], 0);
}

TEST_F(SchedulesTest, UploadsNeedTheAgentCertificateAndAStrictCompleteResult) {
  const Json good = json::ToJson(MakeResult("occ_good", kDue, "succeeded", 0, "ok"));
  auto with = [&](const char* key, const Json& value) {
    Json j = good;
    j[key] = value;
    return json::Dump(j);
  };
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return json::Dump(j);
  };
  struct Case {
    const char* name;
    std::string body;
    bool with_cert;
    const char* method;
    int want;
  };
  const std::vector<Case> cases = {
      {"no client certificate", json::Dump(good), false, "POST", 401},
      {"not a POST", json::Dump(good), true, "PUT", 405},
      {"not JSON", "occ_good", true, "POST", 400},
      {"unknown member", with("acknowledged", true), true, "POST", 400},
      {"no occurrence id", without("occurrence_id"), true, "POST", 400},
      {"no schedule id", with("schedule_id", ""), true, "POST", 400},
      {"no state", without("state"), true, "POST", 400},
      {"no due time", without("scheduled_for"), true, "POST", 400},
      {"due time not a time", with("scheduled_for", "9 o'clock"), true, "POST", 400},
      {"no job result", without("result"), true, "POST", 400},
      {"job result not an object", with("result", Json::array({1})), true, "POST", 400},
      {"occurrence id too long", with("occurrence_id", std::string(129, 'o')), true, "POST", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Upload(c.body, c.with_cert, nullptr, c.method), c.want) << c.name;
  }
  EXPECT_EQ(Listing().size(), 0u);
  EXPECT_NE(LogLine({"scheduled result refused", "no agent client certificate"}), "");
  EXPECT_EQ(Upload(json::Dump(good)), 200);
  EXPECT_EQ(Listing().size(), 1u);
}

TEST_F(SchedulesTest, TestModesRefuseOrMisacknowledgeUntilSwitchedBack) {
  struct Case {
    const char* mode;
    int want_status;
    bool acked;   // answered with the same occurrence id
    bool stored;  // in the listing afterwards
    const char* logged;
  };
  const std::vector<Case> cases = {
      {kScheduledModeOk, 200, true, true, "scheduled result stored"},
      {kScheduledModeWrongId, 200, false, false, "mode wrong-id, acknowledged occurrence_id=occ_"},
      {kScheduledModeFail, 500, false, false, "mode fail, answered 500"},
      {kScheduledModeLoseAck, 500, false, true, "mode lose-ack, answered 500"},
  };
  Time due = kDue;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    const std::string occurrence = std::string("occ_") + c.mode;
    due = due.Add(1h);
    std::string acked;
    EXPECT_EQ(Upload(MakeResult(occurrence, due, "succeeded", 0, ""), &acked), c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(acked == occurrence, c.acked) << acked;
      EXPECT_TRUE(acked.rfind("occ_", 0) == 0) << acked;
    }
    bool listed = false;
    for (const auto& item : Listing()) listed = listed || item["occurrence_id"] == occurrence;
    EXPECT_EQ(listed, c.stored);
    EXPECT_NE(LogLine({c.logged, "agent_id=\"a_sched\"", occurrence}), "");
  }
  Admin("POST", "/admin/scheduled-results/mode", Json{{"mode", "sometimes"}}, 400);

  // Back to ok, the agent sends everything again: the lost acknowledgement's result is a repeat,
  // the refused ones are stored now; each occurrence is listed once, in arrival order.
  SetMode(kScheduledModeOk);
  due = kDue;
  for (const auto& c : cases) {
    due = due.Add(1h);
    std::string acked;
    const std::string occurrence = std::string("occ_") + c.mode;
    EXPECT_EQ(Upload(MakeResult(occurrence, due, "succeeded", 0, ""), &acked), 200);
    EXPECT_EQ(acked, occurrence);
  }
  Json list = Listing();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& item : list) {
    got.emplace_back(item["occurrence_id"].get<std::string>(), item["repeats"].get<int64_t>());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"occ_ok", 1}, {"occ_lose-ack", 1}, {"occ_wrong-id", 0}, {"occ_fail", 0}}));

  // The switch is not kept: a restarted broker answers ok.
  SetMode(kScheduledModeFail);
  Restart();
  EXPECT_EQ(Upload(MakeResult("occ_after", due.Add(1h), "succeeded", 0, "")), 200);
}

TEST_F(SchedulesTest, ResultsWithTheLargestOutputOfBothStreamsAreAccepted) {
  // Text lines with quotes: the escaped form is larger than the output itself.
  std::string line = "\"quoted\" output line\n";
  std::string out;
  while (out.size() + line.size() <= (8u << 20)) out += line;
  const std::string big = json::Marshal(MakeResult("occ_big", kDue, "succeeded", 0, out, out));
  ASSERT_GT(big.size(), 16u << 20);  // above the server's default limit
  std::string acked;
  ASSERT_EQ(Upload(big, true, &acked), 200);
  EXPECT_EQ(acked, "occ_big");
  EXPECT_EQ(Listing()[0]["stdout_bytes"], out.size());
}

TEST_F(SchedulesTest, SnapshotsAreKeptAndSentOnEveryConnection) {
  const Json given = Json::array({Json{{"id", "sch_hello"},
                                       {"package", "demo-tools"},
                                       {"command", "hello"},
                                       {"arguments", Json{{"name", "x"}}},
                                       {"kind", "interval"},
                                       {"every_seconds", 60},
                                       {"enabled", true},
                                       {"catch_up", "latest"}},
                                  // Explicit members stay, also a target the agent will refuse.
                                  Json{{"id", "sch_other"},
                                       {"revision", 9},
                                       {"target_kind", "agent"},
                                       {"target_id", "a_other"},
                                       {"created_at", "2026-01-01T00:00:00Z"},
                                       {"kind", "daily"},
                                       {"at", "02:30"}}});
  Json stored =
      Admin("POST", "/admin/schedules", Json{{"agent_id", "a_sched"}, {"schedules", given}});
  EXPECT_EQ(stored["revision"], 1);
  EXPECT_EQ(stored["sent"], false);
  EXPECT_EQ(stored["not_sent"], "agent is not connected");

  // The first connection gets it right after the accept.
  auto conn = agent_.Connect(broker_->ListenAddress(), ca_pem_);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  wire::ScheduleSnapshot snapshot = ReadSnapshot(**conn);
  EXPECT_EQ(snapshot.Revision, 1u);
  Json specs = *json::Parse(snapshot.Schedules.text);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs, stored["schedules"]);
  EXPECT_EQ(specs[0]["target_kind"], "agent");
  EXPECT_EQ(specs[0]["target_id"], "a_sched");
  EXPECT_EQ(specs[0]["revision"], 1);
  EXPECT_EQ(specs[0]["created_at"], stored["stored_at"]);
  EXPECT_EQ(specs[0]["updated_at"], stored["stored_at"]);
  EXPECT_EQ(specs[0]["arguments"], (Json{{"name", "x"}}));
  EXPECT_EQ(specs[1]["target_id"], "a_other");
  EXPECT_EQ(specs[1]["revision"], 9);
  EXPECT_EQ(specs[1]["created_at"], "2026-01-01T00:00:00Z");

  // While connected, each new snapshot is sent at once: the next revision, or the one given.
  for (auto [revision, want] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {7, 7}, {0, 8}}) {
    Json body{{"agent_id", "a_sched"}, {"schedules", Json::array({given[0]})}};
    if (revision != 0) body["revision"] = revision;
    Json answer = Admin("POST", "/admin/schedules", body);
    EXPECT_EQ(answer["revision"], want);
    EXPECT_EQ(answer["sent"], true);
    wire::ScheduleSnapshot next = ReadSnapshot(**conn);
    EXPECT_EQ(next.Revision, want);
    EXPECT_EQ((*json::Parse(next.Schedules.text))[0]["revision"], want);
  }

  // Refused snapshots change nothing.
  for (const Json& bad :
       {Json{{"agent_id", "a_sched"}, {"schedules", given[0]}},
        Json{{"agent_id", "a_sched"}, {"schedules", Json::array({"sch_hello"})}},
        Json{{"agent_id", "a_sched"}}, Json{{"agent_id", "a/b"}, {"schedules", Json::array()}}}) {
    Admin("POST", "/admin/schedules", bad, 400);
  }
  const Json latest = Admin("GET", "/admin/schedules?agent_id=a_sched");
  EXPECT_EQ(latest["revision"], 8);

  // A new connection, and one to a restarted broker, get the latest snapshot again.
  conn->reset();
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "reconnected");
    if (restart) Restart();
    auto again = agent_.Connect(broker_->ListenAddress(), ca_pem_);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    wire::ScheduleSnapshot resent = ReadSnapshot(**again);
    EXPECT_EQ(resent.Revision, 8u);
    EXPECT_EQ(*json::Parse(resent.Schedules.text), latest["schedules"]);
    EXPECT_EQ(Admin("GET", "/admin/agents")[0]["schedule_revision"], 8);
  }
  EXPECT_NE(LogLine({"schedule snapshot sent", "a_sched", "revision=8"}), "");
  Admin("GET", "/admin/schedules?agent_id=a_nobody", nullptr, 404);
}

}  // namespace
}  // namespace zelkaro::devbroker
