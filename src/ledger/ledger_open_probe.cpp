// Test helper run as a separate process: tries to open the ledger named by the first argument
// and writes the outcome to the file named by the second: "opened", "timeout <elapsed ms>" or
// "error <text>".
#include <chrono>
#include <fstream>

#include "ledger/ledger.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto start = std::chrono::steady_clock::now();
  auto ledger = zelkaro::ledger::Ledger::Open(argv[1]);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::ofstream out(argv[2], std::ios::binary);
  if (ledger.ok()) {
    out << "opened\n";
  } else if (ledger.error().Is(zelkaro::base::ErrorKind::kTimeout)) {
    out << "timeout " << elapsed.count() << "\n";
  } else {
    out << "error " << ledger.error().Text() << "\n";
  }
  out.close();
  return out.good() ? 0 : 1;
}
