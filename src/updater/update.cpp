#include "updater/update.h"

#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "base/strings.h"
#include "fsretry/fsretry.h"
#include "pki/ed25519.h"
#include "pki/pem.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "transfer/zipreader.h"
#include "updater/lifecycle.h"

namespace zelkaro::updater {

using base::Error;
using base::Result;
using base::Status;
namespace fs = platform::fs;

namespace {

constexpr auto kStageMaxAge = std::chrono::hours(24);

bool UsesPlainNames(std::string_view exe_base) { return exe_base == "zelkaro-agent"; }

// The nearest file-creation intent for permission bits.
fs::Access AccessForMode(int mode) {
  bool exec = (mode & 0111) != 0;
  bool others = (mode & 0044) != 0;
  if (exec) return others ? fs::kPublicExecutable : fs::kPrivateExecutable;
  return others ? fs::kPublic : fs::kPrivate;
}

// Removes the listed paths when the scope ends.
struct RemoveOnExit {
  std::vector<std::string> paths;
  ~RemoveOnExit() {
    for (const auto& p : paths) (void)fs::Remove(p);
  }
};

// The file loop of an apply: every allowed name staged in stage_dir goes to its installed name
// in the target's directory. Returns the first error.
Status InstallStagedFiles(const std::string& stage_dir, const std::string& target_exe,
                          RemoveOnExit& temporaries) {
  const std::string install_dir = fs::Dir(target_exe);
  const std::string exe_base = fs::Base(target_exe);
  const std::string binary = agentBinaryName(exe_base);
  const std::string backup = backupName(target_exe, base::Time::Now());
  for (const auto& name : agentAllowedFiles(exe_base)) {
    std::string staged = fs::Join(stage_dir, name);
    if (!fs::Exists(staged)) continue;
    std::string installed = installedName(name);
    if (name == kBootstrapWatchdogKeyFile && fs::Exists(fs::Join(install_dir, installed))) {
      continue;
    }
    ZK_ASSIGN_OR_RETURN(std::string bytes, fs::ReadFile(staged));
    std::string destination = fs::Join(install_dir, installed);
    ZK_ASSIGN_OR_RETURN(std::string temp,
                        writeReplacement(destination, bytes, installedMode(installed, binary)));
    temporaries.paths.push_back(temp);
    if (installed == binary) {
      ZK_RETURN_IF_ERROR(replaceFileAtomic(target_exe, temp, backup));
    } else {
      // The flushed new file is renamed over the old one: the name never goes missing.
      ZK_RETURN_IF_ERROR(fs::Rename(temp, destination));
    }
  }
  return base::Ok();
}

}  // namespace

std::string bundleEntryName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::string agentBinaryName(std::string_view exe_base) {
  return UsesPlainNames(exe_base) ? "zelkaro-agent" : "zelkaro-agent.exe";
}

std::vector<std::string> agentAllowedFiles(std::string_view exe_base) {
  if (UsesPlainNames(exe_base)) {
    return {"zelkaro-agent", kBootstrapWatchdogKeyFile, kNextUpdateKeyFile};
  }
  return {"zelkaro-agent.exe",       "zelkaro-agent-service.exe",
          "install-service.ps1",     "restart-service.ps1",
          "uninstall-service.ps1",   "configure-recovery-permissions.ps1",
          kBootstrapWatchdogKeyFile, kNextUpdateKeyFile};
}

Result<std::string> verifySignedPayload(const std::string& key_file,
                                        std::string_view payload_base64, std::string_view digest,
                                        std::string_view signature_base64) {
  ZK_ASSIGN_OR_RETURN(std::string payload, base::Base64Decode(payload_base64));
  std::string actual = base::Sha256Hex(payload);
  if (!base::EqualFold(actual, digest)) return Error("update bundle hash mismatch");
  ZK_ASSIGN_OR_RETURN(std::string pem, fs::ReadFile(key_file));
  auto key = pki::Ed25519PublicKeyFromPem(pem);
  if (!key.ok()) return Error("invalid update public key");
  auto signature = base::Base64Decode(signature_base64);
  if (!signature.ok()) return Error("update bundle signature invalid");
  auto raw_digest = base::Sha256(payload);
  std::string_view message(reinterpret_cast<const char*>(raw_digest.data()), raw_digest.size());
  if (!pki::Ed25519Verify(*key, message, *signature).ok()) {
    return Error("update bundle signature invalid");
  }
  return payload;
}

Result<std::string> uniqueStageDir(const std::string& exe_path, const std::string& suffix,
                                   base::Time now) {
  const std::string dir = fs::Dir(exe_path);
  const std::string prefix = fs::Base(exe_path) + suffix;
  if (auto names = fs::ListDir(dir); names.ok()) {
    for (const auto& name : *names) {
      if (!base::StartsWith(name, prefix)) continue;
      std::string path = fs::Join(dir, name);
      auto info = fs::Lstat(path);
      if (!info.ok() || !info->is_dir || info->is_symlink) continue;
      if (now.Sub(info->modified) > kStageMaxAge) (void)fs::RemoveAll(path);
    }
  }
  for (int attempt = 0;; ++attempt) {
    std::string path = fs::Join(dir, prefix + base::HexEncode(base::RandomBytes(8)));
    auto st = fs::Mkdir(path, fs::kPrivate);
    if (st.ok()) return path;
    if (!st.error().Is(base::ErrorKind::kExist) || attempt >= 8) return st.error();
  }
}

Result<std::string> Stage(const std::string& exe_path, const std::string& key_file,
                          std::string_view payload_base64, std::string_view digest,
                          std::string_view signature_base64) {
  ZK_ASSIGN_OR_RETURN(std::string payload,
                      verifySignedPayload(key_file, payload_base64, digest, signature_base64));
  ZK_ASSIGN_OR_RETURN(std::string stage_dir, uniqueStageDir(exe_path, ".update-"));
  ZK_ASSIGN_OR_RETURN(auto zip, transfer::ZipReader::OpenBytes(payload));
  const std::string exe_base = fs::Base(exe_path);
  const auto allowed = agentAllowedFiles(exe_base);
  for (int64_t i = 0; i < zip->Count(); ++i) {
    ZK_ASSIGN_OR_RETURN(auto entry, zip->At(i));
    std::string name = bundleEntryName(entry.name);
    if (name.find('/') != std::string::npos ||
        std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Error("update bundle contains forbidden file");
    }
    std::string data;
    auto read = zip->Read(i, kMaxBundleEntry, [&data](std::string_view piece) {
      data.append(piece);
      return base::Ok();
    });
    if (!read.ok()) {
      if (read.error().Is(base::ErrorKind::kTooLarge)) {
        return Error("update bundle entry " + name + " exceeds 134217728 bytes");
      }
      return read.error();
    }
    // A later entry of the same name replaces an earlier one.
    ZK_RETURN_IF_ERROR(fs::WriteFile(fs::Join(stage_dir, name), data, fs::kPrivateExecutable));
  }
  std::string staged = fs::Join(stage_dir, agentBinaryName(exe_base));
  if (!fs::Exists(staged)) return Error("update bundle lacks zelkaro-agent.exe");
  return staged;
}

Status Launch(const std::string& staged_exe, const std::string& target_exe) {
  auto pid = platform::StartDetached(staged_exe, {"-apply-update", target_exe, "-parent-pid",
                                                  std::to_string(platform::CurrentProcessId())});
  if (!pid.ok()) return pid.error();
  return base::Ok();
}

std::string backupName(const std::string& target, base::Time now) {
  std::string rfc = now.Format();  // 2025-01-02T03:04:05.123456789Z (fraction trimmed)
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4s%.2s%.2sT%.2s%.2s%.2s.%09dZ", rfc.c_str(), rfc.c_str() + 5,
                rfc.c_str() + 8, rfc.c_str() + 11, rfc.c_str() + 14, rfc.c_str() + 17,
                static_cast<int>(now.Nanos()));
  return target + ".previous-" + buf;
}

