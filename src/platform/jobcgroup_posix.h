// Internal to the POSIX process runner: the cgroups that contain a job. Each run gets a cgroup
// of its own below the agent's (whole-tree kill, process limit); where the unified hierarchy has
// no pids controller, a cgroup in a v1 "pids" hierarchy holds the process limit instead.
#pragma once

#include <memory>
#include <string>

#include "platform/fd_posix.h"

namespace zelkaro::platform::detail {

// Where job cgroups go, decided once per process on first use.
struct CgroupLayout {
  std::string v2_parent;       // job cgroups in the unified hierarchy go below it; empty: none
  bool v2_pids = false;        // they have pids.max
  std::string v1_pids_parent;  // otherwise job cgroups in a v1 pids hierarchy hold the limit
  std::string why_no_limit;    // when neither holds the limit: why not
};
const CgroupLayout& Layout();

class JobCgroup {
 public:
  // A new empty cgroup below parent with pids.max set to the job process limit where the file
  // exists, or nullptr when none can be made.
  static std::unique_ptr<JobCgroup> Create(const std::string& parent);
  // Kills whatever is left, then removes the cgroup once it is empty (waiting up to 2 s).
  ~JobCgroup();
  JobCgroup(const JobCgroup&) = delete;
  JobCgroup& operator=(const JobCgroup&) = delete;

  // The descriptor the program writes "0" to in order to join the cgroup.
  int procs_fd() const { return procs_.get(); }
  // The cgroup's directory opened with O_PATH, for starting a process in it (clone3 with
  // CLONE_INTO_CGROUP, unified hierarchy only), or -1.
  int dir_fd() const { return dir_.get(); }
  // "cgroup.kill" opened for writing (kernel 5.14 and later, unified hierarchy), or -1.
  int kill_fd() const { return kill_.get(); }
  // Kills every process in the cgroup.
  void Kill();

 private:
  explicit JobCgroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
  Fd dir_;
  Fd procs_;
  Fd kill_;
};

}  // namespace zelkaro::platform::detail
