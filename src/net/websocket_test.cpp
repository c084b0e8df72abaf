#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/server.h"
#include "net/tcp.h"
#include "net/testing.h"
#include "net/ws_detail.h"
#include "platform/system.h"

namespace zelkaro::net {
namespace {

using base::ErrorKind;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = testing::TestCa::Create("Broker CA");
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
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    release_ctx_ = ctx;
    release_ = cancel;
    ServerOptions o;
    o.certificate_chain_pem = server_cert_->cert_pem;
    o.private_key_pem = server_cert_->key_pem;
    ConfigureServer(o);
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
  }

  void TearDown() override {
    release_();
    server_->Stop();
  }

  // Routes:
  //  /echo     echoes every message with its type
  //  /silent   never reads (so pings go unanswered) until the test ends
  //  /late     reads (answering pings) and sends "late" once the test releases it
  //  /chatty   sends a text message every 20 ms, never reads
  //  /big      sends one binary message of the size in the "X-Size" header, then echoes
  //  /small    reads with a 100-byte limit and records the error
  //  /guarded  admits only requests with "X-Token: ok"; then echoes
  //  /slow     the admission waits until the test ends
  //  /header   sends only the header of a frame that declares 13 MiB, then waits for the end
  virtual void ConfigureServer(ServerOptions& o) {
    auto echo = [](std::unique_ptr<WsConnection> conn, const ServerRequest&) {
      for (;;) {
        auto msg = conn->Read();
        if (!msg.ok()) return;
        auto st = msg->binary ? conn->WriteBinary(msg->data) : conn->WriteText(msg->data);
        if (!st.ok()) return;
      }
    };
    o.ws_routes["/echo"].serve = echo;
    o.ws_routes["/silent"].serve = [this](std::unique_ptr<WsConnection>, const ServerRequest&) {
      release_ctx_.Wait();
    };
    o.ws_routes["/late"].serve = [this](std::unique_ptr<WsConnection> conn, const ServerRequest&) {
      std::thread writer([&] {
        release_ctx_.Wait();
        (void)conn->WriteText("late");
      });
      while (conn->Read().ok()) {
      }
      writer.join();
    };
    o.ws_routes["/chatty"].serve = [this](std::unique_ptr<WsConnection> conn,
                                          const ServerRequest&) {
      while (!release_ctx_.WaitFor(milliseconds(20))) {
        if (!conn->WriteText("chat").ok()) return;
      }
    };
    o.ws_routes["/big"].serve = [echo](std::unique_ptr<WsConnection> conn, const ServerRequest& r) {
      if (!conn->WriteBinary(std::string(std::stoul(r.Header("X-Size")), 'b')).ok()) return;
      echo(std::move(conn), r);
    };
    o.ws_routes["/small"].serve = [this](std::unique_ptr<WsConnection> conn, const ServerRequest&) {
      conn->SetReadLimit(100);
      auto msg = conn->Read();
      std::lock_guard<std::mutex> lock(mu_);
      server_read_error_ = msg.ok() ? ErrorKind::kNone : msg.error().Kind();
    };
    o.ws_routes["/guarded"].admit = [](const ServerRequest& r) -> std::optional<ServerResponse> {
      if (r.Header("X-Token") != "ok") return ServerResponse::Text(403, "forbidden");
      return std::nullopt;
    };
    o.ws_routes["/guarded"].serve = echo;
    o.ws_routes["/slow"].admit = [this](const ServerRequest&) -> std::optional<ServerResponse> {
      release_ctx_.Wait();
      return std::nullopt;
    };
    o.ws_routes["/slow"].serve = echo;
    o.ws_routes["/header"].serve = [this](std::unique_ptr<WsConnection> conn,
                                          const ServerRequest&) {
      // FIN and binary, a 64-bit length of 13 MiB, no mask (server to client).
      std::string header = {'\x82', '\x7f', 0, 0, 0, 0, 0, '\xd0', 0, 0};
      (void)WsAccess::WriteRawBytes(*conn, header);
      release_ctx_.Wait();
    };
  }

