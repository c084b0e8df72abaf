#include "packages.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "broker_impl.h"
#include "material.h"
#include "packagekit/store.h"
#include "pki/ed25519.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using base::Quote;

constexpr int64_t kMaxPackageBytes = int64_t(512) << 20;  // what an agent accepts as a payload
constexpr time_t kEntryTime = 1577836800;                 // 2020-01-01T00:00:00Z

struct PackageFile {
  std::string name;  // relative, with "/"
  std::string path;
  std::string data;
};

// Collects the regular files below dir in name order; links and special files are refused.
base::Status Collect(const std::string& dir, const std::string& prefix,
                     std::vector<PackageFile>& files) {
  ZK_ASSIGN_OR_RETURN(std::vector<std::string> names, fs::ListDir(dir));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (name.find_first_of("\\:") != std::string::npos) {
      return Error("file name " + Quote(rel) + " is not allowed in a package (\\ or :)");
    }
    const std::string path = fs::Join(dir, name);
    ZK_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Lstat(path));
    if (info.is_symlink) return Error("link " + Quote(rel) + " refused: packages hold files only");
    if (info.is_dir) {
      ZK_RETURN_IF_ERROR(Collect(path, rel, files));
    } else if (info.is_regular) {
      if (files.size() >= static_cast<size_t>(packagekit::kMaxPackageEntries)) {
        return Error("a package holds at most 256 files");
      }
      files.push_back(PackageFile{rel, path, {}});
    } else {
      return Error(Quote(rel) + " is not a regular file");
    }
  }
  return base::Ok();
}

// The whole file, at most limit bytes; never follows a link in its last element.
base::Result<std::string> ReadBounded(const PackageFile& f, int64_t limit) {
  ZK_ASSIGN_OR_RETURN(auto file, fs::OpenRegular(f.path));
  std::string data;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ZK_ASSIGN_OR_RETURN(size_t n, file->Read(buf.data(), buf.size()));
    if (n == 0) break;
    if (static_cast<int64_t>(data.size() + n) > limit) {
      return Error(Quote(f.name) + " is larger than " + std::to_string(limit >> 20) + " MiB");
    }
    data.append(buf.data(), n);
  }
  return data;
}

// The Ed25519 signature over the 32 raw bytes of an archive's SHA-256 (raw_digest).
base::Result<SignedPackage> SignRawDigest(const pki::PrivateKey& key,
                                          const std::string& raw_digest) {
  ZK_ASSIGN_OR_RETURN(std::string signature, pki::Ed25519Sign(key, raw_digest));
  SignedPackage signed_archive;
  signed_archive.SHA256 = base::HexEncode(raw_digest);
  signed_archive.SignatureBase64 = base::Base64Encode(signature);
  return signed_archive;
}

// The archive's SHA-256 and the Ed25519 signature over its 32 raw bytes.
base::Result<SignedPackage> SignDigest(const pki::PrivateKey& key, const std::string& archive) {
  const auto digest = base::Sha256(archive);
  return SignRawDigest(key,
                       std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

base::Status WriteZip(const std::string& path, const std::vector<PackageFile>& files) {
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err("zip: " + std::string(zip_error_strerror(&e)));
    zip_error_fini(&e);
    return err;
  }
  auto fail = [&]() {
    Error err("zip: " + std::string(zip_error_strerror(zip_get_error(za))));
    zip_discard(za);
    return err;
  };
  for (const auto& f : files) {
    zip_source_t* src = zip_source_buffer(za, f.data.data(), f.data.size(), 0);
    if (src == nullptr) return fail();
    const zip_int64_t index = zip_file_add(za, f.name.c_str(), src, 0);
    if (index < 0) {
      zip_source_free(src);
      return fail();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
        zip_file_set_mtime(za, i, kEntryTime, 0) != 0) {
      return fail();
    }
  }
  if (zip_close(za) != 0) return fail();
  return base::Ok();
}

}  // namespace

