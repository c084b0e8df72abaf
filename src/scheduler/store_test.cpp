#include "scheduler/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/testing/os.h"

namespace zelkaro::scheduler {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

base::Time At(std::string_view text) { return *base::Time::Parse(text); }

Spec Interval(std::string id, int64_t every, std::string catch_up, std::string created) {
  Spec s;
  s.ID = std::move(id);
  s.Revision = 1;
  s.TargetKind = "agent";
  s.TargetID = "agent-1";
  s.Package = "tools";
  s.Command = "check";
  s.Arguments = base::json::RawJson("{}");
  s.Kind = "interval";
  s.EverySeconds = every;
  s.Enabled = true;
  s.CatchUp = std::move(catch_up);
  s.CreatedAt = At(created);
  return s;
}

Result SomeResult(const std::string& occurrence, const std::string& payload = R"({"state":"ok"})") {
  Result r;
  r.OccurrenceID = occurrence;
  r.ScheduleID = "s-1";
  r.Revision = 1;
  r.TargetKind = "agent";
  r.TargetID = "agent-1";
  r.ScheduledFor = At("2026-12-14T09:00:00Z");
  r.StartedAt = At("2026-12-14T09:00:01Z");
  r.CompletedAt = At("2026-12-14T09:00:02Z");
  r.State = "succeeded";
  r.Payload = base::json::RawJson(payload);
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-schedules-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = fs::Join(dir_, "schedules.db");
    auto s = Store::Open(path_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(s).value();
  }
  void TearDown() override {
    store_.reset();
    (void)fs::RemoveAll(dir_);
  }

  std::map<std::string, Spec> Schedules() {
    std::map<std::string, Spec> out;
    sqlite3* db = nullptr;
    // The store holds the file exclusively: read a copy of it (main file and log).
    (void)store_->Close();
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // The stored value with its progress beside it.
    sqlite3_prepare_v2(db,
                       "SELECT s.value, p.last_scheduled, p.updated_at FROM schedules s JOIN "
                       "schedule_progress p ON p.key = s.key",
                       -1, &stmt, nullptr);
    auto text = [&](int column) {
      const unsigned char* t = sqlite3_column_text(stmt, column);
      return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Spec s;
      EXPECT_TRUE(base::json::Unmarshal(text(0), s).ok());
      s.LastScheduled = text(1).empty() ? base::Time() : At(text(1));
      s.UpdatedAt = At(text(2));
      out[s.ID] = s;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    auto s = Store::Open(path_);
    EXPECT_TRUE(s.ok());
    store_ = std::move(s).value();
    return out;
  }

  std::string dir_, path_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SnapshotsReplaceOneTargetAndKeepProgress) {
  Spec a = Interval("s-a", 3600, "latest", "2026-12-01T00:00:00Z");
  Spec b = Interval("s-b", 3600, "latest", "2026-12-01T00:00:00Z");
  b.Revision = 5;
  Spec other = Interval("s-other", 3600, "latest", "2026-12-01T00:00:00Z");
  other.TargetID = "agent-2";
  ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-2", {other}).ok());
  ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-1", {a, b}).ok());
  // Progress made locally.
  auto claims = store_->ClaimDue(At("2026-12-01T05:30:00Z"), "agent", "agent-1");
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  ASSERT_EQ(claims->size(), 2u);

  // Refused whole: one item for another target, or one invalid item; nothing changes.
  Spec stranger = a;
  stranger.TargetID = "agent-2";
  Spec invalid = a;
  invalid.EverySeconds = 59;
  auto before = Schedules();
  EXPECT_EQ(store_->ReplaceTarget("agent", "agent-1", {a, stranger}).error().Text(),
            "schedule snapshot target mismatch");
  EXPECT_EQ(store_->ReplaceTarget("agent", "agent-1", {invalid}).error().Text(),
            "every_seconds must be 60-2678400");
  EXPECT_EQ(base::json::Marshal(Schedules().at("s-a")), base::json::Marshal(before.at("s-a")));

  // Same revision with new settings: settings taken, created_at and last_scheduled kept. Lower
  // revision: the stored one stays and is not deleted.
  Spec a2 = a;
  a2.Command = "check-more";
  a2.CreatedAt = At("2030-01-01T00:00:00Z");
  Spec b_old = b;
  b_old.Revision = 3;
  b_old.Command = "old";
  ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-1", {a2, b_old}).ok());
  auto after = Schedules();
  EXPECT_EQ(after.at("s-a").Command, "check-more");
  EXPECT_EQ(after.at("s-a").CreatedAt, before.at("s-a").CreatedAt);
  EXPECT_EQ(after.at("s-a").LastScheduled, At("2026-12-01T05:00:00Z"));
  EXPECT_EQ(after.at("s-b").Revision, 5u);
  EXPECT_EQ(after.at("s-b").Command, "check");

  // An empty snapshot deletes the target's schedules only; claims stay.
  ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-1", {}).ok());
  auto left = Schedules();
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("s-other"));
  auto again = store_->ClaimDue(At("2026-12-02T00:00:00Z"), "agent", "agent-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
}

TEST_F(StoreTest, ANewScheduleWithoutCreationTimeStartsWhenStored) {
  Spec s = Interval("s-new", 60, "latest", "2026-12-01T00:00:00Z");
  s.CreatedAt = base::Time();
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-1", {s}).ok());
  const Spec stored = Schedules().at("s-new");
  EXPECT_GE(stored.CreatedAt, before);
  EXPECT_EQ(stored.CreatedAt, stored.UpdatedAt);
  // Nothing is due from year 1 on.
  auto claims = store_->ClaimDue(before.Add(-1s), "agent", "agent-1");
  ASSERT_TRUE(claims.ok());
  EXPECT_TRUE(claims->empty());
}

TEST_F(StoreTest, MissedOccurrencesFollowTheCatchUpRule) {
  struct Case {
    const char* name;
    const char* catch_up;
    const char* last;  // last scheduled
    const char* now;
    std::vector<std::string> claimed;  // due times
    const char* last_after;
  };
  const Case cases[] = {
      // 60 s schedule, last run 10 minutes ago.
      {"skip drops",
       "skip",
       "2026-12-14T09:00:00Z",
       "2026-12-14T09:10:30Z",
       {},
       "2026-12-14T09:10:00Z"},
      {"latest runs once",
       "latest",
       "2026-12-14T09:00:00Z",
       "2026-12-14T09:10:30Z",
       {"2026-12-14T09:10:00Z"},
       "2026-12-14T09:10:00Z"},
      {"skip, 59 s late, still runs",
       "skip",
       "2026-12-14T09:00:00Z",
       "2026-12-14T09:01:59Z",
       {"2026-12-14T09:01:00Z"},
       "2026-12-14T09:01:00Z"},
      {"not due yet",
       "latest",
       "2026-12-14T09:00:00Z",
       "2026-12-14T09:00:59Z",
       {},
       "2026-12-14T09:00:00Z"},
      // 1,000 missed minutes: the walk stops after 400 steps past the first missed one.
      {"latest, step cap",
       "latest",
       "2026-12-14T00:00:00Z",
       "2026-12-14T16:40:30Z",
       {"2026-12-14T06:41:00Z"},
       "2026-12-14T06:41:00Z"},
      {"skip, step cap",
       "skip",
       "2026-12-14T00:00:00Z",
       "2026-12-14T16:40:30Z",
       {},
       "2026-12-14T06:41:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created at the case's last run, which is then claimed and resulted.
    Spec s = Interval(std::string("s-") + c.name, 60, c.catch_up, c.last);
    ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-1", {s}).ok());
    auto first = store_->ClaimDue(At(c.last), "agent", "agent-1");
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), 1u);
    Result done = SomeResult((*first)[0].OccurrenceID);
    ASSERT_TRUE(store_->PutResult(done).ok());

    auto claims = store_->ClaimDue(At(c.now), "agent", "agent-1");
    ASSERT_TRUE(claims.ok()) << claims.error().Text();
    std::vector<std::string> due;
    for (const auto& o : *claims) {
      due.push_back(o.ScheduledFor.Format());
      EXPECT_EQ(o.OccurrenceID, OccurrenceID(o.spec.ID, o.spec.Revision, o.ScheduledFor));
      EXPECT_EQ(o.spec.LastScheduled, o.ScheduledFor);
    }
    EXPECT_EQ(due, c.claimed);
    EXPECT_EQ(Schedules().at(s.ID).LastScheduled, At(c.last_after));
    // Clear the claim for the next case.
    for (const auto& o : *claims) ASSERT_TRUE(store_->PutResult(SomeResult(o.OccurrenceID)).ok());
    ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-1", {}).ok());
  }
}

TEST_F(StoreTest, AnOutstandingClaimComesBackAndBlocksItsSchedule) {
  Spec s = Interval("s-1", 60, "latest", "2026-12-14T09:00:00Z");
  Spec disabled = Interval("s-2", 60, "latest", "2026-12-14T09:00:00Z");
  disabled.Enabled = false;
  ASSERT_TRUE(store_->ReplaceTarget("agent", "agent-1", {s, disabled}).ok());
  auto first = store_->ClaimDue(At("2026-12-14T09:00:00Z"), "agent", "agent-1");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].ScheduledFor, At("2026-12-14T09:00:00Z"));  // created_at itself is due
  // Later calls return the same claim and nothing new, until its result is stored.
  for (const char* now : {"2026-12-14T09:00:30Z", "2026-12-14T09:05:00Z"}) {
    auto again = store_->ClaimDue(At(now), "agent", "agent-1");
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].OccurrenceID, (*first)[0].OccurrenceID);
  }
  // Another target sees none of it.
  EXPECT_TRUE(store_->ClaimDue(At("2026-12-14T09:05:00Z"), "agent", "agent-2")->empty());
  ASSERT_TRUE(store_->PutResult(SomeResult((*first)[0].OccurrenceID)).ok());
  auto next = store_->ClaimDue(At("2026-12-14T09:05:00Z"), "agent", "agent-1");
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].ScheduledFor, At("2026-12-14T09:05:00Z"));
}

