// Command packages on the broker's side: building a package archive from a folder, signing it
// with the broker's package signing key, and the error reports agents post for failed package
// commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/timeutil.h"
#include "packagekit/manifest.h"

namespace zelkaro::devbroker {

// Errors reports are stored as lines of this file in the broker directory.
inline constexpr const char* kPackageErrorsFile = "package-errors.jsonl";
// A report body larger than this is refused (413), and so is any report once the file holds
// this many bytes (507).
inline constexpr size_t kPackageErrorBodyLimit = 64 << 10;
inline constexpr int64_t kPackageErrorsFileLimit = 16 << 20;
// Packages up to this size travel inline in the job; larger ones as a transfer.
inline constexpr int64_t kInlinePackageLimit = 8 << 20;

// Writes every regular file below folder into a new ZIP archive at out_zip (Deflate, names
// relative to folder with "/", in name order, a fixed modification time so equal folders give
// equal archives). folder/manifest.json must pass packagekit::readManifest, and every command's
// entrypoint must be among the files. Links and special files are refused, and so are names
// the agent would refuse (a "\" or ":"), the reserved names ".package.zkpkg" and
// ".signature.json", more than 256 files and files above 64 MiB. out_zip is replaced whole.
base::Result<packagekit::Manifest> BuildPackage(const std::string& folder,
                                                const std::string& out_zip);

// The signed form of an archive, as a package job carries it.
struct SignedPackage {
  std::string SHA256;           // hex SHA-256 of the archive
  std::string SignatureBase64;  // Ed25519 signature over the 32 raw digest bytes
  packagekit::Manifest manifest;

  template <class V>
  void Fields(V& v) {
    v("sha256", SHA256);
    v("signature_base64", SignatureBase64);
  }
};

// Signs archive with the signing key of broker_dir, then verifies the result the way the agent
// does (digest, key, signature, the archive's entries and manifest), so an archive the agent
// would refuse is refused here.
base::Result<SignedPackage> SignPackage(const std::string& broker_dir, const std::string& archive);

// Update bundles: which key signs them.
enum class BundleKind { kAgent, kWatchdog };
// "agent" or "watchdog".
base::Result<BundleKind> ParseBundleKind(const std::string& text);
// The kind an update profile takes: agent.update or watchdog.update.
base::Result<BundleKind> BundleKindOfProfile(const std::string& profile);
// Writes a ZIP archive at out_zip holding each file under its base name (Deflate, fixed times);
// links, special files, repeated names and files above 128 MiB are refused. Replaced whole.
base::Status BuildBundle(const std::vector<std::string>& files, const std::string& out_zip);
// Signs a bundle with the broker's key for its kind (the digest and signature agents check).
base::Result<SignedPackage> SignBundle(const std::string& broker_dir, BundleKind kind,
                                       const std::string& archive);
// The same for a bundle known by its SHA-256 (hexadecimal), which need not be held in memory.
base::Result<SignedPackage> SignBundleDigest(const std::string& broker_dir, BundleKind kind,
                                             const std::string& sha256);

// The body an agent posts to /v1/email/package-error.
struct PackageErrorReport {
  std::string Command, Package, Report;
  template <class V>
  void Fields(V& v) {
    v("command", Command);
    v("package", Package);
    v("report", Report);
  }
};

// One stored report (a line of package-errors.jsonl).
struct PackageErrorEntry {
  base::Time ReceivedAt;
  std::string AgentID, Package, Command, Report;
  template <class V>
  void Fields(V& v) {
    v("received_at", ReceivedAt);
    v("agent_id", AgentID);
    v("package", Package);
    v("command", Command);
    v("report", Report);
  }
};

// The stored reports of broker_dir, oldest first (none when the file does not exist); damaged
// lines are skipped.
base::Result<std::vector<PackageErrorEntry>> ReadPackageErrors(const std::string& broker_dir);

}  // namespace zelkaro::devbroker
