// The tunnel relay: bytes between a WebSocket connection (binary messages) and a TCP connection,
// with counters, an idle limit, an optional byte limit and cancellation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "net/tcp.h"
#include "net/websocket.h"

namespace zelkaro::tunnel {

struct Stats {
  int64_t UpBytes = 0;    // from the TCP side to the WebSocket side
  int64_t DownBytes = 0;  // from the WebSocket side to the TCP side
};

// The largest binary message an agent's relay sends to the broker.
inline constexpr size_t kReadChunk = 32768;

// Relays until one side ends, ctx ends, the connections stay idle for idle, or (maxBytes > 0)
// up + down reaches maxBytes; tick is how often the idle time and the byte limit are looked at.
// Binary WebSocket messages are written to TCP whole; what the TCP side sends becomes binary
// messages of at most read_chunk bytes (on POSIX systems one per read, read on the WebSocket's
// own I/O thread; elsewhere one per read_chunk of each read, which takes up to four); other
// messages are dropped and do not count as activity. Both connections are closed abruptly when it
// returns. The status: none when the TCP side reached the end of its stream; "tunnel idle timeout"
// (kTimeout); "tunnel byte limit reached" (kTooLarge); the context's error; otherwise the failing
// side's error.
std::pair<Stats, base::Status> RelayBoundedContext(
    const base::Context& ctx, net::WsConnection& ws, net::TcpConnection& tcp,
    std::chrono::milliseconds idle, int64_t maxBytes,
    std::chrono::milliseconds tick = std::chrono::seconds(1), size_t read_chunk = kReadChunk);

// RelayBoundedContext without cancellation or byte limit.
std::pair<Stats, base::Status> Relay(net::WsConnection& ws, net::TcpConnection& tcp,
                                     std::chrono::milliseconds idle);

}  // namespace zelkaro::tunnel
