// Programs that the agent starts detached leave the caller's process group; as a subreaper the
// caller inherits them when their parents end, and ends them when this object goes.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace zelkaro::itest {

class Subreaper {
 public:
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    for (int round = 0; round < 3; ++round) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(entry.path() / "children");
        int pid = 0;
        while (children >> pid) kill(pid, SIGKILL);
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

}  // namespace zelkaro::itest
