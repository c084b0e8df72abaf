#include "recoveryworkspace/recoveryworkspace.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/system.h"
#include "platform/tree.h"

namespace zelkaro::recoveryworkspace {

namespace fs = platform::fs;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

constexpr const char* kOutsideRoot =
    "recovery workspace must be outside the Operator installation tree";
constexpr const char* kInvalidArtifact = "invalid signed Pellory recovery artifact";
constexpr const char* kBytesMismatch =
    "Pellory recovery artifact bytes do not match signed metadata";
constexpr const char* kWrongPlatform =
    "Pellory recovery artifact does not match the local platform";
constexpr const char* kInvalidTarget = "invalid recovery workspace cleanup target";
constexpr const char* kManifestUnavailable = "recovery workspace manifest is unavailable";
constexpr const char* kManifestMismatch =
    "recovery workspace manifest does not match cleanup target";
constexpr const char* kProofRequired =
    "recovery workspace cleanup requires a confirmed working Agent and healthy Watchdog";
constexpr const char* kTooLarge = "recovery artifact exceeds size limit";

// Bounds of what is read: a key file, a manifest (both far smaller in practice).
constexpr size_t kMaxKeyFileSize = 64 * 1024;
constexpr size_t kMaxManifestSize = 1024 * 1024;
constexpr size_t kCopyChunk = 64 * 1024;

bool IsWindows() { return std::string_view(platform::kOsName) == "windows"; }

// Reads a whole file of at most max bytes; a longer one is kTooLarge.
Result<std::string> ReadBounded(const std::string& path, size_t max) {
  bool truncated = false;
  ZK_ASSIGN_OR_RETURN(std::string data, fs::ReadFilePrefix(path, max, &truncated));
  if (truncated) {
    return Error(ErrorKind::kTooLarge, path + " exceeds " + std::to_string(max) + " bytes");
  }
  return data;
}

// The lower-case SHA-256 and length of at most limit bytes of an open file.
struct Digest {
  std::string hex;
  int64_t size = 0;
};
Result<Digest> HashPrefix(fs::File& file, int64_t limit) {
  base::Sha256Hasher hasher;
  std::string buf(kCopyChunk, '\0');
  Digest d;
  while (d.size < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - d.size, kCopyChunk));
    ZK_ASSIGN_OR_RETURN(size_t got, file.Read(buf.data(), want));
    if (got == 0) break;
    hasher.Update(std::string_view(buf.data(), got));
    d.size += static_cast<int64_t>(got);
  }
  d.hex = hasher.FinalHex();
  return d;
}

Status RemoveWorkspace(const std::string& path) { return fs::RemoveAll(path); }

}  // namespace

