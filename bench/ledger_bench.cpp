// Job ledger write rate next to the raw flush rate of the disk underneath.
//
//   build/<dir>/bench/ledger_bench [--benchmark_filter=...]
//
// Files go to a fresh directory under $ZELKARO_BENCH_DIR when set, else under the system's
// temporary directory; point it at the disk that will hold jobs.db. Every ledger operation is one
// synchronously committed transaction, so the ledger rate is bounded by the flush rate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "ids/ids.h"
#include "ledger/ledger.h"
#include "platform/filehandle.h"
#include "platform/fs.h"

namespace zelkaro {
namespace {

namespace fs = platform::fs;

// A private directory for one benchmark run, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("ZELKARO_BENCH_DIR");
    if (base != nullptr && *base != '\0') {
      path_ = fs::Join(base, "zk-bench-" + std::to_string(std::rand()));
      ok_ = fs::MkdirAll(path_, fs::kPrivate).ok();
    } else {
      auto dir = fs::MakeTempDir("zk-bench-");
      ok_ = dir.ok();
      if (ok_) path_ = *dir;
    }
  }
  ~BenchDir() {
    if (ok_) (void)fs::RemoveAll(path_);
  }
  bool ok() const { return ok_; }
  std::string File(const std::string& name) const { return fs::Join(path_, name); }

 private:
  std::string path_;
  bool ok_ = false;
};

// Raw disk: append one byte and flush it, as often as the disk allows.
void BM_DiskWriteFsync(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("cannot create the benchmark directory");
  auto file = fs::AppendOnlyFile::Open(dir.File("fsync.bin"), fs::kPrivate);
  if (!file.ok()) return state.SkipWithError(file.error().Text().c_str());
  for (auto _ : state) {
    if (!(*file)->Write("x").ok() || !(*file)->Sync().ok()) {
      return state.SkipWithError("write or sync failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskWriteFsync)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One fresh reservation per iteration (one committed transaction each). Job ids are random, as
// the broker's are.
void BM_LedgerReserve(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("cannot create the benchmark directory");
  auto l = ledger::Ledger::Open(dir.File("jobs.db"));
  if (!l.ok()) return state.SkipWithError(l.error().Text().c_str());
  for (auto _ : state) {
    auto r = (*l)->Reserve(ids::New("job_"), "auth");
    if (!r.ok() || !r->fresh) return state.SkipWithError("reservation failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LedgerReserve)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A result the size of a status job's.
const base::json::RawJson& StatusSizedResult() {
  static const base::json::RawJson result(
      R"({"job_id":"","state":"succeeded","exit_code":0,"stdout":")" + std::string(440, 'x') +
      R"(","stderr":""})");
  return result;
}

// A whole job's ledger traffic per iteration: reservation plus completion.
void ReserveAndComplete(benchmark::State& state, ledger::Ledger& l) {
  for (auto _ : state) {
    std::string id = ids::New("job_");
    if (!l.Reserve(id, "auth").ok() || !l.Complete(id, "succeeded", StatusSizedResult()).ok()) {
      return state.SkipWithError("ledger write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LedgerReserveComplete(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("cannot create the benchmark directory");
  auto l = ledger::Ledger::Open(dir.File("jobs.db"));
  if (!l.ok()) return state.SkipWithError(l.error().Text().c_str());
  ReserveAndComplete(state, **l);
}
BENCHMARK(BM_LedgerReserveComplete)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same on a ledger that already holds range(0) completed records, as an agent's does after
// months of jobs (records are never deleted). They are put in by one transaction beforehand.
void BM_LedgerReserveCompleteGrown(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("cannot create the benchmark directory");
  const std::string path = dir.File("jobs.db");
  {
    auto made = ledger::Ledger::Open(path);  // the file and its table
    if (!made.ok() || !(*made)->Close().ok()) return state.SkipWithError("cannot create jobs.db");
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool filled = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, "INSERT INTO jobs (key, value) VALUES (?1, ?2)", -1, &insert,
                                   nullptr) == SQLITE_OK;
  for (int64_t i = 0; filled && i < state.range(0); ++i) {
    const std::string id = ids::New("job_");
    const std::string record = R"({"JobID":")" + id +
                               R"(","AuthorizationID":"auth","State":"succeeded",)"
                               R"("CreatedAt":"2026-01-02T03:04:05.123456789Z",)"
                               R"("UpdatedAt":"2026-01-02T03:04:05.234567891Z","result":)" +
                               StatusSizedResult().text + "}";
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    filled = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
  }
  sqlite3_finalize(insert);
  filled = filled && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!filled) return state.SkipWithError("cannot fill jobs.db");
  auto l = ledger::Ledger::Open(path);
  if (!l.ok()) return state.SkipWithError(l.error().Text().c_str());
  ReserveAndComplete(state, **l);
}
BENCHMARK(BM_LedgerReserveCompleteGrown)->Arg(50000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelkaro

BENCHMARK_MAIN();
