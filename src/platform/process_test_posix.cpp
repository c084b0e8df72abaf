#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/supervisor_posix.h"
#include "platform/system.h"

namespace zelkaro::platform {
namespace {

// Notes in the file named by ZK_PROCESS_STATIC_LIFE each time this program's static initialisers
// or destructors run, so a test can tell whether a process started from this program's image ran
// them.
struct StaticLifeWitness {
  static void note(const char* what) {
    const char* file = std::getenv("ZK_PROCESS_STATIC_LIFE");
    if (file == nullptr) return;
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, what, std::strlen(what));
    ::close(fd);
  }
  StaticLifeWitness() { note("initialised\n"); }
  ~StaticLifeWitness() { note("destroyed\n"); }
} static_life_witness;

struct Captured {
  ProcessOutcome outcome;
  std::string out, err;
};

// Runs spec to its end; when until is given, the context is cancelled once until(output so far)
// holds.
Captured run(ProcessSpec spec, const base::Context& ctx = base::Context::Background(),
             std::function<bool(const Captured&)> until = {}) {
  Captured r;
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
  auto check = [&, cancel = cancel] {
    if (until && until(r)) cancel();
  };
  spec.on_stdout = [&](std::string_view s) {
    r.out.append(s);
    check();
  };
  spec.on_stderr = [&](std::string_view s) {
    r.err.append(s);
    check();
  };
  r.outcome = RunProcess(run_ctx, spec);
  return r;
}

ProcessSpec shell(const std::string& script, Containment c = Containment::kAuto) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.containment = c;
  return spec;
}

// The process state letter from /proc, or 0 when there is no such process any more.
char processState(int pid) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() ? '?' : (*stat)[paren + 2];
}

std::vector<int> pids(const std::string& text) {
  std::vector<int> out;
  for (const std::string& line : base::Split(base::TrimSpace(text), '\n')) {
    if (!line.empty()) out.push_back(std::stoi(line));
  }
  return out;
}

// Whether runs of this process land in a cgroup of their own on this machine.
bool cgroupsAvailable() {
  static const bool available = [] {
    Captured r = run(shell("cat /proc/self/cgroup"));
    return base::Contains(r.out, "zelkaro-job-");
  }();
  return available;
}

TEST(ProcessTest, ArgumentsReachTheProgramWithoutAShell) {
  ProcessSpec spec;
  spec.program = "printf";  // looked up in PATH
  spec.args = {"%s|", "a b", "$HOME", ";", "*", ""};
  Captured r = run(spec);
  EXPECT_EQ(r.outcome.failed_step, ProcessStep::kNone);
  EXPECT_TRUE(r.outcome.started);
  EXPECT_TRUE(r.outcome.exited);
  EXPECT_EQ(r.outcome.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|;|*||");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessTest, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string err;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"echo oops >&2; exit 3", 3, 0, "oops\n"},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM, ""},
  };
  for (const auto& c : cases) {
    Captured r = run(shell(c.script));
    EXPECT_TRUE(r.outcome.exited) << c.script;
    EXPECT_EQ(r.outcome.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.outcome.term_signal, c.signal) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.outcome.killed_by_context);
  }
}

TEST(ProcessTest, LargeInputAndOutputFlowTogether) {
  // Far more than a pipe holds in both directions: writing all input before reading would
  // deadlock.
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessSpec spec;
  spec.program = "/bin/cat";
  spec.stdin_text = input;
  Captured r = run(spec);
  EXPECT_EQ(r.outcome.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);

  // A program that ignores its input ends normally; the agent survives the broken pipe.
  ProcessSpec ignoring = shell("echo done");
  ignoring.stdin_text = input;
  Captured r2 = run(ignoring);
  EXPECT_EQ(r2.outcome.exit_code, 0);
  EXPECT_EQ(r2.out, "done\n");
}

