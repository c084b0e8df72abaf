// Throughput and added latency of a TCP tunnel, in one process over loopback:
//
//   TCP client <-> local relay (TCP to WSS, as the devbroker's tunnel command) <-> broker relay
//   (WSS to WSS, as the development broker pairs a client stream with a data connection) <->
//   agent relay (tunnel::Relay, WSS to TCP) <-> TCP target
//
// beside a direct loopback TCP connection carrying the same bytes in the same run, and beside two
// floors made of OpenSSL on plain blocking sockets, without WebSocket or event loop. The TCP
// client and the target (programs of their own, outside the tunnel) are plain blocking sockets
// in every case, floors included, so that each measures only what lies between them:
//  - two bare TLS hops: the same bytes through two TLS connections in series with a bare relay
//    between them;
//  - bare legs: the tunnel's legs with bare relays, TCP client -> relay -> TLS hop 1 -> relay ->
//    TLS hop 2 -> relay -> TCP target (the TLS roles as in the tunnel: the local relay and the
//    agent dial, the broker serves), to the target and back from it.
// Every TLS hop is real (a generated CA, TLS 1.3). Reports min/median/max over the rounds, the
// ratios of the medians, the added round-trip time of a small message, and the process's peak
// RSS.
//
//   build/release/bench/tunnel_throughput [rounds=5] [MiB=1024] [pings=2000]
//   [tunnel|tunnel-back|legs|legs-back]
//
// With the fourth argument, just that part runs, towards the target or back from it (for a
// profiler).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "net/relay.h"
#include "net/server.h"
#include "net/tcp.h"
#include "net/testing.h"
#include "platform/fs.h"
#include "tunnel/tunnel.h"

using namespace zelkaro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tunnel_throughput: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Text());
  return std::move(r).value();
}

// A listening loopback socket on a free port.
int ListenLoopback(int* port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }
  *port = ntohs(addr.sin_port);
  return listener;
}

// A plain blocking socket connected to a loopback port.
int ConnectLoopback(int port) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  return c;
}

int AcceptOne(int listener) {
  int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) Die("accept");
  return s;
}

long PeakRssKb() {
  auto text = platform::fs::ReadFile("/proc/self/status");
  if (!text.ok()) return -1;
  for (const auto& line : base::Split(*text, '\n')) {
    if (line.starts_with("VmHWM:")) return std::stol(base::TrimSpace(line.substr(6)));
  }
  return -1;
}

// Server-side WebSocket connections, handed over by route.
class Inbox {
 public:
  void Put(std::unique_ptr<net::WsConnection> c) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::unique_ptr<net::WsConnection> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    auto c = std::move(q_.front());
    q_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<net::WsConnection>> q_;
};