  std::string Url(const std::string& path) {
    return "wss://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  static WsDialOptions Options() {
    WsDialOptions o;
    o.tls.ca_pem = ca_->ca_pem();
    o.tls.server_name = "localhost";
    return o;
  }

  std::unique_ptr<WsConnection> MustDial(const std::string& path,
                                         WsDialOptions options = Options()) {
    auto conn = WsConnection::Dial(base::Context::Background(), Url(path), options);
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    return conn.ok() ? std::move(conn).value() : nullptr;
  }

  // Pings every interval from its own thread until stopped.
  class Pinger {
   public:
    Pinger(WsConnection& conn, milliseconds interval)
        : thread_([this, &conn, interval] {
            while (!stop_.load()) {
              (void)conn.Ping(milliseconds(1000));
              std::this_thread::sleep_for(interval);
            }
          }) {}
    ~Pinger() { Stop(); }
    void Stop() {
      stop_.store(true);
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  static inline testing::TestCa* ca_ = nullptr;
  static inline testing::IssuedCert* server_cert_ = nullptr;
  std::unique_ptr<Server> server_;
  base::Context release_ctx_;
  base::CancelFunc release_;
  std::mutex mu_;
  ErrorKind server_read_error_ = ErrorKind::kGeneric;
};

TEST_F(WebSocketTest, EchoTextAndBinary) {
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->RemoteAddress().empty());
  const std::string binary("\x00\x01\xff\x80", 4);
  const std::string large(3 << 20, 'z');
  struct Case {
    bool binary;
    std::string data;
  };
  for (const Case& c :
       {Case{false, "hello"}, Case{true, binary}, Case{false, ""}, Case{true, large}}) {
    ASSERT_TRUE((c.binary ? conn->WriteBinary(c.data) : conn->WriteText(c.data)).ok());
    auto msg = conn->Read();
    ASSERT_TRUE(msg.ok()) << msg.error().Text();
    EXPECT_EQ(msg->binary, c.binary);
    EXPECT_EQ(msg->data, c.data);
  }
}

TEST_F(WebSocketTest, ReadLimit) {
  WsDialOptions o = Options();
  o.read_limit = 1024;
  o.headers = {{"X-Size", "1024"}};
  auto fits = MustDial("/big", o);
  ASSERT_TRUE(fits);
  auto msg = fits->Read();
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->data.size(), 1024u);

  o.headers = {{"X-Size", "1025"}};
  auto over = MustDial("/big", o);
  ASSERT_TRUE(over);
  auto too_big = over->Read();
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.error().Is(ErrorKind::kTooLarge));
  EXPECT_EQ(too_big.error().Text(), "websocket: read limit exceeded");
  // The connection is closed afterwards.
  auto after = over->Read();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(over->WriteText("x").error().Is(ErrorKind::kClosed));

  // The default limit: 12 MiB pass, one byte more does not.
  WsDialOptions defaults = Options();
  defaults.headers = {{"X-Size", "12582912"}};
  auto at_limit = MustDial("/big", defaults);
  ASSERT_TRUE(at_limit);
  auto full = at_limit->Read();
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full->data.size(), 12582912u);
  defaults.headers = {{"X-Size", "12582913"}};
  auto above = MustDial("/big", defaults);
  ASSERT_TRUE(above);
  EXPECT_TRUE(above->Read().error().Is(ErrorKind::kTooLarge));

  // A server-side connection with a lowered limit refuses a larger message and closes.
  auto small = MustDial("/small");
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->WriteBinary(std::string(101, 's')).ok());
  auto closed = small->Read();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed)) << closed.error().Text();
  server_->Stop();  // waits for the handler
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(server_read_error_, ErrorKind::kTooLarge);
}