TEST(ProcessTest, StartFailures) {
  auto dir = fs::MakeTempDir("zk-proc-");
  ASSERT_TRUE(dir.ok());
  std::string plain = fs::Join(*dir, "not-executable");
  ASSERT_TRUE(fs::WriteFile(plain, "#!/bin/sh\necho hi\n", fs::kPrivate).ok());
  struct Case {
    std::string program;
    std::string working_directory;
    std::string text;
    base::ErrorKind kind;
  } cases[] = {
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory",
       base::ErrorKind::kNotExist},
      {"zelkaro-no-such-program", "",
       "exec: \"zelkaro-no-such-program\": executable file not found in $PATH",
       base::ErrorKind::kNotExist},
      {plain, "", "fork/exec " + plain + ": permission denied", base::ErrorKind::kPermission},
      {"/bin/true", fs::Join(*dir, "missing"), "fork/exec /bin/true: no such file or directory",
       base::ErrorKind::kNotExist},
      {"", "", "exec: no command", base::ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.working_directory = c.working_directory;
    Captured r = run(spec);
    EXPECT_EQ(r.outcome.failed_step, ProcessStep::kStart) << c.program;
    EXPECT_FALSE(r.outcome.started) << c.program;
    ASSERT_TRUE(r.outcome.error.has_value()) << c.program;
    EXPECT_EQ(r.outcome.error->Text(), c.text);
    EXPECT_TRUE(r.outcome.error->Is(c.kind)) << c.program;
  }
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
}

TEST(ProcessTest, ProcessSetting) {
  auto dir = fs::MakeTempDir("zk-proc-");
  ASSERT_TRUE(dir.ok());
  setenv("ZK_PROCESS_TEST", "inherited", 1);
  // Descriptors the agent opened without close-on-exec must not reach the program.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(dup2(p[0], 100), 100);
  ASSERT_EQ(dup2(p[1], 101), 101);
  ProcessSpec spec = shell(
      "ulimit -d; printf '%s\\n' \"$ZK_PROCESS_TEST\"; pwd; "
      "test -e /proc/$$/fd/100 || test -e /proc/$$/fd/101 && echo leaked || echo closed; "
      "cut -d' ' -f1,5 /proc/$$/stat");
  spec.working_directory = *dir;
  Captured r = run(spec);
  close(p[0]);
  close(p[1]);
  close(100);
  close(101);
  std::vector<std::string> lines = base::Split(base::TrimSpace(r.out), '\n');
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  EXPECT_EQ(lines[0], "1048576");  // KiB: RLIMIT_DATA of 1 GiB
  EXPECT_EQ(lines[1], "inherited");
  EXPECT_EQ(lines[2], *dir);
  EXPECT_EQ(lines[3], "closed");
  std::vector<std::string> ids = base::Split(lines[4], ' ');
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]) << "the program leads its own process group";
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
}

TEST(ProcessTest, MemoryLimitIsTheJobsOrTheAgentsOwn) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &own), 0);
  std::string unlimited =
      own.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_cur / 1024);
  struct Case {
    bool limit_memory;
    std::string kib;
  } cases[] = {{true, "1048576"}, {false, unlimited}};
  for (const auto& c : cases) {
    ProcessSpec spec = shell("ulimit -d");
    spec.limit_memory = c.limit_memory;
    Captured r = run(spec);
    EXPECT_EQ(r.outcome.exit_code, 0) << c.limit_memory;
    EXPECT_EQ(base::TrimSpace(r.out), c.kib) << c.limit_memory;
  }
}

TEST(ProcessTest, RunsUnderTheUsersIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  UserToken user;
  user.name = "zk-nobody";
  user.uid = 65534;
  user.gid = 65533;
  user.groups = {65533, 1234, 5678};
  user.home = "/nonexistent/zk-nobody";
  ProcessSpec spec = shell(
      "id -u; id -g; id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' '; echo; "
      "echo \"$HOME $USER $LOGNAME\"");
  spec.user = &user;
  spec.working_directory = "/";
  Captured r = run(spec);
  EXPECT_EQ(r.outcome.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "65534\n65533\n1234 5678 65533 \n"
            "/nonexistent/zk-nobody zk-nobody zk-nobody\n");
}

class ContainmentTest : public ::testing::TestWithParam<Containment> {};

TEST_P(ContainmentTest, BackgroundProcessesDieWithTheProgram) {
  // One background process keeps standard output open, one has redirected it.
  Captured r = run(shell(
      "echo $$; sleep 30 & echo $!; sleep 30 >/dev/null 2>&1 </dev/null & echo $!; echo started",
      GetParam()));
  EXPECT_EQ(r.outcome.failed_step, ProcessStep::kNone);
  EXPECT_EQ(r.outcome.exit_code, 0);
  std::vector<std::string> lines = base::Split(base::TrimSpace(r.out), '\n');
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[3], "started");
  for (int i = 0; i < 3; ++i) {
    // Killed and reaped: no process and no zombie is left.
    EXPECT_EQ(processState(std::stoi(lines[static_cast<size_t>(i)])), 0) << lines[i];
  }
}

