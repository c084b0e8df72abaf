#include "ledger/ledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/testing/os.h"

namespace zelkaro::ledger {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::ErrorKind;

// The shape of a job result as the dispatcher stores it.
struct FakeJobResult {
  std::string job_id;
  std::string state;
  int exit_code = 0;
  std::string error_code;
  template <class V>
  void Fields(V& v) {
    v("job_id", job_id);
    v("state", state);
    v("exit_code", exit_code);
    v("error_code", error_code, json::kOmitEmpty);
  }
};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-ledger-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = fs::Join(dir_, "jobs.db");
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  std::unique_ptr<Ledger> MustOpen() {
    auto l = Ledger::Open(path_);
    EXPECT_TRUE(l.ok()) << l.error().Text();
    return l.ok() ? std::move(l).value() : nullptr;
  }

  // Direct access to the file while no Ledger holds it.
  void RawExec(const std::string& sql, const std::vector<std::string>& params,
               std::vector<std::string>* column0 = nullptr) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (column0 != nullptr) {
        column0->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  std::string StoredValue(const std::string& key) {
    std::vector<std::string> values;
    RawExec("SELECT value FROM jobs WHERE key = ?1", {key}, &values);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " rows>";
  }

  // Runs the probe program against the ledger file and returns its one-line report.
  std::string ProbeFromAnotherProcess() {
    std::string out = fs::Join(dir_, "probe.txt");
    platform::ProcessSpec probe;
    probe.program = platform::testing::NativePath(ZK_LEDGER_OPEN_PROBE);
    probe.args = {path_, out};
    probe.containment = platform::Containment::kProcessGroup;
    probe.limit_memory = false;  // not a job (and it may run under a sanitizer)
    auto outcome = platform::RunProcess(base::Context::Background(), probe);
    EXPECT_TRUE(outcome.exited && outcome.exit_code == 0)
        << (outcome.error ? outcome.error->Text() : std::to_string(outcome.exit_code));
    auto text = fs::ReadFile(out);
    return text.ok() ? *text : "<no report>";
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LedgerTest, SecondReservationReturnsTheStoredRecord) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  auto first = l->Reserve("job-1", "auth-1");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->fresh);
  EXPECT_EQ(first->record.JobID, "job-1");
  EXPECT_EQ(first->record.AuthorizationID, "auth-1");
  EXPECT_EQ(first->record.State, "reserved");
  EXPECT_FALSE(first->record.CreatedAt.IsZero());
  EXPECT_EQ(first->record.CreatedAt, first->record.UpdatedAt);
  EXPECT_TRUE(first->record.Result.empty());

  // A different authorization identifier is not compared; the stored record comes back.
  auto second = l->Reserve("job-1", "auth-2");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->fresh);
  EXPECT_EQ(second->record.AuthorizationID, "auth-1");
  EXPECT_EQ(second->record.State, "reserved");
  EXPECT_EQ(second->record.CreatedAt, first->record.CreatedAt);
}

TEST_F(LedgerTest, MissingIdentifiersAreRefusedUnlessTheJobIsKnown) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  for (auto [job, auth] : {std::pair{"job-2", ""}, std::pair{"", "auth"}, std::pair{"", ""}}) {
    auto r = l->Reserve(job, auth);
    ASSERT_FALSE(r.ok()) << job << "/" << auth;
    EXPECT_EQ(r.error().Text(), "job_id and authorization_id required");
  }
  auto created = l->Reserve("job-2", "auth");  // nothing was stored by the refusals
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created->fresh);
  auto known = l->Reserve("job-2", "");
  ASSERT_TRUE(known.ok()) << known.error().Text();
  EXPECT_FALSE(known->fresh);
  EXPECT_EQ(known->record.AuthorizationID, "auth");
}

TEST_F(LedgerTest, CompletingAnUnknownJobFailsAndStoresNothing) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  base::Status st = l->Complete("never-reserved", "succeeded", FakeJobResult{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "job not reserved");
  auto r = l->Reserve("never-reserved", "auth");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->fresh);
}

