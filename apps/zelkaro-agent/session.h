// One broker session: dial, keep-alive, hello/accept, and the read loop that routes envelopes.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "dispatch.h"
#include "jobrunner.h"
#include "net/websocket.h"
#include "scheduler/store.h"
#include "tunnels.h"

namespace zelkaro::agent {

struct SessionParams {
  net::WsDialOptions dialer;  // TLS settings, handshake time-out, read limit
  std::string url;
  std::string tls_server_name;
  std::string executable_path;
  std::string state_dir;
  DispatchEnv dispatch;       // policy, ledger, configuration for the jobs
  JobRunner* jobs = nullptr;  // runs the jobs; outlives the session
  // Runs the tunnels the broker opens (with this session's dialer and URL); outlives the session.
  TunnelSet* tunnels = nullptr;
  // Where "schedule.snapshot" messages go (refused when null).
  std::shared_ptr<scheduler::Store> schedules;
  // The agent's life: when it ends the session closes, and every job's context (derived from it)
  // ends too.
  base::Context life;
  std::chrono::milliseconds read_deadline{75000};
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds restart_close_delay{500};
};

struct SessionOutcome {
  bool restart = false;  // a job asked the agent to restart
  base::Error error;     // why the connection ended
};

SessionOutcome runSession(const SessionParams& params);

// The hello of this agent (exposed for tests).
wire::Hello BuildHello(const agentconfig::Config& config, const std::string& build,
                       const std::string& credential_public_key);

}  // namespace zelkaro::agent
