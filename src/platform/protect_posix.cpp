#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/aead.h"
#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/protect.h"
#include "platform/system.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::platform {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {
constexpr char kVersion = '\x01';
constexpr size_t kNonceLen = 12;
constexpr std::string_view kContext = "zelkaro protected secret v1";

// An error that does not carry the cause's kind: a missing key file must never read as a
// missing protected file.
Error KeyError(const std::string& what, const Error& cause) {
  return Error(ErrorKind::kGeneric, "machine key " + what + ": " + cause.Text());
}

// Reads the machine key, creating it when asked and missing. Creation is race-free: the key is
// written to a private temporary file and linked into place, so concurrent creators agree on one.
Result<std::string> LoadKey(bool create) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string path = MachineKeyPath();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto key = fs::ReadFile(path);
    if (key.ok()) {
      if (key->size() != 32) {
        base::Wipe(*key);
        return Error(ErrorKind::kGeneric, "machine key " + path + " is damaged");
      }
      return key;
    }
    if (!key.error().Is(ErrorKind::kNotExist) || !create)
      return KeyError("unavailable", key.error());
    const std::string dir = fs::Dir(path);
    if (auto st = fs::MkdirAll(dir, 0700); !st.ok()) return KeyError("directory", st.error());
    std::string fresh = base::RandomBytes(32);
    std::string tmp = path + ".tmp." + std::to_string(ProcessId());
    auto st = fs::WriteFileSync(tmp, fresh, 0600);
    base::Wipe(fresh);
    if (!st.ok()) {
      (void)fs::Remove(tmp);
      return KeyError("create", st.error());
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    (void)fs::Remove(tmp);
    if (rc != 0 && err != EEXIST) return KeyError("create", Error::FromErrno(err, "link", path));
    if (auto synced = fs::SyncDir(dir); !synced.ok()) return KeyError("create", synced.error());
    // Read back what is in place now (ours, or another process's that won the race).
  }
  return Error(ErrorKind::kGeneric, "machine key unavailable");
}
}  // namespace

const char* ProtectionScheme() { return "linux_root_only_aesgcm"; }

std::string MachineKeyPath() {
  std::string p = GetEnv("ZELKARO_MACHINE_KEY_FILE");
  return p.empty() ? std::string(buildconfig::kDefaultMachineKeyFile) : p;
}

Result<std::string> ProtectData(std::string_view plain) {
  auto key = LoadKey(true);
  if (!key.ok()) return key.error();
  std::string nonce = base::RandomBytes(kNonceLen);
  std::string aad = std::string(1, kVersion) + std::string(kContext);
  auto sealed = base::AesGcmSeal(*key, nonce, plain, aad);
  base::Wipe(*key);
  if (!sealed.ok()) return sealed.error();
  return std::string(1, kVersion) + nonce + *sealed;
}

Result<std::string> UnprotectData(std::string_view blob) {
  if (blob.size() < 1 + kNonceLen + 16 || blob[0] != kVersion) {
    return Error(ErrorKind::kInvalidInput, "protected data is invalid");
  }
  auto key = LoadKey(false);
  if (!key.ok()) return key.error();
  std::string aad = std::string(1, kVersion) + std::string(kContext);
  auto plain = base::AesGcmOpen(*key, blob.substr(1, kNonceLen), blob.substr(1 + kNonceLen), aad);
  base::Wipe(*key);
  if (!plain.ok()) {
    return Error(ErrorKind::kInvalidInput, "protected data does not open with this machine's key");
  }
  return plain;
}

}  // namespace zelkaro::platform
