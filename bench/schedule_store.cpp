// The schedule store under load, each figure beside a floor measured in the same run:
//
//   1. One claiming pass over N schedules of which a tenth are due, for N = 1,000, 10,000 and
//      100,000, beside the floor of reading every stored schedule and parsing its JSON (what any
//      pass must do). Each round starts from a copy of the same file.
//   2. Results stored per second (PutResult, one transaction each) beside job reservations per
//      second in the ledger (the same kind of synchronously committed write), and the time to
//      take the upload batch from a queue of that many results.
//
//   build/release/bench/schedule_store [rounds=5] [writes=2000]
//
// Files go to a fresh directory under $ZELKARO_BENCH_DIR when set, else the system's temporary
// directory.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "ledger/ledger.h"
#include "platform/fs.h"
#include "scheduler/store.h"

using namespace zelkaro;
using Clock = std::chrono::steady_clock;
namespace fs = platform::fs;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "schedule_store: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double min, median, max;
};
Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

scheduler::Spec MakeSpec(int i, base::Time now) {
  scheduler::Spec s;
  char id[32];
  std::snprintf(id, sizeof id, "s-%07d", i);
  s.ID = id;
  s.Revision = 1;
  s.TargetKind = "agent";
  s.TargetID = "agent-1";
  s.Package = "inventory";
  s.Command = "collect";
  s.Arguments = base::json::RawJson(R"({"scope":"full","limit":100})");
  s.Enabled = true;
  s.CatchUp = "latest";
  if (i % 2 == 0) {
    s.Kind = "interval";
    s.EverySeconds = 3600;
  } else {
    s.Kind = "daily";
    s.TimeZone = "Europe/Berlin";
    s.At = "03:30";
  }
  // One in ten is due now; the others were created a minute ago and are due later.
  s.CreatedAt = i % 10 == 0 ? now.Add(-std::chrono::minutes(30)) : now.Add(std::chrono::hours(2));
  return s;
}

// Every stored schedule read and parsed, nothing else.
double ReadAndParseMs(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Die("open copy");
  }
  const auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT key, value FROM schedules ORDER BY key", -1, &stmt, nullptr);
  size_t parsed = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (base::json::Parse(text).ok()) ++parsed;
  }
  sqlite3_finalize(stmt);
  const double ms = Ms(Clock::now() - start);
  sqlite3_close(db);
  if (parsed == 0) Die("nothing parsed");
  return ms;
}

