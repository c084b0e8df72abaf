// Tunnels end to end: the development broker opens a tunnel on the real agent, its command line
// relays local connections through the broker and the agent to a TCP service on loopback.
#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <regex>

#include "base/strings.h"
#include "net/tcp.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {

// A line echo service: each connection gets its first line back, then the service ends it.
class LineEcho {
 public:
  LineEcho() {
    auto l = net::TcpListener::Listen("127.0.0.1", 0);
    if (!l.ok()) throw std::runtime_error(l.error().Text());
    listener_ = std::move(l).value();
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        std::shared_ptr<net::TcpConnection> conn = std::move(c).value();
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          std::string line;
          char buf[256];
          while (line.find('\n') == std::string::npos) {
            auto n = conn->ReadSome(buf, sizeof buf);
            if (!n.ok() || *n == 0) return;
            line.append(buf, *n);
          }
          (void)conn->WriteAll(line);
          conn->Close();
        });
      }
    });
  }
  ~LineEcho() {
    listener_->Close();
    accept_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return listener_->port(); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::shared_ptr<net::TcpConnection>> conns_;
  std::list<std::thread> threads_;
};

// Sends one line to the local end of a tunnel and reads until the end of the stream.
std::string Exchange(uint16_t port, const std::string& line) {
  auto c = net::TcpConnection::Dial(base::Context::Background(), "127.0.0.1", port, 10s);
  if (!c.ok()) return "dial: " + c.error().Text();
  if (auto st = (*c)->WriteAll(line); !st.ok()) return "write: " + st.error().Text();
  std::string back;
  char buf[256];
  for (;;) {
    auto n = (*c)->ReadSome(buf, sizeof buf);
    if (!n.ok()) return back + "read: " + n.error().Text();
    if (*n == 0) return back;
    back.append(buf, *n);
  }
}

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    broker_ = new Broker(tmp_->Sub("broker"), {"--auto-approve"});
    agent_ = new Agent(tmp_->Sub("agent"), "a_it_tunnel", *broker_);
    Proc& p = agent_->Start();
    if (p.WaitFor("connected operating_mode=\"normal\"", 60s) == std::string::npos) {
      FAIL() << "agent did not connect:\n" << p.Output();
    }
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete broker_;
    delete tmp_;
  }

  // Starts the tunnel command; returns the tunnel id and the local port from its first line.
  static std::pair<std::string, uint16_t> StartTunnel(std::unique_ptr<Proc>& proc, uint16_t target,
                                                      std::vector<std::string> flags) {
    std::vector<std::string> argv = {BrokerBin(),    "tunnel",
                                     broker_->dir(), agent_->id(),
                                     "--target",     "127.0.0.1:" + std::to_string(target),
                                     "--listen",     "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc = std::make_unique<Proc>(argv);
    const std::string want_target = " target 127.0.0.1:" + std::to_string(target) + "\n";
    if (proc->WaitFor(want_target) == std::string::npos) {
      ADD_FAILURE() << "no tunnel line:\n" << proc->Output();
      return {"", 0};
    }
    static const std::regex kLine("tunnel (tun_[0-9a-f]{32}) listening 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    const std::string out = proc->Output();
    if (!std::regex_search(out, m, kLine)) {
      ADD_FAILURE() << out;
      return {"", 0};
    }
    return {m[1], static_cast<uint16_t>(std::stoi(m[2]))};
  }

  // The token never reaches the agent's log, neither by name nor as its 64 hex digits.
  static void ExpectNoToken() {
    const std::string log = agent_->proc().Output();
    EXPECT_EQ(log.find("token"), std::string::npos) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{64}"))) << log;
  }

  static TempDir* tmp_;
  static Broker* broker_;
  static Agent* agent_;
};
TempDir* TunnelTest::tmp_ = nullptr;
Broker* TunnelTest::broker_ = nullptr;
Agent* TunnelTest::agent_ = nullptr;

TEST_F(TunnelTest, OneConnectionThroughTheAgent) {
  LineEcho echo;
  const size_t from = agent_->proc().Output().size();
  std::unique_ptr<Proc> cli;
  auto [id, port] = StartTunnel(cli, echo.port(), {"--once"});
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(Exchange(port, "hello through the tunnel\n"), "hello through the tunnel\n");
  ASSERT_TRUE(cli->WaitExit(60s)) << cli->Output();
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Output();
  EXPECT_NE(cli->Output().find("tunnel " + id + " closed"), std::string::npos) << cli->Output();

  Proc& agent = agent_->proc();
  size_t at = agent.WaitFor(
      "tunnel " + id + " session closed up_bytes=25 down_bytes=25 error=<nil>\n", 30s, from);
  ASSERT_NE(at, std::string::npos) << agent.Output();
  // Closed: the agent's next data connection is refused and its tunnel ends.
  EXPECT_NE(agent.WaitFor("tunnel " + id + " data connection ended: websocket dial wss://" +
                              "127.0.0.1:" + broker_->Port() +
                              "/v1/tunnel-data: websocket: bad handshake (HTTP 410)\n",
                          30s, at),
            std::string::npos)
      << agent.Output();
  ExpectNoToken();
}

TEST_F(TunnelTest, ConnectionsOneAfterAnotherUntilStopped) {
  LineEcho echo;
  const size_t from = agent_->proc().Output().size();
  std::unique_ptr<Proc> cli;
  auto [id, port] = StartTunnel(cli, echo.port(), {});
  ASSERT_FALSE(id.empty());
  for (const char* line : {"first\n", "second line\n", "third\n"}) {
    EXPECT_EQ(Exchange(port, line), line);
  }
  cli->RequestStop();
  ASSERT_TRUE(cli->WaitExit(60s)) << cli->Output();
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Output();
  EXPECT_NE(cli->Output().find("tunnel " + id + " closed"), std::string::npos) << cli->Output();
  Proc& agent = agent_->proc();
  EXPECT_NE(agent.WaitFor("tunnel " + id + " data connection ended: ", 30s, from),
            std::string::npos);
  // One session per connection, each ended by the service (the last data connection, opened
  // for a next connection, may have been cut by the close).
  EXPECT_EQ(agent.Count("tunnel " + id + " session closed up_bytes=6 down_bytes=6 error=<nil>\n"),
            2u)
      << agent.Output();
  EXPECT_EQ(agent.Count("tunnel " + id + " session closed up_bytes=12 down_bytes=12 error=<nil>\n"),
            1u);
  ExpectNoToken();
}

}  // namespace
}  // namespace zelkaro::itest