TEST_F(StoreTest, ResultsAreIdempotentPerOccurrenceAlsoAfterAcknowledgement) {
  const std::string big(100000, 'x');
  Result r = SomeResult("occ_1", R"({"state":"succeeded", "stdout":")" + big + R"("})");
  auto first = store_->PutResult(r);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(*first);
  auto repeat = store_->PutResult(r);
  ASSERT_TRUE(repeat.ok());
  EXPECT_FALSE(*repeat);
  Result other = r;
  other.State = "failed";
  EXPECT_TRUE(IsReplicaConflict(store_->PutResult(other).error()));
  EXPECT_EQ(store_->PutResult(other).error().Text(), "schedule replica conflict");

  ASSERT_TRUE(store_->Acknowledge("occ_1").ok());
  ASSERT_TRUE(store_->Acknowledge("occ_missing").ok());
  // Acknowledged: the stored record keeps no output (its pages go back to the file's free
  // list for later records), and the comparison still holds.
  EXPECT_TRUE(store_->PendingResults(25)->empty());
  (void)store_->Close();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM schedule_results WHERE key = 'occ_1'", -1, &stmt,
                       nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_LT(stored.size(), 1000u) << stored.substr(0, 200);
    EXPECT_EQ(stored.find("\"payload\""), std::string::npos);
    EXPECT_NE(stored.find("\"record_sha256\""), std::string::npos);
  }
  store_ = std::move(Store::Open(path_)).value();
  repeat = store_->PutResult(r);
  ASSERT_TRUE(repeat.ok()) << repeat.error().Text();
  EXPECT_FALSE(*repeat);
  EXPECT_TRUE(IsReplicaConflict(store_->PutResult(other).error()));

  for (Result bad : {SomeResult(""), SomeResult("occ_2", "{not json"), SomeResult("occ_3", "")}) {
    EXPECT_EQ(store_->PutResult(bad).error().Text(), "invalid scheduled result");
  }
}

