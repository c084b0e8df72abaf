// Fetch and publish throughput of a large file over loopback TLS through the development broker
// (a separate process), beside curl against the same broker endpoints in the same run:
//
//   fetch:   transfer::fetchTransfer (stream to a staged file while hashing, flush it to disk)
//            vs curl GET of the same content URL to a file, flushed to disk the same way
//   publish: transfer::publishTransfer (hash the source, then 4 workers: read, hash, PUT 8 MiB
//            chunks, then commit) vs curl PUTting the same pre-split chunks 4 at a time
//            (--parallel) and the same commit
//
// Each round publishes different content (its first bytes change), so nothing is resumed.
// Reports min/median/max seconds, the throughput ratio (curl time / our time) and the peak RSS of
// our fetch and publish: each runs in a fresh process of this program (the broker runs apart), so
// the figure is the whole process's high-water mark for that one operation.
//
//   build/release/bench/transfer_throughput [rounds=3] [MiB=1024]
// (ZK_BENCH_PLAIN_GET=1 also times the HTTPS exchange of the fetch alone: no hashing, no file.)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "net/https_client.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "test_agent.h"
#include "tests/integration/harness.h"
#include "transfer/channel.h"

using namespace zelkaro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = platform::fs;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "transfer_throughput: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Text());
  return std::move(r).value();
}

long PeakRssKb() {
  auto text = fs::ReadFile("/proc/self/status");
  if (!text.ok()) return -1;
  for (const auto& line : base::Split(*text, '\n')) {
    if (line.starts_with("VmHWM:")) return std::stol(base::TrimSpace(line.substr(6)));
  }
  return -1;
}

double Seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Stats {
  double min, median, max;
};
Stats Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void Run(const std::vector<std::string>& argv) {
  auto r = itest::RunCommand(argv, {}, 600s);
  if (r.exit_code != 0) Die(argv[0] + " " + argv[1] + ": " + r.err + r.out);
}

}  // namespace

