// Internals shared by websocket.cpp and server.cpp (Boost.Beast). Not for other modules.
#pragma once

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <string>

#include "net/detail.h"
#include "net/websocket.h"

namespace zelkaro::net::detail {

using WsStream = boost::beast::websocket::stream<TlsStream>;

}  // namespace zelkaro::net::detail

namespace zelkaro::net {

struct WsAccess {
  // Wraps a stream whose WebSocket handshake is done. Takes over the io_context (which no other
  // thread may run any more) and starts the connection's I/O thread on it.
  static std::unique_ptr<WsConnection> Adopt(std::unique_ptr<detail::asio::io_context> ioc,
                                             detail::Strand strand,
                                             std::unique_ptr<detail::WsStream> ws,
                                             std::string remote, size_t read_limit);
  // A function that closes the connection if it still exists (safe from any thread).
  static std::function<void()> Closer(WsConnection& conn);
};

}  // namespace zelkaro::net