TEST_F(StoreTest, PendingResultsAreBoundedAndInDueTimeOrder) {
  for (int i = 0; i < 150; ++i) {
    Result r = SomeResult("occ_" + std::to_string(1000 + i));
    r.ScheduledFor = At("2026-12-14T09:00:00Z").Add(std::chrono::minutes(150 - i));
    ASSERT_TRUE(store_->PutResult(r).ok());
  }
  ASSERT_TRUE(store_->Acknowledge("occ_1000").ok());
  for (int limit : {0, 5000, 100}) {
    auto pending = store_->PendingResults(limit);
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 100u) << limit;
    // Taken in key order (occ_1001 to occ_1100), returned earliest first.
    EXPECT_EQ(pending->front().OccurrenceID, "occ_1100");
    EXPECT_EQ(pending->back().OccurrenceID, "occ_1001");
    EXPECT_TRUE(std::is_sorted(pending->begin(), pending->end(),
                               [](auto& a, auto& b) { return a.ScheduledFor < b.ScheduledFor; }));
  }
  EXPECT_EQ(store_->PendingResults(3)->size(), 3u);
}

// What was stored is read again at open: a schedule whose stored due time is stale is claimed
// when due, and a damaged value fails every pass of its target until a snapshot replaces it.
TEST_F(StoreTest, StoredValuesAreTheTruthAtOpen) {
  ASSERT_TRUE(store_
                  ->ReplaceTarget("agent", "agent-1",
                                  {Interval("s-1", 3600, "latest", "2026-12-14T09:00:00Z"),
                                   Interval("s-2", 3600, "latest", "2026-12-14T09:00:00Z")})
                  .ok());
  ASSERT_TRUE(store_->Close().ok());
  auto exec = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  exec("UPDATE schedule_progress SET next_due = 99999999999 WHERE key = 's-1'");
  exec("UPDATE schedules SET value = '{\"id\": 7' WHERE key = 's-2'");
  store_ = std::move(Store::Open(path_)).value();
  auto claims = store_->ClaimDue(At("2026-12-14T09:30:00Z"), "agent", "agent-1");
  ASSERT_FALSE(claims.ok());
  // Another target's pass fails too; a snapshot with the id replaces the damaged value.
  EXPECT_FALSE(store_->ClaimDue(At("2026-12-14T09:30:00Z"), "agent", "agent-2").ok());
  ASSERT_TRUE(store_
                  ->ReplaceTarget("agent", "agent-1",
                                  {Interval("s-1", 3600, "latest", "2026-12-14T09:00:00Z"),
                                   Interval("s-2", 3600, "latest", "2026-12-14T09:00:00Z")})
                  .ok());
  claims = store_->ClaimDue(At("2026-12-14T09:30:00Z"), "agent", "agent-1");
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_EQ((*claims)[0].spec.ID, "s-1");
}

