#include "companion.h"

#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "operatorauth/operatorauth.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "portableupdate/portableupdate.h"
#include "recoveryworkspace/recoveryworkspace.h"
#include "releases.h"

namespace zelkaro::recovery {

using base::Error;
using base::Result;
using base::Status;
namespace fs = platform::fs;

Status validateRecoveryBootstrap(const wire::RecoveryBootstrap& bootstrap,
                                 const wire::OfficialUpdateMetadata& release, base::Time now) {
  const wire::PelloryOffer& p = bootstrap.Pellory;
  if (!isHexOfLength(p.SourceCommit, 40)) {
    return Error("Broker returned invalid Pellory source commit");
  }
  const Error invalid("Broker returned invalid release recovery bootstrap");
  auto expires = base::Time::Parse(bootstrap.ExpiresAt);
  if (!expires.ok() || *expires < now) return invalid;
  if (p.ReleaseID.empty() || p.Platform != release.Platform ||
      p.Architecture != release.Architecture) {
    return invalid;
  }
  if (p.Filename != portableupdate::ExpectedFilenameFor(p.Version, p.Platform, p.Architecture) ||
      !safeReleaseFilename(p.Filename)) {
    return invalid;
  }
  if (p.Size < 1 || p.Size > kMaxReleaseSize || !isHexOfLength(p.SHA256, 64)) return invalid;
  const std::string base_path =
      std::string(wire::kPathPellory) + release.Platform + "-" + release.Architecture;
  if (p.DownloadURL != base_path + "/" + p.Filename ||
      p.SignatureURL != base_path + "/" + p.Filename + ".signature.json") {
    return invalid;
  }
  return {};
}

std::string officialRecoveryWorkspaceBase(const std::string& state, const std::string& root) {
  std::string base = fs::Join(state, "official-release-recovery");
  namespace d = recoveryworkspace::detail;
  if (d::samePath(base, root) || d::beneath(base, root)) {
    std::string clean_root = root;
    while (clean_root.size() > 1 && (clean_root.back() == '/' || clean_root.back() == '\\')) {
      clean_root.pop_back();
    }
    return fs::Join(fs::Dir(clean_root), fs::Base(clean_root) + " Release Recovery");
  }
  return base;
}

std::string companionBrokerList(const std::string& current_broker,
                                const agentconfig::Config* config) {
  std::vector<std::string> hosts;
  auto add = [&hosts](const std::string& url) {
    auto u = base::ParseUrl(url);
    if (!u.ok() || u->host.empty()) return;
    for (const auto& h : hosts) {
      if (base::ToLower(h) == base::ToLower(u->host)) return;
    }
    hosts.push_back(u->host);
  };
  add(current_broker);
  if (config != nullptr) {
    for (const auto& ep : config->BrokerEndpoints()) add(ep.URL);
  }
  return base::Join(hosts, ",");
}

Result<int> launchRecoveryPellory(const std::string& executable, const std::string& current_broker,
                                  const agentconfig::Config* config, std::string& token) {
  std::vector<std::string> args = {"-broker", companionBrokerList(current_broker, config),
                                   "-non-interactive", "-bootstrap-stdin"};
  std::string line = token + "\n";
  auto pid = platform::StartDetachedWithInput(executable, args, line);
  operatorauth::Clear(line);
  operatorauth::Clear(token);
  return pid;
}

bool endCompanionProcess(int64_t pid, const std::string& workspace_executable) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  auto exe = platform::ProcessExecutable(static_cast<int>(pid));
  if (!exe.ok()) return false;
  if (!recoveryworkspace::detail::samePath(*exe, workspace_executable)) return false;
  return platform::KillProcess(static_cast<int>(pid)).ok();
}

}  // namespace zelkaro::recovery