namespace detail {

bool samePath(const std::string& left, const std::string& right) {
  auto l = fs::Abs(left);
  auto r = fs::Abs(right);
  if (!l.ok() || !r.ok()) return false;
  if (IsWindows()) return base::EqualFold(base::winpath::Clean(*l), base::winpath::Clean(*r));
  return *l == *r;  // Linux paths are case-sensitive
}

bool beneath(const std::string& path, const std::string& parent) {
  auto p = fs::Abs(path);
  auto q = fs::Abs(parent);
  if (!p.ok() || !q.ok()) return false;
  if (IsWindows()) {
    auto rel = base::winpath::Rel(*q, *p);  // elements compared without regard to case
    if (!rel.ok()) return false;
    const std::string& r = *rel;
    return r != "." && r != ".." && !base::StartsWith(r, "..\\") && !base::winpath::IsAbs(r);
  }
  // Linux: exact elements, as the file system compares them.
  const std::string prefix = *q == "/" ? "/" : *q + "/";
  return p->size() > prefix.size() && base::StartsWith(*p, prefix);
}

Result<SeparatedRoots> separatedRoots(const std::string& base, const std::string& operator_root) {
  ZK_ASSIGN_OR_RETURN(std::string abs_base, fs::Abs(base));
  ZK_ASSIGN_OR_RETURN(std::string abs_root, fs::Abs(operator_root));
  if (samePath(abs_base, abs_root) || beneath(abs_base, abs_root) || beneath(abs_root, abs_base)) {
    return Error(ErrorKind::kInvalidInput, kOutsideRoot);
  }
  return SeparatedRoots{std::move(abs_base), std::move(abs_root)};
}

Result<std::string> newID() { return "rw_" + base::HexEncode(base::RandomBytes(16)); }

Status copyExclusive(const std::string& source, const std::string& destination, fs::Access access,
                     int64_t maximum) {
  ZK_ASSIGN_OR_RETURN(std::unique_ptr<fs::File> in, fs::OpenRegular(source));
  ZK_ASSIGN_OR_RETURN(std::unique_ptr<fs::File> out, fs::CreateExclusive(destination, access));
  auto copied = [&]() -> Status {
    std::string buf(kCopyChunk, '\0');
    int64_t total = 0;
    const int64_t limit = maximum + 1;  // one byte more tells an oversized source
    while (total < limit) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, kCopyChunk));
      ZK_ASSIGN_OR_RETURN(size_t got, in->Read(buf.data(), want));
      if (got == 0) break;
      ZK_RETURN_IF_ERROR(out->Write(std::string_view(buf.data(), got)));
      total += static_cast<int64_t>(got);
    }
    ZK_RETURN_IF_ERROR(out->Close());
    if (total > maximum) return Error(ErrorKind::kTooLarge, kTooLarge);
    return base::Ok();
  }();
  if (!copied.ok()) {
    out.reset();  // closed, if the copy ended before its close
    (void)fs::Remove(destination);
  }
  return copied;
}

Result<portableupdate::Release> loadAndVerify(const std::string& executable,
                                              const std::string& record_file,
                                              const std::string& public_key_file) {
  // One byte over the bound is enough for the decoder to refuse an oversized record.
  bool longer = false;
  ZK_ASSIGN_OR_RETURN(std::string record_bytes,
                      fs::ReadFilePrefix(record_file, portableupdate::kMaxRecordSize + 1, &longer));
  auto key = ReadBounded(public_key_file, kMaxKeyFileSize);
  if (!key.ok()) return Error::WithCause(kInvalidArtifact, key.error(), ErrorKind::kInvalidInput);
  auto record = portableupdate::DecodeRecord(record_bytes);
  if (!record.ok()) {
    return Error::WithCause(kInvalidArtifact, record.error(), ErrorKind::kInvalidInput);
  }
  if (auto st = portableupdate::VerifyRecord(*record, *key); !st.ok()) {
    return Error::WithCause(kInvalidArtifact, st.error(), ErrorKind::kInvalidInput);
  }
  if (fs::Base(executable) != record->Filename) {
    return Error(ErrorKind::kInvalidInput, kInvalidArtifact);
  }

  ZK_ASSIGN_OR_RETURN(std::unique_ptr<fs::File> file, fs::OpenRegular(executable));
  auto digest = HashPrefix(*file, portableupdate::kMaxExecutableSize + 1);
  if (!digest.ok()) {
    return Error::WithCause(kBytesMismatch, digest.error(), ErrorKind::kInvalidInput);
  }
  if (digest->size != record->Size || !base::EqualFold(digest->hex, record->SHA256)) {
    return Error(ErrorKind::kInvalidInput, kBytesMismatch);
  }
  return std::move(*record);
}

Result<std::string> verifiedCleanupTarget(const Workspace& workspace) {
  auto path = fs::Abs(workspace.Path);
  if (!path.ok()) return Error::WithCause(kInvalidTarget, path.error(), ErrorKind::kInvalidInput);
  if (fs::Base(*path) != workspace.ID || !base::StartsWith(workspace.ID, "rw_")) {
    return Error(ErrorKind::kInvalidInput, kInvalidTarget);
  }
  auto bytes = ReadBounded(fs::Join(*path, kManifestName), kMaxManifestSize);
  if (!bytes.ok()) return Error::WithCause(kManifestUnavailable, bytes.error());
  Workspace manifest;
  if (auto st = base::json::Unmarshal(*bytes, manifest); !st.ok()) {
    return Error::WithCause(kManifestMismatch, st.error(), ErrorKind::kInvalidInput);
  }
  if (manifest.ID != workspace.ID || !samePath(manifest.Path, *path) ||
      !samePath(manifest.ExecutablePath, workspace.ExecutablePath)) {
    return Error(ErrorKind::kInvalidInput, kManifestMismatch);
  }
  return std::move(*path);
}

}  // namespace detail

