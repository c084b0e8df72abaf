#include "net/relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "net/server.h"
#include "net/testing.h"

namespace zelkaro::net {
namespace {

using base::ErrorKind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two WebSocket connections over loopback, relayed: a -> a_far (the relay's `from`), and
// b_far (its `to`) -> b.
struct Ends {
  std::unique_ptr<WsConnection> a, a_far, b_far, b;
};

// Message i: its number and a run of one letter; some are empty, the largest 256 KiB.
std::string Message(int i) {
  if (i % 32 == 5) return {};
  std::string m = std::to_string(i) + ":";
  m.resize(m.size() + static_cast<size_t>(i) * 40503 % 262144, static_cast<char>('a' + i % 26));
  return m;
}

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = testing::TestCa::Create("Relay CA");
    ASSERT_TRUE(ca.ok());
    ca_ = new testing::TestCa(std::move(ca).value());
    auto server = ca_->IssueServer();
    ASSERT_TRUE(server.ok());
    server_cert_ = new testing::IssuedCert(std::move(server).value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete server_cert_;
  }

  void SetUp() override {
    ServerOptions o;
    o.certificate_chain_pem = server_cert_->cert_pem;
    o.private_key_pem = server_cert_->key_pem;
    o.ws_routes["/relay"].serve = [this](std::unique_ptr<WsConnection> c, const ServerRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      accepted_.push_back(std::move(c));
      cv_.notify_all();
    };
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
  }

  void TearDown() override { server_->Stop(); }

  // A dialled connection and the server's end of it.
  std::pair<std::unique_ptr<WsConnection>, std::unique_ptr<WsConnection>> Connect() {
    WsDialOptions o;
    o.tls.ca_pem = ca_->ca_pem();
    o.tls.server_name = "localhost";
    auto near =
        WsConnection::Dial(base::Context::Background(),
                           "wss://127.0.0.1:" + std::to_string(server_->port()) + "/relay", o);
    EXPECT_TRUE(near.ok()) << near.error().Text();
    if (!near.ok()) return {};
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !accepted_.empty(); });
    auto far = std::move(accepted_.front());
    accepted_.pop_front();
    return {std::move(near).value(), std::move(far)};
  }

  Ends Relayed() {
    Ends e;
    std::tie(e.a, e.a_far) = Connect();
    std::tie(e.b, e.b_far) = Connect();
    return e;
  }

  static std::future<RelayEnd> Start(Ends& e) {
    return std::async(std::launch::async, [&e] { return RelayMessages(*e.a_far, *e.b_far); });
  }

  static inline testing::TestCa* ca_ = nullptr;
  static inline testing::IssuedCert* server_cert_ = nullptr;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<WsConnection>> accepted_;
};

TEST_F(RelayTest, MessagesArriveInOrderWhenTheReceiverReadsLate) {
  // About 16 MiB: more than the relay's window and the sockets' buffers on the way hold, so with
  // the receiver not reading yet the relay has to stop reading and wait for its writes.
  constexpr int kMessages = 128;
  Ends e = Relayed();
  ASSERT_TRUE(e.a && e.b);
  auto relay = Start(e);
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (i % 10 == 3) {
        EXPECT_TRUE(e.a->WriteText("not relayed").ok());
      }
      EXPECT_TRUE(e.a->WriteBinary(Message(i)).ok()) << i;
    }
    EXPECT_TRUE(e.a->CloseGracefully(60s).ok());
  });
  // Long enough for the window and the buffers to fill.
  std::this_thread::sleep_for(300ms);
  std::vector<WsMessage> got;
  std::thread receiver([&] {
    for (auto m = e.b->Read(); m.ok(); m = e.b->Read()) got.push_back(std::move(m).value());
  });
  RelayEnd end = relay.get();
  e.b_far->Close();
  receiver.join();
  sender.join();
  EXPECT_FALSE(end.write_failed);
  EXPECT_TRUE(end.error.Is(ErrorKind::kClosed));
  EXPECT_EQ(end.error.Text(), "websocket: close 1000");
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    const WsMessage& m = got[static_cast<size_t>(i)];
    EXPECT_TRUE(m.binary);
    // Compared as a flag: a failure should not print 256 KiB.
    EXPECT_TRUE(m.data == Message(i)) << "message " << i << " has " << m.data.size()
                                      << " bytes starting " << m.data.substr(0, 16);
  }
}

