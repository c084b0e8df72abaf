// The local scheduler: runs due schedules through the dispatcher whether or not a broker session
// is up, queues their results in the schedule store and uploads them until the broker confirms
// each one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agentconfig/agentconfig.h"
#include "base/context.h"
#include "dispatch.h"
#include "scheduler/store.h"

namespace zelkaro::agent {

struct SchedulerParams {
  std::shared_ptr<scheduler::Store> store;
  // Policy, ledger, configuration, executable and state directory; no publishers, no channel.
  DispatchEnv dispatch;
  std::string agent_id;
  std::vector<agentconfig::Endpoint> endpoints;  // tried in this order for each upload
  std::string cert_file, key_file, ca_file;      // the agent's identity and the broker CA
  std::chrono::milliseconds period{30000};       // between passes
  std::chrono::milliseconds upload_timeout{20000};
};

// The job request of one occurrence, started at started.
wire::JobRequest scheduledJobRequest(const scheduler::Occurrence& occ, base::Time started);

// One pass: claims what is due and runs it, one occurrence after the other; each result goes to
// the store.
void runDueSchedules(const SchedulerParams& p);

// One upload pass: pending results, earliest due time first, each to the endpoints in order until
// one acknowledges it with its occurrence id; the pass stops at the first result none
// acknowledges.
void flushScheduledResults(const SchedulerParams& p);

// Runs a pass at once and then one per period, until ctx ends. A pass that is running when ctx
// ends is finished first.
void runLocalScheduler(const base::Context& ctx, const SchedulerParams& p);

}  // namespace zelkaro::agent
