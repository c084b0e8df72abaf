// Runs the built zelkaro-devservices as a separate process and controls real programs as its
// services through the development service-manager backend (platform::ConnectDevServices).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/devservices.h"
#include "platform/fs.h"
#include "platform/service.h"

namespace zelkaro::platform {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using base::json::Json;

const std::string kSupervisor = ZK_DEVSERVICES_BINARY;
const std::string kProbe = ZK_DEVSERVICES_PROBE;
constexpr auto kPatience = 30s;  // how long a test waits for something that must happen

struct Outcome {
  int code = -1;
  std::string output;  // standard output and standard error
};

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& output) {
  std::vector<std::string> text = {program};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Joined(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

// The value of the line "NAME=value" in text, empty when there is none.
std::string LineValue(const std::string& text, const std::string& name) {
  for (const std::string& line : base::Split(text, '\n')) {
    if (base::StartsWith(line, name + "=")) return line.substr(name.size() + 1);
  }
  return "";
}

// Whether the texts appear in order in text.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
    at += p.size();
  }
  return true;
}

class DevServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("devservices-");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    state_ = fs::Join(root_, "state");
  }
  void TearDown() override {
    StopSupervisor();
    (void)fs::RemoveAll(root_);
  }

  // Starts the supervisor on the state directory and waits until it answers.
  void StartSupervisor(const std::string& kill_after = "30s") {
    supervisor_ =
        Spawn(kSupervisor, {"-kill-after", kill_after, state_}, fs::Join(root_, "supervisor.out"));
    ASSERT_GT(supervisor_, 0);
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!DevServicesCall(Socket(), R"({"op":"list"})").ok()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the supervisor does not answer";
      std::this_thread::sleep_for(10ms);
    }
  }
  // SIGTERM, then the supervisor's exit status.
  int StopSupervisor() {
    if (supervisor_ <= 0) return -1;
    ::kill(supervisor_, SIGTERM);
    int code = WaitExit(supervisor_);
    supervisor_ = -1;
    return code;
  }
  // Runs the program's command form to its end.
  Outcome Command(const std::vector<std::string>& args) {
    const std::string out = fs::Join(root_, "command.out");
    Outcome o;
    o.code = WaitExit(Spawn(kSupervisor, args, out));
    auto text = fs::ReadFile(out);
    o.output = text.ok() ? *text : "";
    return o;
  }

  std::string Socket() const { return fs::Join(state_, "control.sock"); }
  std::string Path(const std::string& name) const { return fs::Join(root_, name); }
  void Touch(const std::string& name) {
    ASSERT_TRUE(fs::WriteFile(Path(name), "", fs::kPrivate).ok());
  }
  std::string StateFile(const std::string& name) const {
    auto text = fs::ReadFile(fs::Join(state_, name));
    return text.ok() ? *text : "";
  }

  static ServiceDefinition Probe(std::vector<std::string> args, std::string display_name = "") {
    return ServiceDefinition{kProbe, std::move(args), std::move(display_name), "", false};
  }
  std::unique_ptr<Service> Create(const std::string& name, const ServiceDefinition& definition) {
    auto s = ConnectDevServices(Socket())->Create(name, definition);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Service> Open(const std::string& name) {
    auto s = ConnectDevServices(Socket())->Open(name);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static ServiceStatus Query(Service& service) {
    auto st = service.QueryStatus();
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return st.ok() ? *st : ServiceStatus{};
  }
  // The status once the service is in the state (the last status seen when it never gets there).
  static ServiceStatus WaitState(Service& service, uint32_t state) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    ServiceStatus last;
    for (;;) {
      auto st = service.QueryStatus();
      EXPECT_TRUE(st.ok()) << st.error().Text();
      if (!st.ok()) return last;
      last = *st;
      if (last.state == state || std::chrono::steady_clock::now() > until) return last;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool WaitForLog(const std::string& line) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (StateFile("devservices.log").find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static void ExpectError(const base::Status& st, ErrorKind kind, const std::string& text) {
    ASSERT_FALSE(st.ok()) << "expected: " << text;
    EXPECT_TRUE(st.error().Is(kind)) << st.error().Text();
    EXPECT_EQ(st.error().Text(), text);
  }

  std::string root_, state_;
  pid_t supervisor_ = -1;
};

TEST_F(DevServices, StatesFollowTheProgramsReadinessAndTheStopRequest) {
  StartSupervisor();
  std::vector<std::string> args = {
      "env",        "INVOCATION_ID", "env",       "NOTIFY_SOCKET", "env",  "ZELKARO_DEV_SERVICES",
      "wait",       Path("ready"),   "notify",    "READY=1",       "term", "notify",
      "STOPPING=1", "wait",          Path("end"), "exit",          "7"};
  auto svc = Create("probe", Probe(args, "Probe service"));
  ASSERT_TRUE(svc);

  auto config = svc->QueryConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->binary_path, Joined(kProbe, args));
  EXPECT_EQ(config->display_name, "Probe service");

  ServiceStatus st = Query(*svc);
  EXPECT_EQ(st.state, kServiceStopped);
  EXPECT_EQ(st.process_id, 0u);
  ExpectError(svc->Stop(), ErrorKind::kGeneric, "service not running");

  ASSERT_TRUE(svc->Start().ok());
  st = Query(*svc);  // the probe waits for the file "ready" before READY=1
  EXPECT_EQ(st.state, kServiceStartPending);
  const uint32_t pid = st.process_id;
  EXPECT_GT(pid, 0u);
  ExpectError(svc->Start(), ErrorKind::kGeneric, "service already running");

  Touch("ready");
  st = WaitState(*svc, kServiceRunning);
  EXPECT_EQ(st.state, kServiceRunning);
  EXPECT_EQ(st.process_id, pid);
  ExpectError(svc->Start(), ErrorKind::kGeneric, "service already running");

  ASSERT_TRUE(svc->Stop().ok());
  st = Query(*svc);  // the probe waits for the file "end" after STOPPING=1
  EXPECT_EQ(st.state, kServiceStopPending);
  EXPECT_EQ(st.process_id, pid);

  Touch("end");
  st = WaitState(*svc, kServiceStopped);
  EXPECT_EQ(st.state, kServiceStopped);
  EXPECT_EQ(st.process_id, 0u);
  EXPECT_EQ(st.win32_exit_code, 7u);
  ExpectError(svc->Stop(), ErrorKind::kGeneric, "service not running");

  // The environment of a systemd service, and the supervisor to reach from inside; the output
  // went to <name>.out.
  std::string out = StateFile("probe.out");
  const std::string id = LineValue(out, "INVOCATION_ID");
  EXPECT_EQ(id.size(), 32u) << out;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << out;
  const std::string notify = LineValue(out, "NOTIFY_SOCKET");
  EXPECT_TRUE(base::StartsWith(notify, state_ + "/notify-") && base::EndsWith(notify, ".sock"))
      << out;
  EXPECT_NE(out.find("ZELKARO_DEV_SERVICES=" + Socket() + "\n"), std::string::npos) << out;
  std::string log = StateFile("devservices.log");
  EXPECT_TRUE(InOrder(log, {"probe created", "probe start-pending (pid " + std::to_string(pid),
                            "probe running (READY=1)", "probe stop-pending (stop requested)",
                            "probe stopped (exit code 7)"}))
      << log;
}

// The agent's own service host (READY=1 at start, STOPPING=1 and the end at SIGTERM), run twice.
TEST_F(DevServices, HostedProgramRunsAndStopsAgain) {
  StartSupervisor();
  auto svc = Create("hosted", ServiceDefinition{ZK_TEST_SERVICE, {"hosted"}, "Hosted", "", false});
  ASSERT_TRUE(svc);
  uint32_t previous_pid = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(svc->Start().ok());
    ServiceStatus st = WaitState(*svc, kServiceRunning);
    ASSERT_EQ(st.state, kServiceRunning);
    EXPECT_NE(st.process_id, previous_pid);
    previous_pid = st.process_id;
    ASSERT_TRUE(svc->Stop().ok());
    st = WaitState(*svc, kServiceStopped);
    EXPECT_EQ(st.state, kServiceStopped);
    EXPECT_EQ(st.win32_exit_code, 0u);
  }
}

TEST_F(DevServices, ProgramWithoutReadinessStaysStartPendingUntilItEnds) {
  StartSupervisor();
  auto svc = Create("quiet", Probe({"notify", "STATUS=working", "wait", Path("go"), "exit", "3"}));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  EXPECT_EQ(Query(*svc).state, kServiceStartPending);
  Touch("go");
  ServiceStatus end = WaitState(*svc, kServiceStopped);
  EXPECT_EQ(end.state, kServiceStopped);
  EXPECT_EQ(end.win32_exit_code, 3u);
  EXPECT_EQ(StateFile("devservices.log").find("quiet running"), std::string::npos);
}

TEST_F(DevServices, ProgramThatIgnoresTheStopIsKilledAfterTheKillTimeOut) {
  StartSupervisor("200ms");
  auto svc = Create("stubborn", Probe({"ignore-term", "notify", "READY=1", "hang"}));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_EQ(WaitState(*svc, kServiceRunning).state, kServiceRunning);
  ASSERT_TRUE(svc->Stop().ok());
  ServiceStatus st = WaitState(*svc, kServiceStopped);
  EXPECT_EQ(st.state, kServiceStopped);
  EXPECT_EQ(st.win32_exit_code, 9u);  // the signal number, as systemd reports it
  EXPECT_TRUE(InOrder(StateFile("devservices.log"),
                      {"stubborn did not stop in time: SIGKILL to its process group",
                       "stubborn stopped (killed by signal 9)"}));
}

TEST_F(DevServices, ChangedProgramRunsAtTheNextStart) {
  StartSupervisor();
  auto svc = Create("changing", Probe({"exit", "1"}, "Before"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  EXPECT_EQ(WaitState(*svc, kServiceStopped).win32_exit_code, 1u);

  ASSERT_TRUE(svc->ChangeConfig(Probe({"exit", "5"}, "After")).ok());
  auto config = svc->QueryConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->binary_path, kProbe + " exit 5");
  EXPECT_EQ(config->display_name, "After");
  ASSERT_TRUE(svc->Start().ok());
  EXPECT_EQ(WaitState(*svc, kServiceStopped).win32_exit_code, 5u);

  auto missing = ConnectDevServices(Socket())->Open("nosuch");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
}

TEST_F(DevServices, DeleteRemovesTheRegistrationAndStopsTheRun) {
  StartSupervisor();
  auto manager = ConnectDevServices(Socket());
  auto svc = Create("gone", Probe({"notify", "READY=1", "term", "exit", "4"}));
  ASSERT_TRUE(svc);
  auto again = manager->Create("gone", Probe({"exit", "0"}));
  ASSERT_FALSE(again.ok());
  ExpectError(again.error(), ErrorKind::kExist, "service gone already exists");

  ASSERT_TRUE(svc->Start().ok());
  ASSERT_EQ(WaitState(*svc, kServiceRunning).state, kServiceRunning);  // SIGTERM is blocked
  ASSERT_TRUE(svc->Delete().ok());
  auto opened = manager->Open("gone");
  ASSERT_FALSE(opened.ok());
  ExpectError(opened.error(), ErrorKind::kNotExist, "service gone does not exist");
  auto st = svc->QueryStatus();
  ASSERT_FALSE(st.ok());
  ExpectError(st.error(), ErrorKind::kNotExist, "service gone does not exist");
  ExpectError(svc->Delete(), ErrorKind::kNotExist, "service gone does not exist");
  EXPECT_TRUE(WaitForLog("gone stopped (exit code 4)"));

  // The name is free again, also across a restart.
  ASSERT_TRUE(Create("gone", Probe({"exit", "0"})));
  EXPECT_EQ(StopSupervisor(), 0);
  StartSupervisor();
  EXPECT_TRUE(Open("gone"));
}

TEST_F(DevServices, RegistrySurvivesARestartAndAutomaticServicesStart) {
  StartSupervisor();
  ASSERT_TRUE(Create("auto", ServiceDefinition{ZK_TEST_SERVICE, {"auto"}, "Auto", "", true}));
  auto manual = Create("manual", Probe({"exit", "0"}, "Manual"));
  ASSERT_TRUE(manual);
  ASSERT_TRUE(manual->ChangeConfig(Probe({"exit", "6"}, "Manual changed")).ok());
  auto running = Create("running", Probe({"notify", "READY=1", "term", "exit", "0"}));
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->Start().ok());
  const uint32_t old_pid = WaitState(*running, kServiceRunning).process_id;
  ASSERT_GT(old_pid, 0u);

  // The supervisor ends its services before it ends itself.
  EXPECT_EQ(StopSupervisor(), 0);
  errno = 0;
  EXPECT_EQ(::kill(static_cast<pid_t>(old_pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);

  StartSupervisor();
  auto automatic = Open("auto");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(WaitState(*automatic, kServiceRunning).state, kServiceRunning);
  auto config = automatic->QueryConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->binary_path, std::string(ZK_TEST_SERVICE) + " auto");
  EXPECT_EQ(config->display_name, "Auto");

  manual = Open("manual");
  ASSERT_TRUE(manual);
  EXPECT_EQ(Query(*manual).state, kServiceStopped);
  config = manual->QueryConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->binary_path, kProbe + " exit 6");
  EXPECT_EQ(config->display_name, "Manual changed");

  running = Open("running");
  ASSERT_TRUE(running);
  EXPECT_EQ(Query(*running).state, kServiceStopped);  // not marked for automatic start
}

TEST_F(DevServices, ProblemsOfTheRunAreErrorsButNeverAMissingService) {
  // No supervisor listens.
  auto opened = ConnectDevServices(Path("none.sock"))->Open("x");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().Is(ErrorKind::kNotExist));
  EXPECT_TRUE(
      base::StartsWith(opened.error().Text(),
                       "service supervisor " + base::Quote(Path("none.sock")) + ": connect: "))
      << opened.error().Text();

  // A program that is not there.
  StartSupervisor();
  auto svc = Create("missing", ServiceDefinition{Path("no-such-program"), {}, "", "", false});
  ASSERT_TRUE(svc);
  auto st = svc->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(st.error().Text(), "exec " + Path("no-such-program") + ": no such file or directory");
  EXPECT_EQ(Query(*svc).state, kServiceStopped);
}

