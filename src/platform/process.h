// Runs one program as a contained job: no shell, standard input fed from a text, standard
// output and standard error delivered to callbacks, limits on the number of processes and on
// each process's memory, and the whole process tree killed when the run ends.
//
// Windows: a job object with kill-on-close, an active-process limit and a per-process memory
// limit. Linux: the process leads its own process group and, when the agent's cgroup v2 hierarchy
// is writable, runs in a cgroup of its own created for the run; the process limit is its
// "pids.max" (the agent enables the pids controller below its own cgroup where the service
// delegates it), or else a cgroup of the same run in a v1 pids hierarchy. When no cgroup can be
// made the process group alone contains the job. RLIMIT_DATA bounds each process's memory. The
// pids controller counts threads as well as processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelkaro::platform {

class UserToken;  // platform/logon.h

inline constexpr int kJobMaxProcesses = 64;
inline constexpr int64_t kJobMaxProcessMemory = 1073741824;  // 1 GiB

// How the run is contained on Linux.
enum class Containment {
  kAuto,          // a cgroup when one can be created, else the process group
  kProcessGroup,  // the process group only
};

struct ProcessSpec {
  // The program's path. A name without a slash is looked up in PATH. No shell is involved.
  std::string program;
  std::vector<std::string> args;  // arguments after the program name
  std::string stdin_text;         // written to standard input, which is then closed
  std::string working_directory;  // empty: the agent's own
  // Run under this account (nullptr: the agent's own). Linux: uid, gid and groups of the user,
  // with HOME, USER and LOGNAME set to the user's; the rest of the environment is inherited.
  const UserToken* user = nullptr;
  // Receive output as it arrives, from the calling thread; null discards the stream.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Told the program's process identifier once it runs, from the calling thread.
  std::function<void(int pid)> on_started;
  // After the main process has ended and its tree was killed, how long to keep reading output
  // that a process outside the tree (one that left the process group) still holds open.
  std::chrono::milliseconds drain_grace{1000};
  Containment containment = Containment::kAuto;
  // Whether each process's memory is bounded by kJobMaxProcessMemory. Jobs always are; tools
  // that run the programs themselves (tests under a sanitizer, which maps huge shadow areas)
  // may turn it off.
  bool limit_memory = true;
  // Variables left out of the environment the program inherits (names compared as the system
  // compares them: exactly on Linux, without regard to case on Windows).
  std::vector<std::string> unset_environment;
};

// The step that failed. Windows can fail at every step. Linux: kStart (program not found, or
// fork, exec or the switch to the user failed; the text names the program and the system error)
// and kWait (waiting for the process failed). A cgroup that cannot be created is not a failure.
enum class ProcessStep {
  kNone,
  kJobCreate,
  kJobConfigure,
  kStart,
  kOpen,
  kJobAssign,
  kWait,
};

struct ProcessOutcome {
  ProcessStep failed_step = ProcessStep::kNone;
  std::optional<base::Error> error;  // set when failed_step is not kNone
  bool started = false;              // the process was created
  bool exited = false;               // the process ended and its status was collected
  // Exit status; on Linux 128 plus the signal number when a signal ended the process.
  int exit_code = -1;
  int term_signal = 0;  // Linux: the signal that ended the process, 0 when it exited
  // Whether the tree was killed because the context ended.
  bool killed_by_context = false;
};

// How jobs are contained on this machine, decided once per process on first use (Linux: may move
// the process into a leaf of its own delegated cgroup so that job cgroups get the pids
// controller). Call it at start-up to log the description.
struct JobContainmentInfo {
  bool process_limit = false;  // kJobMaxProcesses is enforced
  std::string description;     // one line for the log
};
JobContainmentInfo PrepareJobContainment();

// Starts the program and waits for it. When ctx ends first the whole tree is killed at once.
// When the main process ends, every process left in its tree is killed, then the output pipes
// are read to their end (bounded by drain_grace). Never returns before the main process was
// reaped when it was started.
ProcessOutcome RunProcess(const base::Context& ctx, const ProcessSpec& spec);

// Starts a program that outlives this process and the service that started it. It is not waited
// for; its standard streams are the null device; it inherits the environment and the working
// directory. Linux: under systemd in a transient scope of its own ("systemd-run --scope
// --collect"), because stopping a unit ends every process the unit started; otherwise in a
// session of its own (fork, setsid, exec). Windows: a new process group outside any job that
// kills its processes when closed, without a console window. Returns the process identifier.
base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args);
// The same with a pipe as the program's standard input: input is written to it and the pipe
// closed. When writing or closing fails the program is killed and that error returned.
base::Result<int> StartDetachedWithInput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::string_view input);

// The path of the executable a running process was started from: kNotExist when no process has
// this identifier.
base::Result<std::string> ProcessExecutable(int pid);
// Ends a process at once (SIGKILL; TerminateProcess): kNotExist when there is none.
base::Status KillProcess(int pid);

// A process that is not necessarily a child of this one, opened only to wait for its end
// (Linux: a pidfd; Windows: a handle with SYNCHRONIZE).
class ProcessWaiter {
 public:
  // kNotExist when no process has this identifier (it has already ended).
  static base::Result<ProcessWaiter> Open(int pid);
  ProcessWaiter(ProcessWaiter&& other) noexcept;
  ProcessWaiter& operator=(ProcessWaiter&& other) noexcept;
  ProcessWaiter(const ProcessWaiter&) = delete;
  ProcessWaiter& operator=(const ProcessWaiter&) = delete;
  ~ProcessWaiter();

  // True when the process has ended within the time-out, false when it still runs; an error when
  // waiting failed.
  base::Result<bool> Wait(std::chrono::milliseconds timeout);

 private:
  explicit ProcessWaiter(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // Linux: the pidfd; Windows: the HANDLE
};

// This process's identifier.
int CurrentProcessId();

}  // namespace zelkaro::platform