TEST_F(WebSocketTest, AFrameDeclaringTooMuchIsRefusedAtItsHeader) {
  auto conn = MustDial("/header");
  ASSERT_TRUE(conn);
  // The payload never comes: only the header can end this read before the far deadline.
  conn->SetReadDeadline(WsConnection::Clock::now() + std::chrono::minutes(5));
  auto r = conn->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kTooLarge)) << r.error().Text();
  release_();
}

TEST_F(WebSocketTest, ReadDeadlineFiresWhenPingsGoUnanswered) {
  auto conn = MustDial("/silent");
  ASSERT_TRUE(conn);
  std::atomic<int> pongs{0};
  conn->SetPongHandler([&] { ++pongs; });
  conn->SetReadDeadline(Clock::now() + milliseconds(300));
  Pinger pinger(*conn, milliseconds(50));
  auto msg = conn->Read();
  pinger.Stop();
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(msg.error().Is(ErrorKind::kDeadlineExceeded)) << msg.error().Text();
  EXPECT_EQ(pongs.load(), 0);
  EXPECT_TRUE(conn->Read().error().Is(ErrorKind::kClosed));

  // A deadline already in the past fails the next Read at once, without closing.
  auto other = MustDial("/echo");
  ASSERT_TRUE(other);
  other->SetReadDeadline(Clock::now() - milliseconds(1));
  EXPECT_TRUE(other->Read().error().Is(ErrorKind::kDeadlineExceeded));
  other->SetReadDeadline(Clock::time_point::max());
  ASSERT_TRUE(other->WriteText("still open").ok());
  auto echoed = other->Read();
  ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
  EXPECT_EQ(echoed->data, "still open");
}

TEST_F(WebSocketTest, PongsMoveTheReadDeadline) {
  auto conn = MustDial("/late");
  ASSERT_TRUE(conn);
  std::atomic<int> pongs{0};
  WsConnection* raw = conn.get();
  conn->SetPongHandler([&pongs, raw] {
    ++pongs;
    raw->SetReadDeadline(Clock::now() + milliseconds(500));
  });
  conn->SetReadDeadline(Clock::now() + milliseconds(500));
  Pinger pinger(*conn, milliseconds(30));
  // The server answers pings but sends its message only after several deadline periods.
  std::thread releaser([this] {
    std::this_thread::sleep_for(milliseconds(1500));
    release_();
  });
  auto msg = conn->Read();
  releaser.join();
  pinger.Stop();
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->data, "late");
  EXPECT_GT(pongs.load(), 0);
}

TEST_F(WebSocketTest, DataMessagesDoNotMoveTheReadDeadline) {
  auto conn = MustDial("/chatty");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Read().ok());  // the stream runs before the deadline starts
  conn->SetReadDeadline(Clock::now() + milliseconds(300));
  int messages = 0;
  base::Result<WsMessage> msg = conn->Read();
  while (msg.ok() && messages < 1000) {
    ++messages;
    msg = conn->Read();
  }
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(msg.error().Is(ErrorKind::kDeadlineExceeded)) << msg.error().Text();
  EXPECT_GT(messages, 0);
}

