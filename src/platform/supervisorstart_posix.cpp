// The agent's side of starting a run's supervisor: the built-in supervisor image in a sealed
// memory file, the probe that tells whether it runs here, and posix_spawn of it with the plan.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/supervisor_posix.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

extern char** environ;

// The supervisor image (the static program zelkaro-job-supervisor, built from
// supervisormain_posix.cpp and supervisor_posix.cpp), carried in this library.
__asm__(
    ".pushsection .rodata\n"
    ".balign 64\n"
    ".globl zk_supervisor_image_begin\n"
    ".hidden zk_supervisor_image_begin\n"
    "zk_supervisor_image_begin:\n"
    ".incbin \"" ZK_SUPERVISOR_IMAGE
    "\"\n"
    ".globl zk_supervisor_image_end\n"
    ".hidden zk_supervisor_image_end\n"
    "zk_supervisor_image_end:\n"
    ".popsection\n");
extern "C" {
__attribute__((visibility("hidden"))) extern const char zk_supervisor_image_begin[];
__attribute__((visibility("hidden"))) extern const char zk_supervisor_image_end[];
}

namespace zelkaro::platform::detail {
namespace {

// A sealed, executable memory file holding the built-in image, or an invalid descriptor.
Fd imageFile() {
  int fd = memfd_create(kSupervisorName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) {  // kernels before 6.3 know no MFD_EXEC
    fd = memfd_create(kSupervisorName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  }
  Fd file(aboveStandard(fd));
  if (!file.valid()) return file;
  std::string_view image(zk_supervisor_image_begin,
                         static_cast<size_t>(zk_supervisor_image_end - zk_supervisor_image_begin));
  if (!writeAll(file.get(), image) ||
      fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0) {
    return Fd();
  }
  return file;
}

// posix_spawn of image with the descriptors in fds kept open under their own numbers (an adddup2
// onto itself clears close-on-exec) and out as standard output when given, every signal at its
// default and none blocked, in a process group of its own. 0 or the errno of the failure.
int spawnImage(const std::string& image, char* const* argv, char* const* envp,
               const std::vector<int>& fds, int out, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return err;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  int err = 0;
  for (int fd : fds) {
    if (fd >= 0 && err == 0) err = posix_spawn_file_actions_adddup2(&actions, fd, fd);
  }
  if (out >= 0 && err == 0) err = posix_spawn_file_actions_adddup2(&actions, out, 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) {
    err = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (err == 0) err = posix_spawn(pid, image.c_str(), &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// Whether image answers the probe as the supervisor image does.
bool probe(const std::string& image) {
  auto pipe = makePipe();
  if (!pipe.ok()) return false;
  char* const argv[] = {const_cast<char*>(kSupervisorName), const_cast<char*>(kSupervisorModeFlag),
                        const_cast<char*>(kSupervisorProbe), nullptr};
  pid_t pid = -1;
  int err = spawnImage(image, argv, environ, {}, pipe->second.get(), &pid);
  pipe->second.Reset();
  if (err != 0) return false;
  std::string reply;
  char buf[64];
  for (;;) {
    ssize_t got = ::read(pipe->first.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || reply.size() > sizeof kSupervisorProbeReply) break;
    reply.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return reply == kSupervisorProbeReply;
}

// What starts supervisors: the path of an image that answered the probe, or empty (fork).
struct Image {
  std::mutex mu;
  bool decided = false;
  std::string override_path;  // tests
  Fd file;                    // the built-in image
  std::string path;
};
Image& image() {
  static Image* i = new Image;  // never destroyed: runs may start while the program exits
  return *i;
}

std::string imagePath() {
  Image& img = image();
  std::lock_guard lock(img.mu);
  if (!img.decided) {
    img.decided = true;
    img.file.Reset();
    img.path = img.override_path;
    if (img.path.empty()) {
      img.file = imageFile();
      if (img.file.valid()) img.path = "/proc/self/fd/" + std::to_string(img.file.get());
    }
    if (!img.path.empty() && !probe(img.path)) {
      img.path.clear();
      img.file.Reset();
    }
  }
  return img.path;
}

std::string joinNumbers(const int64_t* values, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += std::to_string(values[i]);
  }
  return s;
}

}  // namespace

bool supervisorFromImage() { return !imagePath().empty(); }

pid_t startSupervisor(const ChildPlan& p) {
  const std::string path = imagePath();
  if (path.empty()) {
    pid_t pid = fork();
    if (pid == 0) {
      resetSignals();
      supervisorMain(p);
    }
    return pid;
  }

  int64_t n[kPlanNumbers];
  n[kPlanStdin] = p.stdin_fd;
  n[kPlanStdout] = p.stdout_fd;
  n[kPlanStderr] = p.stderr_fd;
  n[kPlanExec] = p.exec_fd;
  n[kPlanReport] = p.report_fd;
  n[kPlanCgroupDir] = p.cgroup_dir_fd;
  n[kPlanCgroupProcs] = p.cgroup_procs_fd;
  n[kPlanCgroupKill] = p.cgroup_kill_fd;
  n[kPlanLimitProcs] = p.limit_procs_fd;
  n[kPlanAgent] = p.agent;
  n[kPlanMaxFd] = p.max_fd;
  n[kPlanDataCur] = static_cast<int64_t>(p.data_limit.rlim_cur);
  n[kPlanDataMax] = static_cast<int64_t>(p.data_limit.rlim_max);
  n[kPlanSwitchUser] = p.switch_user ? 1 : 0;
  n[kPlanUid] = p.uid;
  n[kPlanGid] = p.gid;
  std::vector<int64_t> groups(p.groups, p.groups + p.group_count);
  std::string numbers = joinNumbers(n, kPlanNumbers);
  std::string group_list = joinNumbers(groups.data(), groups.size());
  std::string cwd = p.cwd != nullptr ? p.cwd : "";
  std::vector<char*> argv = {const_cast<char*>(kSupervisorName),
                             const_cast<char*>(kSupervisorModeFlag),
                             numbers.data(),
                             group_list.data(),
                             cwd.data(),
                             const_cast<char*>(p.path)};
  for (char* const* a = p.argv; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = spawnImage(path, argv.data(), p.envp,
                       {p.stdin_fd, p.stdout_fd, p.stderr_fd, p.exec_fd, p.report_fd,
                        p.cgroup_dir_fd, p.cgroup_procs_fd, p.cgroup_kill_fd, p.limit_procs_fd},
                       -1, &pid);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

void setSupervisorImageForTesting(const char* path) {
  Image& img = image();
  std::lock_guard lock(img.mu);
  img.override_path = path != nullptr ? path : "";
  img.decided = false;
}

}  // namespace zelkaro::platform::detail
