// The signed package store: verification of a signed package (a ZIP archive, its SHA-256 digest
// and an Ed25519 signature over the raw digest), and the installed packages under a root
// directory ("packages" in the state directory): install as the active version, keep two older
// versions for rollback, switch, remove, list, and a fresh re-verified copy for every run.
//
// Layout under root:
//   <name>/active.json                 {"version":"<active version>"}
//   <name>/<version>/                  the archive's files, ".package.zkpkg" (the archive as
//                                      received) and ".signature.json"
//   <name>/<version>.replaced-<n>      transient, while a version is installed again
//   .staging-<name>-<version>/         transient, during an install
//   .runs/<name>-<version>-<random>/   one run's copy, until its clean-up action
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "packagekit/manifest.h"
#include "transfer/zipreader.h"

namespace zelkaro::packagekit {

inline constexpr int kMaxPackageEntries = 256;
inline constexpr int64_t kMaxPackageEntrySize = 67108864;  // 64 MiB
inline constexpr size_t kMaxManifestBytes = 1048576;       // 1 MiB read of manifest.json
inline constexpr int kRollbackVersions = 2;

// ".signature.json" of an installed version.
struct Signature {
  std::string SHA256;           // the digest in lower-case hex
  std::string SignatureBase64;  // the signature as received

  template <class V>
  void Fields(V& v) {
    v("sha256", SHA256);
    v("signature_base64", SignatureBase64);
  }
};

struct Inventory {
  std::string Name;
  std::string ActiveVersion;
  std::vector<Manifest> Versions;  // newest first

  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("active_version", ActiveVersion);
    v("versions", Versions);
  }
};

// A package whose signature and content rules were checked: its manifest, the archive and a
// reader over it.
struct verifiedPackage {
  Manifest manifest;
  std::shared_ptr<const std::string> archive;
  std::shared_ptr<transfer::ZipReader> zip;
};

// An installed version: its manifest and its directory.
struct InstalledVersion {
  Manifest manifest;
  std::string dir;
};

// One run's copy of a package.
struct PreparedRun {
  Manifest manifest;
  std::string dir;
  std::function<void()> cleanup;  // removes dir with its content
};

// Verification in this order: the digest ("package digest mismatch", letter case ignored), the
// trust key ("invalid package trust key": the first PEM block must hold 32 raw bytes), the
// signature over the 32 raw digest bytes ("package signature rejected"), then the archive: 1 to
// 256 entries ("invalid package file count"), each a regular file of at most 64 MiB with a safe
// relative name ("unsafe package path"), no reserved ("package uses a reserved integrity path")
// or repeated ("duplicate package path") name, a root "manifest.json" ("package lacks
// manifest.json") that reads as a valid manifest, and every entrypoint among the entries
// ("command <name> entrypoint missing").
base::Result<verifiedPackage> verifySignedPackageBytes(std::string_view key_pem,
                                                       std::shared_ptr<const std::string> archive,
                                                       std::string_view digest,
                                                       std::string_view signature_base64);
// Decodes the archive from base64 and reads the key file, then verifies.
base::Result<verifiedPackage> verifySignedPackage(const std::string& key_file,
                                                  std::string_view archive_base64,
                                                  std::string_view digest,
                                                  std::string_view signature_base64);
// Verification only; nothing is written.
base::Result<Manifest> VerifySigned(const std::string& key_file, std::string_view archive_base64,
                                    std::string_view digest, std::string_view signature_base64);

// Verifies, checks that the package may run here (target, platform, running version), and
// installs it as the active version.
base::Result<Manifest> VerifyAndInstallFor(const std::string& root, const std::string& key_file,
                                           std::string_view archive_base64, std::string_view digest,
                                           std::string_view signature_base64,
                                           const std::string& target, const std::string& platform,
                                           const std::string& running_version);
base::Result<Manifest> installVerified(const std::string& root, std::string_view digest,
                                       std::string_view signature_base64,
                                       const verifiedPackage& package);
// Writes every entry below destination (created when missing), each file new.
base::Status extractVerified(const transfer::ZipReader& zip, const std::string& destination);
// Keeps the active version and the `keep` highest others; removes the other version folders.
base::Status pruneVersions(const std::string& package_dir, const std::string& active, int keep);

// Re-verifies the stored archive against the current trust key and extracts it into a new run
// folder.
base::Result<PreparedRun> PrepareExecution(const std::string& root, const std::string& name,
                                           const std::string& version, const std::string& key_file);

base::Result<InstalledVersion> Active(const std::string& root, const std::string& name);
base::Result<InstalledVersion> Installed(const std::string& root, const std::string& name,
                                         const std::string& version);
base::Result<Inventory> InventoryFor(const std::string& root, const std::string& name);
base::Result<Manifest> Activate(const std::string& root, const std::string& name,
                                const std::string& version);
base::Result<Manifest> Rollback(const std::string& root, const std::string& name);
base::Status RemoveVersion(const std::string& root, const std::string& name,
                           const std::string& version);
base::Status RemovePackage(const std::string& root, const std::string& name);

}  // namespace zelkaro::packagekit
