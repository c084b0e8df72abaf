// Round trip of a "status" job over one live agent connection: the real agent, enrolled by the
// development broker, reconnects to a broker played by this program on the same address, which
// writes each job.execute and reads its job.result directly on the connection (no admin API or
// job queue in between). Floors measured in the same run: a message echoed over a TLS WebSocket on
// loopback, and two 4 KiB write+fdatasync rounds in the agent's state directory (what the ledger
// must do per job). The agent's own cost is the round trip minus both floors.
//
//   build/release/bench/status_live [jobs=500] [runs=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "ids/ids.h"
#include "net/server.h"
#include "net/websocket.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"
#include "wire/wire.h"

using namespace zelkaro;
using namespace std::chrono_literals;
namespace json = base::json;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User plus system CPU time of every thread of a process so far, in ms.
double ProcessCpuMs(int pid) {
  auto stat = platform::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  // The fields after the command name (which may hold blanks) in parentheses.
  std::istringstream in(stat->substr(stat->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The agent's connection, handed from the server's handler to the benchmark.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  net::WsConnection* conn = nullptr;
  bool done = false;
};

std::string Accept(const std::string& hello_id) {
  wire::Accept a;
  a.Type = wire::kTypeAccept;
  a.MessageID = ids::New("m_");
  a.CorrelationID = hello_id;
  a.SelectedMessageVersion = 1;
  a.OperatingMode = "normal";
  a.ServerTime = base::Time::Now();
  a.HeartbeatSeconds = 30;
  a.PolicyRevision = 4;
  return json::Marshal(a);
}

std::string StatusJob(const std::string& correlation) {
  wire::JobRequest r;
  r.JobID = ids::New("job_");
  r.AuthorizationID = ids::New("auth_");
  r.Profile = "status";
  r.NotBefore = base::Time::Now().Add(-60s);
  r.ExpiresAt = base::Time::Now().Add(600s);
  r.TimeoutSeconds = 30;
  return json::Marshal(
      wire::NewEnvelope(wire::kTypeJobExecute, correlation, json::RawJson(json::Marshal(r))));
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::stoi(argv[1]) : 500;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  itest::TempDir tmp;
  auto broker = std::make_unique<itest::Broker>(tmp.Sub("broker"),
                                                std::vector<std::string>{"--auto-approve"});
  itest::Agent agent(tmp.Sub("agent"), "a_bench_live", *broker);
  agent.timings = "backoff_max=1s";
  auto& proc = agent.Start();
  if (proc.WaitFor("connected operating_mode=", 60s) == std::string::npos) {
    std::fprintf(stderr, "agent did not connect:\n%s\n", proc.Output().c_str());
    return 1;
  }
  const std::string dir = broker->dir();
  const std::string port = broker->Port();
  broker->Stop();

  Handoff handoff;
  net::ServerOptions opts;
  opts.port = static_cast<uint16_t>(std::stoi(port));
  opts.certificate_chain_pem = *platform::fs::ReadFile(dir + "/server.pem");
  opts.private_key_pem = *platform::fs::ReadFile(dir + "/server-key.pem");
  opts.client_ca_pem = *platform::fs::ReadFile(dir + "/ca.pem");
  opts.client_cert_mode = net::ClientCertMode::kRequire;
  opts.ws_routes["/v1/agent"].serve = [&](std::unique_ptr<net::WsConnection> conn,
                                          const net::ServerRequest&) {
    auto hello = conn->Read();
    wire::Hello h;
    if (!hello.ok() || !json::Unmarshal(hello->data, h).ok()) return;
    if (!conn->WriteText(Accept(h.MessageID)).ok()) return;
    std::unique_lock lock(handoff.mu);
    handoff.conn = conn.get();
    handoff.cv.notify_all();
    handoff.cv.wait(lock, [&] { return handoff.done; });
  };
  auto server = net::Server::Start(opts);
  if (!server.ok()) {
    std::fprintf(stderr, "listen: %s\n", server.error().Text().c_str());
    return 1;
  }
  net::WsConnection* conn = nullptr;
  {
    std::unique_lock lock(handoff.mu);
    if (!handoff.cv.wait_for(lock, 60s, [&] { return handoff.conn != nullptr; })) {
      std::fprintf(stderr, "agent did not reconnect:\n%s\n", proc.Output().c_str());
      return 1;
    }
    conn = handoff.conn;
  }

  // The echo floor: a TLS WebSocket on loopback with the same server certificate.
  net::ServerOptions echo_opts;
  echo_opts.certificate_chain_pem = opts.certificate_chain_pem;
  echo_opts.private_key_pem = *platform::fs::ReadFile(dir + "/server-key.pem");
  echo_opts.ws_routes["/echo"].serve = [](std::unique_ptr<net::WsConnection> c,
                                          const net::ServerRequest&) {
    for (;;) {
      auto m = c->Read();
      if (!m.ok() || !c->WriteText(std::move(m->data)).ok()) return;
    }
  };
  auto echo_server = net::Server::Start(echo_opts);
  net::WsDialOptions dial;
  dial.tls.ca_pem = *platform::fs::ReadFile(dir + "/root-ca.pem");
  dial.tls.server_name = "localhost";
  auto echo = net::WsConnection::Dial(
      base::Context::Background(),
      "wss://127.0.0.1:" + std::to_string((*echo_server)->port()) + "/echo", dial);
  if (!echo.ok()) {
    std::fprintf(stderr, "echo: %s\n", echo.error().Text().c_str());
    return 1;
  }
  const std::string fsync_file = agent.StateDir() + "/bench-fsync";
  int fd = ::open(fsync_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const std::string page(4096, 'x');

  std::vector<double> status_runs, echo_runs, fsync_runs, cpu_runs;
  const int agent_pid = proc.Pid();
  const std::string sample = StatusJob("c_sample00000000000");
  for (int run = 0; run < runs; ++run) {
    std::vector<double> status_ms, echo_ms, fsync_ms;
    const double cpu_start = ProcessCpuMs(agent_pid);
    for (int i = 0; i < jobs; ++i) {
      const std::string correlation = ids::New("c_");
      const std::string job = StatusJob(correlation);
      auto t0 = Clock::now();
      if (!conn->WriteText(job).ok()) return 1;
      // The round trip ends when the answer has been read, as the echo's does; telling what it
      // is (parsing it here) is not the agent's time.
      Clock::time_point answered;
      for (;;) {
        auto m = conn->Read();
        answered = Clock::now();
        if (!m.ok()) {
          std::fprintf(stderr, "read: %s\n", m.error().Text().c_str());
          return 1;
        }
        wire::Envelope env;
        if (json::Unmarshal(m->data, env).ok() && env.Type == wire::kTypeJobResult &&
            env.CorrelationID == correlation) {
          break;
        }
      }
      status_ms.push_back(Ms(answered - t0));

      t0 = Clock::now();
      if (!(*echo)->WriteText(sample).ok() || !(*echo)->Read().ok()) return 1;
      echo_ms.push_back(Ms(Clock::now() - t0));

      t0 = Clock::now();
      for (int k = 0; k < 2; ++k) {
        if (::pwrite(fd, page.data(), page.size(), 0) < 0 || ::fdatasync(fd) != 0) return 1;
      }
      fsync_ms.push_back(Ms(Clock::now() - t0));
    }
    status_runs.push_back(Median(status_ms));
    echo_runs.push_back(Median(echo_ms));
    fsync_runs.push_back(Median(fsync_ms));
    // The agent is idle between round trips, so its CPU time over the run is that of the jobs.
    cpu_runs.push_back((ProcessCpuMs(agent_pid) - cpu_start) / jobs);
  }
  ::close(fd);
  std::vector<double> own;
  for (int r = 0; r < runs; ++r) {
    own.push_back(status_runs[static_cast<size_t>(r)] - echo_runs[static_cast<size_t>(r)] -
                  fsync_runs[static_cast<size_t>(r)]);
  }
  auto line = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s min %7.3f  median %7.3f  max %7.3f ms\n", what, v.front(), v[v.size() / 2],
                v.back());
  };
  std::printf("status round trip over a live connection: %d runs of %d jobs (medians per run)\n",
              runs, jobs);
  line("status job round trip", status_runs);
  line("floor: TLS WebSocket echo", echo_runs);
  line("floor: 2 x (4 KiB write + fdatasync)", fsync_runs);
  line("agent's own cost", own);
  line("agent CPU per job (user+system)", cpu_runs);
  {
    std::lock_guard lock(handoff.mu);
    handoff.done = true;
    handoff.cv.notify_all();
  }
  return 0;
}
