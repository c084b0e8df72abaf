// The development broker: serves the broker interfaces the agent calls (authorization request,
// renewal, the watchdog's recovery enrollment, the agent WebSocket) and the watchdog's recovery
// WebSocket over TLS with client certificates from its own CA, and an admin HTTPS API on loopback
// through which tests, the demo and the command line approve agents, send jobs and recovery
// commands and read results. State is kept in files under the broker directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zelkaro::devbroker {

struct BrokerOptions {
  std::string dir;  // made by Init
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 8443;           // 0: any free port
  std::string admin_host = "127.0.0.1";  // must be a loopback address
  uint16_t admin_port = 0;
  bool auto_approve = false;
  std::chrono::seconds cert_lifetime = std::chrono::hours(720);
  std::string operating_mode = "normal";
  int64_t policy_revision = 4;
  std::chrono::milliseconds hello_timeout{30000};  // from the upgrade to the hello
  // heartbeat_seconds of the accept on the watchdog's recovery connection: its ping interval.
  std::chrono::seconds recovery_heartbeat{30};
  // Tests: a status other than 0 answers that chunk upload instead of storing it.
  std::function<int(const std::string& transfer_id, int64_t index)> chunk_fault;
  // One line per event, without time stamp; default: standard error with a UTC time stamp.
  std::function<void(const std::string&)> log;
};

class Broker {
 public:
  // Loads the material and the stored state of options.dir and starts both servers.
  static base::Result<std::unique_ptr<Broker>> Start(BrokerOptions options);

  ~Broker();  // Stop()s
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::string ListenAddress() const;  // "127.0.0.1:8443"
  std::string AdminAddress() const;

  // Ends waiting admin requests and closes every connection. Idempotent.
  void Stop();

  class Impl;

 private:
  explicit Broker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "host:port" or "[v6]:port" into host (without brackets) and port.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);
// 127.0.0.0/8 and ::1.
bool IsLoopbackAddress(std::string_view host);
// Agent identifiers the broker accepts: 1 to 128 letters, digits, "_" and "-", so that they
// can stand in a URI path and a log line as they are.
bool ValidAgentId(std::string_view id);
// The agent identifier of a certificate's URI name spiffe://<trust domain>/agent/<id>, or
// empty.
std::string AgentIdFromUri(std::string_view uri);
// The URI name of the recovery certificate of agent_id's watchdog,
// spiffe://<trust domain>/recovery/<id>: never an agent identity.
std::string RecoveryUri(std::string_view agent_id);
// The agent identifier of a recovery certificate's URI name (RecoveryUri), or empty.
std::string RecoveryIdFromUri(std::string_view uri);

}  // namespace zelkaro::devbroker
