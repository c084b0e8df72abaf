// The official release channel on the broker's side: what "release publish" and "companion
// publish" put under <dir>/releases/, and what the broker reads from there when a watchdog asks.
//
//   releases/agent/<target>/current.json             the current agent release (metadata)
//   releases/agent/<target>/<release id>.zip         its archive
//   releases/agent-watchdog/<target>/...             the same for watchdog releases
//   releases/pellory/<target>/current.json           the newest companion of the target
//   releases/pellory/<target>/Brackwell-Pellory-...  companion executables and their records
//   releases/proof.json                              the health proof switch
//   releases/results.jsonl                           the outcomes watchdogs reported
//   releases/companions.json                         bootstraps and companion sessions
//   releases/watchdog-updates.json                   watchdog updates sent for health proofs
//
// <target> is "<platform>-<architecture>". Files are replaced whole, never written in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "packages.h"
#include "portableupdate/portableupdate.h"
#include "wire/releases.h"

namespace zelkaro::devbroker {

inline constexpr const char* kReleasesDir = "releases";
// The largest archive or companion executable the channel offers (what watchdogs accept).
inline constexpr int64_t kMaxReleaseBytes = int64_t(512) << 20;

// "<platform>-<architecture>".
std::string ReleaseTarget(std::string_view platform, std::string_view architecture);
// A target segment as it may stand in a request path and name a folder: 1 to 65 of a-z, 0-9,
// ".", "_" and "-", starting with a letter or digit.
bool ValidTargetSegment(std::string_view segment);

// ---- Agent and watchdog releases ----

struct ReleasePublish {
  BundleKind kind = BundleKind::kAgent;
  std::string archive;  // the update bundle ZIP to publish
  std::string version, source_commit, minimum_version = "0.0.0";
  std::string platform, architecture = "amd64";  // platform: empty for platform::kOsName
};

// Copies the archive into the store, signs it as "bundle" does for its kind and makes it the
// current release of its kind and target (the archive of the release it replaces is removed).
base::Result<wire::OfficialUpdateMetadata> PublishRelease(const std::string& broker_dir,
                                                          const ReleasePublish& p);
// The current release of a kind and target; nullopt when none is published.
base::Result<std::optional<wire::OfficialUpdateMetadata>> CurrentRelease(
    const std::string& broker_dir, BundleKind kind, const std::string& target);
// Where the archive of a current release is stored.
std::string ReleaseArchivePath(const std::string& broker_dir,
                               const wire::OfficialUpdateMetadata& m);

// ---- Companions ----

struct CompanionPublish {
  std::string executable, version;
  int form = 2;                                  // of the signed record: 1 or 2
  std::string platform, architecture = "amd64";  // platform: empty for platform::kOsName
  std::string source_commit;                     // empty: 40 random hexadecimal digits
  std::string key_file;                          // PKCS#8 Ed25519 companion signing key
};

// What the store keeps of the newest companion of a target (current.json): its offer (the
// URLs are derived from it when offered) and when it was published.
struct CompanionEntry {
  wire::PelloryOffer Offer;
  base::Time PublishedAt;
  template <class V>
  void Fields(V& v) {
    Offer.Fields(v);
    v("published_at", PublishedAt);
  }
};

// Stores the executable under its release file name with its signed record beside it and makes
// it the newest companion of its target. Returns the record as stored.
base::Result<portableupdate::Release> PublishCompanion(const std::string& broker_dir,
                                                       const CompanionPublish& p);
// The newest companion of a target; nullopt when none is published.
base::Result<std::optional<CompanionEntry>> CurrentCompanion(const std::string& broker_dir,
                                                             const std::string& target);
// The offer of a companion in a recovery bootstrap.
wire::PelloryOffer CompanionOffer(const CompanionEntry& e);

// ---- The health proof switch and the reported results ----

// With fail, every health proof answers read_only_succeeded false.
base::Status SetProofSwitch(const std::string& broker_dir, bool pass);
bool ProofSwitchFails(const std::string& broker_dir);

// One outcome a watchdog reported (a line of results.jsonl).
struct ReleaseResultEntry {
  std::string AgentID, Channel, ReleaseID, Version, Platform, Architecture, State, Reason;
  base::Time ReceivedAt;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("channel", Channel);
    v("release_id", ReleaseID);
    v("version", Version);
    v("platform", Platform);
    v("architecture", Architecture);
    v("state", State);
    v("reason", Reason);
    v("received_at", ReceivedAt);
  }
};
// The reported results, oldest first (none when nothing was reported); damaged lines skipped.
base::Result<std::vector<ReleaseResultEntry>> ReadReleaseResults(const std::string& broker_dir);

}  // namespace zelkaro::devbroker