std::string ErrorLine(const std::string& kind, const std::string& text) {
  Json a = Json::object();
  a["ok"] = false;
  a["kind"] = kind;
  a["error"] = text;
  return base::json::Dump(a);
}

TEST_F(DevServices, RequestsAreCheckedOneLineAtATime) {
  StartSupervisor();
  ASSERT_TRUE(Create("svc", Probe({"exit", "0"})));
  const std::string invalid = "invalid request: ";
  struct Case {
    const char* what;
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello", ErrorLine("generic", invalid + "not a JSON object")},
      {"empty line", "", ErrorLine("generic", invalid + "not a JSON object")},
      {"array", "[1]", ErrorLine("generic", invalid + "not a JSON object")},
      {"two values", R"({"op":"list"} {})", ErrorLine("generic", invalid + "not a JSON object")},
      {"op missing", R"({"name":"svc"})", ErrorLine("generic", invalid + R"("op" missing)")},
      {"op not a string", R"({"op":1})",
       ErrorLine("generic", invalid + R"("op" must be a string)")},
      {"unknown op", R"({"op":"restart","name":"svc"})",
       ErrorLine("generic", invalid + R"(unknown op "restart")")},
      {"unknown field", R"({"op":"query","name":"svc","force":true})",
       ErrorLine("generic", invalid + R"(unknown field "force")")},
      {"definition with start", R"({"op":"start","name":"svc","program":"/bin/true"})",
       ErrorLine("generic", invalid + R"(unknown field "program")")},
      {"name with list", R"({"op":"list","name":"svc"})",
       ErrorLine("generic", invalid + R"(unknown field "name")")},
      {"name missing", R"({"op":"query"})", ErrorLine("generic", invalid + R"("name" missing)")},
      {"name with a space", R"({"op":"query","name":"a b"})",
       ErrorLine("generic", invalid + R"(invalid service name "a b")")},
      {"name with a slash", R"({"op":"query","name":"../x"})",
       ErrorLine("generic", invalid + R"(invalid service name "../x")")},
      {"empty name", R"({"op":"query","name":""})",
       ErrorLine("generic", invalid + R"(invalid service name "")")},
      {"name of 81 characters", R"({"op":"query","name":")" + std::string(81, 'a') + R"("})",
       ErrorLine("generic", invalid + "invalid service name \"" + std::string(81, 'a') + "\"")},
      {"name not a string", R"({"op":"query","name":5})",
       ErrorLine("generic", invalid + R"(invalid service name "5")")},
      {"name of 80 characters", R"({"op":"open","name":")" + std::string(80, 'a') + R"("})",
       ErrorLine("not_exist", "service " + std::string(80, 'a') + " does not exist")},
      {"every allowed character", R"({"op":"open","name":"aZ09._-@"})",
       ErrorLine("not_exist", "service aZ09._-@ does not exist")},
      {"program missing", R"({"op":"create","name":"new"})",
       ErrorLine("generic", invalid + R"("program" missing)")},
      {"relative program", R"({"op":"create","name":"new","program":"bin/x"})",
       ErrorLine("generic", invalid + R"("program" must be an absolute path)")},
      {"program not a string", R"({"op":"create","name":"new","program":["/bin/x"]})",
       ErrorLine("generic", invalid + R"("program" must be a string)")},
      {"program with NUL", R"({"op":"create","name":"new","program":"/bin/x\u0000y"})",
       ErrorLine("generic", invalid + R"("program" must not contain NUL)")},
      {"argument not a string", R"({"op":"create","name":"new","program":"/bin/x","args":["a",1]})",
       ErrorLine("generic", invalid + R"("args" must be an array of strings)")},
      {"arguments an object", R"({"op":"change","name":"svc","program":"/bin/x","args":{"a":"b"}})",
       ErrorLine("generic", invalid + R"("args" must be an array of strings)")},
      {"argument with NUL", R"({"op":"create","name":"new","program":"/bin/x","args":["\u0000"]})",
       ErrorLine("generic", invalid + R"("args" must not contain NUL)")},
      {"display name not a string",
       R"({"op":"create","name":"new","program":"/bin/x","display_name":1})",
       ErrorLine("generic", invalid + R"("display_name" must be a string)")},
      {"automatic start not a boolean",
       R"({"op":"create","name":"new","program":"/bin/x","automatic_start":"yes"})",
       ErrorLine("generic", invalid + R"("automatic_start" must be a boolean)")},
      {"line too long", R"({"op":"list",)" + std::string(70000, ' ') + "}",
       ErrorLine("generic", invalid + "line longer than 65536 bytes")},
      {"unknown service", R"({"op":"start","name":"nosuch"})",
       ErrorLine("not_exist", "service nosuch does not exist")},
      {"name taken", R"({"op":"create","name":"svc","program":"/bin/x"})",
       ErrorLine("exist", "service svc already exists")},
      {"stop of a stopped service", R"({"op":"stop","name":"svc"})",
       ErrorLine("generic", "service not running")},
      {"query", R"({"op":"query","name":"svc"})",
       R"({"ok":true,"state":1,"process_id":0,"win32_exit_code":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = DevServicesCall(Socket(), c.line);
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    EXPECT_EQ(*answer, c.answer);
  }

  // A client that leaves without a whole line is dropped; the others are served.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Socket().c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, "{\"op\":", 6, MSG_NOSIGNAL), 6);
  ::close(fd);

  // Nothing invalid was registered.
  auto answer = DevServicesCall(Socket(), R"({"op":"list"})");
  ASSERT_TRUE(answer.ok());
  auto list = base::json::Parse(*answer);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)["services"].size(), 1u) << *answer;
  EXPECT_EQ((*list)["services"][0]["name"], "svc");
}

