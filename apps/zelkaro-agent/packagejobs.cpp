#include "packagejobs.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent.h"
#include "agentidentity/agentidentity.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/winpath.h"
#include "executor/executor.h"
#include "logrotate/log.h"
#include "net/https_client.h"
#include "net/tls.h"
#include "packagekit/diff.h"
#include "packagekit/store.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace zelkaro::agent {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using base::Result;
using wire::JobResult;

namespace {

constexpr const char* kTarget = "agent";
// What the PowerShell profile's script-size rule sees for a package run.
constexpr const char* kRunnerText = "package-runner";

JobResult Fail(std::string_view state, std::string_view code, std::string_view message) {
  return wire::FailureResult(state, code, message);
}

JobResult Succeed(std::string result_json) {
  JobResult r;
  r.State = wire::kStateSucceeded;
  r.ExitCode = 0;
  r.Result = json::RawJson(std::move(result_json));
  return r;
}

std::string StoreRoot(const PackageEnv& env) { return fs::Join(env.state_dir, "packages"); }

std::string Quoted(std::string_view s) { return json::Dump(json::Json(std::string(s))); }

// {"action":...,"name":...,"version":...}
std::string LifecycleResult(std::string_view action, std::string_view name,
                            std::string_view version) {
  return "{\"action\":" + Quoted(action) + ",\"name\":" + Quoted(name) +
         ",\"version\":" + Quoted(version) + "}";
}

// The CA for the error report: ZELKARO_CA_FILE, else root-ca.pem beside the executable.
std::string ReportCaFile(const std::string& executable_path) {
  const char* env = std::getenv("ZELKARO_CA_FILE");
  if (env != nullptr && *env != '\0') return env;
  return fs::Join(fs::Dir(executable_path), "root-ca.pem");
}

// Posts the report to the first broker endpoint that accepts it; failures are only logged.
void ReportPackageError(agentconfig::Config config, std::string state_dir,
                        std::string executable_path, std::string package, std::string command,
                        std::string report) {
  auto pair = agentidentity::LoadPair(fs::Join(state_dir, "cert.pem"),
                                      agentIdentityKeyPathForOS(state_dir, platform::kOsName));
  if (!pair.ok()) {
    logrotate::Logf("package error email identity: {}", pair.error().Text());
    return;
  }
  auto ca = fs::ReadFile(ReportCaFile(executable_path));
  if (!ca.ok()) {
    logrotate::Logf("package error email CA: {}", ca.error().Text());
    return;
  }
  if (net::CountPemCertificates(*ca) == 0) {
    logrotate::Log("package error email CA invalid");
    return;
  }
  json::Json body = json::Json::object();
  body["command"] = command;
  body["package"] = package;
  body["report"] = report;
  for (const auto& endpoint : config.BrokerEndpoints()) {
    auto url = base::HttpsUrlOnHost(endpoint.URL, "/v1/email/package-error");
    if (!url.ok()) {
      logrotate::Logf("package error email request broker={}: {}", base::Quote(endpoint.URL),
                      url.error().Text());
      continue;
    }
    net::HttpRequest req;
    req.method = "POST";
    req.url = *url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::Dump(body);
    req.timeout = std::chrono::seconds(30);
    req.max_response_bytes = 0;
    net::TlsClientConfig tls;
    tls.ca_pem = *ca;
    tls.server_name = endpoint.TLSServerName;
    tls.client = *pair;
    auto resp = net::HttpsDo(base::Context::Background(), tls, req);
    if (!resp.ok()) {
      logrotate::Logf("package error email request broker={}: {}", base::Quote(endpoint.URL),
                      resp.error().Text());
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) return;
    logrotate::Logf("package error email rejected broker={}: {}", base::Quote(endpoint.URL),
                    net::StatusText(resp->status));
  }
}

JobResult Install(const PackageEnv& env, const wire::JobRequest& req, const std::string& key) {
  auto m = packagekit::VerifyAndInstallFor(StoreRoot(env), key, req.DataBase64, req.SHA256,
                                           req.SignatureBase64, kTarget,
                                           packagekit::RuntimePlatform(), kVersion);
  if (!m.ok()) return Fail(wire::kStateFailed, "package_verify", m.error().Text());
  return Succeed("{\"name\":" + Quoted(m->Name) + ",\"publisher\":" + Quoted(m->Publisher) +
                 ",\"state\":\"active\",\"version\":" + Quoted(m->Version) + "}");
}

JobResult Validate(const PackageEnv& env, const wire::JobRequest& req, const std::string& key) {
  auto m = packagekit::VerifySigned(key, req.DataBase64, req.SHA256, req.SignatureBase64);
  base::Status admitted =
      m.ok() ? packagekit::ValidateRuntime(*m, kTarget, packagekit::RuntimePlatform(), kVersion)
             : base::Status(m.error());
  if (!admitted.ok()) return Fail(wire::kStateFailed, "package_verify", admitted.error().Text());
  packagekit::Manifest current;
  if (auto active = packagekit::Active(StoreRoot(env), m->Name); active.ok()) {
    current = std::move(active->manifest);
  }
  auto diff = packagekit::DiffPermissions(current, *m);
  return Succeed("{\"installed\":false,\"manifest\":" + json::Marshal(*m) +
                 ",\"permission_diff\":" + json::Marshal(diff) + "}");
}

// The input document: {"arguments": <raw>, "credential": {...}} (keys in ascending order).
std::string InputDocument(const std::string& arguments, const std::string& credential_id,
                          const credentialvault::SecretFields* secret) {
  std::string doc = "{\"arguments\":" + arguments;
  if (secret != nullptr) {
    std::string password = Quoted(secret->Password);
    doc += ",\"credential\":{\"id\":" + Quoted(credential_id) + ",\"password\":" + password +
           ",\"username\":" + Quoted(secret->Username) + "}";
    base::Wipe(password);
  }
  doc += "}";
  return doc;
}

JobResult Invoke(const base::Context& ctx, const PackageEnv& env, const wire::JobRequest& req,
                 const std::string& key) {
  const std::string root = StoreRoot(env);
  // 1. The version: the one asked for, or the active one.
  std::string version = req.PackageVersion;
  {
    auto found = version.empty() ? packagekit::Active(root, req.PackageName)
                                 : packagekit::Installed(root, req.PackageName, version);
    if (!found.ok()) return Fail(wire::kStateFailed, "package_not_found", found.error().Text());
    version = found->manifest.Version;
  }
  // 2. A fresh copy verified against the trust key, and admission.
  auto run = packagekit::PrepareExecution(root, req.PackageName, version, key);
  if (!run.ok()) {
    return Fail(wire::kStateDenied, "package_integrity_failed", run.error().Text());
  }
  struct Cleanup {
    std::function<void()> action;
    ~Cleanup() {
      if (action) action();
    }
  } cleanup{run->cleanup};
  const packagekit::Manifest& m = run->manifest;
  if (auto st = packagekit::ValidateRuntime(m, kTarget, packagekit::RuntimePlatform(), kVersion);
      !st.ok()) {
    return Fail(wire::kStateDenied, "package_integrity_failed", st.error().Text());
  }
  // 3-5. The command, its confirmation, its credential form.
  auto it = m.Commands.find(req.PackageCommand);
  if (it == m.Commands.end()) {
    return Fail(wire::kStateDenied, "package_command_unknown", "package command is not declared");
  }
  const packagekit::Command& cmd = it->second;
  if (cmd.RequiresConfirmation && !req.ConfirmationGranted) {
    return Fail(wire::kStateDenied, "confirmation_required",
                "package command requires broker confirmation");
  }
  const bool run_as = cmd.RunAsCredential || cmd.OptionalRunAsCredential;
  if (cmd.Runtime == packagekit::kRuntimeShell && run_as) {
    return Fail(wire::kStateDenied, "credential_unsupported",
                "shell package credential execution is unsupported");
  }
  // 6. Arguments: checked against the input schema, and exactly one JSON value, since they are
  // embedded in the input document as they stand (bytes after the value could add members).
  const std::string arguments = req.ArgumentsJSON.empty() ? "{}" : req.ArgumentsJSON;
  if (auto st = packagekit::ValidateObject(cmd.InputSchema.value_or(packagekit::SchemaObject{}),
                                           arguments);
      !st.ok()) {
    return Fail(wire::kStateDenied, "package_input_invalid", st.error().Text());
  }
  if (!json::Parse(arguments).ok()) {
    return Fail(wire::kStateDenied, "package_input_invalid",
                "arguments must be exactly one JSON object");
  }
  // 7-8. The entrypoint and how it runs here.
  std::string entrypoint = run->dir;
  for (const auto& e : base::Split(cmd.Entrypoint, '/')) {
    if (!e.empty() && e != ".") entrypoint = fs::Join(entrypoint, e);
  }
  auto invocation = packageRuntimeInvocation(*env.policy, cmd.Runtime, cmd.TimeoutSeconds,
                                             platform::kOsName, entrypoint);
  if (!invocation.ok()) {
    return Fail(wire::kStateDenied, "policy_denied", invocation.error().Text());
  }
  // 9. The credential.
  std::optional<credentialvault::SecretFields> secret;
  if (!req.CredentialID.empty()) {
    auto resolved = env.vault->Resolve(req.CredentialID, req.PackageName, req.PackageCommand);
    if (!resolved.ok()) {
      return Fail(wire::kStateDenied, "credential_denied", resolved.error().Text());
    }
    secret = std::move(resolved).value();
  }
  // 10-11. The input document and the run.
  std::string input =
      InputDocument(arguments, req.CredentialID, secret && !run_as ? &*secret : nullptr);
  const auto timeout = std::chrono::seconds(cmd.TimeoutSeconds);
  JobResult result;
  if (cmd.RunAsCredential || (cmd.OptionalRunAsCredential && !req.CredentialID.empty())) {
    if (!secret) {
      base::Wipe(input);
      return Fail(wire::kStateDenied, "credential_required", "command requires a credential");
    }
    result = executor::RunAs(ctx, invocation->program, invocation->args, input, secret->Username,
                             secret->Password, timeout, req.OutputLimitBytes, run->dir);
  } else {
    result = executor::Run(ctx, invocation->program, invocation->args, input, timeout,
                           req.OutputLimitBytes, nullptr, run->dir);
  }
  base::Wipe(input);
  // 12. The output: exactly one JSON value that matches the output schema.
  if (result.State == wire::kStateSucceeded) {
    const std::string output(base::TrimSpace(result.Stdout));
    base::Status checked =
        packagekit::ValidateObject(cmd.OutputSchema.value_or(packagekit::SchemaObject{}), output);
    if (checked.ok() && !json::Parse(output).ok()) {
      checked = Error("package output must be exactly one JSON object");
    }
    if (!checked.ok()) {
      result.State = wire::kStateFailed;
      result.ExitCode = -1;
      result.ErrorCode = "package_output_invalid";
      result.ErrorMessage = checked.error().Text();
    } else {
      result.Result = json::RawJson(output);
      result.Stdout.clear();
    }
  }
  // 13. The error report, in a task of its own.
  if (result.State != wire::kStateSucceeded && cmd.EmailErrors) {
    std::string report = fmt::format(
        "Agent: {}\nMachine: {}\nPackage: {}\nCommand: {}\nState: {}\nError code: {}\nError: "
        "{}\n\nStandard error:\n{}",
        env.config->AgentID, env.config->MachineName, req.PackageName, req.PackageCommand,
        result.State, result.ErrorCode, result.ErrorMessage, result.Stderr);
    std::thread(ReportPackageError, *env.config, env.state_dir, env.executable_path,
                req.PackageName, req.PackageCommand, std::move(report))
        .detach();
  }
  return result;
}

}  // namespace