TEST_P(ContainmentTest, ContextEndKillsTheTreeAndKeepsOutput) {
  // Cancelled once the script has written everything it writes before its last sleep.
  Captured r = run(shell("echo $$; sleep 30 & echo $!; echo partial >&2; sleep 30", GetParam()),
                   base::Context::Background(), [](const Captured& so_far) {
                     return so_far.err == "partial\n" && pids(so_far.out).size() == 2;
                   });
  EXPECT_TRUE(r.outcome.killed_by_context);
  EXPECT_TRUE(r.outcome.exited);
  EXPECT_EQ(r.outcome.term_signal, SIGKILL);
  EXPECT_EQ(r.outcome.exit_code, 128 + SIGKILL);
  EXPECT_EQ(r.err, "partial\n");
  std::vector<int> started = pids(r.out);
  ASSERT_EQ(started.size(), 2u) << r.out;
  for (int pid : started) EXPECT_EQ(processState(pid), 0) << pid;
}

TEST(JobContainmentTest, TheProcessLimitHolds) {
  JobContainmentInfo info = PrepareJobContainment();
  std::cout << info.description << "\n";
  if (!info.process_limit) GTEST_SKIP() << info.description;
  auto dir = fs::MakeTempDir("zk-limit-");
  ASSERT_TRUE(dir.ok());
  std::string started = fs::Join(*dir, "started");
  // Tries to start 100 background processes; forks beyond the limit fail.
  Captured r = run(shell("i=0; while [ $i -lt 100 ]; do sleep 30 & echo $! >> " + started +
                         "; i=$((i+1)); done; echo all"));
  size_t count = base::Split(base::TrimSpace(*fs::ReadFile(started)), '\n').size();
  EXPECT_LT(count, static_cast<size_t>(kJobMaxProcesses));  // the shell counts too
  EXPECT_GT(count, 10u);
  EXPECT_EQ(r.out.find("all"), std::string::npos) << "the shell was never refused a fork";
  for (const auto& line : base::Split(base::TrimSpace(*fs::ReadFile(started)), '\n')) {
    EXPECT_EQ(processState(std::stoi(line)), 0) << "left running: " << line;
  }
  (void)fs::RemoveAll(*dir);
}

TEST_P(ContainmentTest, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Captured r = run(shell("echo ran", GetParam()), ctx);
  EXPECT_FALSE(r.outcome.started);
  EXPECT_EQ(r.outcome.failed_step, ProcessStep::kStart);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Both, ContainmentTest,
                         ::testing::Values(Containment::kAuto, Containment::kProcessGroup),
                         [](const ::testing::TestParamInfo<Containment>& p) {
                           return p.param == Containment::kAuto ? "Auto" : "ProcessGroup";
                         });

// A script that starts a process in a session of its own (outside the process group) which keeps
// standard output open, and prints that process's id once it has left the group.
std::string escapingScript(const std::string& dir) {
  std::string mark = fs::Join(dir, "escaped");
  return "setsid sh -c 'echo $$ > " + mark +
         "; exec sleep 30' & "
         "while [ ! -s " +
         mark + " ]; do sleep 0.01; done; cat " + mark;
}

TEST(ProcessTest, EscapedProcessHoldingOutputIsBoundedByTheGrace) {
  // Only a cgroup finds a process that left the process group; without one the run still ends
  // after the grace period.
  auto dir = fs::MakeTempDir("zk-proc-");
  ASSERT_TRUE(dir.ok());
  ProcessSpec spec = shell(escapingScript(*dir), Containment::kProcessGroup);
  spec.drain_grace = std::chrono::milliseconds(200);
  Captured r = run(spec);
  EXPECT_EQ(r.outcome.exit_code, 0);
  std::vector<int> started = pids(r.out);
  ASSERT_EQ(started.size(), 1u) << r.out;
  EXPECT_NE(processState(started[0]), 0) << "still running outside the tree";
  kill(started[0], SIGKILL);
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
}