// The child: argv = self --op publish|fetch <dir> <port> <agent id> [<id> <size> <sha256>]
// with ca.pem, cert.pem and key.pem in <dir>; prints "<seconds> <peak RSS KiB> <id> <size>
// <sha256>".
int Child(int argc, char** argv) {
  if (argc < 6) Die("child: arguments");
  const std::string op = argv[2], dir = argv[3], port = argv[4], agent_id = argv[5];
  transfer::Channel channel;
  channel.tls.ca_pem = Must(fs::ReadFile(dir + "/ca.pem"), "ca");
  channel.tls.server_name = "localhost";
  channel.tls.client = net::ClientIdentity(Must(fs::ReadFile(dir + "/cert.pem"), "cert"),
                                           Must(fs::ReadFile(dir + "/key.pem"), "key"));
  channel.broker_url = "wss://127.0.0.1:" + port + "/v1/agent";
  channel.state_dir = dir + "/state";
  transfer::Policy policy{{dir + "/root"}, int64_t(10) << 30};
  transfer::Published pub;
  double t = 0;
  if (op == "publish") {
    t = Seconds([&] {
      pub = Must(transfer::publishTransfer(base::Context::Background(), channel, agent_id, policy,
                                           false, dir + "/root/big.bin"),
                 "publish");
    });
  } else {
    if (argc < 9) Die("child: arguments");
    pub = {argv[6], std::atoll(argv[7]), argv[8]};
    std::string staged;
    t = Seconds([&] {
      staged = Must(transfer::fetchTransfer(base::Context::Background(), channel, pub.transfer_id,
                                            pub.size, pub.sha256),
                    "fetch");
    });
    (void)fs::Remove(staged);
  }
  if (std::getenv("ZK_BENCH_CPU") != nullptr) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "%s cpu user %.2fs sys %.2fs\n", op.c_str(),
                 static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6,
                 static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6);
  }
  std::printf("%.6f %ld %s %lld %s\n", t, PeakRssKb(), pub.transfer_id.c_str(),
              static_cast<long long>(pub.size), pub.sha256.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--op") return Child(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int64_t mib = argc > 2 ? std::max(9, std::atoi(argv[2])) : 1024;
  const int64_t size = mib << 20;

  itest::TempDir tmp;
  itest::Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  const std::string ca = Must(fs::ReadFile(broker.CaFile()), "ca");
  auto agent = devbroker::testing::TestAgent::Create("a_bench");
  if (auto st = agent.Enroll("127.0.0.1:" + broker.Port(), ca); !st.ok()) Die(st.error().Text());
  const std::string cert = tmp.Sub("cert.pem"), key = tmp.Sub("key.pem");
  (void)fs::WriteFile(tmp.Sub("ca.pem"), ca, fs::kPrivate);
  (void)fs::WriteFile(cert, agent.cert_pem, fs::kPrivate);
  (void)fs::WriteFile(key, agent.KeyPem(), fs::kPrivate);
  const std::vector<std::string> curl_tls = {"--cacert", broker.CaFile(), "--cert", cert, "--key",
                                             key,        "-sS",           "--fail"};
  const std::string base = "https://localhost:" + broker.Port();

  transfer::Channel channel;  // for the plain GET
  channel.tls = agent.Tls(ca, true);
  channel.tls.server_name = "localhost";
  const std::string dir = tmp.Sub("").substr(0, tmp.Sub("").size() - 1);
  const std::string root = tmp.Sub("root");
  (void)fs::MkdirAll(root, fs::kPrivate);
  // Ours, in a fresh process: its seconds and peak RSS, and what it published.
  auto run_ours = [&](std::vector<std::string> args, long& rss) {
    std::vector<std::string> cmd = {Must(platform::ExecutablePath(), "self"), "--op"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = itest::RunCommand(cmd, {}, 600s);
    if (r.exit_code != 0) Die("child: " + r.err + r.out);
    if (!r.err.empty()) std::fprintf(stderr, "%s", r.err.c_str());
    auto f = base::Split(base::TrimSpace(r.out), ' ');
    if (f.size() != 5) Die("child said: " + r.out);
    rss = std::max(rss, std::stol(f[1]));
    return std::make_pair(std::stod(f[0]), transfer::Published{f[2], std::stoll(f[3]), f[4]});
  };

  // The source file, written once in 8 MiB pieces; each round changes its first 16 bytes.
  const std::string source = root + "/big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string piece(8 << 20, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(piece.size())) {
      out.write(piece.data(), static_cast<std::streamsize>(std::min<int64_t>(left, piece.size())));
    }
  }
  std::printf("transfer_throughput: %lld MiB, %d rounds, broker %s\n", static_cast<long long>(mib),
              rounds, broker.Url().c_str());

  std::vector<double> fetch_ours, fetch_curl, pub_ours, pub_curl;
  long fetch_rss = 0, pub_rss = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
      const std::string mark = base::HexEncode(base::RandomBytes(8));
      f.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    }
    // Publish, ours.
    auto [pub_time, pub] = run_ours({"publish", dir, broker.Port(), agent.id}, pub_rss);
    pub_ours.push_back(pub_time);
    // Fetch, ours and curl's, of what was just published.
    fetch_ours.push_back(run_ours({"fetch", dir, broker.Port(), agent.id, pub.transfer_id,
                                   std::to_string(pub.size), pub.sha256},
                                  fetch_rss)
                             .first);
    if (std::getenv("ZK_BENCH_PLAIN_GET") != nullptr) {
      // The HTTPS exchange alone: no hashing, no file.
      net::HttpRequest req;
      req.url = base + "/v1/agent-transfers/" + pub.transfer_id + "/content";
      req.timeout = std::chrono::milliseconds(0);
      req.max_response_bytes = static_cast<size_t>(size) + 1;
      req.body_sink = [](std::string_view) { return base::Ok(); };
      double t = Seconds(
          [&] { Must(net::HttpsDo(base::Context::Background(), channel.tls, req), "get"); });
      std::printf("plain GET without hashing or file: %.2fs\n", t);
    }
    const std::string out = tmp.Sub("curl.out");
    std::vector<std::string> get = {"curl"};
    get.insert(get.end(), curl_tls.begin(), curl_tls.end());
    get.insert(get.end(),
               {"-o", out, base + "/v1/agent-transfers/" + pub.transfer_id + "/content"});
    // The fetch flushes its staged file to disk before it answers; curl's file is flushed too.
    fetch_curl.push_back(Seconds([&] {
      Run(get);
      auto written = fs::OpenRegular(out);
      if (!written.ok() || !(*written)->Sync().ok()) Die("sync of curl's output");
    }));
    (void)fs::Remove(out);

    // Publish, curl's: new content, chunks split beforehand, the same creation request.
    {
      std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
      const std::string mark = base::HexEncode(base::RandomBytes(8));
      f.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    }
    const std::string hash = Must(fs::HashFile(source), "hash");
    const std::string id = transfer::TransferID(agent.id, hash);
    const std::string chunks = tmp.Sub("chunks");
    (void)fs::RemoveAll(chunks);
    (void)fs::MkdirAll(chunks, fs::kPrivate);
    std::string config;
    {
      std::ifstream in(source, std::ios::binary);
      std::string buf(transfer::kChunkSize, '\0');
      for (int64_t i = 0; in; ++i) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<size_t>(in.gcount());
        if (n == 0) break;
        const std::string piece = buf.substr(0, n);
        const std::string file = chunks + "/" + std::to_string(i);
        (void)fs::WriteFile(file, piece, fs::kPrivate);
        // Options after "next" start afresh: each request carries its TLS settings.
        config += "next\ncacert = \"" + broker.CaFile() + "\"\ncert = \"" + cert + "\"\nkey = \"" +
                  key + "\"\nfail\nrequest = \"PUT\"\nupload-file = \"" + file +
                  "\"\nheader = \"X-Chunk-SHA256: " + base::Sha256Hex(piece) +
                  "\"\nheader = \"Content-Type: application/octet-stream\"\nurl = \"" + base +
                  "/v1/agent-transfers/" + id + "/chunks/" + std::to_string(i) +
                  "\"\noutput = \"/dev/null\"\n";
      }
    }
    config = config.substr(5);  // no "next" before the first request
    (void)fs::WriteFile(tmp.Sub("curl.cfg"), config, fs::kPrivate);
    const std::string create = "{\"chunk_size\":8388608,\"id\":\"" + id + "\",\"sha256\":\"" +
                               hash + "\",\"size\":" + std::to_string(size) + "}";
    auto curl = [&](std::vector<std::string> args) {
      std::vector<std::string> cmd = {"curl"};
      cmd.insert(cmd.end(), curl_tls.begin(), curl_tls.end());
      cmd.insert(cmd.end(), args.begin(), args.end());
      Run(cmd);
    };
    pub_curl.push_back(Seconds([&] {
      curl({"-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary", create,
            base + "/v1/agent-transfers"});
      curl({"--parallel", "--parallel-max", "4", "--config", tmp.Sub("curl.cfg")});
      curl({"-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
            base + "/v1/agent-transfers/" + id + "/commit"});
    }));
    (void)fs::RemoveAll(chunks);
    std::printf("round %d: publish %.2fs (curl %.2fs)  fetch %.2fs (curl %.2fs)\n", round + 1,
                pub_ours.back(), pub_curl.back(), fetch_ours.back(), fetch_curl.back());
    std::fflush(stdout);
  }
  auto report = [&](const char* what, const std::vector<double>& ours,
                    const std::vector<double>& theirs) {
    Stats o = Summary(ours), c = Summary(theirs);
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(theirs[i] / ours[i]);
    Stats r = Summary(ratios);
    std::printf(
        "%-8s ours %.2f/%.2f/%.2f s (%.0f MiB/s median)  curl %.2f/%.2f/%.2f s (%.0f MiB/s)  "
        "throughput ratio min/median/max %.2f/%.2f/%.2f\n",
        what, o.min, o.median, o.max, static_cast<double>(mib) / o.median, c.min, c.median, c.max,
        static_cast<double>(mib) / c.median, r.min, r.median, r.max);
  };
  report("publish", pub_ours, pub_curl);
  report("fetch", fetch_ours, fetch_curl);
  std::printf("peak RSS of our process (max over rounds): publish %ld KiB, fetch %ld KiB\n",
              pub_rss, fetch_rss);
  return 0;
}