// The store's process dies with a claim outstanding; while it lives, no other process can open the
// file. After the crash the claim comes back and its result is stored once.
TEST_F(StoreTest, AClaimSurvivesACrashAndTheFileIsHeldExclusively) {
  ASSERT_TRUE(store_
                  ->ReplaceTarget("agent", "agent-1",
                                  {Interval("s-1", 3600, "latest", "2026-12-14T09:00:00Z")})
                  .ok());
  ASSERT_TRUE(store_->Close().ok());
  const std::string report = fs::Join(dir_, "probe.txt");
  auto [ctx, kill] = base::Context::WithCancel(base::Context::Background());
  platform::ProcessSpec probe;
  probe.program = platform::testing::NativePath(ZK_STORE_PROBE);
  probe.args = {path_, report, "claim", std::to_string(At("2026-12-14T09:30:00Z").UnixSeconds()),
                "agent-1"};
  probe.containment = platform::Containment::kProcessGroup;
  probe.limit_memory = false;
  platform::ProcessOutcome outcome;
  std::thread runner([&, c = ctx] { outcome = platform::RunProcess(c, probe); });
  std::string claimed;
  for (int i = 0; i < 200 && claimed.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    auto text = fs::ReadFile(report);
    if (text.ok() && text->ends_with("\n")) claimed = *text;
  }
  ASSERT_TRUE(claimed.starts_with("claimed occ_")) << claimed;

  const auto start = std::chrono::steady_clock::now();
  auto blocked = Store::Open(path_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(base::ErrorKind::kTimeout)) << blocked.error().Text();
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 10s);

  kill();  // the whole process group, with SIGKILL
  runner.join();

  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  store_ = std::move(reopened).value();
  auto claims = store_->ClaimDue(At("2026-12-14T09:31:00Z"), "agent", "agent-1");
  ASSERT_TRUE(claims.ok());
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ("claimed " + (*claims)[0].OccurrenceID + "\n", claimed);
  Result r = SomeResult((*claims)[0].OccurrenceID);
  EXPECT_TRUE(*store_->PutResult(r));
  EXPECT_FALSE(*store_->PutResult(r));
  EXPECT_TRUE(store_->ClaimDue(At("2026-12-14T09:31:00Z"), "agent", "agent-1")->empty());
  EXPECT_EQ(store_->PendingResults(25)->size(), 1u);
}

}  // namespace
}  // namespace zelkaro::scheduler
