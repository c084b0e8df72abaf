// Plain TCP connections and listeners (the target side of tunnels, and the local end of the
// development broker's tunnel command).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/pending.h"

namespace zelkaro::net {

// One TCP connection. Like WsConnection, each connection runs its own I/O thread; the public
// calls hand work to it and wait for the outcome. Thread safety: one thread may read and another
// write at the same time; Close (and CloseWrite) from any thread.
//
// Errors: kClosed "tcp: connection closed" after Close, otherwise the transport's error
// ("read tcp 127.0.0.1:5000: connection reset by peer").
class TcpConnection {
 public:
  // Resolves host and connects to the first address that answers, within timeout (zero: none)
  // and while ctx runs. Errors read like "dial tcp 127.0.0.1:9: connect: connection refused",
  // "dial tcp 192.0.2.1:80: i/o timeout" (kTimeout), "dial tcp 127.0.0.1:9: context canceled"
  // (the context's kind) and "dial tcp: lookup nosuch.invalid: <reason>".
  static base::Result<std::unique_ptr<TcpConnection>> Dial(const base::Context& ctx,
                                                           const std::string& host, uint16_t port,
                                                           std::chrono::milliseconds timeout);

  // Closes the connection and waits for its I/O thread. No call may be running.
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Blocks until some bytes arrive (at most n) and returns their number; 0 at a clean end of
  // the stream (the peer closed or shut down its sending side).
  base::Result<size_t> ReadSome(char* buf, size_t n);
  // Blocks until all of data is written (after what was queued before).
  base::Status WriteAll(std::string_view data);
  // Queues data to be written after what was queued or is being written, and returns at once.
  PendingWrite QueueWrite(std::string data);
  // Ends the sending side (the peer reads the end of the stream); reading goes on.
  void CloseWrite();
  // Abrupt close: blocked reads and writes wake with kClosed. Idempotent.
  void Close();

  // "ip:port" of the peer.
  const std::string& RemoteAddress() const;

  class Impl;

 private:
  friend class TcpListener;
  friend struct TcpAccess;
  explicit TcpConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A listening TCP socket with its own I/O thread.
class TcpListener {
 public:
  // host is an IP address ("127.0.0.1", "::1"); port 0 picks a free port. Errors read like
  // "listen tcp 127.0.0.1:8443: bind: address already in use".
  static base::Result<std::unique_ptr<TcpListener>> Listen(const std::string& host, uint16_t port);

  // Closes the listener and waits for its I/O thread. No Accept may be running.
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const;
  // "host:port" (brackets for IPv6).
  std::string Address() const;

  // Blocks until a connection arrives. After Close: kClosed "tcp: listener closed".
  base::Result<std::unique_ptr<TcpConnection>> Accept();
  // Stops listening; a blocked Accept wakes. Idempotent.
  void Close();

  class Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkaro::net
