#include "packagekit/store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/winpath.h"
#include "fsretry/fsretry.h"
#include "pki/ed25519.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace zelkaro::packagekit {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
namespace fs = platform::fs;
namespace json = base::json;
namespace winpath = base::winpath;

namespace {

constexpr const char* kArchiveName = ".package.zkpkg";
constexpr const char* kSignatureName = ".signature.json";

// A raw entry name with "\" written as "/".
std::string ForwardSlashes(std::string_view s) { return base::ReplaceAll(s, "\\", "/"); }

// One lock per package (root and name) for the whole process: two installs of one version
// would share a staging folder, and an install racing a removal could lose either.
std::unique_lock<std::mutex> LockPackage(const std::string& root, const std::string& name) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* mu;
  {
    std::lock_guard lock(registry_mu);
    auto& slot = locks[fs::Join(root, name)];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

// The active-version marker, replaced whole (a temporary file renamed over it).
Status WriteMarker(const std::string& package_dir, const std::string& version) {
  json::Json marker = json::Json::object();
  marker["version"] = version;
  const std::string text = json::Dump(marker);
  return fsretry::Do("write active package marker", [&] {
    return fs::ReplaceFile(fs::Join(package_dir, "active.json"), text, fs::kPrivate);
  });
}

// Reads an installed version's manifest; it must validate and carry that name and version.
Result<Manifest> ReadInstalledManifest(const std::string& dir, const std::string& name,
                                       const std::string& version, bool invalid_is_mismatch) {
  ZK_ASSIGN_OR_RETURN(std::string bytes, fs::ReadFile(fs::Join(dir, "manifest.json")));
  auto m = readManifest(bytes);
  if (!m.ok()) {
    if (invalid_is_mismatch) return Error("installed package manifest mismatch");
    return m.error();
  }
  if (m->Name != name || m->Version != version) {
    return Error("installed package manifest mismatch");
  }
  return std::move(m).value();
}

// The sub-directories of package_dir whose names are versions, newest first.
Result<std::vector<std::string>> VersionDirs(const std::string& package_dir) {
  ZK_ASSIGN_OR_RETURN(auto names, fs::ListDir(package_dir));
  std::vector<std::string> versions;
  for (const auto& n : names) {
    if (!IsValidVersion(n)) continue;
    auto info = fs::Lstat(fs::Join(package_dir, n));
    if (info.ok() && info->is_dir) versions.push_back(n);
  }
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return CompareVersion(a, b) > 0; });
  return versions;
}

std::string RandomSuffix() { return base::HexEncode(base::RandomBytes(8)); }

}  // namespace

// ---- Verification ----

Result<verifiedPackage> verifySignedPackageBytes(std::string_view key_pem,
                                                 std::shared_ptr<const std::string> archive,
                                                 std::string_view digest,
                                                 std::string_view signature_base64) {
  const auto raw_digest = base::Sha256(*archive);
  const std::string hex = base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(raw_digest.data()), raw_digest.size()));
  if (!base::EqualFold(hex, digest)) return Error("package digest mismatch");
  auto key = pki::Ed25519PublicKeyFromPem(key_pem);
  if (!key.ok()) return Error("invalid package trust key");
  auto signature = base::Base64Decode(signature_base64);
  if (!signature.ok() ||
      !pki::Ed25519Verify(
           *key,
           std::string_view(reinterpret_cast<const char*>(raw_digest.data()), raw_digest.size()),
           *signature)
           .ok()) {
    return Error("package signature rejected");
  }

  ZK_ASSIGN_OR_RETURN(auto zip, transfer::ZipReader::OpenBytes(*archive));
  const int64_t count = zip->Count();
  if (count == 0 || count > kMaxPackageEntries) return Error("invalid package file count");
  std::set<std::string> seen;
  std::string manifest_bytes;
  for (int64_t i = 0; i < count; ++i) {
    ZK_ASSIGN_OR_RETURN(transfer::ZipReader::Entry entry, zip->At(i));
    const std::string name = ForwardSlashes(entry.name);
    const std::string cleaned = CleanPackagePath(name);
    if (UnsafePackagePath(cleaned) || !entry.regular ||
        entry.declared_size > kMaxPackageEntrySize) {
      return Error("unsafe package path");
    }
    const std::string key_name = ForwardSlashes(cleaned);
    if (key_name == kArchiveName || key_name == kSignatureName) {
      return Error("package uses a reserved integrity path");
    }
    if (!seen.insert(key_name).second) return Error("duplicate package path");
    if (name == "manifest.json") {
      manifest_bytes.clear();
      auto read = zip->Read(i, kMaxPackageEntrySize, [&](std::string_view piece) {
        const size_t room = kMaxManifestBytes - manifest_bytes.size();
        manifest_bytes.append(piece.substr(0, std::min(room, piece.size())));
        return base::Ok();
      });
      if (!read.ok()) return read.error();
    }
  }
  if (manifest_bytes.empty()) return Error("package lacks manifest.json");
  ZK_ASSIGN_OR_RETURN(Manifest manifest, readManifest(manifest_bytes));
  for (const auto& [command, spec] : manifest.Commands) {
    if (seen.count(PackageEntryName(spec.Entrypoint)) == 0) {
      return Error("command " + command + " entrypoint missing");
    }
  }
  verifiedPackage out;
  out.manifest = std::move(manifest);
  out.archive = std::move(archive);
  out.zip = std::move(zip);
  return out;
}

