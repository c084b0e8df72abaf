#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/aead.h"
#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/machinekey_posix.h"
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

// Reads the key file with the checks a root-only secret needs: not a link, a regular file of
// this process's user, no access for anyone else (wider permissions are narrowed to 0600).
Result<std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Error(ErrorKind::kPermission, path + " is a symbolic link");
    return Error::FromErrno(errno, "open", path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kPermission, path + " is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return Error(ErrorKind::kPermission,
                 path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return Error::FromErrno(errno, "chmod", path);
  }
  std::string key(33, '\0');  // one byte more than a key: a longer file is damaged
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      base::Wipe(key);
      return Error::FromErrno(err, "read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  key.resize(got);
  return key;
}

// Reads the machine key, creating it when asked and missing. Creation is race-free: the key is
// written to a private temporary file and linked into place, so concurrent creators agree on one.
Result<std::string> LoadKey(bool create) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string path = MachineKeyPath();
  const std::string dir = fs::Dir(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto key = ReadKeyFile(path);
    if (key.ok()) {
      if (auto st = fs::EnsurePrivateDir(dir); !st.ok()) {
        base::Wipe(*key);
        return KeyError("directory", st.error());
      }
      if (key->size() != 32) {
        base::Wipe(*key);
        return Error(ErrorKind::kGeneric, "machine key " + path + " is damaged");
      }
      return key;
    }
    if (!key.error().Is(ErrorKind::kNotExist) || !create)
      return KeyError("unavailable", key.error());
    if (auto st = fs::EnsurePrivateDir(dir); !st.ok()) return KeyError("directory", st.error());
    std::string fresh = base::RandomBytes(32);
    std::string tmp = path + ".tmp." + std::to_string(ProcessId());
    auto st = fs::WriteFileSync(tmp, fresh, fs::kPrivate);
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
  if (!key.ok()) {
    // Without a machine key nothing protected before opens again: the blob is as foreign as
    // one from another machine.
    if (!fs::Exists(MachineKeyPath())) {
      return Error(ErrorKind::kInvalidInput,
                   "protected data does not open with this machine's key (no machine key)");
    }
    return key.error();
  }
  std::string aad = std::string(1, kVersion) + std::string(kContext);
  auto plain = base::AesGcmOpen(*key, blob.substr(1, kNonceLen), blob.substr(1 + kNonceLen), aad);
  base::Wipe(*key);
  if (!plain.ok()) {
    return Error(ErrorKind::kInvalidInput, "protected data does not open with this machine's key");
  }
  return plain;
}

}  // namespace zelkaro::platform