TEST_F(LedgerTest, CompletedJobAnswersWithStateAndResult) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  auto reserved = l->Reserve("job-3", "auth-3");
  ASSERT_TRUE(reserved.ok());
  FakeJobResult result{"", "failed", 3, "policy_denied"};
  ASSERT_TRUE(l->Complete("job-3", "failed", result).ok());

  auto again = l->Reserve("job-3", "auth-3");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(again->record.State, "failed");
  EXPECT_EQ(again->record.Result.text,
            R"({"job_id":"","state":"failed","exit_code":3,"error_code":"policy_denied"})");
  EXPECT_EQ(again->record.CreatedAt, reserved->record.CreatedAt);
  EXPECT_GE(again->record.UpdatedAt, reserved->record.UpdatedAt);

  // Completing again overwrites; raw JSON is stored in compact form.
  ASSERT_TRUE(
      l->Complete("job-3", "succeeded", json::RawJson("{ \"state\" : \"succeeded\" }")).ok());
  EXPECT_EQ(l->Reserve("job-3", "")->record.Result.text, R"({"state":"succeeded"})");

  // Text that is not JSON is refused and leaves the record as it was.
  base::Status bad = l->Complete("job-3", "failed", json::RawJson("{broken"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidInput));
  EXPECT_EQ(l->Reserve("job-3", "")->record.State, "succeeded");
}

// A ledger keeps working in either layout a file may have: a row tree with a key index (what new
// files get) or a tree keyed by the job id alone (what an earlier version made).
TEST_F(LedgerTest, EitherFileLayoutOpensAndKeepsWorking) {
  for (const char* table :
       {"CREATE TABLE jobs (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
        "CREATE TABLE jobs (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) "
        "WITHOUT ROWID"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(fs::RemoveAll(path_).ok());
    ASSERT_TRUE(fs::RemoveAll(path_ + "-wal").ok());
    ASSERT_TRUE(fs::WriteFile(path_, "", fs::kPrivate).ok());
    RawExec(table, {});
    RawExec(
        "INSERT INTO jobs (key, value) VALUES (?1, ?2)",
        {"job-old", R"({"JobID":"job-old","AuthorizationID":"a","State":"succeeded",)"
                    R"("CreatedAt":"2026-01-02T03:04:05Z","UpdatedAt":"2026-01-02T03:04:06Z"})"});
    auto l = MustOpen();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->origin(), Origin::kExisting);
    auto old = l->Reserve("job-old", "b");
    ASSERT_TRUE(old.ok()) << old.error().Text();
    EXPECT_FALSE(old->fresh);
    EXPECT_EQ(old->record.State, "succeeded");
    ASSERT_TRUE(l->Reserve("job-new", "c").ok());
    ASSERT_TRUE(l->Complete("job-new", "failed", FakeJobResult{"", "failed", 1, "x"}).ok());
    ASSERT_TRUE(l->Close().ok());
    EXPECT_NE(StoredValue("job-new").find(R"("State":"failed")"), std::string::npos);
    std::vector<std::string> rows;
    RawExec("SELECT key FROM jobs ORDER BY key", {}, &rows);
    EXPECT_EQ(rows, (std::vector<std::string>{"job-new", "job-old"}));
    std::vector<std::string> schema;
    RawExec("SELECT sql FROM sqlite_schema WHERE name = 'jobs'", {}, &schema);
    EXPECT_EQ(schema, std::vector<std::string>{table}) << "the file keeps its layout";
  }
}

TEST_F(LedgerTest, RecordsSurviveReopeningInTheirStoredForm) {
  {
    auto l = MustOpen();
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(l->Reserve("job-a", "auth-a").ok());
    ASSERT_TRUE(l->Reserve("job-b", "auth-b").ok());
    ASSERT_TRUE(l->Complete("job-b", "succeeded", FakeJobResult{"", "succeeded", 0, ""}).ok());
    ASSERT_TRUE(l->Close().ok());
    EXPECT_TRUE(l->Close().ok());
    auto closed = l->Reserve("job-c", "auth-c");
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed));
  }
  EXPECT_MODE(path_, 0600);

  // The stored values are the records' JSON with their field names as keys.
  const std::regex reserved(
      R"(\{"JobID":"job-a","AuthorizationID":"auth-a","State":"reserved",)"
      R"("CreatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z","UpdatedAt":"[^"]+Z"\})");
  EXPECT_TRUE(std::regex_match(StoredValue("job-a"), reserved)) << StoredValue("job-a");
  EXPECT_NE(StoredValue("job-b").find(R"("State":"succeeded",)"), std::string::npos);
  EXPECT_TRUE(StoredValue("job-b").ends_with(
      R"(,"result":{"job_id":"","state":"succeeded","exit_code":0}})"))
      << StoredValue("job-b");

  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  auto a = l->Reserve("job-a", "x");
  auto b = l->Reserve("job-b", "x");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->fresh);
  EXPECT_EQ(a->record.State, "reserved");
  EXPECT_FALSE(b->fresh);
  EXPECT_EQ(b->record.State, "succeeded");
}

