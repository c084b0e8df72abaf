// TCP tunnels opened by the broker: each tunnel relays between a target on this machine's
// network and data connections the agent opens to the broker, one data connection per tunnel
// session. Tunnels run with the agent's life, not the session that opened them.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "net/websocket.h"
#include "wire/wire.h"

namespace zelkaro::agent {

// How many tunnels run at once; each holds a thread (two more while a session relays).
inline constexpr size_t kMaxRunningTunnels = 64;

// Runs one tunnel: checks the request, then opens a data connection to the broker
// (wss://<broker host>/v1/tunnel-data?id=...&token=...) and a connection to the target and
// relays between them, again and again, until a data connection cannot be opened or life ends.
// Logs what happens; the token never reaches a log line.
void runTunnel(const base::Context& life, const net::WsDialOptions& dialer,
               const std::string& brokerURL, const wire::TunnelOpen& request);

// The running tunnels of the agent.
class TunnelSet {
 public:
  explicit TunnelSet(const base::Context& life, size_t max_running = kMaxRunningTunnels);
  ~TunnelSet();  // Stop()s
  TunnelSet(const TunnelSet&) = delete;
  TunnelSet& operator=(const TunnelSet&) = delete;

  // Runs the tunnel on a thread of its own; with max_running tunnels running it logs
  // "reject tunnel request: too many tunnels" instead. Ignored after Stop.
  void Start(const net::WsDialOptions& dialer, const std::string& broker_url,
             const wire::TunnelOpen& request);
  // Ends every tunnel and waits for their threads. Idempotent.
  void Stop();
  size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinEndedLocked();

  const size_t max_running_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;  // guards entries_ and stopped_
  std::list<Entry> entries_;
  bool stopped_ = false;
};

}  // namespace zelkaro::agent
