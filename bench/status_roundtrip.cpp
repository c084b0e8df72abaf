// Round-trip time of a "status" job through the development broker and the real agent over
// mutual TLS on loopback: admin request -> broker -> agent (window, ledger reservation and
// completion, status) -> job.result -> broker -> admin answer.
//
//   build/debug/bench/status_roundtrip [jobs=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "ids/ids.h"
#include "net/https_client.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

using namespace zelkaro;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::stoi(argv[1]) : 200;
  itest::TempDir tmp;
  itest::Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  itest::Agent agent(tmp.Sub("agent"), "a_bench", broker);
  agent.timings = "";
  auto& p = agent.Start();
  if (p.WaitFor("connected operating_mode=", 60s) == std::string::npos) {
    std::fprintf(stderr, "agent did not connect:\n%s\n", p.Output().c_str());
    return 1;
  }
  auto serve = *base::json::Parse(*platform::fs::ReadFile(broker.dir() + "/serve.json"));
  std::string token = base::TrimSpace(*platform::fs::ReadFile(broker.dir() + "/admin-token"));
  net::TlsClientConfig tls{*platform::fs::ReadFile(broker.dir() + "/ca.pem"), "localhost",
                           std::nullopt};

  std::vector<double> ms;
  for (int i = 0; i < jobs + 5; ++i) {
    base::json::Json req;
    req["job_id"] = ids::New("job_");
    req["authorization_id"] = ids::New("auth_");
    req["profile"] = "status";
    req["not_before"] = base::Time::Now().Add(-60s).Format();
    req["expires_at"] = base::Time::Now().Add(600s).Format();
    req["timeout_seconds"] = 30;
    base::json::Json body;
    body["agent_id"] = "a_bench";
    body["request"] = req;
    body["wait_seconds"] = 30;
    net::HttpRequest http;
    http.method = "POST";
    http.url = "https://" + serve["admin"].get<std::string>() + "/admin/jobs";
    http.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    http.body = base::json::Dump(body);
    http.max_response_bytes = 1 << 20;
    auto start = std::chrono::steady_clock::now();
    auto res = net::HttpsDo(base::Context::Background(), tls, http);
    auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!res.ok() || res->status != 200) {
      std::fprintf(stderr, "job %d failed: %s\n", i,
                   res.ok() ? res->body.c_str() : res.error().Text().c_str());
      return 1;
    }
    if (i >= 5) ms.push_back(took);  // the first few warm up connections and caches
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf(
      "status job round trip over %zu jobs: mean %.2f ms, min %.2f, median %.2f, p95 %.2f, max "
      "%.2f\n",
      ms.size(), sum / ms.size(), ms.front(), pct(0.5), pct(0.95), ms.back());
  std::printf("(includes the admin HTTPS request with a new TLS connection per job)\n");
  return 0;
}
