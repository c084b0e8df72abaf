// Test helper run as a separate process: store_probe <store file> <report file> <mode> ...
//   open:  "opened", "timeout <elapsed ms>" or "error <text>"
//   claim <unix seconds> <target id>: claims what is due then, reports "claimed <occurrence ids>"
//          and waits to be killed with the claims outstanding.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "scheduler/store.h"

using namespace zelkaro;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[3];
  auto start = std::chrono::steady_clock::now();
  auto store = scheduler::Store::Open(argv[1]);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::string report;
  if (!store.ok()) {
    report = store.error().Is(base::ErrorKind::kTimeout)
                 ? "timeout " + std::to_string(elapsed.count())
                 : "error " + store.error().Text();
  } else if (mode == "open") {
    report = "opened";
  } else if (mode == "claim" && argc == 6) {
    auto claims = (*store)->ClaimDue(base::Time::FromUnix(std::stoll(argv[4])), "agent", argv[5]);
    if (!claims.ok()) {
      report = "error " + claims.error().Text();
    } else {
      report = "claimed";
      for (const auto& c : *claims) report += " " + c.OccurrenceID;
    }
  } else {
    return 2;
  }
  {
    std::ofstream out(argv[2], std::ios::binary);
    out << report << "\n";
  }
  if (mode == "claim") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