TEST_F(WebSocketTest, ConcurrentWritersDeliverWholeMessages) {
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  // "<writer>-<index>:" followed by a filler whose size and letter depend on both.
  auto make = [](int w, int i) {
    std::string head = std::to_string(w) + "-" + std::to_string(i) + ":";
    size_t size = static_cast<size_t>((w * 7919 + i * 104729) % 200000);
    return head + std::string(size, static_cast<char>('a' + (w + i) % 26));
  };
  std::set<std::string> received;
  std::string bad;
  std::thread reader([&] {
    for (int n = 0; n < kWriters * kPerWriter; ++n) {
      auto msg = conn->Read();
      if (!msg.ok()) {
        bad = msg.error().Text();
        return;
      }
      auto colon = msg->data.find(':');
      auto dash = msg->data.find('-');
      if (colon == std::string::npos || dash == std::string::npos) {
        bad = "malformed message";
        return;
      }
      int w = std::stoi(msg->data.substr(0, dash));
      int i = std::stoi(msg->data.substr(dash + 1, colon - dash - 1));
      if (msg->data != make(w, i)) {
        bad = "message " + msg->data.substr(0, colon) + " was altered";
        return;
      }
      received.insert(msg->data.substr(0, colon));
    }
  });
  Pinger pinger(*conn, milliseconds(1));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto st = (i % 2) ? conn->WriteBinary(make(w, i)) : conn->WriteText(make(w, i));
        if (!st.ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  pinger.Stop();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(received.size(), static_cast<size_t>(kWriters * kPerWriter));
}

TEST_F(WebSocketTest, QueuedMessagesArriveInOrder) {
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  std::vector<PendingWrite> pending;
  for (int i = 0; i < 40; ++i) {
    if (i % 8 == 7) {
      ASSERT_TRUE(conn->WriteBinary(std::to_string(i)).ok());
    } else {
      pending.push_back(conn->QueueBinary(std::to_string(i) + std::string(70000, 'q')));
    }
  }
  // A batch goes out in order after them; an empty one sends nothing.
  pending.push_back(conn->QueueBinaryBatch({"40", "41" + std::string(70000, 'q'), "42"}));
  EXPECT_TRUE(conn->QueueBinaryBatch({}).Wait().ok());
  for (auto& p : pending) EXPECT_TRUE(p.Wait().ok());
  for (int i = 0; i < 43; ++i) {
    auto msg = conn->Read();
    ASSERT_TRUE(msg.ok()) << msg.error().Text();
    EXPECT_TRUE(msg->binary);
    EXPECT_EQ(msg->data.substr(0, msg->data.find('q')), std::to_string(i));
  }
  conn->Close();
  EXPECT_TRUE(conn->QueueBinary("late").Wait().error().Is(ErrorKind::kClosed));
}

// The outcome of a ReadEach: the messages in the order the handler saw them, and why it ended.
struct Each {
  std::mutex mu;
  std::vector<std::string> messages;
  std::set<std::thread::id> threads;
  std::promise<base::Error> ended;
};

TEST_F(WebSocketTest, ReadEachHandsMessagesOverOnTheConnectionThread) {
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  Each each;
  base::Status blocking_write;
  // Each echo of "n" makes the handler queue "n+1"; at 50 it closes the connection itself.
  conn->ReadEach(
      [&](WsMessage msg) {
        std::lock_guard<std::mutex> lock(each.mu);
        each.messages.push_back(msg.data);
        each.threads.insert(std::this_thread::get_id());
        const int n = std::stoi(msg.data);
        if (n == 0) blocking_write = conn->WriteText("blocked");
        if (n == 50) {
          conn->Close();
          return;
        }
        (void)conn->QueueText(std::to_string(n + 1));
      },
      [&](base::Error err) { each.ended.set_value(std::move(err)); });
  auto concurrent = conn->Read();
  ASSERT_FALSE(concurrent.ok());
  EXPECT_NE(concurrent.error().Text().find("concurrent Read"), std::string::npos);
  ASSERT_TRUE(conn->WriteText("0").ok());
  base::Error end = each.ended.get_future().get();
  EXPECT_TRUE(end.Is(ErrorKind::kClosed)) << end.Text();
  std::lock_guard<std::mutex> lock(each.mu);
  ASSERT_EQ(each.messages.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(each.messages[static_cast<size_t>(i)], std::to_string(i));
  ASSERT_EQ(each.threads.size(), 1u);
  EXPECT_NE(*each.threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(blocking_write.ok());
}

TEST_F(WebSocketTest, ReadEachEndsLikeRead) {
  // The read deadline, a handler that throws, and the peer going away each end the reading once.
  struct Case {
    const char* name;
    std::string path;
    ErrorKind kind;
  };
  for (const Case& c : {Case{"deadline", "/chatty", ErrorKind::kDeadlineExceeded},
                        Case{"handler throws", "/chatty", ErrorKind::kGeneric},
                        Case{"server stops", "/echo", ErrorKind::kClosed}}) {
    SCOPED_TRACE(c.name);
    auto conn = MustDial(c.path);
    ASSERT_TRUE(conn);
    const bool throws = std::string(c.name) == "handler throws";
    if (c.path == "/chatty") ASSERT_TRUE(conn->Read().ok());  // the stream runs
    if (!throws) conn->SetReadDeadline(Clock::now() + milliseconds(300));
    Each each;
    int ends = 0;
    conn->ReadEach(
        [&](WsMessage msg) {
          std::lock_guard<std::mutex> lock(each.mu);
          each.messages.push_back(msg.data);
          if (throws) throw std::runtime_error("no room");
        },
        [&](base::Error err) {
          if (++ends == 1) each.ended.set_value(std::move(err));
        });
    if (c.path == "/echo") server_->Stop();
    base::Error end = each.ended.get_future().get();
    EXPECT_TRUE(end.Is(c.kind)) << end.Text();
    if (throws) EXPECT_NE(end.Text().find("message handler failed: no room"), std::string::npos);
    EXPECT_TRUE(conn->WriteText("after").error().Is(ErrorKind::kClosed));
    conn.reset();
    EXPECT_EQ(ends, 1);
    std::lock_guard<std::mutex> lock(each.mu);
    if (c.path == "/chatty") EXPECT_GT(each.messages.size(), 0u);
  }
}

TEST_F(WebSocketTest, ReadEachPausesAndResumes) {
  // The server sends a message every 20 ms. The handler pauses at the first and the fifth; a
  // pause holds the next message back until the resume, and a close while paused ends the
  // reading once.
  auto conn = MustDial("/chatty");
  ASSERT_TRUE(conn);
  std::atomic<int> count{0};
  std::atomic<int> ends{0};
  std::promise<base::Error> ended;
  conn->ReadEach(
      [&](WsMessage) {
        const int n = ++count;
        if (n == 1 || n == 5) conn->PauseReading();
      },
      [&](base::Error err) {
        if (++ends == 1) ended.set_value(std::move(err));
      });
  auto reaches = [&](int n) {
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      if (count.load() >= n) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(reaches(1));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(count.load(), 1);
  conn->ResumeReading();
  ASSERT_TRUE(reaches(5));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(count.load(), 5);
  conn->Close();
  base::Error end = ended.get_future().get();
  EXPECT_TRUE(end.Is(ErrorKind::kClosed)) << end.Text();
  conn->ResumeReading();  // after the end: nothing more
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(count.load(), 5);
  EXPECT_EQ(ends.load(), 1);
}

#if !defined(_WIN32)
// A TCP connection over loopback: the end a connection feeds from, and the peer that writes.
struct TcpPair {
  std::unique_ptr<TcpConnection> fed, peer;
};
TcpPair MustTcpPair() {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(listener.ok());
  auto peer = TcpConnection::Dial(base::Context::Background(), "127.0.0.1", (*listener)->port(),
                                  milliseconds(5000));
  EXPECT_TRUE(peer.ok());
  auto fed = (*listener)->Accept();
  EXPECT_TRUE(fed.ok());
  return {std::move(fed).value(), std::move(peer).value()};
}

// Echoed binary messages until `bytes` came back; false on a message above `chunk` or a failure.
bool ReadEchoes(WsConnection& conn, size_t bytes, size_t chunk, std::string& out) {
  while (out.size() < bytes) {
    auto msg = conn.Read();
    if (!msg.ok() || !msg->binary || msg->data.empty() || msg->data.size() > chunk) return false;
    out += msg->data;
  }
  return true;
}

TEST_F(WebSocketTest, FeedFromSendsEachReadAsAMessageInOrderAndEndsWithTheStream) {
  // Far more than the window of messages in flight; the echo makes the test read what was sent.
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  TcpPair tcp = MustTcpPair();
  constexpr size_t kChunk = 8192;
  std::atomic<size_t> read_total{0};
  std::promise<base::Status> ended;
  conn->FeedFrom(
      *tcp.fed, kChunk, 4,
      [&](size_t n) {
        read_total += n;
        return base::Ok();
      },
      [&](base::Status st) { ended.set_value(std::move(st)); });
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  std::thread writer([&] {
    EXPECT_TRUE(tcp.peer->WriteAll(data).ok());
    tcp.peer->CloseWrite();
  });
  std::string echoed;
  EXPECT_TRUE(ReadEchoes(*conn, data.size(), kChunk, echoed));
  writer.join();
  EXPECT_TRUE(echoed == data);
  base::Status end = ended.get_future().get();
  EXPECT_TRUE(end.ok()) << end.error().Text();
  EXPECT_EQ(read_total.load(), data.size());
  // The feeding's end leaves the connection open.
  ASSERT_TRUE(conn->WriteText("after").ok());
  auto after = conn->Read();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->data, "after");
}

TEST_F(WebSocketTest, FeedFromEndsOnTheReadHandlersErrorOrTheClose) {
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  TcpPair tcp = MustTcpPair();
  // The handler refuses the read that takes the total past 100000 bytes: it is not sent.
  size_t accepted = 0;  // on the connection's thread until the end
  std::promise<base::Status> ended;
  conn->FeedFrom(
      *tcp.fed, 4096, 8,
      [&](size_t n) -> base::Status {
        if (accepted + n > 100000) return base::Error("enough");
        accepted += n;
        return base::Ok();
      },
      [&](base::Status st) { ended.set_value(std::move(st)); });
  ASSERT_TRUE(tcp.peer->WriteAll(std::string(300000, 'f')).ok());
  base::Status end = ended.get_future().get();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "enough");
  EXPECT_LE(accepted, 100000u);
  std::string echoed;
  EXPECT_TRUE(ReadEchoes(*conn, accepted, 4096, echoed));
  ASSERT_TRUE(conn->WriteText("after").ok());
  auto after = conn->Read();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->data, "after");  // nothing of the refused read came in between

  // A second feeding on a connection that is being fed from is refused; closing the connection
  // ends the one that runs.
  auto other = MustDial("/echo");
  ASSERT_TRUE(other);
  TcpPair quiet = MustTcpPair();
  std::promise<base::Status> first, second;
  auto ok = [](size_t) { return base::Ok(); };
  other->FeedFrom(*quiet.fed, 4096, 8, ok, [&](base::Status st) { first.set_value(st); });
  other->FeedFrom(*quiet.fed, 4096, 8, ok, [&](base::Status st) { second.set_value(st); });
  base::Status refused = second.get_future().get();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("already feeding"), std::string::npos);
  other->Close();
  base::Status closed = first.get_future().get();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed)) << closed.error().Text();
}
#endif