// What a copy of the main file alone (without its write-ahead log) holds: the state of a job.
std::string StateInMainFileAlone(const std::string& dir, const std::string& path,
                                 const std::string& job) {
  std::string copy = fs::Join(dir, "copy.db");
  auto bytes = fs::ReadFile(path);
  if (!bytes.ok() || !fs::WriteFile(copy, *bytes, fs::kPrivate).ok()) return "<no copy>";
  sqlite3* db = nullptr;
  std::string state = "<missing>";
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT json_extract(value, '$.State') FROM jobs WHERE key = ?1", -1,
                           &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, job.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        state = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
    } else {
      state = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  (void)fs::Remove(copy);
  (void)fs::Remove(copy + "-wal");
  return state;
}

TEST_F(LedgerTest, MainFileHoldsEveryRecordWhenIdleAndAfterClose) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->origin(), Origin::kNewFile);
  ASSERT_TRUE(l->Reserve("job-a", "auth").ok());
  ASSERT_TRUE(l->Complete("job-a", "succeeded", FakeJobResult{"", "succeeded", 0, ""}).ok());
  // While the agent keeps running, the records reach the main file once writes pause: losing
  // the log then (a crash and a deleted or damaged log file) loses nothing. So do those of the
  // next pause.
  auto reaches_main_file = [&](const std::string& job, const std::string& want) {
    std::string state;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      state = StateInMainFileAlone(dir_, path_, job);
      if (state == want) break;
    }
    EXPECT_EQ(state, want) << job;
  };
  reaches_main_file("job-a", "succeeded");
  ASSERT_TRUE(l->Reserve("job-c", "auth").ok());
  reaches_main_file("job-c", "reserved");

  ASSERT_TRUE(l->Reserve("job-b", "auth").ok());
  ASSERT_TRUE(l->Close().ok());
  EXPECT_EQ(StateInMainFileAlone(dir_, path_, "job-b"), "reserved");
  auto wal = fs::Stat(path_ + "-wal");
  EXPECT_TRUE(!wal.ok() || wal->size == 0);
  EXPECT_EQ(MustOpen()->origin(), Origin::kExisting);
}

TEST_F(LedgerTest, WhileIdleTheLogFileIsKeptForReuseAndCutBackToItsBound) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  auto log_size = [&] {
    auto wal = fs::Stat(path_ + "-wal");
    return wal.ok() ? wal->size : -1;
  };
  // One transaction that writes more than the log may keep: a result of 6 MiB.
  ASSERT_TRUE(l->Reserve("job-big", "auth").ok());
  const std::string big(6 << 20, 'x');
  ASSERT_TRUE(l->Complete("job-big", "succeeded", FakeJobResult{"", "succeeded", 0, big}).ok());
  EXPECT_GT(log_size(), int64_t{6} << 20);
  // Folded once the ledger is idle; the log file stays, and the next write starts it over, cut
  // back to its bound (4 MiB).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (StateInMainFileAlone(dir_, path_, "job-big") != "succeeded" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(StateInMainFileAlone(dir_, path_, "job-big"), "succeeded");
  EXPECT_GT(log_size(), 0);
  ASSERT_TRUE(l->Reserve("job-next", "auth").ok());
  EXPECT_GT(log_size(), 0);
  EXPECT_LE(log_size(), int64_t{4} << 20);
  ASSERT_TRUE(l->Close().ok());
  EXPECT_LE(log_size(), 0);  // emptied or removed at close
}

