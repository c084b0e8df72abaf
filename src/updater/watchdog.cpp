#include "updater/watchdog.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/encoding.h"
#include "fsretry/fsretry.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "transfer/zipreader.h"
#include "updater/update.h"

namespace zelkaro::updater {

using base::Error;
using base::Result;
using base::Status;
namespace fs = platform::fs;
using namespace std::chrono_literals;

std::vector<std::string> watchdogAllowedFiles(std::string_view agent_exe_base) {
  if (agentBinaryName(agent_exe_base) == "zelkaro-agent") return {"zelkaro-watchdog"};
  return {"zelkaro-watchdog.exe"};
}

Result<std::string> StageWatchdog(const std::string& agent_exe_path, const std::string& key_file,
                                  std::string_view payload_base64, std::string_view digest,
                                  std::string_view signature_base64) {
  ZK_ASSIGN_OR_RETURN(std::string payload,
                      verifySignedPayload(key_file, payload_base64, digest, signature_base64));
  ZK_ASSIGN_OR_RETURN(std::string stage_dir, uniqueStageDir(agent_exe_path, ".watchdog-update-"));
  ZK_ASSIGN_OR_RETURN(auto zip, transfer::ZipReader::OpenBytes(payload));
  const auto allowed = watchdogAllowedFiles(fs::Base(agent_exe_path));
  const Error violation("watchdog update bundle violates its exact allowlist");
  std::set<std::string> staged;
  for (int64_t i = 0; i < zip->Count(); ++i) {
    ZK_ASSIGN_OR_RETURN(auto entry, zip->At(i));
    const std::string name = bundleEntryName(entry.name);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() ||
        name.find('/') != std::string::npos || entry.directory || staged.count(name) != 0 ||
        entry.declared_size > kMaxBundleEntry) {
      return violation;
    }
    std::string data;
    auto read = zip->Read(i, kMaxBundleEntry + 1, [&data](std::string_view piece) {
      data.append(piece);
      return base::Ok();
    });
    if (!read.ok() || *read != entry.declared_size) {
      return Error("watchdog update bundle is truncated");
    }
    ZK_RETURN_IF_ERROR(
        fs::CreateFileExclusive(fs::Join(stage_dir, name), data, fs::kPrivateExecutable));
    staged.insert(name);
  }
  if (staged.size() != allowed.size()) return Error("watchdog update bundle is incomplete");
  return stage_dir;
}

namespace {

// Writes bytes to "<target><tag>.new" and replaces target with it, keeping "<target><tag>.previous"
// only while the replacement runs.
Status ReplaceThrough(const std::string& target, const std::string& tag, const std::string& bytes) {
  const std::string fresh = target + tag + ".new";
  const std::string previous = target + tag + ".previous";
  (void)fs::Remove(fresh);
  (void)fs::Remove(previous);
  ZK_RETURN_IF_ERROR(fsretry::Do("Watchdog staged write", [&] {
    return fs::WriteFileSync(fresh, bytes, fs::kPrivateExecutable);
  }));
  if (auto st = replaceFileAtomic(target, fresh, previous); !st.ok()) {
    (void)fs::Remove(fresh);
    return st;
  }
  (void)fs::Remove(previous);
  return base::Ok();
}

}  // namespace

Status ApplyWatchdog(ServiceControl& services, const std::string& stage_dir,
                     const std::string& install_dir, const WatchdogApplyOptions& options) {
  // The list follows the installed programs' naming (the agent's executable name beside them).
  std::string agent = options.agent_executable;
  if (agent.empty()) {
    agent =
        std::string_view(platform::kOsName) == "windows" ? "zelkaro-agent.exe" : "zelkaro-agent";
  }
  const auto names = watchdogAllowedFiles(agent);
  // 1. The installed files, kept for a rollback.
  std::map<std::string, std::string> originals;
  for (const auto& name : names) {
    auto data = fs::ReadFile(fs::Join(install_dir, name));
    if (!data.ok()) return Error("refusing Watchdog repair without existing target: " + name);
    originals[name] = std::move(*data);
  }
  auto rollback = [&] {
    for (const auto& [name, bytes] : originals) {
      (void)ReplaceThrough(fs::Join(install_dir, name), ".rollback", bytes);
    }
  };
  auto fail = [&](Error err) -> Status {
    rollback();
    (void)services.startRecoveryService();
    return err;
  };
  // 2.
  ZK_RETURN_IF_ERROR(services.stopRecoveryService(options.stop_timeout));
  // 3.
  for (const auto& name : names) {
    auto staged = fs::ReadFile(fs::Join(stage_dir, name));
    if (!staged.ok()) return fail(staged.error());
    if (auto st = ReplaceThrough(fs::Join(install_dir, name), ".repair", *staged); !st.ok()) {
      return fail(st.error());
    }
  }
  // 4.
  if (auto st = services.startRecoveryService(); !st.ok()) return fail(st.error());
  // 5, 6.
  auto deadline = std::chrono::steady_clock::now() + options.running_timeout;
  bool running = services.serviceRunning(kWatchdogServiceName);
  while (!running && std::chrono::steady_clock::now() < deadline) {
    services.Sleep(250ms);
    running = services.serviceRunning(kWatchdogServiceName);
  }
  if (!running) return fail(Error("Watchdog service did not reach running state after repair"));
  // 7.
  for (const auto& name : names) {
    auto installed = fs::HashFile(fs::Join(install_dir, name));
    if (!installed.ok()) return fail(installed.error());
    auto staged = fs::HashFile(fs::Join(stage_dir, name));
    if (!staged.ok() || *staged != *installed) {
      return fail(Error("Watchdog post-repair hash verification failed: " + name));
    }
  }
  return base::Ok();
}

}  // namespace zelkaro::updater