// The client's and the target's sockets (plain, blocking): what the client writes, the target
// reads, and back.
struct Path {
  int client = -1, target = -1;
  std::vector<std::thread> threads;  // the relays, when tunnelled
  std::function<void()> close;
  ~Path() {
    if (close) close();
    for (auto& t : threads) t.join();
    for (int fd : {client, target}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

class Bench {
 public:
  Bench() {
    auto ca = Must(net::testing::TestCa::Create(), "test CA");
    auto cert = Must(ca.IssueServer(), "server certificate");
    net::ServerOptions o;
    o.certificate_chain_pem = cert.cert_pem;
    o.private_key_pem = cert.key_pem;
    o.ws_routes["/data"].serve = [this](std::unique_ptr<net::WsConnection> c,
                                        const net::ServerRequest&) { data_.Put(std::move(c)); };
    o.ws_routes["/client"].serve = [this](std::unique_ptr<net::WsConnection> c,
                                          const net::ServerRequest&) { client_.Put(std::move(c)); };
    broker_ = Must(net::Server::Start(std::move(o)), "broker server");
    dial_.tls.ca_pem = ca.ca_pem();
    dial_.tls.server_name = "localhost";
    target_ = ListenLoopback(&target_port_);
    local_ = Must(net::TcpListener::Listen("127.0.0.1", 0), "local listener");
  }
  ~Bench() { close(target_); }

  std::unique_ptr<Path> Direct() {
    auto p = std::make_unique<Path>();
    p->client = ConnectLoopback(target_port_);
    p->target = AcceptOne(target_);
    return p;
  }

  std::unique_ptr<Path> Tunnelled() {
    auto p = std::make_unique<Path>();
    const std::string base = "wss://" + broker_->Address();
    // The agent's side: a data connection and the target.
    std::shared_ptr<net::WsConnection> agent_ws =
        Must(net::WsConnection::Dial(base::Context::Background(), base + "/data", dial_), "data");
    std::shared_ptr<net::TcpConnection> agent_tcp =
        Must(net::TcpConnection::Dial(base::Context::Background(), "127.0.0.1", target_port_, 5s),
             "dial target");
    p->target = AcceptOne(target_);
    std::shared_ptr<net::WsConnection> broker_data = data_.Take();
    // The local side: the client's connection and its stream to the broker.
    p->client = ConnectLoopback(local_->port());
    std::shared_ptr<net::TcpConnection> local_tcp = Must(local_->Accept(), "accept local");
    std::shared_ptr<net::WsConnection> local_ws =
        Must(net::WsConnection::Dial(base::Context::Background(), base + "/client", dial_),
             "client stream");
    std::shared_ptr<net::WsConnection> broker_client = client_.Take();

    p->threads.emplace_back([agent_ws, agent_tcp] { tunnel::Relay(*agent_ws, *agent_tcp, 1h); });
    // The operator's side reads in larger pieces than the agent, as the devbroker's tunnel command.
    p->threads.emplace_back([local_ws, local_tcp] {
      tunnel::RelayBoundedContext(base::Context::Background(), *local_ws, *local_tcp, 1h, 0, 1s,
                                  262144);
    });
    auto pipe = [](std::shared_ptr<net::WsConnection> from, std::shared_ptr<net::WsConnection> to) {
      (void)net::RelayMessages(*from, *to);  // as the development broker relays
      from->Close();
      to->Close();
    };
    p->threads.emplace_back(pipe, broker_client, broker_data);
    p->threads.emplace_back(pipe, broker_data, broker_client);
    p->close = [agent_ws, local_ws] {
      agent_ws->Close();
      local_ws->Close();
    };
    return p;
  }

 private:
  std::unique_ptr<net::Server> broker_;
  net::WsDialOptions dial_;
  int target_ = -1, target_port_ = 0;  // the target's listener (the target is not ours)
  std::unique_ptr<net::TcpListener> local_;
  Inbox data_, client_;
};

// One end of a floor's connection: a plain socket, or TLS on it.
struct Leg {
  int fd = -1;
  SSL* ssl = nullptr;

  int Read(char* buf, int n) const {
    return ssl != nullptr ? SSL_read(ssl, buf, n) : static_cast<int>(recv(fd, buf, n, 0));
  }
  bool WriteAll(const char* buf, int n) const {
    if (ssl != nullptr) return SSL_write(ssl, buf, n) == n;
    while (n > 0) {
      const ssize_t w = send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return false;
      buf += w;
      n -= static_cast<int>(w);
    }
    return true;
  }
  void Close() const {
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
  }
};

// Floors without WebSocket or event loop: what the tunnel's TLS hops, and its legs with bare
// relays, cost on this machine.
class TlsFloor {
 public:
  TlsFloor() {
    auto ca = Must(net::testing::TestCa::Create(), "test CA");
    auto cert = Must(ca.IssueServer(), "server certificate");
    server_ = SSL_CTX_new(TLS_server_method());
    client_ = SSL_CTX_new(TLS_client_method());
    BIO* b = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (x == nullptr || k == nullptr || SSL_CTX_use_certificate(server_, x) != 1 ||
        SSL_CTX_use_PrivateKey(server_, k) != 1) {
      Die("floor: server certificate");
    }
    X509_free(x);
    EVP_PKEY_free(k);
    b = BIO_new_mem_buf(ca.ca_pem().data(), static_cast<int>(ca.ca_pem().size()));
    X509* root = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (root == nullptr || X509_STORE_add_cert(SSL_CTX_get_cert_store(client_), root) != 1) {
      Die("floor: CA");
    }
    X509_free(root);
    SSL_CTX_set_verify(client_, SSL_VERIFY_PEER, nullptr);
  }
  ~TlsFloor() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
  }

  // Seconds to move bytes through two TLS connections in series with a bare relay between them.
  double Stream(int64_t bytes) {
    auto [a_client, a_server] = Pair();
    auto [b_client, b_server] = Pair();
    const double seconds =
        Move(bytes, Tls(a_client), {{Tls(a_server), Tls(b_client)}}, Tls(b_server));
    for (SSL* s : {a_client, a_server, b_client, b_server}) Tls(s).Close();
    return seconds;
  }

  // Seconds to move bytes over the tunnel's legs with bare blocking relays: TCP client -> relay ->
  // TLS hop 1 -> relay -> TLS hop 2 -> relay -> TCP target, or back from the target.
  double Legs(int64_t bytes, bool back) {
    auto [user, local] = TcpPair();       // the client's socket and the local relay's
    auto [local_tls, broker_1] = Pair();  // hop 1: the local relay dials the broker
    auto [agent_tls, broker_2] = Pair();  // hop 2: the agent dials the broker
    auto [agent, target] = TcpPair();     // the agent's socket and the target's
    const std::vector<std::pair<Leg, Leg>> legs = {
        {Leg{local}, Tls(local_tls)}, {Tls(broker_1), Tls(broker_2)}, {Tls(agent_tls), Leg{agent}}};
    std::vector<std::pair<Leg, Leg>> relays;  // each reads its first end
    for (const auto& [a, b] : legs) relays.emplace_back(back ? b : a, back ? a : b);
    const double seconds =
        Move(bytes, Leg{back ? target : user}, relays, Leg{back ? user : target});
    for (const auto& [a, b] : legs) {
      a.Close();
      b.Close();
    }
    close(user);
    close(target);
    return seconds;
  }

 private:
  static Leg Tls(SSL* ssl) { return Leg{SSL_get_fd(ssl), ssl}; }

  // Seconds to move bytes: written to `from`, copied by one bare relay per pair (from its first
  // end to its second), read from `to`.
  static double Move(int64_t bytes, const Leg& from, const std::vector<std::pair<Leg, Leg>>& relays,
                     const Leg& to) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      std::string chunk(1 << 20, 'z');
      for (int64_t left = bytes; left > 0;) {
        const int n = static_cast<int>(std::min<int64_t>(left, chunk.size()));
        if (!from.WriteAll(chunk.data(), n)) Die("floor: write");
        left -= n;
      }
    });
    for (const auto& [in, out] : relays) {
      threads.emplace_back([&bytes, in = in, out = out] {
        std::vector<char> buf(1 << 16);
        for (int64_t moved = 0; moved < bytes;) {
          const int n = in.Read(buf.data(), static_cast<int>(buf.size()));
          if (n <= 0 || !out.WriteAll(buf.data(), n)) Die("floor: relay");
          moved += n;
        }
      });
    }
    std::vector<char> buf(1 << 16);
    for (int64_t got = 0; got < bytes;) {
      const int n = to.Read(buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) Die("floor: read");
      got += n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : threads) t.join();
    return seconds;
  }

  // A TCP connection over loopback: its client and server sockets.
  static std::pair<int, int> TcpPair() {
    int port = 0;
    int listener = ListenLoopback(&port);
    int c = ConnectLoopback(port);
    int s = AcceptOne(listener);
    close(listener);
    return {c, s};
  }

  // A TLS connection over loopback: its client and server ends, handshakes done.
  std::pair<SSL*, SSL*> Pair() {
    auto [c, s] = TcpPair();
    SSL* client = SSL_new(client_);
    SSL* server = SSL_new(server_);
    SSL_set_fd(client, c);
    SSL_set_fd(server, s);
    SSL_set_tlsext_host_name(client, "localhost");
    SSL_set1_host(client, "localhost");
    std::thread accepting([server] {
      if (SSL_accept(server) != 1) Die("floor: accept");
    });
    if (SSL_connect(client) != 1) Die("floor: connect");
    accepting.join();
    return {client, server};
  }

  SSL_CTX* server_ = nullptr;
  SSL_CTX* client_ = nullptr;
};