TEST_F(WebSocketTest, CloseUnblocksReadAndFailsWrites) {
  auto conn = MustDial("/silent");
  ASSERT_TRUE(conn);
  base::Result<WsMessage> result = base::Error("not read");
  std::thread reader([&] { result = conn->Read(); });
  std::this_thread::sleep_for(milliseconds(50));
  conn->Close();
  reader.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrorKind::kClosed)) << result.error().Text();
  EXPECT_TRUE(conn->WriteText("x").error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(conn->Ping(milliseconds(100)).error().Is(ErrorKind::kClosed));
  conn->Close();  // idempotent
}

TEST_F(WebSocketTest, WriteTimeoutClosesTheConnection) {
  if (platform::RunningUnderWine()) {
    // Wine now and then never completes a send that is cancelled by closing its socket.
    GTEST_SKIP() << "a stalled send cancelled by closing its socket can hang under Wine";
  }
  // The server never reads, so the socket buffers fill up and a write stalls.
  auto conn = MustDial("/silent");
  ASSERT_TRUE(conn);
  const std::string chunk(4 << 20, 'w');
  base::Status st = base::Ok();
  for (int i = 0; i < 64 && st.ok(); ++i) st = conn->WriteBinary(chunk, milliseconds(200));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().Text();
  EXPECT_TRUE(conn->WriteText("after").error().Is(ErrorKind::kClosed));
}