std::string installedName(std::string_view bundle_name) {
  if (bundle_name == kNextUpdateKeyFile) return kUpdateKeyFile;
  if (bundle_name == kBootstrapWatchdogKeyFile) return kWatchdogKeyFile;
  return std::string(bundle_name);
}

int installedMode(std::string_view installed_name, std::string_view agent_binary_name) {
  return installed_name == agent_binary_name ? 0755 : 0600;
}

Result<std::string> writeReplacement(const std::string& destination, std::string_view bytes,
                                     int mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = destination + ".new-" + base::HexEncode(base::RandomBytes(6));
    auto st = fs::CreateFileExclusive(temp, {}, AccessForMode(mode));
    if (!st.ok()) {
      if (st.error().Is(base::ErrorKind::kExist) && attempt < 8) continue;
      return st.error();
    }
    if (auto w = fs::WriteFileSync(temp, bytes, AccessForMode(mode)); !w.ok()) {
      auto removed = fs::Remove(temp);
      if (!removed.ok()) return Error(w.error().Text() + "\n" + removed.error().Text());
      return w.error();
    }
    return temp;
  }
}

Status replaceFileAtomic(const std::string& target, const std::string& replacement,
                         const std::string& backup) {
  return fsretry::Do("atomic executable replacement", [&]() -> Status {
    auto st = fs::ReplaceWithBackup(target, replacement, backup);
    if (!st.ok()) return Error::Wrap("atomic executable replacement failed", st.error());
    return base::Ok();
  });
}