Result<Workspace> Prepare(const std::string& base, const std::string& operator_root,
                          const std::string& executable, const std::string& record_file,
                          const std::string& public_key_file) {
  // 1-3: where, and what.
  ZK_ASSIGN_OR_RETURN(detail::SeparatedRoots roots, detail::separatedRoots(base, operator_root));
  ZK_ASSIGN_OR_RETURN(portableupdate::Release release,
                      detail::loadAndVerify(executable, record_file, public_key_file));
  if (release.Platform != platform::kOsName || release.Architecture != platform::kArchitecture) {
    return Error(ErrorKind::kInvalidInput, kWrongPlatform);
  }

  // 4: a new folder of its own.
  ZK_ASSIGN_OR_RETURN(std::string id, detail::newID());
  ZK_RETURN_IF_ERROR(fs::MkdirAll(roots.base, fs::kPrivate));
  const std::string dir = fs::Join(roots.base, id);
  ZK_RETURN_IF_ERROR(fs::Mkdir(dir, fs::kPrivate));

  // 5-7, the folder removed again on any failure.
  auto filled = [&]() -> Result<Workspace> {
    Workspace ws;
    ws.ID = id;
    ws.Path = dir;
    ws.ExecutablePath = fs::Join(dir, release.Filename);
    ws.RecordPath = ws.ExecutablePath + kRecordSuffix;
    ZK_RETURN_IF_ERROR(detail::copyExclusive(executable, ws.ExecutablePath, fs::kPrivateExecutable,
                                             portableupdate::kMaxExecutableSize));
    ZK_RETURN_IF_ERROR(detail::copyExclusive(record_file, ws.RecordPath, fs::kPrivate,
                                             portableupdate::kMaxRecordSize));
    auto staged = detail::loadAndVerify(ws.ExecutablePath, ws.RecordPath, public_key_file);
    if (!staged.ok()) return Error::Wrap("staged Pellory recovery artifact", staged.error());
    ws.Version = base::TrimSpace(staged->Version);
    ws.Platform = staged->Platform;
    ws.Architecture = staged->Architecture;
    ws.SHA256 = base::ToUpper(staged->SHA256);
    ws.CreatedAt = base::Time::Now();
    ZK_RETURN_IF_ERROR(fs::CreateFileExclusive(
        fs::Join(dir, kManifestName), base::json::MarshalIndent(ws, 2) + "\n", fs::kPrivate));
    return ws;
  }();
  if (!filled.ok()) (void)RemoveWorkspace(dir);
  return filled;
}

Status ValidateCleanupProof(const CleanupProof& proof) {
  const std::string expected = base::TrimSpace(proof.ExpectedAgentVersion);
  if (expected.empty() ||
      base::TrimSpace(proof.ObservedAgentVersion) != proof.ExpectedAgentVersion ||
      !proof.AgentOnline || !proof.ReadOnlySucceeded || !proof.WatchdogHealthy) {
    return Error(ErrorKind::kInvalidInput, kProofRequired);
  }
  return base::Ok();
}

Status Cleanup(const Workspace& workspace, const CleanupProof& proof) {
  ZK_RETURN_IF_ERROR(ValidateCleanupProof(proof));
  return CleanupExplicitlyAbandoned(workspace);
}

Status CleanupExplicitlyAbandoned(const Workspace& workspace) {
  ZK_ASSIGN_OR_RETURN(std::string path, detail::verifiedCleanupTarget(workspace));
  return RemoveWorkspace(path);
}

}  // namespace zelkaro::recoveryworkspace
