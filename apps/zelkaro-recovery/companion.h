// The temporary remote-access companion: the broker's offer checked against the release it was
// asked for, where its workspace lives, its start with the one-time token, and its end.
#pragma once

#include <string>

#include "agentconfig/agentconfig.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "wire/releases.h"

namespace zelkaro::recovery {

// Checks the broker's companion offer against the agent release it was requested for: "Broker
// returned invalid Pellory source commit" or "Broker returned invalid release recovery
// bootstrap".
base::Status validateRecoveryBootstrap(const wire::RecoveryBootstrap& bootstrap,
                                       const wire::OfficialUpdateMetadata& release,
                                       base::Time now = base::Time::Now());

// Where companion workspaces are made: "official-release-recovery" in the state directory, or,
// when that lies inside the installation root, the root's sibling "<root name> Release Recovery".
std::string officialRecoveryWorkspaceBase(const std::string& state, const std::string& root);

// The brokers the companion is told: the current broker's host first, then each configured
// endpoint's host, each host once (compared without regard to case).
std::string companionBrokerList(const std::string& current_broker,
                                const agentconfig::Config* config);

// Starts the companion detached with "-broker <list> -non-interactive -bootstrap-stdin" and the
// token on its standard input; the token is wiped once written. Returns the process id.
base::Result<int> launchRecoveryPellory(const std::string& executable,
                                        const std::string& current_broker,
                                        const agentconfig::Config* config, std::string& token);

// Ends the process with the recorded id, but only while it still runs the workspace's copy of the
// companion (after a restart of the machine the id may belong to another program). Whether it
// was ended.
bool endCompanionProcess(int64_t pid, const std::string& workspace_executable);

}  // namespace zelkaro::recovery
