// The agent configuration file agent.json: strict loading, validation and normalisation, and
// the ordered list of broker endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zelkaro::agentconfig {

using base::json::kOmitEmpty;

// Agent identifiers: "a_" and 1 to 61 letters, digits, underscores or hyphens.
inline constexpr const char* kAgentIDPattern = "^a_[A-Za-z0-9_-]{1,61}$";
inline constexpr const char* kDefaultPath = "/v1/agent";
inline constexpr int64_t kMaxTransferBytes = 10737418240LL;  // 10 GiB

// Broker host names of the operator's service (build settings).
const char* LegacyBrokerHost();
const char* DefaultPrimaryBrokerHost();
const char* DefaultSecondaryBrokerHost();

struct Server {
  std::string Address;
  uint16_t Port = 0;
  std::string Path;
  std::string TLSServerName;

  template <class V>
  void Fields(V& v) {
    v("address", Address);
    v("port", Port);
    v("path", Path, kOmitEmpty);
    v("tls_server_name", TLSServerName, kOmitEmpty);
  }
};

struct FileTransfer {
  bool Enabled = false;
  std::vector<std::string> Roots;
  int64_t MaxBytes = 0;

  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("roots", Roots);
    v("max_bytes", MaxBytes);
  }
};

struct Update {
  bool Enabled = false;
  std::string PublicKeyFile;

  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("public_key_file", PublicKeyFile);
  }
};

struct Metadata {
  std::string CustomerName;
  std::vector<std::string> Tags;

  template <class V>
  void Fields(V& v) {
    v("customer_name", CustomerName, kOmitEmpty);
    v("tags", Tags, kOmitEmpty);
  }
};

// One broker endpoint: a complete wss URL and the TLS server name to expect.
struct Endpoint {
  std::string URL;
  std::string TLSServerName;
  bool operator==(const Endpoint&) const = default;
};

struct Config {
  std::string AgentID;
  std::string MachineName;
  agentconfig::Server Server;
  std::vector<agentconfig::Server> Servers;
  agentconfig::FileTransfer FileTransfer;
  agentconfig::Update Update;
  agentconfig::Metadata Metadata;

  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("machine_name", MachineName);
    v("server", Server);
    v("servers", Servers, kOmitEmpty);
    v("file_transfer", FileTransfer);
    v("update", Update);
    v("metadata", Metadata);  // always written, an empty object when both members are empty
  }

  // Checks and normalises the record in place; the first failing rule's message is returned.
  base::Status Validate();
  // The ordered endpoint list, never empty, without duplicates. Expects a validated record.
  std::vector<Endpoint> BrokerEndpoints() const;
  // The URL of the first endpoint.
  std::string BrokerURL() const;
};

// Opens, strictly decodes and validates the file. Open errors are returned as they are,
// decoding errors as "agent config: <decoder message>", validation errors unwrapped.
base::Result<Config> Load(const std::string& path);

// Checks and normalises one server in place.
base::Status validateServer(Server& server);
// The endpoint of one server.
Endpoint endpoint(const Server& server);

}  // namespace zelkaro::agentconfig