TEST(ProcessTest, CgroupHoldsEscapedProcessesAndIsRemoved) {
  if (!cgroupsAvailable()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  auto dir = fs::MakeTempDir("zk-proc-");
  ASSERT_TRUE(dir.ok());
  Captured r = run(shell(escapingScript(*dir) + "; grep '^0::' /proc/self/cgroup"));
  EXPECT_EQ(r.outcome.exit_code, 0);
  std::vector<std::string> lines = base::Split(base::TrimSpace(r.out), '\n');
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(processState(std::stoi(lines[0])), 0) << "killed with the cgroup and reaped";
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
  std::string rel = lines[1].substr(3);
  EXPECT_TRUE(base::Contains(rel, "/zelkaro-job-")) << rel;
  EXPECT_FALSE(fs::Exists("/sys/fs/cgroup" + rel) || fs::Exists("/sys/fs/cgroup/unified" + rel));
}

// What the program sees of its parent, the supervisor: its executable and its command line
// (arguments joined by spaces), one line each after "ok".
const char* const kShowSupervisor =
    "echo ok; readlink /proc/$PPID/exe; tr '\\0' ' ' < /proc/$PPID/cmdline";
struct Supervisor {
  std::string exe, command_line;
};
Supervisor supervisorOf(const Captured& r) {
  std::vector<std::string> lines = base::Split(r.out, '\n');
  if (lines.size() < 3 || lines[0] != "ok") return {};
  return {lines[1], lines[2]};
}
const char* const kSupervisorImage = "/memfd:zelkaro-job-supervisor (deleted)";

TEST(ProcessTest, TheSupervisorIsASmallImageOfItsOwnNotACopyOfThisProgram) {
  auto dir = fs::MakeTempDir("zk-proc-");
  ASSERT_TRUE(dir.ok());
  const std::string life = fs::Join(*dir, "static-life");
  setenv("ZK_PROCESS_STATIC_LIFE", life.c_str(), 1);
  Captured r = run(shell(kShowSupervisor));
  unsetenv("ZK_PROCESS_STATIC_LIFE");
  EXPECT_EQ(r.outcome.exit_code, 0);
  Supervisor s = supervisorOf(r);
  EXPECT_EQ(s.exe, kSupervisorImage) << r.out;
  EXPECT_TRUE(s.command_line.starts_with("zelkaro-job-supervisor --zelkaro-job-supervisor "))
      << r.out;
  // Neither this program's static initialisers nor its destructors ran anywhere in the run.
  EXPECT_FALSE(fs::Exists(life)) << *fs::ReadFile(life);
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
}

TEST(ProcessTest, WhereTheSupervisorImageCannotRunTheSupervisorIsAFork) {
  auto dir = fs::MakeTempDir("zk-proc-");
  ASSERT_TRUE(dir.ok());
  auto script = [&](const std::string& name, const std::string& text) {
    std::string path = fs::Join(*dir, name);
    EXPECT_TRUE(fs::WriteFile(path, "#!/bin/sh\n" + text, fs::kPrivate).ok());
    chmod(path.c_str(), 0700);
    return path;
  };
  std::string no_mode = script("no-mode", "exit 1\n");
  // Answers the probe, but starts nothing when asked to supervise.
  std::string probe_only =
      script("probe-only", "[ \"$2\" = probe ] && printf '%s' '" +
                               std::string(detail::kSupervisorProbeReply) + "'\nexit 0\n");
  auto self = ExecutablePath();
  ASSERT_TRUE(self.ok());
  struct Case {
    std::string image;       // empty: the built-in one
    std::string supervisor;  // its executable; empty: the start fails
  } cases[] = {
      {"", kSupervisorImage},
      {fs::Join(*dir, "missing"), *self},
      {no_mode, *self},
      {probe_only, ""},
  };
  for (const auto& c : cases) {
    detail::setSupervisorImageForTesting(c.image.empty() ? nullptr : c.image.c_str());
    Captured r = run(shell(kShowSupervisor));
    if (c.supervisor.empty()) {
      EXPECT_EQ(r.outcome.failed_step, ProcessStep::kStart) << c.image;
      EXPECT_FALSE(r.outcome.started) << c.image;
      ASSERT_TRUE(r.outcome.error.has_value()) << c.image;
      EXPECT_EQ(r.outcome.error->Text(),
                "fork/exec /bin/sh: the run's supervisor ended before starting it");
      continue;
    }
    EXPECT_EQ(r.outcome.exit_code, 0) << c.image;
    EXPECT_EQ(supervisorOf(r).exe, c.supervisor) << c.image << ": " << r.out;
  }
  detail::setSupervisorImageForTesting(nullptr);
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
}

// Run in a child copy of this test binary by AgentDeathKillsTheTree: starts a long job and blocks.
TEST(ProcessHelper, LongJob) {
  std::string dir =
      std::getenv("ZK_PROCESS_HELPER_DIR") ? std::getenv("ZK_PROCESS_HELPER_DIR") : "";
  if (dir.empty()) GTEST_SKIP() << "only run as a helper process";
  ASSERT_TRUE(
      fs::WriteFile(fs::Join(dir, "agent"), std::to_string(ProcessId()), fs::kPrivate).ok());
  std::string job = fs::Join(dir, "job");
  RunProcess(base::Context::Background(), shell("sleep 30 & echo $! > " + job + ".tmp; mv " + job +
                                                ".tmp " + job + "; sleep 30"));
}

TEST(ProcessTest, AgentDeathKillsTheTree) {
  // Like a job object closed with its owner: when the agent dies, its running jobs die too.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the helper copy of this binary cannot map its sanitizer shadow within the "
                  "job's memory limit";
#endif
  auto dir = fs::MakeTempDir("zk-proc-");
  ASSERT_TRUE(dir.ok());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  setenv("ZK_PROCESS_HELPER_DIR", dir->c_str(), 1);
  ProcessSpec helper;
  helper.program = *exe;
  helper.args = {"--gtest_filter=ProcessHelper.LongJob"};
  helper.containment = Containment::kProcessGroup;
  ProcessOutcome outcome;
  auto [helper_ctx, stop_helper] = base::Context::WithCancel(base::Context::Background());
  std::thread agent([&, ctx = helper_ctx] { outcome = RunProcess(ctx, helper); });

  auto wait_for = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) usleep(10000);
    return done();
  };
  std::string job_file = fs::Join(*dir, "job");
  bool started = wait_for([&] { return fs::Exists(job_file); });
  unsetenv("ZK_PROCESS_HELPER_DIR");
  if (!started) {
    stop_helper();
    agent.join();
    FAIL() << "the helper did not start its job";
  }
  int agent_pid = std::stoi(*fs::ReadFile(fs::Join(*dir, "agent")));
  int job_pid = std::stoi(base::TrimSpace(*fs::ReadFile(job_file)));
  EXPECT_NE(processState(job_pid), 0);
  kill(agent_pid, SIGKILL);
  agent.join();
  EXPECT_EQ(outcome.term_signal, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return processState(job_pid) == 0; })) << "job process survived";
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
}