void Copy(const std::string& from, const std::string& to) {
  auto data = fs::ReadFile(from);
  if (!data.ok() || !fs::WriteFile(to, *data, fs::kPrivate).ok()) Die("copy " + from);
  (void)fs::Remove(to + "-wal");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int writes = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::string dir;
  if (const char* b = std::getenv("ZELKARO_BENCH_DIR"); b != nullptr && *b != '\0') {
    dir = fs::Join(b, "zk-bench-schedules-" + std::to_string(std::rand()));
    if (!fs::MkdirAll(dir, fs::kPrivate).ok()) Die("bench dir");
  } else {
    dir = fs::MakeTempDir("zk-bench-schedules-").value();
  }

  std::printf("claiming pass, %d rounds (ms: min / median / max)\n", rounds);
  double per_schedule_small = 0;
  for (int n : {1000, 10000, 100000}) {
    const std::string pristine = fs::Join(dir, "pristine-" + std::to_string(n) + ".db");
    const base::Time now = base::Time::Now();
    {
      auto store = scheduler::Store::Open(pristine);
      if (!store.ok()) Die(store.error().Text());
      std::vector<scheduler::Spec> specs;
      for (int i = 0; i < n; ++i) specs.push_back(MakeSpec(i, now));
      if (auto st = (*store)->ReplaceTarget("agent", "agent-1", std::move(specs)); !st.ok()) {
        Die(st.error().Text());
      }
      if (!(*store)->Close().ok()) Die("close");
    }
    std::vector<double> pass, floor;
    size_t claimed = 0;
    for (int r = 0; r < rounds; ++r) {
      const std::string work = fs::Join(dir, "work.db");
      Copy(pristine, work);
      floor.push_back(ReadAndParseMs(work));
      auto store = scheduler::Store::Open(work);
      if (!store.ok()) Die(store.error().Text());
      const auto start = Clock::now();
      auto due = (*store)->ClaimDue(now, "agent", "agent-1");
      pass.push_back(Ms(Clock::now() - start));
      if (!due.ok()) Die(due.error().Text());
      claimed = due->size();
      (void)(*store)->Close();
    }
    const Summary p = Summarize(pass), f = Summarize(floor);
    std::printf(
        "  %6d schedules, %5zu due: pass %8.1f / %8.1f / %8.1f   read+parse %7.1f / %7.1f "
        "/ %7.1f   ratio %.2f\n",
        n, claimed, p.min, p.median, p.max, f.min, f.median, f.max, p.median / f.median);
    const double per = p.median / n;
    if (n == 1000) {
      per_schedule_small = per;
    } else {
      std::printf("           time per schedule vs 1,000 schedules: %.2f (1.00 = linear)\n",
                  per / per_schedule_small);
    }
  }

  // Writes: results stored vs jobs reserved, one committed transaction each.
  std::vector<double> put_rate, reserve_rate, batch_ms;
  for (int r = 0; r < rounds; ++r) {
    const std::string sp = fs::Join(dir, "results-" + std::to_string(r) + ".db");
    const std::string lp = fs::Join(dir, "jobs-" + std::to_string(r) + ".db");
    auto store = scheduler::Store::Open(sp);
    auto jobs = ledger::Ledger::Open(lp);
    if (!store.ok() || !jobs.ok()) Die("open");
    const std::string payload = R"({"job_id":"sj_x","state":"succeeded","exit_code":0,"stdout":")" +
                                std::string(2000, 'o') + R"(","stderr":"","truncated":false})";
    auto start = Clock::now();
    for (int i = 0; i < writes; ++i) {
      scheduler::Result res;
      res.OccurrenceID = "occ_" + std::to_string(1000000 + i);
      res.ScheduleID = "s-1";
      res.Revision = 1;
      res.TargetKind = "agent";
      res.TargetID = "agent-1";
      res.ScheduledFor = base::Time::Now();
      res.StartedAt = res.ScheduledFor;
      res.CompletedAt = res.ScheduledFor;
      res.State = "succeeded";
      res.Payload = base::json::RawJson(payload);
      if (!(*store)->PutResult(std::move(res)).ok()) Die("put result");
    }
    put_rate.push_back(writes / std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    for (int i = 0; i < writes; ++i) {
      if (!(*jobs)->Reserve("job-" + std::to_string(i), "auth").ok()) Die("reserve");
    }
    reserve_rate.push_back(writes / std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    auto batch = (*store)->PendingResults(25);
    batch_ms.push_back(Ms(Clock::now() - start));
    if (!batch.ok() || batch->size() != 25) Die("pending results");
    (void)(*store)->Close();
    (void)(*jobs)->Close();
  }
  const Summary pr = Summarize(put_rate), rr = Summarize(reserve_rate), bm = Summarize(batch_ms);
  std::printf("%d writes per round (per second: min / median / max)\n", writes);
  std::printf("  results stored      %8.0f / %8.0f / %8.0f\n", pr.min, pr.median, pr.max);
  std::printf("  ledger reservations %8.0f / %8.0f / %8.0f\n", rr.min, rr.median, rr.max);
  std::printf("  stored / reserved (medians) %.2f\n", pr.median / rr.median);
  std::printf("upload batch of 25 from %d waiting: %.2f / %.2f / %.2f ms\n", writes, bm.min,
              bm.median, bm.max);
  (void)fs::RemoveAll(dir);
  return 0;
}
