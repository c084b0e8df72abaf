// Recovery workspaces: a folder of its own, outside the installation tree, that holds a verified
// copy of the remote-access companion (Pellory) and its signed release record while the
// watchdog replaces the agent or itself, and that is removed again only after the broker has
// proved the updated agent healthy, or when the companion never became usable.
//
// Folder content: the companion executable under its release file name (a private executable),
// its record under that name followed by ".signature.json" (private), and "workspace.json", the
// Workspace record (private). Nothing outside a folder whose manifest matches is ever removed.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "platform/fs.h"
#include "portableupdate/portableupdate.h"
#include "wire/releases.h"

namespace zelkaro::recoveryworkspace {

inline constexpr const char* kManifestName = "workspace.json";
inline constexpr const char* kRecordSuffix = ".signature.json";

// A prepared workspace; also its manifest file's content (indented JSON and a line feed).
struct Workspace {
  std::string ID;              // "rw_" and 32 lower-case hexadecimal digits; the folder's name
  std::string Path;            // absolute path of the folder
  std::string ExecutablePath;  // the companion executable in the folder
  std::string RecordPath;      // its signed release record in the folder
  std::string Version;         // the companion's version, from the record
  std::string Platform;        // from the record
  std::string Architecture;    // from the record
  std::string SHA256;          // the companion's digest from the record, upper case
  base::Time CreatedAt;        // UTC

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("path", Path);
    v("executable_path", ExecutablePath);
    v("record_path", RecordPath);
    v("version", Version);
    v("platform", Platform);
    v("architecture", Architecture);
    v("sha256", SHA256);
    v("created_at", CreatedAt);
  }
};

// The broker's proof that the updated agent works, with ExpectedAgentVersion set by the watchdog
// to the release version.
using CleanupProof = wire::HealthProof;

// Verifies the downloaded companion (executable, its record file, and the PEM file of the
// companion release key) and places a copy of both in a new folder base/<id>:
//   "recovery workspace must be outside the Operator installation tree" when base and
//     operator_root are the same folder or one lies below the other;
//   the errors of the verified load (see detail::loadAndVerify);
//   "Pellory recovery artifact does not match the local platform" for a companion of another
//     platform or architecture than this program's (platform::kOsName, platform::kArchitecture);
//   errors creating base (with its parents) or the new folder (which must not exist);
//   copy errors, and "staged Pellory recovery artifact: <cause>" when the copies do not verify.
// A failure after the folder was created removes it with its content.
base::Result<Workspace> Prepare(const std::string& base, const std::string& operator_root,
                                const std::string& executable, const std::string& record_file,
                                const std::string& public_key_file);

// "recovery workspace cleanup requires a confirmed working Agent and healthy Watchdog" unless the
// expected version is not blank, the observed version trimmed equals it, and the agent is online,
// its read-only check succeeded and the watchdog is healthy.
base::Status ValidateCleanupProof(const CleanupProof& proof);

// ValidateCleanupProof, detail::verifiedCleanupTarget, then removal of the folder.
base::Status Cleanup(const Workspace& workspace, const CleanupProof& proof);

// Removal without a proof, for a workspace whose companion never became usable.
base::Status CleanupExplicitlyAbandoned(const Workspace& workspace);

namespace detail {

// The absolute folder of a workspace, once its manifest vouches for it:
//   "invalid recovery workspace cleanup target": the folder's last element is not the id, or the
//     id does not start with "rw_";
//   "recovery workspace manifest is unavailable": workspace.json cannot be read;
//   "recovery workspace manifest does not match cleanup target": it does not decode, or names
//     another id, folder or executable.
base::Result<std::string> verifiedCleanupTarget(const Workspace& workspace);

// Reads and verifies a companion release record against the key file, and the executable
// against the record:
//   the record file's read error as it is;
//   "invalid signed Pellory recovery artifact": the key file cannot be read, the record does not
//     decode or verify, or the executable's file name is not the record's;
//   the executable's open error as it is;
//   "Pellory recovery artifact bytes do not match signed metadata": reading fails, or the size or
//     SHA-256 differs from the record's.
base::Result<portableupdate::Release> loadAndVerify(const std::string& executable,
                                                    const std::string& record_file,
                                                    const std::string& public_key_file);

struct SeparatedRoots {
  std::string base;  // absolute
  std::string root;  // absolute
};
// Both made absolute (errors returned); neither may be the other or lie below it.
base::Result<SeparatedRoots> separatedRoots(const std::string& base,
                                            const std::string& operator_root);

// Whether path lies strictly below parent, and whether two paths name the same place, on their
// cleaned absolute forms. Windows ignores letter case as its file systems do; Linux compares
// exactly, since its paths are case-sensitive. A path that cannot be made absolute matches
// nothing.
bool beneath(const std::string& path, const std::string& parent);
bool samePath(const std::string& left, const std::string& right);

// "rw_" and 16 random bytes in lower-case hexadecimal.
base::Result<std::string> newID();

// Copies source to destination, created exclusively with access; more than maximum bytes give
// "recovery artifact exceeds size limit" (kTooLarge). Errors opening the source or creating the
// destination are returned as they are; after that any failure removes the destination.
base::Status copyExclusive(const std::string& source, const std::string& destination,
                           platform::fs::Access access, int64_t maximum);

}  // namespace detail

}  // namespace zelkaro::recoveryworkspace
