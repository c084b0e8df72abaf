// The "tunnel" command: opens a tunnel on an agent through the running broker's admin API and
// relays local TCP connections through it.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace zelkaro::devbroker {

struct TunnelCommand {
  std::string dir;       // the broker directory (serve.json, admin-token, ca.pem)
  std::string agent_id;  // the agent that reaches the target
  std::string target_host;
  uint16_t target_port = 0;
  std::string listen_host;  // an IP address
  uint16_t listen_port = 0;
  bool once = false;  // one local connection, then close the tunnel
};

// Listens, opens the tunnel, prints "tunnel <id> listening <address> target <host:port>" to
// out and relays each accepted connection through its own client stream of the tunnel until
// wait_for_stop returns (or, with once, the first connection ends); then closes the tunnel.
// Returns the exit status (0, or 1 when the tunnel could not be opened or closed).
int RunTunnel(const TunnelCommand& c, std::ostream& out, std::ostream& err,
              const std::function<void()>& wait_for_stop);

}  // namespace zelkaro::devbroker