base::Result<packagekit::Manifest> BuildPackage(const std::string& folder,
                                                const std::string& out_zip) {
  ZK_ASSIGN_OR_RETURN(fs::FileInfo top, fs::Lstat(folder));
  if (!top.is_dir) return Error(folder + " is not a folder");
  std::vector<PackageFile> files;
  ZK_RETURN_IF_ERROR(Collect(folder, "", files));

  std::set<std::string> names;
  const PackageFile* manifest_file = nullptr;
  int64_t total = 0;
  for (auto& f : files) {
    if (f.name == ".package.zkpkg" || f.name == ".signature.json") {
      return Error(Quote(f.name) + " is a reserved name");
    }
    ZK_ASSIGN_OR_RETURN(f.data, ReadBounded(f, packagekit::kMaxPackageEntrySize));
    total += static_cast<int64_t>(f.data.size());
    if (total > kMaxPackageBytes) return Error("the package's files exceed 512 MiB");
    names.insert(f.name);
    if (f.name == "manifest.json") manifest_file = &f;
  }
  if (manifest_file == nullptr) return Error(folder + " has no manifest.json");
  if (manifest_file->data.size() > packagekit::kMaxManifestBytes) {
    return Error("manifest.json is larger than 1 MiB");
  }
  auto manifest = packagekit::readManifest(manifest_file->data);
  if (!manifest.ok()) return Error::Wrap("manifest.json", manifest.error());
  for (const auto& [name, command] : manifest->Commands) {
    if (names.count(packagekit::PackageEntryName(command.Entrypoint)) == 0) {
      return Error("command " + Quote(name) + ": entrypoint " + Quote(command.Entrypoint) +
                   " is not in the folder");
    }
  }

  // Written beside out_zip and renamed over it.
  ZK_ASSIGN_OR_RETURN(auto created,
                      fs::CreateUnique(fs::Dir(out_zip), ".package-", ".zip", fs::kPublic));
  const std::string temp = created->path();
  (void)created->Close();
  base::Status st = WriteZip(temp, files);
  if (st.ok()) st = fs::Rename(temp, out_zip);
  if (!st.ok()) {
    (void)fs::Remove(temp);
    return st.error();
  }
  return std::move(manifest).value();
}

base::Result<SignedPackage> SignPackage(const std::string& broker_dir, const std::string& archive) {
  ZK_ASSIGN_OR_RETURN(pki::PrivateKey key, LoadSigningKey(broker_dir));
  ZK_ASSIGN_OR_RETURN(SignedPackage signed_package, SignDigest(key, archive));
  // The agent's own check, with the public half of the key.
  ZK_ASSIGN_OR_RETURN(std::string raw_public, pki::Ed25519PublicKey(key));
  ZK_ASSIGN_OR_RETURN(std::string public_pem, pki::Ed25519PublicKeyPem(raw_public));
  auto verified =
      packagekit::verifySignedPackageBytes(public_pem, std::make_shared<const std::string>(archive),
                                           signed_package.SHA256, signed_package.SignatureBase64);
  if (!verified.ok()) return Error::Wrap("agents would refuse this package", verified.error());
  signed_package.manifest = std::move(verified->manifest);
  return signed_package;
}

