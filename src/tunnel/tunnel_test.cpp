#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/server.h"
#include "net/testing.h"

namespace zelkaro::tunnel {
namespace {

using base::ErrorKind;
using std::chrono::milliseconds;
using Outcome = std::pair<Stats, base::Status>;

// The relay runs on a dialed WebSocket (the agent's side of a data connection) and a TCP
// connection to a target. The test plays the broker (the server's end of the WebSocket) and
// the target (the accepted TCP connection), over real TLS and TCP on loopback.
class TunnelRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = net::testing::TestCa::Create();
    ASSERT_TRUE(ca.ok());
    ca_pem_ = ca->ca_pem();
    auto cert = ca->IssueServer();
    ASSERT_TRUE(cert.ok());
    net::ServerOptions o;
    o.certificate_chain_pem = cert->cert_pem;
    o.private_key_pem = cert->key_pem;
    o.ws_routes["/data"].serve = [this](std::unique_ptr<net::WsConnection> conn,
                                        const net::ServerRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      broker_ = std::move(conn);
      cv_.notify_all();
    };
    auto server = net::Server::Start(std::move(o));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(server).value();
    auto listener = net::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    listener_ = std::move(listener).value();

    net::WsDialOptions d;
    d.tls.ca_pem = ca_pem_;
    d.tls.server_name = "localhost";
    auto ws = net::WsConnection::Dial(base::Context::Background(),
                                      "wss://" + server_->Address() + "/data", d);
    ASSERT_TRUE(ws.ok()) << ws.error().Text();
    ws_ = std::move(ws).value();
    auto tcp = net::TcpConnection::Dial(base::Context::Background(), "127.0.0.1", listener_->port(),
                                        milliseconds(5000));
    ASSERT_TRUE(tcp.ok());
    tcp_ = std::move(tcp).value();
    auto target = listener_->Accept();
    ASSERT_TRUE(target.ok());
    target_ = std::move(target).value();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return broker_ != nullptr; });
  }

  void TearDown() override {
    if (relay_.valid()) relay_.wait();
    server_->Stop();
  }

  void StartRelay(const base::Context& ctx, milliseconds idle, int64_t max_bytes,
                  milliseconds tick = milliseconds(20)) {
    relay_ = std::async(std::launch::async, [=, this] {
      return RelayBoundedContext(ctx, *ws_, *tcp_, idle, max_bytes, tick);
    });
  }

  // Reads n bytes from the target (fewer when its stream ends first).
  std::string ReadTarget(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      auto got = target_->ReadSome(buf, std::min(sizeof buf, n - out.size()));
      if (!got.ok() || *got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }

  // Everything the broker's side receives until it fails; the text of binary messages only.
  std::string DrainBroker(size_t stop_after = SIZE_MAX) {
    std::string out;
    while (out.size() < stop_after) {
      auto msg = broker_->Read();
      if (!msg.ok()) break;
      EXPECT_TRUE(msg->binary);
      EXPECT_LE(msg->data.size(), kReadChunk);
      out += msg->data;
    }
    return out;
  }

  // Both connections of the relay are closed: the broker's reads fail, the target reads the end.
  void ExpectBothClosed() {
    EXPECT_FALSE(broker_->Read().ok());
    char b;
    auto n = target_->ReadSome(&b, 1);
    EXPECT_TRUE(!n.ok() || *n == 0);
  }

  std::string ca_pem_;
  std::unique_ptr<net::Server> server_;
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<net::WsConnection> broker_;  // the server's end of the WebSocket
  std::unique_ptr<net::WsConnection> ws_;      // the relay's WebSocket
  std::unique_ptr<net::TcpConnection> tcp_;    // the relay's TCP connection
  std::unique_ptr<net::TcpConnection> target_;
  std::future<Outcome> relay_;
};

