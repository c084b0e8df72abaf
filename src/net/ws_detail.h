// Internals shared by websocket.cpp and server.cpp (Boost.Beast). Not for other modules.
#pragma once

#include <array>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "net/detail.h"
#include "net/websocket.h"

namespace zelkaro::net::detail {

// The TLS stream under a WebSocket. Its own type so that the WebSocket layer's teardown (after a
// closing handshake, or after it refused a message) closes the network connection at once
// instead of waiting for the peer's TLS close_notify, which a hostile or stuck peer never sends.
//
// It also keeps a frame's header out of a TLS record of its own. The WebSocket layer writes an
// unmasked frame as two buffers, a header of a few bytes and the payload; the TLS stream writes
// only one buffer per call (copying up to 8 KiB of several small ones together), so a 32 KiB
// frame went out as records of 8, 16 and 8 KiB, each its own send. Here the header and the start
// of the payload fill one whole record, and the rest follows in one more send.
class WsTlsStream : public TlsStream {
 public:
  using TlsStream::TlsStream;

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    if (it != end) {
      const asio::const_buffer first(*it);
      if (first.size() > 0 && first.size() < kSmallHead && std::next(it) != end &&
          asio::buffer_size(buffers) > first.size()) {
        const size_t n = asio::buffer_copy(asio::buffer(record_), buffers);
        return TlsStream::async_write_some(asio::const_buffer(record_.data(), n),
                                           std::forward<WriteHandler>(handler));
      }
    }
    return TlsStream::async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  static constexpr size_t kSmallHead = 64;  // a frame header is at most 14 bytes
  std::array<char, 16384> record_;          // one TLS record's payload; one write at a time
};

inline void teardown(boost::beast::role_type, WsTlsStream& stream, error_code& ec) {
  stream.lowest_layer().close(ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, WsTlsStream& stream, TeardownHandler&& handler) {
  error_code ignored;
  stream.lowest_layer().close(ignored);
  asio::post(stream.get_executor(), boost::beast::bind_front_handler(
                                        std::forward<TeardownHandler>(handler), error_code{}));
}

using WsStream = boost::beast::websocket::stream<WsTlsStream>;

}  // namespace zelkaro::net::detail

namespace zelkaro::net {

struct WsAccess {
  // Wraps a stream whose WebSocket handshake is done. Takes over the io_context (which no other
  // thread may run any more) and starts the connection's I/O thread on it.
  static std::unique_ptr<WsConnection> Adopt(std::unique_ptr<detail::asio::io_context> ioc,
                                             std::unique_ptr<detail::WsStream> ws,
                                             std::string remote, size_t read_limit);
  // For tests: writes bytes to the TLS stream as they are, outside the WebSocket framing (a peer
  // that sends only a frame header, say), and waits for the write.
  static base::Status WriteRawBytes(WsConnection& conn, std::string bytes);
  // A function that closes the connection if it still exists (safe from any thread).
  static std::function<void()> Closer(WsConnection& conn);
};

}  // namespace zelkaro::net
