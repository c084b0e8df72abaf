#include "net/tcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"

namespace zelkaro::net {
namespace {

using base::ErrorKind;
using std::chrono::milliseconds;

std::unique_ptr<TcpListener> MustListen(const std::string& host = "127.0.0.1") {
  auto l = TcpListener::Listen(host, 0);
  EXPECT_TRUE(l.ok()) << l.error().Text();
  return l.ok() ? std::move(l).value() : nullptr;
}

std::unique_ptr<TcpConnection> MustDial(const std::string& host, uint16_t port) {
  auto c = TcpConnection::Dial(base::Context::Background(), host, port, milliseconds(5000));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? std::move(c).value() : nullptr;
}

// Reads until the end of the stream (or an error, which fails the test).
std::string ReadToEnd(TcpConnection& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.ReadSome(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(TcpTest, EchoBothWaysWithHalfClose) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto listener = MustListen(host);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->Address(), base::StartsWith(host, ":")
                                       ? "[::1]:" + std::to_string(listener->port())
                                       : "127.0.0.1:" + std::to_string(listener->port()));
    // The server echoes everything until the client ends its side, then says goodbye and ends
    // its own.
    std::thread server([&] {
      auto c = listener->Accept();
      ASSERT_TRUE(c.ok()) << c.error().Text();
      std::string got = ReadToEnd(**c);
      EXPECT_TRUE((*c)->WriteAll(got).ok());
      EXPECT_TRUE((*c)->WriteAll("bye").ok());
      (*c)->CloseWrite();
      char b;
      EXPECT_EQ(*(*c)->ReadSome(&b, 1), 0u);  // still at the end, not an error
    });
    auto client = MustDial(host, listener->port());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->RemoteAddress(), listener->Address());
    // Larger than any socket buffer, written from a second thread while this one reads.
    std::string payload(3 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
    std::thread writer([&] {
      EXPECT_TRUE(client->WriteAll(payload).ok());
      client->CloseWrite();
    });
    std::string back = ReadToEnd(*client);
    writer.join();
    server.join();
    EXPECT_EQ(back.size(), payload.size() + 3);
    EXPECT_TRUE(back == payload + "bye");
  }
}

TEST(TcpTest, CloseWakesBlockedCallsAndIsFinal) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto client = MustDial("127.0.0.1", listener->port());
  auto peer = listener->Accept();
  ASSERT_TRUE(client && peer.ok());

  base::Result<size_t> read = size_t{0};
  std::thread reader([&] {
    char buf[16];
    read = client->ReadSome(buf, sizeof buf);
  });
  base::Result<std::unique_ptr<TcpConnection>> accepted = base::Error("not run");
  std::thread acceptor([&] { accepted = listener->Accept(); });
  std::this_thread::sleep_for(milliseconds(50));  // let both block (they wake either way)
  client->Close();
  listener->Close();
  reader.join();
  acceptor.join();

  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Kind(), ErrorKind::kClosed);
  EXPECT_EQ(read.error().Text(), "tcp: connection closed");
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().Text(), "tcp: listener closed");
  EXPECT_EQ(client->WriteAll("x").error().Text(), "tcp: connection closed");
  client->Close();  // idempotent
  listener->Close();
  EXPECT_EQ(listener->Accept().error().Kind(), ErrorKind::kClosed);
  // The peer sees the end of the stream.
  EXPECT_EQ(ReadToEnd(**peer), "");
}

// Queued writes keep their order with each other and with WriteAll; after Close they fail.
TEST(TcpTest, QueuedWritesArriveInOrder) {
  // Writes the socket takes at once, writes cut short by a full socket buffer and writes queued
  // behind them: with the reader running throughout, and with the reader starting only once every
  // write is queued (so most of them wait).
  for (bool late_reader : {false, true}) {
    SCOPED_TRACE(late_reader ? "late reader" : "reader throughout");
    auto listener = MustListen();
    ASSERT_TRUE(listener);
    auto client = MustDial("127.0.0.1", listener->port());
    auto peer = listener->Accept();
    ASSERT_TRUE(client && peer.ok());
    std::string got;
    std::thread reader;
    if (!late_reader) reader = std::thread([&] { got = ReadToEnd(**peer); });
    std::string want;
    std::vector<PendingWrite> pending;
    for (int i = 0; i < 50; ++i) {
      std::string piece(static_cast<size_t>(i) * 5000 + 1, static_cast<char>('a' + i % 26));
      want += piece;
      if (i % 10 == 9 && !late_reader) {
        ASSERT_TRUE(client->WriteAll(piece).ok());
      } else {
        pending.push_back(client->QueueWrite(std::move(piece)));
      }
    }
    if (late_reader) reader = std::thread([&] { got = ReadToEnd(**peer); });
    for (auto& p : pending) EXPECT_TRUE(p.Wait().ok());
    // The queue is empty again: the next write goes straight to the socket, still in order.
    want += "tail";
    EXPECT_TRUE(client->QueueWrite("tail").Wait().ok());
    client->CloseWrite();
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    client->Close();
    EXPECT_EQ(client->QueueWrite("late").Wait().error().Text(), "tcp: connection closed");
  }
}

TEST(TcpTest, DialAndListenErrors) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  const uint16_t port = listener->port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  auto taken = TcpListener::Listen("127.0.0.1", port);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(base::StartsWith(taken.error().Text(), "listen tcp " + addr + ": bind: "))
      << taken.error().Text();

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto canceled = TcpConnection::Dial(ctx, "127.0.0.1", port, milliseconds(5000));
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().Text(), "dial tcp " + addr + ": context canceled");
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled));

  listener->Close();
  listener.reset();
  auto refused =
      TcpConnection::Dial(base::Context::Background(), "127.0.0.1", port, milliseconds(5000));
  ASSERT_FALSE(refused.ok());
#if defined(_WIN32)
  EXPECT_TRUE(base::StartsWith(refused.error().Text(), "dial tcp " + addr + ": connect: "))
      << refused.error().Text();
#else
  EXPECT_EQ(refused.error().Text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(taken.error().Text(), "listen tcp " + addr + ": bind: address already in use");
#endif
  EXPECT_EQ(TcpListener::Listen("localhost", 0).error().Text(),
            "listen tcp localhost:0: invalid IP address");
}

}  // namespace
}  // namespace zelkaro::net