Status Apply(const std::string& target_exe, int64_t parent_pid, const ApplyOptions& options) {
  // The parent is opened first: once this process runs it may end at any moment, and a parent
  // that has already ended counts as ended.
  std::optional<platform::ProcessWaiter> parent;
  std::optional<Error> parent_error;
  if (parent_pid < 1) {
    parent_error = Error("invalid parent pid " + std::to_string(parent_pid));
  } else if (auto opened = platform::ProcessWaiter::Open(static_cast<int>(parent_pid));
             opened.ok()) {
    parent.emplace(std::move(*opened));
  } else if (!opened.error().Is(base::ErrorKind::kNotExist)) {
    parent_error = Error::Wrap("open parent process " + std::to_string(parent_pid), opened.error());
  }

  auto getenv = options.getenv ? options.getenv
                               : std::function<std::string(const std::string&)>(
                                     [](const std::string& n) { return platform::GetEnv(n); });
  ServiceControl system_services;
  ServiceControl& services = options.services ? *options.services : system_services;

  // 1. The lifecycle transaction, closed on every way out.
  ZK_ASSIGN_OR_RETURN(Transaction tx, BeginLifecycleTransaction(getenv));
  // 2.
  const bool service_mode = getenv("ZELKARO_SERVICE") == "1";
  // 3.
  if (service_mode) {
    ZK_RETURN_IF_ERROR(transactionStopAgent(services, tx.get(), options.stop_timeout));
    if (auto st = transactionStopWatchdog(services, tx.get(), options.stop_timeout); !st.ok()) {
      (void)transactionStartAgent(services, tx.get());
      return st;
    }
  }
  auto body = [&]() -> Status {
    // 4. The parent's end.
    if (parent_error) return *parent_error;
    if (parent) {
      auto ended = parent->Wait(options.parent_timeout);
      if (!ended.ok()) {
        return Error::Wrap("wait for parent process " + std::to_string(parent_pid), ended.error());
      }
      if (!*ended) {
        return Error("timed out waiting for parent process " + std::to_string(parent_pid));
      }
    }
    // 5, 6. The files.
    std::string stage_dir = options.stage_dir;
    if (stage_dir.empty()) {
      auto self = platform::ExecutablePath();
      if (!self.ok()) return self.error();
      stage_dir = fs::Dir(*self);
    }
    RemoveOnExit temporaries;
    ZK_RETURN_IF_ERROR(InstallStagedFiles(stage_dir, target_exe, temporaries));
    // 7.
    if (service_mode) {
      ZK_RETURN_IF_ERROR(transactionMigrateWatchdog(services, tx.get(), fs::Dir(target_exe)));
      return configureReciprocalRecovery(fs::Dir(target_exe));
    }
    auto started = platform::StartDetached(target_exe, {});
    if (!started.ok()) return started.error();
    return base::Ok();
  };
  Status result = body();
  if (service_mode) {
    Status up = transactionStartEndpoint(services, tx.get(), options.start_timeout);
    if (result.ok() && !up.ok()) result = up;
  }
  return result;
}

