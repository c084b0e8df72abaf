// WebSocket connections over TLS: the client side (Dial) and connections accepted by
// net::Server, with the same class.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/pending.h"
#include "net/tls.h"

namespace zelkaro::net {

class TcpConnection;

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct WsDialOptions {
  TlsClientConfig tls;
  // Covers resolve, TCP connect, TLS handshake and the HTTP upgrade.
  std::chrono::milliseconds handshake_timeout{10000};
  size_t read_limit = 12582912;  // largest message Read accepts; 0 for none
  std::vector<std::pair<std::string, std::string>> headers;  // extra upgrade request headers
};

// One connection. Each connection runs its own I/O thread (the only thread that runs its
// io_context, so its handlers never run concurrently); the stream and every operation on it live
// there, and the public calls below hand work to it and wait for the outcome. Thread safety: Read
// from one thread at a time; writes, pings, deadlines, handlers and Close from any thread.
//
// Errors: kClosed "websocket: connection closed" after Close or a failure, kClosed
// "websocket: close <code> <reason quoted>" when the peer closed, kDeadlineExceeded for a read
// deadline or write time-out, kTooLarge "websocket: read limit exceeded", otherwise the
// transport's error.
class WsConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Dials a "wss" URL. The TLS name checked is options.tls.server_name (or the URL's host when
  // empty). A refused upgrade is an error of kind kHttpStatus "websocket: bad handshake (HTTP
  // <status>)" with the field "status". Errors name the URL without its query.
  static base::Result<std::unique_ptr<WsConnection>> Dial(const base::Context& ctx,
                                                          const std::string& wss_url,
                                                          const WsDialOptions& options);

  // Closes the connection and waits for its I/O thread. Never destroy a connection from one
  // of its own handlers.
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Blocks until a whole message arrives. Fails when the read deadline passes (the connection
  // is then closed, since a frame may have been cut), on a message above the read limit (the
  // connection is then closed), when the peer closes, on Close, or on a network error. Pongs
  // (and pings, which are answered) are handled while a Read is outstanding. A message above
  // the limit is detected once the limit is passed; no more of it is buffered.
  base::Result<WsMessage> Read();
  // Instead of Read: reads every following message on the connection's I/O thread and hands
  // each to on_message there, in the order they arrive, without waking another thread. When a
  // read fails (for any reason Read would fail) on_end runs once, also there, with that error,
  // and no message follows. Returns at once. Not alongside Read or another ReadEach (on_end
  // then gets the error). The handlers must not block: from them use the Queue calls,
  // SetReadDeadline and Close only (blocking calls fail there), and never hold the last
  // reference to this connection in them.
  void ReadEach(std::function<void(WsMessage)> on_message, std::function<void(base::Error)> on_end);
  // ReadEach's flow control: after PauseReading (from the handler, for the message it handles,
  // or from any thread, for a later one) no further message is read until ResumeReading (any
  // thread). Pongs are not answered meanwhile; the read deadline still runs, and a close while
  // paused ends the reading as usual.
  void PauseReading();
  void ResumeReading();

#if !defined(_WIN32)
  // Instead of a thread that reads `tcp` and queues what it reads: reads `tcp` on this
  // connection's I/O thread, and queues what each read brings (up to `chunk` bytes) as one binary
  // message there, without waking another thread. Reading waits while `window` of those messages
  // are not yet written. on_read runs there with each read's size before its message is queued;
  // an error from it ends the feeding (that read is not sent). on_end runs once, there: Ok at the
  // end of tcp's stream, once everything read before was written; otherwise on_read's error, the
  // read's ("read tcp <peer>: ..."), a failed write's, or the connection's closing. Returns at
  // once; the connection's closing ends the feeding at the latest. `tcp` is used only during the
  // call (nothing else should read it afterwards); one feeding per connection. The handlers
  // follow ReadEach's rules.
  void FeedFrom(TcpConnection& tcp, size_t chunk, size_t window,
                std::function<base::Status(size_t)> on_read,
                std::function<void(base::Status)> on_end);
#endif

  // The time after which an outstanding or later Read fails; Clock::time_point::max() for
  // none (the default). Only the caller moves it: data messages do not.
  void SetReadDeadline(Clock::time_point deadline);
  void SetReadLimit(size_t bytes);
  // Runs on the connection's I/O thread for each pong received; keep it short, and do not
  // call Read, writes or the destructor from it (SetReadDeadline and Close are fine).
  void SetPongHandler(std::function<void()> handler);

  // Queue one message; messages are written one at a time, whole, in the order the calls
  // reach the connection. Blocks until this message is written or failed. A timeout of zero
  // means none; a write that does not finish in time closes the connection (a cut frame would
  // leave the stream unusable) and fails with kDeadlineExceeded.
  base::Status WriteText(std::string data,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  base::Status WriteBinary(std::string data,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  // Queue one message (no time-out) and return at once; it is written in call order with the
  // messages of the calls above. For a stream of messages that should not wait for each write
  // in turn, and for the handlers of ReadEach (which must not Wait on the result: a failed write
  // closes the connection, which ends the reading).
  PendingWrite QueueBinary(std::string data);
  PendingWrite QueueText(std::string data);
  // Several binary messages at once, in order, with one hand-off to the connection's thread; the
  // outcome is that of the last (a failed write closes the connection, so the later ones fail).
  PendingWrite QueueBinaryBatch(std::vector<std::string> messages);
  // A ping with the payload (its first 125 bytes); may run alongside a data write (between its
  // frames).
  base::Status Ping(std::chrono::milliseconds write_timeout, std::string_view payload = {});

  // Abrupt close: the network connection is closed at once, without a WebSocket closing
  // handshake. A blocked Read wakes, pending writes fail. Idempotent.
  void Close();
  // Sends a close frame with status 1000 (normal), waits for the peer's close frame up to
  // timeout, then closes the network connection.
  base::Status CloseGracefully(std::chrono::milliseconds timeout);

  // "ip:port" of the peer.
  const std::string& RemoteAddress() const;

  class Impl;

 private:
  friend struct WsAccess;
  explicit WsConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelkaro::net