bool IsPackageProfile(std::string_view profile) {
  return profile == "package.install" || profile == "package.validate" ||
         profile == "package.list" || profile == "package.invoke" ||
         profile == "package.activate" || profile == "package.rollback" ||
         profile == "package.remove" || profile == "package.remove-version";
}

std::string PackageTrustKeyFile(const agentconfig::Config& config,
                                const std::string& executable_path) {
  const std::string& file = config.Update.PublicKeyFile;
  const bool absolute = std::string_view(platform::kOsName) == "windows"
                            ? base::winpath::IsAbs(file)
                            : base::StartsWith(file, "/");
  if (file.empty() || absolute) return file;
  return fs::Join(fs::Dir(executable_path), file);
}

Result<Invocation> packageRuntimeInvocation(const policy::Policy& policy, std::string_view runtime,
                                            int64_t timeout_seconds, std::string_view os,
                                            const std::string& entrypoint) {
  if (runtime == packagekit::kRuntimePowerShell) {
    if (os != "windows") return Error("PowerShell package runtime is unsupported on this platform");
    ZK_ASSIGN_OR_RETURN(std::string program, policy.PowerShell(kRunnerText, timeout_seconds));
    return Invocation{program,
                      {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                       "-File", entrypoint}};
  }
  if (runtime == packagekit::kRuntimeShell) {
    if (os != "linux" && os != "darwin" && os != "freebsd") {
      return Error("shell package runtime is unsupported on this platform");
    }
    return Invocation{"/bin/sh", {entrypoint}};
  }
  return Error("unsupported package runtime");
}