base::Result<std::vector<PackageErrorEntry>> ReadPackageErrors(const std::string& broker_dir) {
  std::vector<PackageErrorEntry> entries;
  auto text = fs::ReadFile(fs::Join(broker_dir, kPackageErrorsFile));
  if (!text.ok()) {
    if (text.error().Is(base::ErrorKind::kNotExist)) return entries;
    return text.error();
  }
  for (const auto& line : base::Split(*text, '\n')) {
    PackageErrorEntry e;
    if (!base::TrimSpace(line).empty() && json::Unmarshal(line, e).ok()) {
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// ---- The endpoint ----

net::ServerResponse Broker::Impl::HandlePackageError(const net::ServerRequest& r) {
  const std::string agent = AgentFromPeer(r);
  if (agent.empty()) return detail::ErrorReply(401, "agent client certificate required");
  if (r.method != "POST") return detail::ErrorReply(405, "method not allowed");
  if (r.body.size() > kPackageErrorBodyLimit) {
    return detail::ErrorReply(413, "package error report is larger than 64 KiB");
  }
  PackageErrorReport report;
  if (auto st = json::Unmarshal(r.body, report, {.strict = true}); !st.ok()) {
    return detail::ErrorReply(400, st.error().Text());
  }
  if (!packagekit::IsValidName(report.Package) || !packagekit::IsValidName(report.Command)) {
    return detail::ErrorReply(400, "invalid package or command name");
  }
  PackageErrorEntry entry{base::Time::Now(), agent, report.Package, report.Command,
                          std::move(report.Report)};
  const std::string line = json::Marshal(entry) + "\n";
  const std::string path = fs::Join(opts_.dir, kPackageErrorsFile);
  std::lock_guard<std::mutex> lock(package_errors_mu_);
  auto info = fs::Stat(path);
  const int64_t stored = info.ok() ? info->size : 0;
  if (stored + static_cast<int64_t>(line.size()) > kPackageErrorsFileLimit) {
    return detail::ErrorReply(507, "package error reports are full");
  }
  if (auto st = fs::AppendFile(path, line, fs::kPrivate); !st.ok()) {
    Log("warning: storing package error report failed: " + st.error().Text());
    return detail::ErrorReply(500, "package error report not stored");
  }
  Log("package error report agent_id=" + Quote(agent) + " package=" + entry.Package +
      " command=" + entry.Command);
  return detail::Reply(200, json::Json{{"stored", true}});
}

base::Result<BundleKind> ParseBundleKind(const std::string& text) {
  if (text == "agent") return BundleKind::kAgent;
  if (text == "watchdog") return BundleKind::kWatchdog;
  return Error("--kind must be agent or watchdog");
}

base::Result<BundleKind> BundleKindOfProfile(const std::string& profile) {
  if (profile == "agent.update") return BundleKind::kAgent;
  if (profile == "watchdog.update") return BundleKind::kWatchdog;
  return Error("the profile must be agent.update or watchdog.update");
}

base::Status BuildBundle(const std::vector<std::string>& files, const std::string& out_zip) {
  constexpr int64_t kMaxBundleFile = 128 << 20;
  std::vector<PackageFile> entries;
  std::set<std::string> names;
  for (const auto& path : files) {
    PackageFile f;
    f.path = path;
    f.name = fs::Base(path);
    if (!names.insert(f.name).second) return Error(Quote(f.name) + " is named twice");
    ZK_ASSIGN_OR_RETURN(f.data, ReadBounded(f, kMaxBundleFile));
    entries.push_back(std::move(f));
  }
  ZK_ASSIGN_OR_RETURN(auto created,
                      fs::CreateUnique(fs::Dir(out_zip), ".bundle-", ".zip", fs::kPublic));
  const std::string temp = created->path();
  (void)created->Close();
  base::Status st = WriteZip(temp, entries);
  if (st.ok()) st = fs::Rename(temp, out_zip);
  if (!st.ok()) {
    (void)fs::Remove(temp);
    return st.error();
  }
  return base::Ok();
}

base::Result<SignedPackage> SignBundle(const std::string& broker_dir, BundleKind kind,
                                       const std::string& archive) {
  return SignBundleDigest(broker_dir, kind, base::Sha256Hex(archive));
}

base::Result<SignedPackage> SignBundleDigest(const std::string& broker_dir, BundleKind kind,
                                             const std::string& sha256) {
  auto raw_digest = base::HexDecode(sha256);
  if (!raw_digest.ok() || raw_digest->size() != 32) {
    return Error("a bundle digest is 64 hexadecimal digits");
  }
  ZK_ASSIGN_OR_RETURN(
      pki::PrivateKey key,
      LoadSigningKey(broker_dir,
                     kind == BundleKind::kAgent ? kSigningKeyFile : kWatchdogSigningKeyFile));
  return SignRawDigest(key, *raw_digest);
}

}  // namespace zelkaro::devbroker
