#include "platform/jobcgroup_posix.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "platform/supervisor_posix.h"

namespace zelkaro::platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The process's path in one hierarchy from /proc/self/cgroup: "0::" for the unified one, or the
// v1 hierarchy whose controller list holds controller.
std::string ownCgroupPath(std::string_view controller) {
  std::string self;
  if (!readSmallFile("/proc/self/cgroup", &self)) return {};
  for (const std::string& line : base::Split(self, '\n')) {
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool match = controller.empty() ? line.starts_with("0::") : false;
    if (!controller.empty()) {
      for (const std::string& c : base::Split(controllers, ',')) match = match || c == controller;
    }
    if (!match) continue;
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) return {};
    return path;
  }
  return {};
}

std::string Join(const std::string& mount, const std::string& rel) {
  return rel == "/" ? mount : mount + rel;
}

// The agent's own directory in a cgroup v2 hierarchy (unified, or the "unified" mount of a
// hybrid layout), or empty.
std::string ownCgroupDir() {
  std::string rel = ownCgroupPath("");
  if (rel.empty()) return {};
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs st {};
    if (statfs(mount, &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC) return Join(mount, rel);
  }
  return {};
}

// The agent's own directory in a mounted v1 hierarchy of the pids controller, or empty.
std::string ownPidsV1Dir() {
  std::string rel = ownCgroupPath("pids");
  std::string info;
  if (rel.empty() || !readSmallFile("/proc/self/mountinfo", &info)) return {};
  for (const std::string& line : base::Split(info, '\n')) {
    // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <super options>"
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> head = base::Split(line.substr(0, dash), ' ');
    std::vector<std::string> tail = base::Split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3 || tail[0] != "cgroup") continue;
    bool pids = false;
    for (const std::string& o : base::Split(tail[2], ',')) pids = pids || o == "pids";
    if (!pids) continue;
    const std::string& root = head[3];
    if (root == "/") return Join(head[4], rel);
    if (rel == root) return head[4];
    if (rel.starts_with(root + "/")) return head[4] + rel.substr(root.size());
    return {};
  }
  return {};
}

bool Writable(const std::string& dir) {
  return !dir.empty() && access(dir.c_str(), W_OK) == 0 &&
         access((dir + "/cgroup.procs").c_str(), W_OK) == 0;
}

bool HasWord(const std::string& file, std::string_view word) {
  std::string text;
  if (!readSmallFile(file, &text)) return false;
  for (const std::string& w : base::Split(base::TrimSpace(text), ' ')) {
    if (w == word) return true;
  }
  return false;
}

// Turns on the pids controller for the children of dir, the agent's own cgroup. A cgroup that
// hands controllers to its children may hold no process itself, so when the agent is the only
// process there it first moves into a leaf "main" below it (a service unit with delegation); it
// never moves processes that are not its own.
bool EnablePidsBelow(const std::string& dir) {
  if (HasWord(dir + "/cgroup.subtree_control", "pids")) return true;
  if (!HasWord(dir + "/cgroup.controllers", "pids")) return false;
  if (writeSmallFile(dir + "/cgroup.subtree_control", "+pids")) return true;
  std::string procs;
  if (!readSmallFile(dir + "/cgroup.procs", &procs) ||
      base::TrimSpace(procs) != std::to_string(getpid())) {
    return false;
  }
  std::string leaf = dir + "/main";
  if (mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (!writeSmallFile(leaf + "/cgroup.procs", std::to_string(getpid()))) return false;
  return writeSmallFile(dir + "/cgroup.subtree_control", "+pids");
}

CgroupLayout Decide() {
  CgroupLayout l;
  std::string own = ownCgroupDir();
  if (Writable(own)) {
    l.v2_parent = own;
    l.v2_pids = EnablePidsBelow(own);
  }
  if (!l.v2_pids) {
    std::string v1 = ownPidsV1Dir();
    if (Writable(v1)) l.v1_pids_parent = v1;
  }
  if (!l.v2_pids && l.v1_pids_parent.empty()) {
    if (own.empty()) {
      l.why_no_limit = "no cgroup v2 hierarchy";
    } else if (!Writable(own)) {
      l.why_no_limit = "cgroup " + own + " is not writable (no delegation)";
    } else {
      l.why_no_limit = "the pids controller is not available below " + own;
    }
  }
  return l;
}

}  // namespace

const CgroupLayout& Layout() {
  static const CgroupLayout layout = Decide();
  return layout;
}

std::unique_ptr<JobCgroup> JobCgroup::Create(const std::string& parent) {
  static std::atomic<uint64_t> counter{0};
  if (!Writable(parent)) return nullptr;
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = parent + "/zelkaro-job-" + std::to_string(getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
    if (mkdir(path.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt >= 16) return nullptr;
  }
  auto cg = std::unique_ptr<JobCgroup>(new JobCgroup(path));
  cg->procs_ = Fd(aboveStandard(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC)));
  if (!cg->procs_.valid()) return nullptr;  // the destructor removes the directory
  if (access((path + "/pids.max").c_str(), W_OK) == 0) {
    (void)writeSmallFile(path + "/pids.max", std::to_string(kJobMaxProcesses));
  }
  cg->kill_ = Fd(aboveStandard(::open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC)));
  struct statfs st {};
  if (statfs(path.c_str(), &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC) {
    cg->dir_ = Fd(aboveStandard(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  }
  return cg;
}

JobCgroup::~JobCgroup() {
  dir_.Reset();
  procs_.Reset();
  Kill();
  kill_.Reset();
  // Killed processes leave the cgroup as the kernel finishes them; remove it once empty.
  auto until = Clock::now() + std::chrono::seconds(2);
  while (rmdir(path_.c_str()) != 0 && errno == EBUSY && Clock::now() < until) {
    Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void JobCgroup::Kill() {
  if (kill_.valid() && ::write(kill_.get(), "1", 1) == 1) return;
  // Without cgroup.kill: freeze where a freezer exists, signal every member, repeat until none
  // is left.
  (void)writeSmallFile(path_ + "/cgroup.freeze", "1");
  for (int round = 0; round < 16; ++round) {
    std::string procs;
    if (!readSmallFile(path_ + "/cgroup.procs", &procs) || base::TrimSpace(procs).empty()) break;
    for (const std::string& line : base::Split(procs, '\n')) {
      if (!line.empty()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
    }
  }
  (void)writeSmallFile(path_ + "/cgroup.freeze", "0");
}

}  // namespace zelkaro::platform::detail

namespace zelkaro::platform {

JobContainmentInfo PrepareJobContainment() {
  const detail::CgroupLayout& l = detail::Layout();
  JobContainmentInfo info;
  const std::string limit = std::to_string(kJobMaxProcesses);
  const std::string where = l.v2_parent.empty() ? "process groups" : "cgroups below " + l.v2_parent;
  if (l.v2_pids) {
    info.process_limit = true;
    info.description = "job containment: " + where + ", process limit " + limit;
  } else if (!l.v1_pids_parent.empty()) {
    info.process_limit = true;
    info.description =
        "job containment: " + where + ", process limit " + limit + " in " + l.v1_pids_parent;
  } else {
    info.description = "warning: job containment: " + where + "; the process limit of " + limit +
                       " is not enforced: " + l.why_no_limit;
  }
  info.description += detail::supervisorFromImage()
                          ? "; job supervisors started from the built-in image"
                          : "; job supervisors forked from this process (the built-in image cannot "
                            "be run here)";
  return info;
}

}  // namespace zelkaro::platform
