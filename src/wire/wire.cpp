#include "wire/wire.h"

#include <regex>

#include "base/strings.h"
#include "ids/ids.h"

namespace zelkaro::wire {

using base::Error;
using base::Quote;
using base::Status;

Status Envelope::Validate() const { return ValidateRead(!Payload.empty()); }

Status Envelope::ValidateRead(bool payload_present) const {
  if (Protocol != kProtocolName || Version != kProtocolVersion)
    return Error("unsupported protocol");
  if (Type.size() < 3 || Type.size() > 80) return Error("invalid type");
  if (MessageID.size() < 16 || MessageID.size() > 64) return Error("invalid message_id");
  if (CorrelationID.size() < 16 || CorrelationID.size() > 64)
    return Error("invalid correlation_id");
  if (Timestamp.IsZero() || !payload_present) return Error("missing timestamp or payload");
  return base::Ok();
}

Status ReadEnvelope(std::string_view text, Envelope& env, base::json::Json* payload,
                    bool* payload_present) {
  namespace json = base::json;
  ZK_ASSIGN_OR_RETURN(json::Json doc, json::Parse(text));
  *payload = nullptr;
  *payload_present = false;
  if (doc.is_object()) {
    // As the record reads its members: the last key that equals the name without regard to
    // case wins. Every such key leaves the document, so the record does not read it.
    auto& members = doc.get_ref<json::Json::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
      if (base::EqualFold(it->first, "payload")) {
        *payload = std::move(it->second);
        *payload_present = true;
        it = members.erase(it);
      } else {
        ++it;
      }
    }
  }
  return json::FromJson(doc, env);
}

std::string MarshalEnvelope(Envelope env) {
  RawJson payload = std::move(env.Payload);
  env.Payload = RawJson();
  // The record writes its members in order, the payload last (as null while empty).
  return base::json::WithLastMember(base::json::Marshal(env), "payload", payload);
}

Status Hello::Validate() const {
  static const std::regex kAgentID("^a_[A-Za-z0-9_-]{1,61}$");
  if (Type != kTypeHello) return Error("invalid hello type");
  if (BootstrapVersion != kBootstrapVersion) return Error("unsupported bootstrap version");
  if (MessageID.size() < 16 || MessageID.size() > 64) return Error("invalid message_id");
  if (ConnectionNonce.size() < 16 || ConnectionNonce.size() > 64) {
    return Error("invalid connection_nonce");
  }
  bool v1 = false;
  for (int64_t v : SupportedMessageVersions) v1 = v1 || v == 1;
  if (!v1) return Error("no supported message version");
  if (!std::regex_match(Agent.ID, kAgentID)) return Error("invalid agent id");
  return base::Ok();
}

std::string Accept::DebugString() const {
  // Every text comes from the peer: quoted, so that none can pass for another field or line.
  return "{Type:" + Quote(Type) + " MessageID:" + Quote(MessageID) +
         " CorrelationID:" + Quote(CorrelationID) +
         " SelectedMessageVersion:" + std::to_string(SelectedMessageVersion) +
         " OperatingMode:" + Quote(OperatingMode) + " ServerTime:" + ServerTime.Format() +
         " HeartbeatSeconds:" + std::to_string(HeartbeatSeconds) +
         " PolicyRevision:" + std::to_string(PolicyRevision) + "}";
}

JobResult FailureResult(std::string_view state, std::string_view code, std::string_view message) {
  JobResult r;
  r.State = std::string(state);
  r.ExitCode = -1;
  r.ErrorCode = std::string(code);
  r.ErrorMessage = std::string(message);
  return r;
}

std::vector<std::string> AgentCapabilitiesForOS(std::string_view os) {
  std::vector<std::string> caps = {
      "transfer.file-v1",         "transfer.folder-zip-v1",  "transfer.archive-hardened-v1",
      "transfer.streaming-v2",    "inventory.build-hash-v1", "logging.rotating-v1",
      "tunnel.tcp-reachable-v1",  "tunnel.restore-v1",       "status.last-seen-v1",
      "confirmation.enforced-v1", "job.cancel-v1",           "job.result-durable-v1",
      "email.package-error-v1",   "schedule.offline-v1",     "schedule.result-queue-v1",
      "schedule.confirmed-v1",    "inventory.metadata-v1",   "authorization.operator-approved-v1",
  };
  auto add = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) caps.emplace_back(n);
  };
  auto add_packages = [&](const char* invoke) {
    add({"package.install-signed-v1", invoke, "package.structured-result-v1",
         "package.retention-v1", "package.lifecycle-v1", "package.version-pin-v1",
         "package.preflight-v1"});
  };
  if (os == "windows") {
    add({"exec.powershell-v1", "transfer.reparse-deny-v1", "update.signed-v1",
         "update.service-coordinated-v1", "update.atomic-replace-v1", "update.unique-backup-v1",
         "update.parent-exit-sync-v1", "service.windows-v1"});
    add_packages("package.invoke-powershell-v1");
    add({"package.optional-run-as-v1", "credential.e2e-provision-v1",
         "credential.run-as-windows-v1", "credential.lifecycle-v1", "credential.rebind-v1",
         "credential.vault-dpapi-v2", "identity.dpapi-v1", "installer.msi-v1",
         "watchdog.native-service-v1", "watchdog.update-separately-signed-v1",
         "watchdog.update-exact-allowlist-v1", "watchdog.update-rollback-audit-v1"});
  } else if (os == "darwin") {
    add({"exec.shell-v1", "status.darwin-v1", "service.launchd-v1", "transfer.symlink-deny-v1",
         "identity.root-file-v1"});
    add_packages("package.invoke-shell-v1");
    add({"watchdog.native-service-v1", "watchdog.update-separately-signed-v1",
         "watchdog.update-exact-allowlist-v1", "watchdog.update-rollback-audit-v1"});
  } else {
    add({"exec.shell-v1", "status.unix-v1"});
    add_packages("package.invoke-shell-v1");
  }
  return caps;
}

std::vector<std::string> WatchdogCapabilities() {
  return {"recovery.status-v1",
          "recovery.service-v1",
          "recovery.update-signed-v1",
          "recovery.logs-v1",
          "watchdog.logs-v1",
          "recovery.reboot-v1",
          "recovery.powershell-breakglass-v1"};
}

Envelope NewEnvelope(std::string_view type, std::string_view correlation_id, RawJson payload) {
  Envelope e;
  e.Protocol = kProtocolName;
  e.Version = kProtocolVersion;
  e.Type = std::string(type);
  e.MessageID = ids::New("m_");
  e.CorrelationID = std::string(correlation_id);
  e.Timestamp = base::Time::Now();
  e.Payload = std::move(payload);
  return e;
}

}  // namespace zelkaro::wire
