// zelkaro-devbroker: the development broker and its command line.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  using namespace zelkaro;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // "serve" and "tunnel" run until SIGTERM or SIGINT. They are blocked before any thread starts,
  // so that every thread leaves them to the wait; the other commands keep the default handling.
  if (!args.empty() && (args[0] == "serve" || args[0] == "tunnel")) {
    if (auto st = platform::BlockStopSignals(); !st.ok()) {
      std::cerr << "zelkaro-devbroker: " << st.error().Text() << "\n";
      return 1;
    }
  }
  return devbroker::RunCommand(args, std::cout, std::cerr, platform::WaitForStopSignal);
}
