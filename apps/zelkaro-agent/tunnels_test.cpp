#include "tunnels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "logrotate/log.h"
#include "logrotate/writer.h"
#include "net/server.h"
#include "net/tcp.h"
#include "net/testing.h"
#include "platform/fs.h"

namespace zelkaro::agent {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok/en secret";
constexpr const char* kEscapedToken = "tok%2Fen+secret";

// A broker's data endpoint over real TLS: it records each upgrade request and hands the
// accepted connections to the test, or refuses them with 403 once told to. The agent's log goes
// to a file the test reads.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = net::testing::TestCa::Create();
    ASSERT_TRUE(ca.ok());
    auto cert = ca->IssueServer();
    ASSERT_TRUE(cert.ok());
    net::ServerOptions o;
    o.certificate_chain_pem = cert->cert_pem;
    o.private_key_pem = cert->key_pem;
    auto& route = o.ws_routes["/v1/tunnel-data"];
    route.admit = [this](const net::ServerRequest& r) -> std::optional<net::ServerResponse> {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(r.target);
      if (refuse_) return net::ServerResponse::Text(403, "forbidden\n");
      return std::nullopt;
    };
    route.serve = [this](std::unique_ptr<net::WsConnection> conn, const net::ServerRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      data_.push_back(std::move(conn));
      cv_.notify_all();
    };
    auto server = net::Server::Start(std::move(o));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(server).value();
    dialer_.tls.ca_pem = ca->ca_pem();
    dialer_.tls.server_name = "localhost";
    broker_url_ = "wss://" + server_->Address() + "/v1/agent";

    auto dir = fs::MakeTempDir("agent-tunnel-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    auto writer = logrotate::Writer::Open(fs::Join(dir_, "agent.log"), logrotate::kDefaultMaxBytes,
                                          logrotate::kDefaultBackups, fs::kPrivate);
    ASSERT_TRUE(writer.ok());
    logrotate::Default().SetFile(std::shared_ptr<logrotate::Writer>(std::move(*writer)));
  }

  void TearDown() override {
    server_->Stop();
    logrotate::Default().SetFile(nullptr);
    const std::string log = Log();
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find(kEscapedToken), std::string::npos) << log;
    (void)fs::RemoveAll(dir_);
  }

  static wire::TunnelOpen Request(const std::string& host, uint16_t port) {
    wire::TunnelOpen r;
    r.TunnelID = "tun_test";
    r.Token = kToken;
    r.TargetHost = host;
    r.TargetPort = port;
    r.IdleSeconds = 3600;
    return r;
  }

  std::string Log() const {
    auto text = fs::ReadFile(fs::Join(dir_, "agent.log"));
    return text.ok() ? *text : std::string();
  }
  // Waits for needle in the log (after from); returns the position after it, or npos.
  size_t WaitLog(const std::string& needle, size_t from = 0) {
    for (int i = 0; i < 1500; ++i) {
      if (size_t at = Log().find(needle, from); at != std::string::npos) return at + needle.size();
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "not logged: " << needle << "\n" << Log();
    return std::string::npos;
  }
  // The next data connection the agent opens.
  std::unique_ptr<net::WsConnection> NextData() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 30s, [this] { return !data_.empty(); })) return nullptr;
    auto conn = std::move(data_.front());
    data_.pop_front();
    return conn;
  }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

  std::unique_ptr<net::Server> server_;
  net::WsDialOptions dialer_;
  std::string broker_url_, dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::deque<std::unique_ptr<net::WsConnection>> data_;
  bool refuse_ = false;
};