Result<verifiedPackage> verifySignedPackage(const std::string& key_file,
                                            std::string_view archive_base64,
                                            std::string_view digest,
                                            std::string_view signature_base64) {
  ZK_ASSIGN_OR_RETURN(std::string archive, base::Base64Decode(archive_base64));
  ZK_ASSIGN_OR_RETURN(std::string key, fs::ReadFile(key_file));
  return verifySignedPackageBytes(key, std::make_shared<const std::string>(std::move(archive)),
                                  digest, signature_base64);
}

Result<Manifest> VerifySigned(const std::string& key_file, std::string_view archive_base64,
                              std::string_view digest, std::string_view signature_base64) {
  ZK_ASSIGN_OR_RETURN(verifiedPackage p,
                      verifySignedPackage(key_file, archive_base64, digest, signature_base64));
  return std::move(p.manifest);
}

// ---- Install ----

Status extractVerified(const transfer::ZipReader& zip, const std::string& destination) {
  ZK_ASSIGN_OR_RETURN(auto tree, fs::Tree::Open(destination, true));
  const int64_t count = zip.Count();
  for (int64_t i = 0; i < count; ++i) {
    ZK_ASSIGN_OR_RETURN(transfer::ZipReader::Entry entry, zip.At(i));
    fs::Tree::Rel rel;
    for (auto& e : winpath::Elements(CleanPackagePath(entry.name))) {
      if (!e.empty()) rel.push_back(e);
    }
    if (rel.empty()) return Error("unsafe package path");
    fs::Tree::Rel parent(rel.begin(), rel.end() - 1);
    ZK_RETURN_IF_ERROR(tree->MakeDirs(parent));
    // Each file is new: nothing may exist at its path.
    const std::string target = tree->NativePath(rel);
    if (fs::Lstat(target).ok()) return Error("open " + target + ": file exists");
    ZK_ASSIGN_OR_RETURN(auto out, tree->CreateTemp(parent, ".extract-", ""));
    const std::string temp = fs::Base(out->path());
    auto read = zip.Read(i, kMaxPackageEntrySize,
                         [&](std::string_view piece) { return out->Write(piece); });
    Status closed = out->Close();
    Status st = read.ok() ? closed : Status(read.error());
    if (st.ok()) st = tree->Rename(parent, temp, rel.back());
    if (!st.ok()) {
      (void)tree->Remove(parent, temp);
      return st;
    }
  }
  return base::Ok();
}

Status pruneVersions(const std::string& package_dir, const std::string& active, int keep) {
  ZK_ASSIGN_OR_RETURN(auto versions, VersionDirs(package_dir));
  std::set<std::string> kept = {active};
  for (const auto& v : versions) {
    if (static_cast<int>(kept.size()) >= keep + 1) break;
    kept.insert(v);
  }
  for (const auto& v : versions) {
    if (kept.count(v) > 0) continue;
    ZK_RETURN_IF_ERROR(fs::RemoveAll(fs::Join(package_dir, v)));
  }
  return base::Ok();
}

