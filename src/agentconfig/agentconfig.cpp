#include "agentconfig/agentconfig.h"

#include <regex>
#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "platform/fs.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::agentconfig {

using base::Error;
using base::Status;

const char* LegacyBrokerHost() { return buildconfig::kLegacyBrokerHost; }
const char* DefaultPrimaryBrokerHost() { return buildconfig::kDefaultPrimaryBrokerHost; }
const char* DefaultSecondaryBrokerHost() { return buildconfig::kDefaultSecondaryBrokerHost; }

base::Result<Config> Load(const std::string& path) {
  auto text = platform::fs::ReadFile(path);
  if (!text.ok()) return text.error();
  Config cfg;
  auto st = base::json::Unmarshal(*text, cfg, base::json::ReadOptions{.strict = true});
  if (!st.ok()) return Error::Wrap("agent config", st.error());
  ZK_RETURN_IF_ERROR(cfg.Validate());
  return cfg;
}

Status validateServer(Server& server) {
  server.Address = base::TrimSpace(server.Address);
  server.TLSServerName = base::TrimSpace(server.TLSServerName);
  if (server.Address.empty() || server.Address.find_first_of("/\\") != std::string::npos) {
    return Error("server.address must be an IP address or FQDN without a scheme or path");
  }
  if (server.Port == 0) return Error("server.port is required");
  if (server.Path.empty()) server.Path = kDefaultPath;
  if (server.Path[0] != '/') return Error("server.path must start with /");
  return base::Ok();
}

Status Config::Validate() {
  static const std::regex kAgentID(kAgentIDPattern);
  if (!std::regex_match(AgentID, kAgentID)) {
    return Error(
        "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen");
  }
  MachineName = base::TrimSpace(MachineName);
  if (MachineName.empty() || MachineName.size() > 128) {
    return Error("machine_name must contain 1 to 128 characters");
  }
  if (Server.Address.empty() && !Servers.empty()) Server = Servers.front();
  ZK_RETURN_IF_ERROR(validateServer(Server));
  for (size_t i = 0; i < Servers.size(); ++i) {
    if (auto st = validateServer(Servers[i]); !st.ok()) {
      return Error::Wrap("servers[" + std::to_string(i) + "]", st.error());
    }
  }
  if (FileTransfer.Enabled) {
    if (FileTransfer.Roots.empty()) return Error("file_transfer.roots is required when enabled");
    if (FileTransfer.MaxBytes < 1 || FileTransfer.MaxBytes > kMaxTransferBytes) {
      return Error("file_transfer.max_bytes must be between 1 and 10737418240");
    }
  }
  if (Update.Enabled && base::TrimSpace(Update.PublicKeyFile).empty()) {
    return Error("update.public_key_file is required when updates are enabled");
  }
  Metadata.CustomerName = base::TrimSpace(Metadata.CustomerName);
  if (Metadata.CustomerName.size() > 128 || Metadata.Tags.size() > 32) {
    return Error("metadata customer_name or tags exceed limits");
  }
  std::set<std::string> seen;
  for (auto& tag : Metadata.Tags) {
    std::string norm = base::ToLower(base::TrimSpace(tag));
    if (norm.empty() || norm.size() > 64 ||
        norm.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Error("invalid metadata tag");
    }
    if (!seen.insert(norm).second) return Error("duplicate metadata tag");
    tag = norm;
  }
  return base::Ok();
}

Endpoint endpoint(const Server& server) {
  std::string port = std::to_string(server.Port);
  std::string host = server.Address.find(':') != std::string::npos
                         ? "[" + server.Address + "]:" + port
                         : server.Address + ":" + port;
  Endpoint ep;
  ep.URL = "wss://" + base::EscapeHost(host) + base::EscapePath(server.Path);
  ep.TLSServerName = server.TLSServerName.empty() ? server.Address : server.TLSServerName;
  return ep;
}

std::vector<Endpoint> Config::BrokerEndpoints() const {
  std::vector<agentconfig::Server> servers;
  servers.push_back(Server);
  servers.insert(servers.end(), Servers.begin(), Servers.end());
  if (Servers.empty() && base::EqualFold(Server.Address, LegacyBrokerHost()) &&
      Server.Port == 443) {
    for (const char* host : {DefaultPrimaryBrokerHost(), DefaultSecondaryBrokerHost()}) {
      servers.push_back(agentconfig::Server{host, 443, Server.Path, host});
    }
  }
  std::vector<Endpoint> out;
  std::set<std::string> seen;
  for (const auto& s : servers) {
    Endpoint ep = endpoint(s);
    std::string key = ep.URL;
    key += '\0';
    key += ep.TLSServerName;
    key = base::ToLower(key);  // servers differing only in letter case are one endpoint
    if (seen.insert(key).second) out.push_back(ep);
  }
  return out;
}

std::string Config::BrokerURL() const {
  auto eps = BrokerEndpoints();
  return eps.empty() ? std::string() : eps.front().URL;
}

}  // namespace zelkaro::agentconfig