Status ApplyStaged(const std::string& staged_exe, const std::string& target_exe) {
  RemoveOnExit temporaries;
  ZK_RETURN_IF_ERROR(InstallStagedFiles(fs::Dir(staged_exe), target_exe, temporaries));
  return configureReciprocalRecovery(fs::Dir(target_exe));
}

Result<FileSnapshot> readOriginal(const std::string& path) {
  FileSnapshot snap;
  snap.path = path;
  auto info = fs::Stat(path);
  auto data = fs::ReadFile(path);
  if (!info.ok() && !data.ok()) {
    return Error(info.error().Text() + "\n" + data.error().Text(), info.error().Kind());
  }
  if (!info.ok()) return info.error();
  if (!data.ok()) return data.error();
  snap.data = std::move(*data);
  snap.exists = true;
  snap.mode = info->mode & 0777;
  return snap;
}

Result<RollbackAction> ApplyStagedWithRollback(const std::string& staged_exe,
                                               const std::string& target_exe) {
  const std::string stage_dir = fs::Dir(staged_exe);
  const std::string install_dir = fs::Dir(target_exe);
  const std::string exe_base = fs::Base(target_exe);
  const std::string binary = agentBinaryName(exe_base);
  std::vector<FileSnapshot> snapshots;
  for (const auto& name : agentAllowedFiles(exe_base)) {
    if (!fs::Exists(fs::Join(stage_dir, name))) continue;
    std::string installed = name == binary ? exe_base : installedName(name);
    std::string path = fs::Join(install_dir, installed);
    auto snap = readOriginal(path);
    if (!snap.ok()) {
      if (!snap.error().Is(base::ErrorKind::kNotExist)) return snap.error();
      FileSnapshot missing;
      missing.path = path;
      snapshots.push_back(std::move(missing));
      continue;
    }
    snapshots.push_back(std::move(*snap));
  }
  RollbackAction rollback = [snapshots, target_exe, install_dir]() -> Status {
    for (const auto& snap : snapshots) {
      if (!snap.exists) {
        auto st = fs::Remove(snap.path);
        if (!st.ok() && !st.error().Is(base::ErrorKind::kNotExist)) return st;
        continue;
      }
      ZK_ASSIGN_OR_RETURN(std::string temp, writeReplacement(snap.path, snap.data, snap.mode));
      RemoveOnExit cleanup{{temp}};
      if (snap.path == target_exe) {
        const std::string failed = snap.path + ".failed-release";
        (void)fs::Remove(failed);
        ZK_RETURN_IF_ERROR(replaceFileAtomic(snap.path, temp, failed));
        ZK_RETURN_IF_ERROR(fs::Remove(failed));
      } else {
        ZK_RETURN_IF_ERROR(fs::Rename(temp, snap.path));
      }
    }
    return configureReciprocalRecovery(install_dir);
  };
  Status applied = ApplyStaged(staged_exe, target_exe);
  if (applied.ok()) return rollback;
  Status undone = rollback();
  if (undone.ok()) return applied.error();
  return Error("Agent update failed and automatic rollback also failed: " + applied.error().Text() +
               "; " + undone.error().Text());
}

}  // namespace zelkaro::updater