TEST_F(TunnelRelayTest, CarriesBothWaysAndEndsCleanlyWhenTheTargetCloses) {
  StartRelay(base::Context::Background(), std::chrono::hours(1), 0);
  ASSERT_TRUE(broker_->WriteBinary("hello target").ok());
  ASSERT_TRUE(broker_->WriteBinary(std::string(100000, 'd')).ok());
  EXPECT_EQ(ReadTarget(12), "hello target");
  EXPECT_EQ(ReadTarget(100000), std::string(100000, 'd'));

  // More than one read's worth: it arrives as several binary messages, in order.
  std::string up(200000, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(target_->WriteAll(up).ok());
  EXPECT_TRUE(DrainBroker(up.size()) == up);

  target_->CloseWrite();  // the target ends its stream
  Outcome out = relay_.get();
  EXPECT_TRUE(out.second.ok()) << out.second.error().Text();
  EXPECT_EQ(out.first.UpBytes, 200000);
  EXPECT_EQ(out.first.DownBytes, 100012);
  ExpectBothClosed();
}

TEST_F(TunnelRelayTest, ATargetThatReadsLateGetsEveryByteInOrder) {
  // Far more than the sockets hold: the relay must stop reading the broker's messages while the
  // target does not read, and go on once it does.
  StartRelay(base::Context::Background(), std::chrono::hours(1), 0);
  std::string down(10 << 20, '\0');
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>((i * 13) % 251);
  std::vector<net::PendingWrite> writes;
  for (size_t at = 0; at < down.size(); at += 256 << 10) {
    writes.push_back(broker_->QueueBinary(down.substr(at, 256 << 10)));
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(ReadTarget(down.size()) == down);
  for (auto& w : writes) EXPECT_TRUE(w.Wait().ok());
  target_->CloseWrite();
  Outcome out = relay_.get();
  EXPECT_TRUE(out.second.ok()) << out.second.error().Text();
  EXPECT_EQ(out.first.DownBytes, static_cast<int64_t>(down.size()));
}

TEST_F(TunnelRelayTest, TextMessagesAreDroppedAndDoNotKeepTheTunnelAlive) {
  StartRelay(base::Context::Background(), milliseconds(200), 0);
  ASSERT_TRUE(broker_->WriteBinary("b").ok());
  EXPECT_EQ(ReadTarget(1), "b");
  // Text keeps flowing until the relay gives up on the idle tunnel.
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop && broker_->WriteText("text").ok()) std::this_thread::sleep_for(milliseconds(20));
  });
  Outcome out = relay_.get();
  stop = true;
  chatter.join();
  ASSERT_FALSE(out.second.ok());
  EXPECT_EQ(out.second.error().Text(), "tunnel idle timeout");
  EXPECT_EQ(out.second.error().Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(out.first.UpBytes, 0);
  EXPECT_EQ(out.first.DownBytes, 1);
  ExpectBothClosed();  // the target got no text
}

TEST_F(TunnelRelayTest, ByteLimit) {
  // limit 10: 6 bytes down, then 5 up reach it: the 5 are not sent on.
  StartRelay(base::Context::Background(), std::chrono::hours(1), 10);
  ASSERT_TRUE(broker_->WriteBinary("sixsix").ok());
  EXPECT_EQ(ReadTarget(6), "sixsix");
  // The relay counts the 6 bytes once its write has returned, which the target cannot see: give
  // it that moment before the bytes up arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(target_->WriteAll("five5").ok());
  Outcome out = relay_.get();
  ASSERT_FALSE(out.second.ok());
  EXPECT_EQ(out.second.error().Text(), "tunnel byte limit reached");
  EXPECT_EQ(out.first.UpBytes, 5);
  EXPECT_EQ(out.first.DownBytes, 6);
  EXPECT_EQ(DrainBroker(), "");
  ExpectBothClosed();
}

TEST_F(TunnelRelayTest, ByteLimitReachedByOneMessageDownStillDeliversIt) {
  StartRelay(base::Context::Background(), std::chrono::hours(1), 10);
  ASSERT_TRUE(broker_->WriteBinary("twelve bytes").ok());
  EXPECT_EQ(ReadTarget(12), "twelve bytes");
  Outcome out = relay_.get();
  EXPECT_EQ(out.second.error().Text(), "tunnel byte limit reached");
  EXPECT_EQ(out.first.DownBytes, 12);
  ExpectBothClosed();
}

TEST_F(TunnelRelayTest, ContextEndsTheRelay) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  StartRelay(ctx, std::chrono::hours(1), 0);
  ASSERT_TRUE(broker_->WriteBinary("x").ok());
  EXPECT_EQ(ReadTarget(1), "x");
  cancel();
  Outcome out = relay_.get();
  ASSERT_FALSE(out.second.ok());
  EXPECT_EQ(out.second.error().Text(), "context canceled");
  EXPECT_EQ(out.first.DownBytes, 1);
  ExpectBothClosed();
}

TEST_F(TunnelRelayTest, BrokerSideFailureIsTheResult) {
  StartRelay(base::Context::Background(), std::chrono::hours(1), 0);
  broker_->Close();
  Outcome out = relay_.get();
  ASSERT_FALSE(out.second.ok());
  EXPECT_TRUE(out.second.error().Is(ErrorKind::kClosed)) << out.second.error().Text();
  ExpectBothClosed();
}

}  // namespace
}  // namespace zelkaro::tunnel