TEST_F(LedgerTest, AFileWithoutTheTableIsReportedAsANewEmptyLedger) {
  ASSERT_TRUE(
      fs::WriteFile(path_, "", fs::kPrivate).ok());  // e.g. a zero-length file after a crash
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->origin(), Origin::kEmptyTable);
  ASSERT_TRUE(l->Reserve("job-a", "auth")->fresh);
}

TEST_F(LedgerTest, ConcurrentReservationsHaveExactlyOneWinnerPerJob) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  constexpr int kThreads = 8, kJobs = 40;
  std::vector<std::atomic<int>> fresh(kJobs);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        int job = (j + t * 5) % kJobs;  // threads start at different jobs
        auto r = l->Reserve("job-" + std::to_string(job), "auth-" + std::to_string(t));
        ASSERT_TRUE(r.ok()) << r.error().Text();
        if (r->fresh) fresh[job]++;
        if (t % 2 == 0) {
          EXPECT_TRUE(
              l->Complete("job-" + std::to_string(job), "succeeded", json::RawJson("{}")).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int j = 0; j < kJobs; ++j) EXPECT_EQ(fresh[j].load(), 1) << "job-" << j;
}

TEST_F(LedgerTest, CorruptRecordsAreReportedAsErrors) {
  {
    auto l = MustOpen();
    ASSERT_NE(l, nullptr);
  }
  RawExec("INSERT INTO jobs (key, value) VALUES (?1, ?2), (?3, ?4)",
          {"not-json", "{\"JobID\":", "wrong-type", R"({"JobID":"wrong-type","State":7})"});
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  for (const char* job : {"not-json", "wrong-type"}) {
    auto r = l->Reserve(job, "auth");
    ASSERT_FALSE(r.ok()) << job;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput)) << r.error().Text();
    base::Status st = l->Complete(job, "succeeded", json::RawJson("{}"));
    ASSERT_FALSE(st.ok()) << job;
    EXPECT_TRUE(st.error().Is(ErrorKind::kInvalidInput)) << st.error().Text();
  }
  // The corrupt values are left as they were; other jobs are unaffected.
  l.reset();
  EXPECT_EQ(StoredValue("not-json"), "{\"JobID\":");
  l = MustOpen();
  EXPECT_TRUE(l->Reserve("fine", "auth")->fresh);
}

TEST_F(LedgerTest, HeldFileRefusesOtherOpenersAfterWaiting) {
  auto l = MustOpen();
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->Reserve("job-held", "auth").ok());

  // Another connection of this process.
  auto start = std::chrono::steady_clock::now();
  auto second = Ledger::Open(path_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrorKind::kTimeout)) << second.error().Text();
  EXPECT_EQ(second.error().Text(), "open " + path_ + ": timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(500));  // it waited for the lock, not failed at once

  // Another process.
  std::string report = ProbeFromAnotherProcess();
  ASSERT_TRUE(report.starts_with("timeout ")) << report;
  EXPECT_GE(std::atoi(report.c_str() + 8), 500) << report;

  // The holder is unaffected, and once it closes the file is free.
  EXPECT_FALSE(l->Reserve("job-held", "auth")->fresh);
  ASSERT_TRUE(l->Close().ok());
  EXPECT_EQ(ProbeFromAnotherProcess(), "opened\n");
}

TEST_F(LedgerTest, OpenFailures) {
  ASSERT_TRUE(
      fs::WriteFile(fs::Join(dir_, "garbage.db"), std::string(4096, 'x'), fs::kPrivate).ok());
  struct Case {
    std::string path;
    ErrorKind kind;
  };
  const Case cases[] = {
      {fs::Join(dir_, "missing/jobs.db"), ErrorKind::kNotExist},
      {fs::Join(dir_, "garbage.db"), ErrorKind::kInvalidInput},
  };
  for (const Case& c : cases) {
    auto l = Ledger::Open(c.path);
    ASSERT_FALSE(l.ok()) << c.path;
    EXPECT_TRUE(l.error().Is(c.kind)) << l.error().Text();
  }
}

}  // namespace
}  // namespace zelkaro::ledger