// Seconds to move bytes from the client to the target (until the target has all of them), or
// back from the target to the client.
double Stream(Path& p, int64_t bytes, bool back = false) {
  const Leg from{back ? p.target : p.client};
  const Leg to{back ? p.client : p.target};
  std::string chunk(1 << 20, 'z');
  const auto start = Clock::now();
  std::thread writer([&] {
    for (int64_t left = bytes; left > 0;) {
      const int n = static_cast<int>(std::min<int64_t>(left, chunk.size()));
      if (!from.WriteAll(chunk.data(), n)) Die("write failed");
      left -= n;
    }
  });
  std::vector<char> buf(1 << 16);
  for (int64_t got = 0; got < bytes;) {
    const int n = to.Read(buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) Die("target read ended early");
    got += n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return seconds;
}

// Median round trip (microseconds) of a 64-byte message echoed by the target.
double PingPong(Path& p, int pings) {
  // Reads exactly n bytes; false at the end of the stream or on an error.
  auto read_all = [](const Leg& leg, char* buf, int n) {
    for (int have = 0; have < n;) {
      const int got = leg.Read(buf + have, n - have);
      if (got <= 0) return false;
      have += got;
    }
    return true;
  };
  const Leg client{p.client}, target{p.target};
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < pings; ++i) {
      if (!read_all(target, buf, sizeof buf) || !target.WriteAll(buf, sizeof buf)) return;
    }
  });
  std::vector<double> us;
  const std::string msg(64, 'p');
  char buf[64];
  for (int i = 0; i < pings; ++i) {
    const auto start = Clock::now();
    if (!client.WriteAll(msg.data(), static_cast<int>(msg.size()))) Die("ping write failed");
    if (!read_all(client, buf, sizeof buf)) Die("pong read failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echo.join();
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// CPU seconds (user and system) the process has used.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Runs f (which returns seconds), appends MiB/s to rate and the process's CPU milliseconds per
// MiB to cpu.
template <class F>
void Measure(int64_t mib, std::vector<double>& rate, std::vector<double>& cpu, F f) {
  const double before = CpuSeconds();
  rate.push_back(static_cast<double>(mib) / f());
  cpu.push_back((CpuSeconds() - before) * 1000 / static_cast<double>(mib));
}

struct Summary {
  double min, median, max;
};
Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  const int64_t mib = argc > 2 ? std::stoll(argv[2]) : 1024;
  const int pings = argc > 3 ? std::stoi(argv[3]) : 2000;
  const int64_t bytes = mib << 20;
  const std::string only = argc > 4 ? argv[4] : "";
  Bench bench;
  if (!only.empty()) {
    TlsFloor tls_floor;
    for (int r = 0; r < rounds; ++r) {
      const bool back = only.ends_with("-back");
      const double seconds = only.starts_with("legs") ? tls_floor.Legs(bytes, back)
                                                      : Stream(*bench.Tunnelled(), bytes, back);
      std::printf("%s: %.1f MiB/s\n", only.c_str(), static_cast<double>(mib) / seconds);
    }
    return 0;
  }

  std::vector<double> direct, tunnelled, back, floor, legs, legs_back;  // MiB/s
  std::vector<double> cpu_t, cpu_b, cpu_l, cpu_lb;                      // CPU ms per MiB
  TlsFloor tls_floor;
  // Each round measures the floors and then the tunnel, so that a change of the machine's speed
  // during the run reaches both alike.
  long rss_direct = 0;
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(static_cast<double>(mib) / Stream(*bench.Direct(), bytes));
    floor.push_back(static_cast<double>(mib) / tls_floor.Stream(bytes));
    Measure(mib, legs, cpu_l, [&] { return tls_floor.Legs(bytes, false); });
    Measure(mib, legs_back, cpu_lb, [&] { return tls_floor.Legs(bytes, true); });
    if (r == 0) rss_direct = PeakRssKb();  // before any tunnel ran
    Measure(mib, tunnelled, cpu_t, [&] { return Stream(*bench.Tunnelled(), bytes); });
    Measure(mib, back, cpu_b, [&] { return Stream(*bench.Tunnelled(), bytes, true); });
  }
  const long rss_tunnel = PeakRssKb();
  const double rtt_direct = PingPong(*bench.Direct(), pings);
  const double rtt_tunnel = PingPong(*bench.Tunnelled(), pings);

  const Summary d = Summarize(direct), t = Summarize(tunnelled), b = Summarize(back),
                f = Summarize(floor), l = Summarize(legs), lb = Summarize(legs_back);
  std::printf("%lld MiB per round, %d rounds (MiB/s: min / median / max)\n",
              static_cast<long long>(mib), rounds);
  std::printf("  direct loopback TCP      %8.1f / %8.1f / %8.1f\n", d.min, d.median, d.max);
  std::printf("  tunnel, to the target    %8.1f / %8.1f / %8.1f\n", t.min, t.median, t.max);
  std::printf("  tunnel, from the target  %8.1f / %8.1f / %8.1f\n", b.min, b.median, b.max);
  std::printf("  two bare TLS hops         %8.1f / %8.1f / %8.1f\n", f.min, f.median, f.max);
  std::printf("  bare legs, to the target  %8.1f / %8.1f / %8.1f\n", l.min, l.median, l.max);
  std::printf("  bare legs, from the target%8.1f / %8.1f / %8.1f\n", lb.min, lb.median, lb.max);
  std::printf(
      "  medians, to / from the target: tunnel / direct %.3f / %.3f, tunnel / two TLS hops "
      "%.3f / %.3f\n",
      t.median / d.median, b.median / d.median, t.median / f.median, b.median / f.median);
  std::printf("  medians, to / from the target: tunnel / bare legs %.3f / %.3f\n",
              t.median / l.median, b.median / lb.median);
  // The same ratios taken round by round (each round's floor and tunnel ran back to back).
  std::vector<double> by_round, by_round_back;
  for (size_t i = 0; i < tunnelled.size(); ++i) {
    by_round.push_back(tunnelled[i] / legs[i]);
    by_round_back.push_back(back[i] / legs_back[i]);
  }
  const Summary rr = Summarize(by_round), rb = Summarize(by_round_back);
  std::printf(
      "  by round, tunnel / bare legs (min / median / max): to the target %.3f / %.3f / %.3f, "
      "from it %.3f / %.3f / %.3f\n",
      rr.min, rr.median, rr.max, rb.min, rb.median, rb.max);
  std::printf(
      "CPU per MiB, medians (ms; the whole process, both ends included): tunnel %.2f / %.2f, "
      "bare legs %.2f / %.2f (to / from the target)\n",
      Summarize(cpu_t).median, Summarize(cpu_b).median, Summarize(cpu_l).median,
      Summarize(cpu_lb).median);
  std::printf("64-byte round trip, median of %d: direct %.1f us, tunnel %.1f us, added %.1f us\n",
              pings, rtt_direct, rtt_tunnel, rtt_tunnel - rtt_direct);
  std::printf("peak RSS of the process: %ld KiB before the first tunnel, %ld KiB after the last\n",
              rss_direct, rss_tunnel);
  return 0;
}