TEST_F(RelayTest, WhatWasReadBeforeTheEndGoesOutBeforeTheRelayReturns) {
  Ends e = Relayed();
  ASSERT_TRUE(e.a && e.b);
  // `to` is busy with a message larger than the sockets on the way hold, and the receiver starts
  // late: what the relay queues waits behind it.
  const size_t kBig = 8 << 20;
  PendingWrite big = e.b_far->QueueBinary(std::string(kBig, 'b'));
  auto relay = Start(e);
  ASSERT_TRUE(e.a->WriteBinary("last").ok());
  ASSERT_TRUE(e.a->CloseGracefully(10s).ok());
  std::vector<std::string> got;
  std::thread receiver([&] {
    std::this_thread::sleep_for(200ms);
    for (auto m = e.b->Read(); m.ok(); m = e.b->Read()) got.push_back(std::move(m->data));
  });
  RelayEnd end = relay.get();
  // Closing `to` now cuts nothing off.
  e.b_far->Close();
  receiver.join();
  EXPECT_TRUE(big.Wait().ok());
  EXPECT_EQ(end.error.Text(), "websocket: close 1000");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), kBig);
  EXPECT_EQ(got[1], "last");
}

TEST_F(RelayTest, TheEndOfTheReadingEndsTheRelayWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Ends&)> end;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"the sender closes", [](Ends& e) { (void)e.a->CloseGracefully(10s); }, ErrorKind::kClosed,
       "websocket: close 1000"},
      {"closed here", [](Ends& e) { e.a_far->Close(); }, ErrorKind::kClosed,
       "websocket: connection closed"},
      {"read deadline", [](Ends& e) { e.a_far->SetReadDeadline(Clock::now()); },
       ErrorKind::kDeadlineExceeded, "websocket: read deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e = Relayed();
    ASSERT_TRUE(e.a && e.b);
    auto relay = Start(e);
    ASSERT_TRUE(e.a->WriteBinary("first").ok());
    auto first = e.b->Read();
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_EQ(first->data, "first");
    c.end(e);
    RelayEnd end = relay.get();
    EXPECT_FALSE(end.write_failed);
    EXPECT_TRUE(end.error.Is(c.kind)) << end.error.Text();
    EXPECT_EQ(end.error.Text(), c.text);
    // `to` is left open to its owner.
    ASSERT_TRUE(e.b_far->WriteBinary("after").ok());
    auto after = e.b->Read();
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ(after->data, "after");
  }
}

TEST_F(RelayTest, AFailedWriteEndsTheRelayWithItsErrorAndClosesTheSender) {
  struct Case {
    const char* name;
    std::function<void(Ends&)> fail;
    std::string text;  // the error's text, or its start
  };
  const Case cases[] = {
      {"closed here", [](Ends& e) { e.b_far->Close(); }, "websocket: connection closed"},
      {"the receiver went away", [](Ends& e) { e.b->Close(); }, "websocket write: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e = Relayed();
    ASSERT_TRUE(e.a && e.b);
    auto relay = Start(e);
    c.fail(e);
    // The sender goes on until its connection fails.
    std::thread sender([&] {
      const std::string chunk(65536, 'w');
      while (e.a->WriteBinary(chunk).ok()) {
      }
    });
    RelayEnd end = relay.get();
    EXPECT_TRUE(end.write_failed);
    EXPECT_TRUE(base::StartsWith(end.error.Text(), c.text)) << end.error.Text();
    // The relay closed the sender's connection.
    base::Status after = e.a_far->WriteBinary("after");
    EXPECT_FALSE(after.ok());
    if (!after.ok()) {
      EXPECT_EQ(after.error().Text(), "websocket: connection closed");
    }
    e.a_far->Close();
    sender.join();
  }
}

}  // namespace
}  // namespace zelkaro::net