// A detached program is nobody's child here and has a session of its own, the null device as its
// standard streams and no other descriptor, and no signal blocked or ignored, whatever the
// starting thread had.
TEST(DetachedProcessTest, LeavesTheCallersSessionDescriptorsAndSignals) {
  auto dir = fs::MakeTempDir("zk-detached-");
  ASSERT_TRUE(dir.ok());
  const std::string ready = fs::Join(*dir, "ready");
  int inheritable = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inheritable, 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old_action);
  auto pid = StartDetached(ZK_TEST_CHILD, {"touch", ready, "sleep", "60000"});
  sigaction(SIGUSR1, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(inheritable);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();

  // Looked at once the program runs its own code (its loader has closed what it opened).
  for (int i = 0; i < 6000 && !fs::Exists(ready); ++i) usleep(10000);
  ASSERT_TRUE(fs::Exists(ready));
  (void)fs::RemoveAll(*dir);
  const std::string proc = "/proc/" + std::to_string(*pid);
  EXPECT_EQ(getsid(*pid), *pid);
  EXPECT_NE(getsid(*pid), getsid(0));
  auto stat = fs::ReadFile(proc + "/stat");
  ASSERT_TRUE(stat.ok());
  std::vector<std::string> fields = base::Split(stat->substr(stat->rfind(')') + 2), ' ');
  ASSERT_GE(fields.size(), 2u);
  EXPECT_NE(std::stoi(fields[1]), getpid());  // the parent
  auto fds = fs::ListDir(proc + "/fd");
  ASSERT_TRUE(fds.ok());
  std::sort(fds->begin(), fds->end());
  EXPECT_EQ(*fds, (std::vector<std::string>{"0", "1", "2"}));
  for (const std::string& fd : *fds) {
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + fd).string(), "/dev/null") << fd;
  }
  auto status = fs::ReadFile(proc + "/status");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(base::Contains(*status, "\nSigBlk:\t0000000000000000\n")) << *status;
  EXPECT_TRUE(base::Contains(*status, "\nSigIgn:\t0000000000000000\n")) << *status;

  auto waiter = ProcessWaiter::Open(*pid);
  ASSERT_TRUE(waiter.ok()) << waiter.error().Text();
  EXPECT_FALSE(*waiter->Wait(std::chrono::milliseconds(0)));
  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(*waiter->Wait(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace zelkaro::platform