Result<std::vector<std::string>> ActivePackageCommands(const std::string& state_dir,
                                                       const std::string& package) {
  ZK_ASSIGN_OR_RETURN(auto active, packagekit::Active(fs::Join(state_dir, "packages"), package));
  std::vector<std::string> names;
  for (const auto& [name, command] : active.manifest.Commands) names.push_back(name);
  return names;
}

JobResult PackageJob(const base::Context& ctx, const PackageEnv& env, const wire::JobRequest& req) {
  const std::string& p = req.Profile;
  const std::string key = PackageTrustKeyFile(*env.config, env.executable_path);
  const std::string root = StoreRoot(env);
  if (p == "package.install") return Install(env, req, key);
  if (p == "package.validate") return Validate(env, req, key);
  if (p == "package.invoke") return Invoke(ctx, env, req, key);
  if (p == "package.list") {
    auto inv = packagekit::InventoryFor(root, req.PackageName);
    if (!inv.ok()) return Fail(wire::kStateFailed, "package_not_found", inv.error().Text());
    return Succeed(json::Marshal(*inv));
  }
  Result<packagekit::Manifest> changed = Error("unknown execution profile");
  base::Status removed = base::Ok();
  std::string action = p.substr(std::string("package.").size());
  if (p == "package.activate") {
    changed = packagekit::Activate(root, req.PackageName, req.PackageVersion);
  } else if (p == "package.rollback") {
    changed = packagekit::Rollback(root, req.PackageName);
  } else if (p == "package.remove") {
    removed = packagekit::RemovePackage(root, req.PackageName);
  } else {
    removed = packagekit::RemoveVersion(root, req.PackageName, req.PackageVersion);
  }
  if (p == "package.activate" || p == "package.rollback") {
    if (!changed.ok()) return Fail(wire::kStateFailed, "package_lifecycle", changed.error().Text());
    return Succeed(LifecycleResult(action, req.PackageName, changed->Version));
  }
  if (!removed.ok()) return Fail(wire::kStateFailed, "package_lifecycle", removed.error().Text());
  return Succeed(LifecycleResult(action, req.PackageName, ""));
}

}  // namespace zelkaro::agent