Result<Manifest> installVerified(const std::string& root, std::string_view digest,
                                 std::string_view signature_base64,
                                 const verifiedPackage& package) {
  const Manifest& m = package.manifest;
  auto lock = LockPackage(root, m.Name);
  const std::string staging = fs::Join(root, ".staging-" + m.Name + "-" + m.Version);
  ZK_RETURN_IF_ERROR(fs::RemoveAll(staging));
  ZK_RETURN_IF_ERROR(fs::MkdirAll(staging, fs::kPrivate));
  struct RemoveStaging {
    std::string path;
    ~RemoveStaging() { (void)fs::RemoveAll(path); }
  } remove_staging{staging};

  ZK_RETURN_IF_ERROR(extractVerified(*package.zip, staging));
  for (const auto& [command, spec] : m.Commands) {
    std::string rel = CleanPackagePath(spec.Entrypoint);
    std::string native;
    for (auto& e : winpath::Elements(rel)) {
      if (!e.empty()) native = native.empty() ? e : fs::Join(native, e);
    }
    if (native.empty() || !fs::Exists(fs::Join(staging, native))) {
      return Error("command " + command + " entrypoint missing");
    }
  }
  ZK_RETURN_IF_ERROR(
      fs::WriteFileSync(fs::Join(staging, kArchiveName), *package.archive, fs::kPrivate));
  Signature sig{base::ToLower(std::string(digest)), std::string(signature_base64)};
  ZK_RETURN_IF_ERROR(
      fs::WriteFileSync(fs::Join(staging, kSignatureName), json::Marshal(sig), fs::kPrivate));

  const std::string package_dir = fs::Join(root, m.Name);
  ZK_RETURN_IF_ERROR(fs::MkdirAll(package_dir, fs::kPrivate));
  const std::string version_dir = fs::Join(package_dir, m.Version);
  auto existing = fs::Lstat(version_dir);
  if (!existing.ok() && !existing.error().Is(ErrorKind::kNotExist)) return existing.error();
  if (!existing.ok()) {
    ZK_RETURN_IF_ERROR(fsretry::Do("activate package directory",
                                   [&] { return fs::Rename(staging, version_dir); }));
  } else {
    const std::string replaced =
        version_dir + ".replaced-" + std::to_string(base::Time::Now().UnixNanos());
    ZK_RETURN_IF_ERROR(fsretry::Do("stage existing package replacement",
                                   [&] { return fs::Rename(version_dir, replaced); }));
    Status moved = fsretry::Do("activate repaired package directory",
                               [&] { return fs::Rename(staging, version_dir); });
    if (!moved.ok()) {
      (void)fs::Rename(replaced, version_dir);
      return moved.error();
    }
    (void)fs::RemoveAll(replaced);
  }
  ZK_RETURN_IF_ERROR(WriteMarker(package_dir, m.Version));
  (void)pruneVersions(package_dir, m.Version, kRollbackVersions);
  return m;
}

Result<Manifest> VerifyAndInstallFor(const std::string& root, const std::string& key_file,
                                     std::string_view archive_base64, std::string_view digest,
                                     std::string_view signature_base64, const std::string& target,
                                     const std::string& platform,
                                     const std::string& running_version) {
  ZK_ASSIGN_OR_RETURN(verifiedPackage p,
                      verifySignedPackage(key_file, archive_base64, digest, signature_base64));
  ZK_RETURN_IF_ERROR(ValidateRuntime(p.manifest, target, platform, running_version));
  return installVerified(root, digest, signature_base64, p);
}

// ---- Runs ----

Result<PreparedRun> PrepareExecution(const std::string& root, const std::string& name,
                                     const std::string& version, const std::string& key_file) {
  if (!IsValidName(name) || !IsValidVersion(version)) {
    return Error("invalid package name or version");
  }
  const std::string version_dir = fs::Join(fs::Join(root, name), version);
  auto archive = fs::ReadFile(fs::Join(version_dir, kArchiveName));
  if (!archive.ok()) return Error::Wrap("package integrity material missing", archive.error());
  auto sig_text = fs::ReadFile(fs::Join(version_dir, kSignatureName));
  if (!sig_text.ok()) return Error::Wrap("package integrity material missing", sig_text.error());
  Signature sig;
  if (!json::Unmarshal(*sig_text, sig, {.strict = true}).ok() || sig.SHA256.empty() ||
      sig.SignatureBase64.empty()) {
    return Error("package integrity metadata invalid");
  }
  auto verified = [&]() -> Result<verifiedPackage> {
    ZK_ASSIGN_OR_RETURN(std::string key, fs::ReadFile(key_file));
    return verifySignedPackageBytes(key,
                                    std::make_shared<const std::string>(std::move(archive).value()),
                                    sig.SHA256, sig.SignatureBase64);
  }();
  if (!verified.ok()) return Error::Wrap("package integrity verification failed", verified.error());
  if (verified->manifest.Name != name || verified->manifest.Version != version) {
    return Error("package integrity identity mismatch");
  }
  const std::string runs = fs::Join(root, ".runs");
  ZK_RETURN_IF_ERROR(fs::MkdirAll(runs, fs::kPrivate));
  std::string dir;
  for (;;) {
    dir = fs::Join(runs, name + "-" + version + "-" + RandomSuffix());
    if (!fs::Lstat(dir).ok()) break;
  }
  if (auto st = extractVerified(*verified->zip, dir); !st.ok()) {
    (void)fs::RemoveAll(dir);
    return st.error();
  }
  PreparedRun run;
  run.manifest = std::move(verified->manifest);
  run.dir = dir;
  run.cleanup = [dir] { (void)fs::RemoveAll(dir); };
  return run;
}

