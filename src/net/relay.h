// Relaying the binary messages of one WebSocket connection to another, as the development
// broker pairs a client stream with an agent's data connection.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "net/websocket.h"

namespace zelkaro::net {

// Why a relay ended.
struct RelayEnd {
  base::Error error;          // the read's error, or the failed write's
  bool write_failed = false;  // a write to `to` failed (else `from`'s reading ended)
};

// The relay's flow control: reading from `from` pauses once this many bytes, or writes, are
// queued on `to` and not yet written, and goes on once at most half of each is left.
inline constexpr size_t kRelayWindowBytes = 1 << 20;
inline constexpr size_t kRelayWindowWrites = 64;

// Relays every binary message read from `from` to `to`, in order, until `from`'s reading ends or
// a write to `to` fails; text messages are skipped. Each message is queued on `to` from `from`'s
// I/O thread as it arrives (ReadEach); the calling thread only waits while the window above is
// full. When `from`'s reading ends, what was read before reaches `to` (or fails) before this
// returns, with the read's error. A failed write (which closes `to`) is seen when a later message
// comes or the window fills: then `from` is closed, its reading ends, and the write's error is
// returned.
// `from`'s reading has ended when this returns: no handler of it runs any more. Nobody else may
// read `from` meanwhile (`to` may be read, by the relay of the other direction, say); both
// connections must outlive the call.
RelayEnd RelayMessages(WsConnection& from, WsConnection& to);

}  // namespace zelkaro::net