TEST_F(TunnelTest, RequestsAreCheckedAndTargetsChosen) {
  const std::string refused_v6_port = [] {
    auto l = net::TcpListener::Listen("::1", 0);
    return l.ok() ? std::to_string((*l)->port()) : std::string("1");
  }();
  struct Case {
    std::string name;
    wire::TunnelOpen request;
    std::string target;  // empty: refused before anything is dialled
  };
  auto with = [](wire::TunnelOpen r, auto change) {
    change(r);
    return r;
  };
  const wire::TunnelOpen base = Request("127.0.0.1", 1);
  const std::vector<Case> cases = {
      {"local port only",
       with(base,
            [](auto& r) {
              r.TargetHost = "";
              r.TargetPort = 0;
              r.LocalPort = 3389;
            }),
       "127.0.0.1:3389"},
      {"IPv6 host", Request("::1", static_cast<uint16_t>(std::stoi(refused_v6_port))),
       "[::1]:" + refused_v6_port},
      {"host without port",
       with(base,
            [](auto& r) {
              r.TargetPort = 0;
              r.LocalPort = 3389;
            }),
       ""},
      {"port without host", with(base, [](auto& r) { r.TargetHost = ""; }), ""},
      {"no target",
       with(base,
            [](auto& r) {
              r.TargetHost = "";
              r.TargetPort = 0;
            }),
       ""},
      {"idle 3599", with(base, [](auto& r) { r.IdleSeconds = 3599; }), ""},
      {"idle 3601", with(base, [](auto& r) { r.IdleSeconds = 3601; }), ""},
      {"no token", with(base, [](auto& r) { r.Token = ""; }), ""},
      {"no id", with(base, [](auto& r) { r.TunnelID = ""; }), ""},
      {"id with a line break", with(base, [](auto& r) { r.TunnelID = "t\nforged line"; }), ""},
      {"id with a blank", with(base, [](auto& r) { r.TunnelID = "t x"; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = Log().size();
    const size_t dialled = Targets().size();
    if (c.target.empty()) {
      runTunnel(base::Context::Background(), dialer_, broker_url_, c.request);
      // One line, and nothing dialled.
      const std::string added = Log().substr(from);
      EXPECT_TRUE(base::EndsWith(
          added, "reject invalid tunnel request id=" + base::Quote(c.request.TunnelID) + "\n"))
          << added;
      EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
      EXPECT_EQ(Targets().size(), dialled);
      continue;
    }
    auto [life, end] = base::Context::WithCancel(base::Context::Background());
    std::thread t([&, life = life] { runTunnel(life, dialer_, broker_url_, c.request); });
    size_t at = WaitLog(
        "tunnel tun_test target " + c.target + " unavailable: dial tcp " + c.target + ": connect: ",
        from);
    end();
    t.join();
    if (at != std::string::npos) {
      // The agent's end stops the next attempt.
      EXPECT_NE(Log().find("tunnel tun_test data connection ended: ", at), std::string::npos);
    }
    ASSERT_GT(Targets().size(), dialled);
    EXPECT_EQ(Targets()[dialled],
              std::string("/v1/tunnel-data?id=tun_test&token=") + kEscapedToken);
  }
}

TEST_F(TunnelTest, SessionsFollowOneAnotherUntilTheBrokerRefuses) {
  auto target = net::TcpListener::Listen("::1", 0);
  ASSERT_TRUE(target.ok()) << target.error().Text();
  // Query parameters of the broker URL stay, in sorted order with the tunnel's.
  broker_url_ += "?zone=eu+west&a=1";
  std::thread tunnel([&] {
    runTunnel(base::Context::Background(), dialer_, broker_url_, Request("::1", (*target)->port()));
  });

  // First session: both ways, then the target ends it.
  auto data = NextData();
  ASSERT_TRUE(data);
  auto conn = (*target)->Accept();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(data->WriteBinary("ping!").ok());
  char buf[16];
  auto n = (*conn)->ReadSome(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping!");
  ASSERT_TRUE((*conn)->WriteAll("pong").ok());
  auto msg = data->Read();
  ASSERT_TRUE(msg.ok());
  EXPECT_TRUE(msg->binary);
  EXPECT_EQ(msg->data, "pong");
  (*conn)->Close();
  size_t at = WaitLog("tunnel tun_test session closed up_bytes=4 down_bytes=5 error=<nil>\n");

  // The next data connection follows at once; the broker ends it and refuses the one after.
  auto second = NextData();
  ASSERT_TRUE(second);
  auto conn2 = (*target)->Accept();
  ASSERT_TRUE(conn2.ok());
  {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = true;
  }
  second->Close();
  at = WaitLog("tunnel tun_test session closed up_bytes=0 down_bytes=0 error=", at);
  WaitLog("tunnel tun_test data connection ended: websocket dial wss://" + server_->Address() +
              "/v1/tunnel-data: websocket: bad handshake (HTTP 403)\n",
          at);
  tunnel.join();  // the tunnel ended by itself
  const auto targets = Targets();
  ASSERT_EQ(targets.size(), 3u);
  for (const auto& t : targets) {
    EXPECT_EQ(
        t, std::string("/v1/tunnel-data?a=1&id=tun_test&token=") + kEscapedToken + "&zone=eu+west");
  }
}

TEST_F(TunnelTest, TheSetIsBoundedAndStopEndsEveryTunnel) {
  auto target = net::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(target.ok());
  TunnelSet set(base::Context::Background(), 1);
  set.Start(dialer_, broker_url_, Request("127.0.0.1", (*target)->port()));
  auto data = NextData();
  ASSERT_TRUE(data);
  auto conn = (*target)->Accept();
  ASSERT_TRUE(conn.ok());
  // A byte through proves the relay runs (the target's accept alone does not: the tunnel may
  // still be finishing its dial).
  ASSERT_TRUE(data->WriteBinary("x").ok());
  char x;
  auto got = (*conn)->ReadSome(&x, 1);
  ASSERT_TRUE(got.ok() && *got == 1u);
  EXPECT_EQ(set.running(), 1u);

  set.Start(dialer_, broker_url_, Request("127.0.0.1", (*target)->port()));
  WaitLog("reject tunnel request: too many tunnels\n");
  EXPECT_EQ(set.running(), 1u);

  set.Stop();
  EXPECT_EQ(set.running(), 0u);
  EXPECT_NE(Log().find("tunnel tun_test session closed up_bytes=0 down_bytes=1 "
                       "error=context canceled\n"),
            std::string::npos)
      << Log();
  char b;
  auto n = (*conn)->ReadSome(&b, 1);
  EXPECT_TRUE(!n.ok() || *n == 0);  // the target's connection was closed
  EXPECT_FALSE(data->Read().ok());  // and so was the data connection
  EXPECT_EQ(Targets().size(), 1u);
}

}  // namespace
}  // namespace zelkaro::agent
