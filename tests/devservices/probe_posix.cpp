// zk-devservices-probe: a service program for the supervisor's tests whose every step the test
// controls. Its arguments are commands, run from left to right:
//   env NAME      print "NAME=<value>" of an environment variable
//   notify TEXT   send TEXT to the service manager (NOTIFY_SOCKET), e.g. READY=1
//   wait PATH     wait until PATH exists
//   term          wait for SIGTERM (blocked from the start when "term" is among the commands)
//   ignore-term   ignore SIGTERM from now on
//   hang          wait forever
//   exit N        end with status N (the end of the commands ends with 0)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  for (const auto& a : args) {
    if (a == "term") sigprocmask(SIG_BLOCK, &term, nullptr);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (cmd == "env") {
      std::string name = next();
      const char* v = std::getenv(name.c_str());
      std::printf("%s=%s\n", name.c_str(), v != nullptr ? v : "");
      std::fflush(stdout);
    } else if (cmd == "notify") {
      zelkaro::platform::NotifyServiceManager(next());
    } else if (cmd == "wait") {
      std::string path = next();
      while (access(path.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (cmd == "term") {
      int sig = 0;
      sigwait(&term, &sig);
    } else if (cmd == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (cmd == "hang") {
      for (;;) pause();
    } else if (cmd == "exit") {
      return std::atoi(next().c_str());
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 125;
    }
  }
  return 0;
}