TEST_F(WebSocketTest, GracefulClose) {
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  auto st = conn->CloseGracefully(milliseconds(2000));
  EXPECT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(conn->Read().error().Is(ErrorKind::kClosed));
}

TEST_F(WebSocketTest, RefusedUpgrades) {
  WsDialOptions o = Options();
  auto refused = WsConnection::Dial(base::Context::Background(), Url("/guarded?token=secret"), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kHttpStatus));
  const base::Error* status = refused.error().Find(ErrorKind::kHttpStatus);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Field("status"), "403");
  EXPECT_EQ(refused.error().Text(),
            "websocket dial " + Url("/guarded") + ": websocket: bad handshake (HTTP 403)");

  o.headers = {{"X-Token", "ok"}};
  auto admitted = MustDial("/guarded", o);
  ASSERT_TRUE(admitted);
  ASSERT_TRUE(admitted->WriteText("in").ok());
  EXPECT_EQ(admitted->Read()->data, "in");

  auto unknown = WsConnection::Dial(base::Context::Background(), Url("/nowhere"), Options());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Find(ErrorKind::kHttpStatus)->Field("status"), "404");

  WsDialOptions wrong_name = Options();
  wrong_name.tls.server_name = "broker.example";
  auto mismatch = WsConnection::Dial(base::Context::Background(), Url("/echo"), wrong_name);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().Text().find("certificate verify failed"), std::string::npos);

  auto plain = WsConnection::Dial(base::Context::Background(),
                                  "ws://127.0.0.1:" + std::to_string(server_->port()), Options());
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().Is(ErrorKind::kInvalidInput));
}

