// The agent's memory and descriptors under load, through the development broker and the real
// agent over mutual TLS on loopback:
//   1. resident memory after 100 status jobs, then after 10,000 (does a long-lived agent grow?);
//   2. a burst of concurrent shell jobs: most descriptors held at once, every job answered once;
//   3. resident memory a minute after that burst, when the agent is idle again.
//
//   build/release/bench/agent_memory [status_jobs=10000] [burst=1000] [idle_seconds=60]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "ids/ids.h"
#include "net/https_client.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

using namespace zelkaro;
using namespace std::chrono_literals;
using base::json::Json;

namespace {

int Descriptors(int pid) {
  auto list = platform::fs::ListDir("/proc/" + std::to_string(pid) + "/fd");
  return list.ok() ? static_cast<int>(list->size()) : -1;
}

class Admin {
 public:
  explicit Admin(const itest::Broker& broker)
      : serve_(*base::json::Parse(*platform::fs::ReadFile(broker.dir() + "/serve.json"))),
        token_(base::TrimSpace(*platform::fs::ReadFile(broker.dir() + "/admin-token"))),
        tls_{*platform::fs::ReadFile(broker.dir() + "/ca.pem"), "localhost", std::nullopt} {}

  base::Result<Json> Call(const std::string& method, const std::string& path, const Json& body) {
    net::HttpRequest http;
    http.method = method;
    http.url = "https://" + serve_["admin"].get<std::string>() + path;
    http.headers = {{"Authorization", "Bearer " + token_}};
    if (!body.is_null()) {
      http.headers.emplace_back("Content-Type", "application/json");
      http.body = base::json::Dump(body);
    }
    http.max_response_bytes = 1 << 30;
    auto res = net::HttpsDo(base::Context::Background(), tls_, http);
    if (!res.ok()) return res.error();
    return base::json::Parse(res->body);
  }

  // Queues a job without waiting for its result.
  bool Post(const std::string& profile, const std::string& script) {
    Json req;
    req["job_id"] = ids::New("job_");
    req["authorization_id"] = ids::New("auth_");
    req["profile"] = profile;
    req["script"] = script;
    req["not_before"] = base::Time::Now().Add(-60s).Format();
    req["expires_at"] = base::Time::Now().Add(3600s).Format();
    req["timeout_seconds"] = 600;
    Json body{{"agent_id", "a_bench_memory"}, {"request", req}, {"wait_seconds", 0}};
    return Call("POST", "/admin/jobs", body).ok();
  }

  // How many results the agent has sent.
  long Results() {
    auto agents = Call("GET", "/admin/agents", nullptr);
    if (!agents.ok()) return -1;
    for (const auto& a : *agents) {
      if (a.value("agent_id", "") == "a_bench_memory") return a.value("results", 0L);
    }
    return 0;
  }

 private:
  Json serve_;
  std::string token_;
  net::TlsClientConfig tls_;
};

// Waits until n results arrived; samples descriptors meanwhile.
bool WaitResults(Admin& admin, long n, int pid, int* most_fds, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (most_fds != nullptr) *most_fds = std::max(*most_fds, Descriptors(pid));
    if (admin.Results() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long status_jobs = argc > 1 ? std::stol(argv[1]) : 10000;
  const long burst = argc > 2 ? std::stol(argv[2]) : 1000;
  const int idle_seconds = argc > 3 ? std::stoi(argv[3]) : 60;
  itest::TempDir tmp;
  itest::Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  itest::Agent agent(tmp.Sub("agent"), "a_bench_memory", broker);
  agent.timings = "";
  auto& p = agent.Start();
  if (p.WaitFor("connected operating_mode=", 60s) == std::string::npos) {
    std::fprintf(stderr, "agent did not connect:\n%s\n", p.Output().c_str());
    return 1;
  }
  const int pid = p.Pid();
  Admin admin(broker);
  std::printf("agent pid %d: start rss %ld kB, %d descriptors, %ld threads\n", pid,
              itest::ProcStatusKb(pid, "VmRSS"), Descriptors(pid),
              itest::ProcStatusKb(pid, "Threads"));

  long sent = 0;
  auto status_round = [&](long upto) {
    for (; sent < upto; ++sent) admin.Post("status", "");
    if (!WaitResults(admin, sent, pid, nullptr, 3600s)) {
      std::fprintf(stderr, "status jobs did not all come back\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(2s);  // let the ledger and the allocator settle
  };
  status_round(100);
  const long rss_100 = itest::ProcStatusKb(pid, "VmRSS");
  std::printf("after 100 status jobs: rss %ld kB\n", rss_100);
  status_round(status_jobs);
  const long rss_many = itest::ProcStatusKb(pid, "VmRSS");
  std::printf("after %ld status jobs: rss %ld kB (%.2fx of the rss after 100)\n", status_jobs,
              rss_many, static_cast<double>(rss_many) / static_cast<double>(rss_100));

  std::string counter = tmp.Sub("runs");
  const long before = sent;
  for (long i = 0; i < burst; ++i) admin.Post("shell", "echo x >> " + counter + "; sleep 1");
  sent += burst;
  int most_fds = 0;
  bool all = WaitResults(admin, sent, pid, &most_fds, 3600s);
  const long runs = base::Split(base::TrimSpace(*platform::fs::ReadFile(counter)), '\n').size();
  std::printf("burst of %ld shell jobs: %s, %ld script runs, at most %d descriptors, %ld results\n",
              burst, all ? "all answered" : "NOT all answered", runs, most_fds,
              admin.Results() - before);
  const long rss_burst = itest::ProcStatusKb(pid, "VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long rss_idle = itest::ProcStatusKb(pid, "VmRSS");
  std::printf(
      "rss right after the burst %ld kB, %d s later %ld kB (%.2fx of the rss after 100 "
      "status jobs), %ld threads\n",
      rss_burst, idle_seconds, rss_idle,
      static_cast<double>(rss_idle) / static_cast<double>(rss_100),
      itest::ProcStatusKb(pid, "Threads"));
  return all && runs == burst ? 0 : 1;
}