TEST_F(DevServices, CommandLineRegistersAndControlsServices) {
  StartSupervisor();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;  // a part of the output
  };
  auto run = [this](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(base::Join(c.args, " "));
      Outcome o = Command(c.args);
      EXPECT_EQ(o.code, c.code) << o.output;
      EXPECT_NE(o.output.find(c.output), std::string::npos) << o.output;
    }
  };
  run({
      {{state_, "ctl", "-display-name", "Ctl probe", "create", "ctl-svc", kProbe, "notify",
        "READY=1", "term", "exit", "2"},
       0,
       R"({"ok":true,"program":")" + kProbe +
           R"(","args":["notify","READY=1","term","exit","2"],)"
           R"("display_name":"Ctl probe")"},
      {{state_, "ctl", "config", "ctl-svc"}, 0, R"("display_name":"Ctl probe")"},
      {{state_, "ctl", "start", "ctl-svc"}, 0, R"({"ok":true,"state":2,)"},
      {{state_, "ctl", "start", "ctl-svc"}, 1, R"("error":"service already running")"},
      {{state_, "ctl", "list"}, 0, R"("name":"ctl-svc",)"},
  });
  auto svc = Open("ctl-svc");
  ASSERT_TRUE(svc);
  ASSERT_EQ(WaitState(*svc, kServiceRunning).state, kServiceRunning);  // SIGTERM is blocked
  run({
      {{state_, "ctl", "stop", "ctl-svc"}, 0, R"({"ok":true,"state":3,)"},
      {{state_, "ctl", "open", "nosuch"}, 1, R"("kind":"not_exist")"},
      {{state_, "ctl", "fly", "ctl-svc"}, 2, "usage: zelkaro-devservices"},
      {{state_, "ctl", "query"}, 2, "usage: zelkaro-devservices"},
      {{"-kill-after", "soon", state_}, 2, "invalid -kill-after \"soon\""},
      {{state_}, 1, "another supervisor listens on " + base::Quote(Socket())},
      {{Path("elsewhere"), "ctl", "list"}, 1, "service supervisor "},
  });
  EXPECT_EQ(WaitState(*svc, kServiceStopped).win32_exit_code, 2u);
}

}  // namespace
}  // namespace zelkaro::platform