TEST_F(WebSocketTest, HandshakeTimeoutAndCancellation) {
  WsDialOptions o = Options();
  o.handshake_timeout = milliseconds(200);
  auto timed_out = WsConnection::Dial(base::Context::Background(), Url("/slow"), o);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::kDeadlineExceeded)) << timed_out.error().Text();

  o.handshake_timeout = milliseconds(0);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto canceled = WsConnection::Dial(ctx, Url("/slow"), o);
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled)) << canceled.error().Text();
}

TEST_F(WebSocketTest, ServerStopClosesConnections) {
  auto conn = MustDial("/echo");
  ASSERT_TRUE(conn);
  base::Result<WsMessage> result = base::Error("not read");
  std::thread reader([&] { result = conn->Read(); });
  std::this_thread::sleep_for(milliseconds(50));
  server_->Stop();
  reader.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrorKind::kClosed)) << result.error().Text();
}

TEST_F(WebSocketTest, MutualTlsOnUpgrade) {
  auto client = ca_->IssueClient("a_1");
  ASSERT_TRUE(client.ok());
  ServerOptions o;
  o.certificate_chain_pem = server_cert_->cert_pem;
  o.private_key_pem = server_cert_->key_pem;
  o.client_ca_pem = ca_->ca_pem();
  o.client_cert_mode = ClientCertMode::kRequire;
  std::string peer;
  o.ws_routes["/who"].serve = [&](std::unique_ptr<WsConnection> c, const ServerRequest& r) {
    (void)c->WriteText(r.peer_certificate_der.empty() ? "nobody" : "known");
  };
  auto s = Server::Start(std::move(o));
  ASSERT_TRUE(s.ok());
  std::string url = "wss://127.0.0.1:" + std::to_string((*s)->port()) + "/who";

  EXPECT_FALSE(WsConnection::Dial(base::Context::Background(), url, Options()).ok());
  WsDialOptions with = Options();
  with.tls.client = ClientIdentity(client->cert_pem, client->key_pem);
  auto conn = WsConnection::Dial(base::Context::Background(), url, with);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto msg = (*conn)->Read();
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->data, "known");
}

}  // namespace
}  // namespace zelkaro::net