// ---- State ----

Result<InstalledVersion> Installed(const std::string& root, const std::string& name,
                                   const std::string& version) {
  if (!IsValidName(name) || !IsValidVersion(version)) {
    return Error("invalid package name or version");
  }
  const std::string dir = fs::Join(fs::Join(root, name), version);
  ZK_ASSIGN_OR_RETURN(Manifest m, ReadInstalledManifest(dir, name, version, false));
  return InstalledVersion{std::move(m), dir};
}

Result<InstalledVersion> Active(const std::string& root, const std::string& name) {
  if (!IsValidName(name)) return Error("invalid package name");
  ZK_ASSIGN_OR_RETURN(std::string text,
                      fs::ReadFile(fs::Join(fs::Join(root, name), "active.json")));
  auto marker = json::Parse(text);
  if (!marker.ok() || !marker->is_object() || !marker->contains("version") ||
      !(*marker)["version"].is_string() ||
      !IsValidVersion((*marker)["version"].get<std::string>())) {
    return Error("invalid active package pointer");
  }
  return Installed(root, name, (*marker)["version"].get<std::string>());
}

Result<Inventory> InventoryFor(const std::string& root, const std::string& name) {
  if (!IsValidName(name)) return Error("invalid package name");
  ZK_ASSIGN_OR_RETURN(InstalledVersion active, Active(root, name));
  const std::string package_dir = fs::Join(root, name);
  ZK_ASSIGN_OR_RETURN(auto versions, VersionDirs(package_dir));
  Inventory inv;
  inv.Name = name;
  inv.ActiveVersion = active.manifest.Version;
  for (const auto& v : versions) {
    ZK_ASSIGN_OR_RETURN(Manifest m, ReadInstalledManifest(fs::Join(package_dir, v), name, v, true));
    inv.Versions.push_back(std::move(m));
  }
  return inv;
}

Result<Manifest> Activate(const std::string& root, const std::string& name,
                          const std::string& version) {
  if (!IsValidName(name) || !IsValidVersion(version)) {
    return Error("invalid package name or version");
  }
  auto lock = LockPackage(root, name);
  const std::string package_dir = fs::Join(root, name);
  ZK_ASSIGN_OR_RETURN(Manifest m,
                      ReadInstalledManifest(fs::Join(package_dir, version), name, version, true));
  ZK_RETURN_IF_ERROR(WriteMarker(package_dir, version));
  return m;
}

Result<Manifest> Rollback(const std::string& root, const std::string& name) {
  ZK_ASSIGN_OR_RETURN(Inventory inv, InventoryFor(root, name));
  for (const auto& m : inv.Versions) {
    if (CompareVersion(m.Version, inv.ActiveVersion) < 0) return Activate(root, name, m.Version);
  }
  return Error("no retained rollback version");
}

Status RemoveVersion(const std::string& root, const std::string& name, const std::string& version) {
  if (!IsValidName(name) || !IsValidVersion(version)) {
    return Error("invalid package name or version");
  }
  auto lock = LockPackage(root, name);
  ZK_ASSIGN_OR_RETURN(InstalledVersion active, Active(root, name));
  if (active.manifest.Version == version) return Error("cannot remove active package version");
  const std::string dir = fs::Join(fs::Join(root, name), version);
  if (auto info = fs::Lstat(fs::Join(dir, "manifest.json")); !info.ok()) return info.error();
  return fs::RemoveAll(dir);
}

Status RemovePackage(const std::string& root, const std::string& name) {
  if (!IsValidName(name)) return Error("invalid package name");
  auto lock = LockPackage(root, name);
  const std::string package_dir = fs::Join(root, name);
  if (auto info = fs::Lstat(fs::Join(package_dir, "active.json")); !info.ok()) return info.error();
  return fs::RemoveAll(package_dir);
}

}  // namespace zelkaro::packagekit
