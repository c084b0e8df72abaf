// The official release channel: the store under <dir>/releases/ that "release publish" and
// "companion publish" fill, and the broker's /v1/releases/ endpoints that the watchdog calls with
// its recovery certificate (and the companion with its bootstrap token).
#include "releases.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker_impl.h"
#include "ids/ids.h"
#include "material.h"
#include "pki/ed25519.h"
#include "pki/key.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/tree.h"
#include "wire/wire.h"

namespace zelkaro::devbroker {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using base::ErrorKind;
using base::Quote;
using base::Time;
using detail::AgentState;
using detail::CompanionSessionRecord;
using detail::ErrorReply;
using detail::Reply;
using detail::WatchdogUpdateRecord;
using json::Json;
using net::ServerRequest;
using net::ServerResponse;

namespace {

constexpr const char* kPelloryDir = "pellory";
constexpr const char* kCurrentFile = "current.json";
constexpr const char* kProofFile = "proof.json";
constexpr const char* kResultsFile = "results.jsonl";
constexpr const char* kCompanionsFile = "companions.json";
constexpr const char* kWatchdogUpdatesFile = "watchdog-updates.json";
constexpr const char* kNoRelease = "no official release";

// Request bodies of the watchdog's calls are small JSON objects; check-ins smaller still.
constexpr size_t kReleaseBodyLimit = 64 << 10;
constexpr size_t kCheckinBodyLimit = 4 << 10;
constexpr int64_t kResultsFileLimit = 16 << 20;
constexpr auto kBootstrapLifetime = std::chrono::minutes(15);
constexpr auto kReadOnlyWait = std::chrono::seconds(15);
// Bootstraps never checked in are forgotten an hour after they expired, revoked sessions after a
// week; beyond this many records new bootstraps are refused.
constexpr auto kForgetUnused = std::chrono::hours(1);
constexpr auto kForgetRevoked = std::chrono::hours(24 * 7);
constexpr size_t kMaxCompanionRecords = 10000;

std::string ReleasesRoot(const std::string& broker_dir) {
  return fs::Join(broker_dir, kReleasesDir);
}

const char* ChannelOf(BundleKind kind) {
  return kind == BundleKind::kAgent ? wire::kChannelAgent : wire::kChannelWatchdog;
}

const char* UpdatePathOf(BundleKind kind) {
  return kind == BundleKind::kAgent ? wire::kPathAgentUpdate : wire::kPathWatchdogUpdate;
}

std::string ChannelDir(const std::string& broker_dir, BundleKind kind, const std::string& target) {
  return fs::Join(fs::Join(ReleasesRoot(broker_dir), ChannelOf(kind)), target);
}

std::string CompanionDir(const std::string& broker_dir, const std::string& target) {
  return fs::Join(fs::Join(ReleasesRoot(broker_dir), kPelloryDir), target);
}

bool IsHex(std::string_view s, size_t size) {
  return s.size() == size &&
         std::all_of(s.begin(), s.end(), [](char c) { return base::HexDigitValue(c) >= 0; });
}

// Versions name files: letters, digits, ".", "+" and "-", starting with a letter or digit.
bool PlainVersion(const std::string& v) {
  static const std::regex kVersion("^[0-9A-Za-z][0-9A-Za-z.+-]{0,63}$");
  return std::regex_match(v, kVersion);
}

base::Result<std::string> SourceCommit(const std::string& given) {
  const std::string commit = base::ToLower(base::TrimSpace(given));
  if (!IsHex(commit, 40)) return Error("--source-commit must be 40 hexadecimal digits");
  return commit;
}

std::string PlatformOr(const std::string& platform) {
  return platform.empty() ? std::string(platform::kOsName) : platform;
}

// The size and SHA-256 of a file copied into a store folder.
struct Copied {
  int64_t size = 0;
  std::string sha256;
};

// Copies source (at most kMaxReleaseBytes, not empty) into dir under name: written beside it,
// flushed and renamed over it.
base::Result<Copied> CopyInto(const std::string& source, const std::string& dir,
                              const std::string& name) {
  ZK_ASSIGN_OR_RETURN(auto in, fs::OpenRegular(source));
  ZK_ASSIGN_OR_RETURN(auto out, fs::CreateUnique(dir, ".publish-", "", fs::kPrivate));
  const std::string temp = out->path();
  base::Sha256Hasher hash;
  Copied copied;
  std::vector<char> buf(1 << 20);
  base::Status st = base::Ok();
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n.ok()) {
      st = n.error();
      break;
    }
    if (*n == 0) break;
    copied.size += static_cast<int64_t>(*n);
    if (copied.size > kMaxReleaseBytes) {
      st = Error(source + " is larger than 512 MiB");
      break;
    }
    std::string_view piece(buf.data(), *n);
    hash.Update(piece);
    st = out->Write(piece);
    if (!st.ok()) break;
  }
  if (st.ok() && copied.size == 0) st = Error(source + " is empty");
  if (st.ok()) st = out->Sync();
  if (st.ok()) st = out->Close();
  if (st.ok()) st = fs::Rename(temp, fs::Join(dir, name));
  if (!st.ok()) {
    out.reset();
    (void)fs::Remove(temp);
    return st.error();
  }
  copied.sha256 = hash.FinalHex();
  return copied;
}

// A JSON record of a store file; nullopt when the file does not exist.
template <class T>
base::Result<std::optional<T>> ReadRecord(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text.ok()) {
    if (text.error().Is(ErrorKind::kNotExist)) return std::optional<T>();
    return text.error();
  }
  T record;
  if (auto st = json::Unmarshal(*text, record); !st.ok()) {
    return Error::Wrap(path, st.error());
  }
  return std::optional<T>(std::move(record));
}

// A file of the store streamed as the answer; 500 when it cannot be opened.
ServerResponse StreamFile(const std::string& path) {
  auto file = fs::OpenRegular(path);
  if (!file.ok()) return ErrorReply(500, "stored file unavailable");
  auto size = (*file)->Size();
  if (!size.ok()) return ErrorReply(500, "stored file unavailable");
  ServerResponse resp;
  resp.headers = {{"Content-Type", "application/octet-stream"}};
  resp.body_length = *size;
  std::shared_ptr<fs::File> source = std::move(file).value();
  resp.body_source = [source](char* buf, size_t n) { return source->Read(buf, n); };
  return resp;
}

// The release a watchdog names in its requests.
struct ReleaseRef {
  std::string ReleaseID, Version, Platform, Architecture;
  bool ForceWatchdogUpdate = false;  // health proofs only
  template <class V>
  void Fields(V& v) {
    v("release_id", ReleaseID);
    v("version", Version);
    v("platform", Platform);
    v("architecture", Architecture);
    v("force_watchdog_update", ForceWatchdogUpdate);
  }
};

struct SessionRequest {
  std::string SHA256, PelloryID;
  template <class V>
  void Fields(V& v) {
    v("sha256", SHA256);
    v("pellory_id", PelloryID);
  }
};

struct CheckinRequest {
  std::string BootstrapToken;
  template <class V>
  void Fields(V& v) {
    v("bootstrap_token", BootstrapToken);
  }
  ~CheckinRequest() { base::Wipe(BootstrapToken); }
};

struct ResultPost {
  std::string Channel, ReleaseID, Version, Platform, Architecture, State, Reason;
  template <class V>
  void Fields(V& v) {
    v("channel", Channel);
    v("release_id", ReleaseID);
    v("version", Version);
    v("platform", Platform);
    v("architecture", Architecture);
    v("state", State);
    v("reason", Reason);
  }
};

// The target of a request's platform and architecture, or why there is none.
base::Result<std::string> RequestTarget(const std::string& platform,
                                        const std::string& architecture) {
  ZK_RETURN_IF_ERROR(portableupdate::ValidateTarget(platform, architecture));
  return ReleaseTarget(platform, architecture);
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- The store ----

std::string ReleaseTarget(std::string_view platform, std::string_view architecture) {
  return std::string(platform) + "-" + std::string(architecture);
}

bool ValidTargetSegment(std::string_view segment) {
  static const std::regex kSegment("^[a-z0-9][a-z0-9._-]{0,64}$");
  return std::regex_match(segment.begin(), segment.end(), kSegment);
}

base::Result<wire::OfficialUpdateMetadata> PublishRelease(const std::string& broker_dir,
                                                          const ReleasePublish& p) {
  const std::string platform = PlatformOr(p.platform);
  ZK_RETURN_IF_ERROR(portableupdate::ValidateTarget(platform, p.architecture));
  if (!PlainVersion(p.version)) {
    return Error("--version " + Quote(p.version) + " is not a plain version such as 1.2.3");
  }
  if (!PlainVersion(p.minimum_version)) {
    return Error("--minimum-version " + Quote(p.minimum_version) +
                 " is not a plain version such as 1.2.3");
  }
  ZK_ASSIGN_OR_RETURN(std::string commit, SourceCommit(p.source_commit));
  const std::string target = ReleaseTarget(platform, p.architecture);
  const std::string dir = ChannelDir(broker_dir, p.kind, target);
  ZK_RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kPrivate));

  wire::OfficialUpdateMetadata m;
  m.ReleaseID = ids::New("rel_");
  m.Channel = ChannelOf(p.kind);
  m.Version = p.version;
  m.SourceCommit = commit;
  m.Platform = platform;
  m.Architecture = p.architecture;
  m.Filename = std::string("zelkaro-") + (p.kind == BundleKind::kAgent ? "agent" : "watchdog") +
               "-" + p.version + "-" + target + ".zip";
  m.MinimumVersion = p.minimum_version;
  m.DownloadURL = std::string(UpdatePathOf(p.kind)) + target + "/" + m.Filename;
  const std::string archive_name = m.ReleaseID + ".zip";
  ZK_ASSIGN_OR_RETURN(Copied copied, CopyInto(p.archive, dir, archive_name));
  auto signed_bundle = SignBundleDigest(broker_dir, p.kind, copied.sha256);
  if (!signed_bundle.ok()) {
    (void)fs::Remove(fs::Join(dir, archive_name));
    return signed_bundle.error();
  }
  m.Size = copied.size;
  m.SHA256 = copied.sha256;
  m.SignatureBase64 = signed_bundle->SignatureBase64;
  if (auto st = fs::ReplaceFile(fs::Join(dir, kCurrentFile), json::MarshalIndent(m, 2) + "\n",
                                fs::kPrivate);
      !st.ok()) {
    (void)fs::Remove(fs::Join(dir, archive_name));
    return st.error();
  }
  // The archives of the releases this one replaced.
  if (auto names = fs::ListDir(dir); names.ok()) {
    for (const auto& name : *names) {
      if (name != archive_name && base::EndsWith(name, ".zip")) {
        (void)fs::Remove(fs::Join(dir, name));
      }
    }
  }
  return m;
}

base::Result<std::optional<wire::OfficialUpdateMetadata>> CurrentRelease(
    const std::string& broker_dir, BundleKind kind, const std::string& target) {
  using Found = std::optional<wire::OfficialUpdateMetadata>;
  if (!ValidTargetSegment(target)) return Found();
  ZK_ASSIGN_OR_RETURN(Found m, ReadRecord<wire::OfficialUpdateMetadata>(
                                   fs::Join(ChannelDir(broker_dir, kind, target), kCurrentFile)));
  if (m && (!ValidAgentId(m->ReleaseID) || ReleaseTarget(m->Platform, m->Architecture) != target ||
            m->Channel != ChannelOf(kind))) {
    return Error("damaged current " + std::string(ChannelOf(kind)) + " release of " + target);
  }
  return m;
}

std::string ReleaseArchivePath(const std::string& broker_dir,
                               const wire::OfficialUpdateMetadata& m) {
  const BundleKind kind =
      m.Channel == wire::kChannelAgent ? BundleKind::kAgent : BundleKind::kWatchdog;
  return fs::Join(ChannelDir(broker_dir, kind, ReleaseTarget(m.Platform, m.Architecture)),
                  m.ReleaseID + ".zip");
}

base::Result<portableupdate::Release> PublishCompanion(const std::string& broker_dir,
                                                       const CompanionPublish& p) {
  const std::string platform = PlatformOr(p.platform);
  ZK_RETURN_IF_ERROR(portableupdate::ValidateTarget(platform, p.architecture));
  if (p.form != 1 && p.form != 2) return Error("--form must be 1 or 2");
  std::string commit = base::HexEncode(base::RandomBytes(20));
  if (!p.source_commit.empty()) {
    ZK_ASSIGN_OR_RETURN(commit, SourceCommit(p.source_commit));
  }
  if (p.key_file.empty()) {
    return Error("no companion signing key: give --key (this build names none)");
  }
  auto key_pem = fs::ReadFile(p.key_file);
  if (!key_pem.ok()) return Error::Wrap("--key", key_pem.error());
  auto key = pki::PrivateKey::FromPem(*key_pem, /*require_ecdsa=*/false);
  base::Wipe(*key_pem);
  if (!key.ok() || !pki::IsEd25519(*key)) {
    return Error("--key " + p.key_file + " holds no Ed25519 private key");
  }
  ZK_ASSIGN_OR_RETURN(std::string raw_public, pki::Ed25519PublicKey(*key));
  ZK_ASSIGN_OR_RETURN(std::string public_pem, pki::Ed25519PublicKeyPem(raw_public));

  const std::string version(base::TrimSpace(p.version));
  const std::string target = ReleaseTarget(platform, p.architecture);
  portableupdate::Release r;
  if (p.form == 2) {
    r.Schema = 1;
    r.Product = "Pellory";
    r.Channel = "stable";
    r.SourceCommit = commit;
    r.MinimumVersion = "0.0.0";
  }
  r.Version = version;
  r.Platform = platform;
  r.Architecture = p.architecture;
  r.Filename = portableupdate::ExpectedFilenameFor(version, platform, p.architecture);
  r.DownloadURL = std::string(wire::kPathPellory) + target + "/" + r.Filename;
  r.SignatureURL = r.DownloadURL + ".signature.json";
  // The record's identity is checked before anything is stored.
  {
    portableupdate::Release probe = r;
    probe.Size = 1;
    probe.SHA256 = std::string(64, '0');
    probe.SignatureBase64 = "-";
    ZK_RETURN_IF_ERROR(probe.Validate());
  }
  const std::string dir = CompanionDir(broker_dir, target);
  ZK_RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kPrivate));
  ZK_ASSIGN_OR_RETURN(Copied copied, CopyInto(p.executable, dir, r.Filename));
  r.Size = copied.size;
  r.SHA256 = copied.sha256;
  ZK_ASSIGN_OR_RETURN(std::string signature, pki::Ed25519Sign(*key, portableupdate::Canonical(r)));
  r.SignatureBase64 = base::Base64Encode(signature);
  ZK_RETURN_IF_ERROR(portableupdate::VerifyRecord(r, public_pem));
  ZK_RETURN_IF_ERROR(fs::ReplaceFile(fs::Join(dir, r.Filename + ".signature.json"),
                                     json::MarshalIndent(r, 2) + "\n", fs::kPrivate));

  CompanionEntry e;
  e.Offer.ReleaseID = ids::New("pr_");
  e.Offer.SourceCommit = commit;
  e.Offer.Version = version;
  e.Offer.Platform = platform;
  e.Offer.Architecture = p.architecture;
  e.Offer.Filename = r.Filename;
  e.Offer.SHA256 = r.SHA256;
  e.Offer.Size = r.Size;
  e.PublishedAt = Time::Now();
  ZK_RETURN_IF_ERROR(
      fs::ReplaceFile(fs::Join(dir, kCurrentFile), json::MarshalIndent(e, 2) + "\n", fs::kPrivate));
  return r;
}

base::Result<std::optional<CompanionEntry>> CurrentCompanion(const std::string& broker_dir,
                                                             const std::string& target) {
  using Found = std::optional<CompanionEntry>;
  if (!ValidTargetSegment(target)) return Found();
  ZK_ASSIGN_OR_RETURN(Found e, ReadRecord<CompanionEntry>(
                                   fs::Join(CompanionDir(broker_dir, target), kCurrentFile)));
  if (e && (ReleaseTarget(e->Offer.Platform, e->Offer.Architecture) != target ||
            e->Offer.Filename != portableupdate::ExpectedFilenameFor(
                                     e->Offer.Version, e->Offer.Platform, e->Offer.Architecture))) {
    return Error("damaged current companion of " + target);
  }
  return e;
}

wire::PelloryOffer CompanionOffer(const CompanionEntry& e) {
  wire::PelloryOffer o = e.Offer;
  o.DownloadURL = std::string(wire::kPathPellory) + ReleaseTarget(o.Platform, o.Architecture) +
                  "/" + o.Filename;
  o.SignatureURL = o.DownloadURL + ".signature.json";
  return o;
}

base::Status SetProofSwitch(const std::string& broker_dir, bool pass) {
  ZK_RETURN_IF_ERROR(fs::MkdirAll(ReleasesRoot(broker_dir), fs::kPrivate));
  return fs::ReplaceFile(fs::Join(ReleasesRoot(broker_dir), kProofFile),
                         json::Dump(Json{{"health_proof", pass ? "pass" : "fail"}}) + "\n",
                         fs::kPrivate);
}

bool ProofSwitchFails(const std::string& broker_dir) {
  auto text = fs::ReadFile(fs::Join(ReleasesRoot(broker_dir), kProofFile));
  if (!text.ok()) return false;
  auto parsed = json::Parse(*text);
  return parsed.ok() && parsed->is_object() && parsed->value("health_proof", "") == "fail";
}

base::Result<std::vector<ReleaseResultEntry>> ReadReleaseResults(const std::string& broker_dir) {
  std::vector<ReleaseResultEntry> entries;
  auto text = fs::ReadFile(fs::Join(ReleasesRoot(broker_dir), kResultsFile));
  if (!text.ok()) {
    if (text.error().Is(ErrorKind::kNotExist)) return entries;
    return text.error();
  }
  for (const auto& line : base::Split(*text, '\n')) {
    ReleaseResultEntry e;
    if (!base::TrimSpace(line).empty() && json::Unmarshal(line, e).ok()) {
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// ---- The broker's endpoints ----

base::Status Broker::Impl::LoadReleases() {
  const std::string root = ReleasesRoot(opts_.dir);
  ZK_RETURN_IF_ERROR(fs::MkdirAll(root, fs::kPrivate));
  std::lock_guard<std::mutex> lock(releases_mu_);
  auto companions =
      ReadRecord<std::vector<CompanionSessionRecord>>(fs::Join(root, kCompanionsFile));
  if (!companions.ok()) {
    Damaged(fs::Join(root, kCompanionsFile));
  } else if (*companions) {
    companions_ = std::move(**companions);
  }
  auto updates =
      ReadRecord<std::vector<WatchdogUpdateRecord>>(fs::Join(root, kWatchdogUpdatesFile));
  if (!updates.ok()) {
    Damaged(fs::Join(root, kWatchdogUpdatesFile));
  } else if (*updates) {
    watchdog_updates_ = std::move(**updates);
  }
  return base::Ok();
}

base::Status Broker::Impl::SaveCompanionsLocked() {
  return fs::ReplaceFile(fs::Join(ReleasesRoot(opts_.dir), kCompanionsFile),
                         json::MarshalIndent(companions_, 2) + "\n", fs::kPrivate);
}

base::Status Broker::Impl::SaveWatchdogUpdatesLocked() {
  return fs::ReplaceFile(fs::Join(ReleasesRoot(opts_.dir), kWatchdogUpdatesFile),
                         json::MarshalIndent(watchdog_updates_, 2) + "\n", fs::kPrivate);
}

ServerResponse Broker::Impl::HandleRelease(const ServerRequest& r) {
  const std::string path = r.path;
  if (path == std::string(wire::kPathPellory) + "checkin") return HandlePelloryCheckin(r);
  if (auto refused = AdmitRecovery(r, "release request " + r.method + " " + Quote(path))) {
    return *refused;
  }
  const std::string agent = RecoveryFromPeer(r);
  if (r.body.size() > kReleaseBodyLimit) {
    return ErrorReply(413, "request body is larger than 64 KiB");
  }
  auto post = [&](const char* p) { return path == p && r.method == "POST"; };
  if (post(wire::kPathRecoveryBootstrap)) return PostRecoveryBootstrap(agent, r.body);
  if (post(wire::kPathRecoverySession)) return PostRecoverySession(agent, r.body);
  if (path == wire::kPathRecoverySession && r.method == "DELETE") {
    return DeleteRecoverySession(agent, r.body);
  }
  if (post(wire::kPathHealthProof)) return PostHealthProof(agent, r.body);
  if (post(wire::kPathReleaseResults)) return PostReleaseResult(agent, r.body);
  for (const char* known : {wire::kPathRecoveryBootstrap, wire::kPathRecoverySession,
                            wire::kPathHealthProof, wire::kPathReleaseResults}) {
    if (path == known) return ErrorReply(405, "method not allowed");
  }
  for (const bool watchdog : {false, true}) {
    const std::string_view prefix = watchdog ? wire::kPathWatchdogUpdate : wire::kPathAgentUpdate;
    if (base::StartsWith(path, prefix)) {
      if (r.method != "GET") return ErrorReply(405, "method not allowed");
      return GetRelease(agent, watchdog, std::string_view(path).substr(prefix.size()));
    }
  }
  const std::string_view pellory = wire::kPathPellory;
  if (base::StartsWith(path, pellory)) {
    if (r.method != "GET") return ErrorReply(405, "method not allowed");
    return GetCompanionFile(agent, std::string_view(path).substr(pellory.size()));
  }
  Log("not found " + r.method + " " + Quote(path) + " remote=" + r.remote_address);
  return ErrorReply(404, "not found");
}

ServerResponse Broker::Impl::GetRelease(const std::string& agent_id, bool watchdog,
                                        std::string_view rest) {
  const BundleKind kind = watchdog ? BundleKind::kWatchdog : BundleKind::kAgent;
  auto parts = base::Split(rest, '/');
  if (parts.empty() || parts.size() > 2 || !ValidTargetSegment(parts[0])) {
    return ErrorReply(404, "not found");
  }
  auto current = CurrentRelease(opts_.dir, kind, parts[0]);
  if (!current.ok()) {
    Log("warning: " + current.error().Text());
    return ErrorReply(500, "stored release unavailable");
  }
  if (!*current) return ErrorReply(404, kNoRelease);
  const wire::OfficialUpdateMetadata& m = **current;
  if (parts.size() == 1) return Reply(200, json::ToJson(m));
  if (parts[1] != m.Filename) return ErrorReply(404, "not the current release's archive");
  Log("release download agent_id=" + Quote(agent_id) + " channel=" + m.Channel +
      " release_id=" + m.ReleaseID + " file=" + Quote(m.Filename));
  return StreamFile(ReleaseArchivePath(opts_.dir, m));
}

ServerResponse Broker::Impl::GetCompanionFile(const std::string& agent_id, std::string_view rest) {
  static const std::regex kName("^Brackwell-Pellory-[A-Za-z0-9._-]{1,200}$");
  auto parts = base::Split(rest, '/');
  if (parts.size() != 2 || !ValidTargetSegment(parts[0]) || !std::regex_match(parts[1], kName)) {
    return ErrorReply(404, "not found");
  }
  const std::string path = fs::Join(CompanionDir(opts_.dir, parts[0]), parts[1]);
  auto info = fs::Lstat(path);
  if (!info.ok() || !info->is_regular) return ErrorReply(404, "no such companion file");
  Log("companion download agent_id=" + Quote(agent_id) + " file=" + Quote(parts[1]));
  return StreamFile(path);
}

ServerResponse Broker::Impl::PostRecoveryBootstrap(const std::string& agent_id,
                                                   const std::string& body) {
  ReleaseRef req;
  if (auto st = json::Unmarshal(body, req); !st.ok()) return ErrorReply(400, st.error().Text());
  auto target = RequestTarget(req.Platform, req.Architecture);
  if (!target.ok()) return ErrorReply(400, target.error().Text());
  auto release = CurrentRelease(opts_.dir, BundleKind::kAgent, *target);
  auto companion = CurrentCompanion(opts_.dir, *target);
  if (!release.ok() || !companion.ok()) {
    Log("warning: " + (release.ok() ? companion.error() : release.error()).Text());
    return ErrorReply(500, "stored release unavailable");
  }
  if (!*release) return ErrorReply(404, kNoRelease);
  if ((*release)->ReleaseID != req.ReleaseID || (*release)->Version != req.Version) {
    return ErrorReply(409, "release " + Quote(req.ReleaseID) + " version " + Quote(req.Version) +
                               " is not the current official Agent release of " + *target);
  }
  if (!*companion) return ErrorReply(404, "no Pellory companion is published for " + *target);

  const Time now = Time::Now();
  CompanionSessionRecord rec;
  wire::RecoveryBootstrap answer;
  answer.BootstrapToken = "pbt_" + base::HexEncode(base::RandomBytes(32));
  rec.TokenSHA256 = base::Sha256Hex(answer.BootstrapToken);
  rec.AgentID = agent_id;
  rec.AgentReleaseID = req.ReleaseID;
  rec.CompanionReleaseID = (*companion)->Offer.ReleaseID;
  rec.SHA256 = (*companion)->Offer.SHA256;
  rec.IssuedAt = now;
  rec.ExpiresAt = Time::FromUnix(now.UnixSeconds()).Add(kBootstrapLifetime);
  answer.ExpiresAt = rec.ExpiresAt.Format();
  answer.Pellory = CompanionOffer(**companion);
  {
    std::lock_guard<std::mutex> lock(releases_mu_);
    std::erase_if(companions_, [&](const CompanionSessionRecord& c) {
      return c.PelloryID.empty() ? c.ExpiresAt.Add(kForgetUnused) < now
                                 : !c.RevokedAt.IsZero() && c.RevokedAt.Add(kForgetRevoked) < now;
    });
    if (companions_.size() >= kMaxCompanionRecords) {
      base::Wipe(answer.BootstrapToken);
      return ErrorReply(503, "too many open recovery bootstraps");
    }
    companions_.push_back(rec);
    if (auto st = SaveCompanionsLocked(); !st.ok()) {
      companions_.pop_back();
      base::Wipe(answer.BootstrapToken);
      Log("warning: storing a recovery bootstrap failed: " + st.error().Text());
      return ErrorReply(500, "recovery bootstrap not stored");
    }
  }
  Log("recovery bootstrap agent_id=" + Quote(agent_id) + " release_id=" + Quote(req.ReleaseID) +
      " pellory_release_id=" + rec.CompanionReleaseID + " sha256=" + rec.SHA256 +
      " expires_at=" + answer.ExpiresAt);
  ServerResponse resp = Reply(200, json::ToJson(answer));
  base::Wipe(answer.BootstrapToken);
  return resp;
}

ServerResponse Broker::Impl::HandlePelloryCheckin(const ServerRequest& r) {
  if (r.method != "POST") return ErrorReply(405, "method not allowed");
  if (r.body.size() > kCheckinBodyLimit)
    return ErrorReply(413, "request body is larger than 4 KiB");
  CheckinRequest req;
  if (auto st = json::Unmarshal(r.body, req, {.strict = true}); !st.ok()) {
    return ErrorReply(400, "invalid check-in request");
  }
  const std::string hash = base::Sha256Hex(req.BootstrapToken);
  const Time now = Time::Now();
  std::string refusal, agent_id, pellory_id, sha256;
  {
    std::lock_guard<std::mutex> lock(releases_mu_);
    auto it = std::find_if(companions_.begin(), companions_.end(),
                           [&](const auto& c) { return ConstantTimeEqual(c.TokenSHA256, hash); });
    if (req.BootstrapToken.empty() || it == companions_.end()) {
      refusal = "unknown bootstrap token";
    } else if (!it->PelloryID.empty()) {
      refusal = "bootstrap token already used (pellory_id=" + it->PelloryID + ")";
    } else if (it->ExpiresAt < now) {
      refusal = "bootstrap token expired at " + it->ExpiresAt.Format();
    } else {
      it->PelloryID = ids::New("pl_");
      it->CheckedInAt = now;
      if (auto st = SaveCompanionsLocked(); !st.ok()) {
        it->PelloryID.clear();
        it->CheckedInAt = Time();
        Log("warning: storing a companion check-in failed: " + st.error().Text());
        return ErrorReply(500, "check-in not stored");
      }
      agent_id = it->AgentID;
      pellory_id = it->PelloryID;
      sha256 = it->SHA256;
    }
  }
  if (!refusal.empty()) {
    Log("pellory check-in refused remote=" + r.remote_address + ": " + refusal);
    return ErrorReply(401, "invalid, used or expired bootstrap token");
  }
  Log("pellory online agent_id=" + Quote(agent_id) + " pellory_id=" + pellory_id +
      " sha256=" + sha256 + " remote=" + r.remote_address);
  return Reply(200, Json{{"pellory_id", pellory_id}});
}

ServerResponse Broker::Impl::PostRecoverySession(const std::string& agent_id,
                                                 const std::string& body) {
  SessionRequest req;
  if (auto st = json::Unmarshal(body, req); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!IsHex(req.SHA256, 64)) return ErrorReply(400, "sha256 must be 64 hexadecimal digits");
  wire::RecoverySessionReply reply;
  {
    std::lock_guard<std::mutex> lock(releases_mu_);
    Time latest;
    for (const auto& c : companions_) {
      if (c.AgentID == agent_id && !c.PelloryID.empty() && c.RevokedAt.IsZero() &&
          base::EqualFold(c.SHA256, req.SHA256) && c.CheckedInAt >= latest) {
        latest = c.CheckedInAt;
        reply.PelloryID = c.PelloryID;
      }
    }
  }
  return Reply(200, json::ToJson(reply));
}

ServerResponse Broker::Impl::DeleteRecoverySession(const std::string& agent_id,
                                                   const std::string& body) {
  SessionRequest req;
  if (auto st = json::Unmarshal(body, req); !st.ok()) return ErrorReply(400, st.error().Text());
  bool revoked_now = false;
  {
    std::lock_guard<std::mutex> lock(releases_mu_);
    auto it = std::find_if(companions_.begin(), companions_.end(), [&](const auto& c) {
      return !req.PelloryID.empty() && c.PelloryID == req.PelloryID && c.AgentID == agent_id;
    });
    if (it == companions_.end()) return ErrorReply(404, "unknown pellory_id");
    if (it->RevokedAt.IsZero()) {
      it->RevokedAt = Time::Now();
      if (auto st = SaveCompanionsLocked(); !st.ok()) {
        it->RevokedAt = Time();
        Log("warning: storing a companion revocation failed: " + st.error().Text());
        return ErrorReply(500, "revocation not stored");
      }
      revoked_now = true;
    }
  }
  Log("pellory session revoked agent_id=" + Quote(agent_id) + " pellory_id=" + req.PelloryID +
      (revoked_now ? "" : " (already revoked)"));
  return Reply(200, Json::object());
}

ServerResponse Broker::Impl::PostHealthProof(const std::string& agent_id, const std::string& body) {
  ReleaseRef req;
  if (auto st = json::Unmarshal(body, req); !st.ok()) return ErrorReply(400, st.error().Text());
  auto target = RequestTarget(req.Platform, req.Architecture);
  if (!target.ok()) return ErrorReply(400, target.error().Text());

  AgentState& st = Agent(agent_id);
  bool online = false;
  std::string hello_text;
  Time watchdog_connected_at;
  bool watchdog_connected = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    online = st.session != nullptr && !st.session->muted;
    hello_text = st.record.LastHello.text;
    if (st.recovery) {
      watchdog_connected = true;
      watchdog_connected_at = st.recovery->connected_at;
    }
  }
  wire::HealthProof proof;
  proof.ExpectedAgentVersion = req.Version;
  proof.AgentOnline = online;
  std::string build;
  if (online) {
    wire::Hello hello;
    if (json::Unmarshal(hello_text.empty() ? "{}" : hello_text, hello).ok()) {
      proof.ObservedAgentVersion = hello.Agent.Version;
      build = hello.Agent.Build;
    }
  }
  std::vector<std::string> notes;
  if (ProofSwitchFails(opts_.dir)) {
    notes.push_back("read-only check failed by the proof switch");
  } else if (!online) {
    notes.push_back("the agent is not connected");
  } else if (std::string why = ReadOnlyCheck(agent_id); !why.empty()) {
    notes.push_back("read-only check: " + why);
  } else {
    proof.ReadOnlySucceeded = true;
  }
  proof.WatchdogHealthy = watchdog_connected;
  if (!watchdog_connected) notes.push_back("no watchdog connected");
  if (req.ForceWatchdogUpdate) {
    auto wd = CurrentRelease(opts_.dir, BundleKind::kWatchdog, *target);
    if (!wd.ok()) {
      Log("warning: " + wd.error().Text());
      return ErrorReply(500, "stored release unavailable");
    }
    if (*wd) {
      std::string note;
      proof.WatchdogHealthy =
          ForcedWatchdogHealthy(agent_id, **wd, online, watchdog_connected_at, &note) &&
          watchdog_connected;
      if (!note.empty()) notes.push_back(note);
    }
  }
  Log("health proof agent_id=" + Quote(agent_id) + " release_id=" + Quote(req.ReleaseID) +
      " version=" + Quote(req.Version) + " force_watchdog_update=" + Bool(req.ForceWatchdogUpdate) +
      " agent_online=" + Bool(proof.AgentOnline) + " observed_agent_version=" +
      Quote(proof.ObservedAgentVersion) + " read_only_succeeded=" + Bool(proof.ReadOnlySucceeded) +
      " watchdog_healthy=" + Bool(proof.WatchdogHealthy) +
      (notes.empty() ? "" : " (" + base::Join(notes, "; ") + ")"));
  Json answer = json::ToJson(proof);
  answer["observed_agent_build"] = build;
  return Reply(200, answer);
}

std::string Broker::Impl::ReadOnlyCheck(const std::string& agent_id) {
  wire::JobRequest job = detail::NewBrokerJob("status", std::chrono::minutes(2));
  job.TimeoutSeconds = std::chrono::duration_cast<std::chrono::seconds>(kReadOnlyWait).count();
  const std::string corr = EnqueueJob(agent_id, job.JobID, json::Marshal(job));
  if (corr.empty()) return "the broker is stopping";
  auto envelope = AwaitResult(corr, kReadOnlyWait);
  if (!envelope) return "no status result within 15 s (job_id=" + job.JobID + ")";
  wire::Envelope env;
  wire::JobResult result;
  if (!json::Unmarshal(*envelope, env).ok() ||
      !json::Unmarshal(env.Payload.text.empty() ? "{}" : env.Payload.text, result).ok()) {
    return "unreadable status result (job_id=" + job.JobID + ")";
  }
  if (result.State != wire::kStateSucceeded) {
    return "status job " + job.JobID + " " + result.State +
           (result.ErrorCode.empty() ? "" : " (" + result.ErrorCode + ")");
  }
  return {};
}

bool Broker::Impl::ForcedWatchdogHealthy(const std::string& agent_id,
                                         const wire::OfficialUpdateMetadata& wd, bool agent_online,
                                         Time watchdog_connected_at, std::string* note) {
  std::optional<WatchdogUpdateRecord> sent;
  bool send = false;
  {
    std::lock_guard<std::mutex> lock(releases_mu_);
    auto it = std::find_if(watchdog_updates_.begin(), watchdog_updates_.end(), [&](const auto& u) {
      return u.AgentID == agent_id && u.ReleaseID == wd.ReleaseID;
    });
    if (it != watchdog_updates_.end()) {
      sent = *it;
    } else if (agent_online) {
      // Claimed here, so that concurrent proofs send one update; filled in once it is sent.
      watchdog_updates_.push_back(WatchdogUpdateRecord{agent_id, wd.ReleaseID, "", "", Time()});
      send = true;
    }
  }
  if (send) {
    auto sent_ids = SendWatchdogUpdate(agent_id, wd);
    std::lock_guard<std::mutex> lock(releases_mu_);
    auto it = std::find_if(watchdog_updates_.begin(), watchdog_updates_.end(), [&](const auto& u) {
      return u.AgentID == agent_id && u.ReleaseID == wd.ReleaseID;
    });
    if (!sent_ids.ok()) {
      if (it != watchdog_updates_.end()) watchdog_updates_.erase(it);
      *note = "watchdog update of " + wd.ReleaseID + " not sent: " + sent_ids.error().Text();
      return false;
    }
    if (it != watchdog_updates_.end()) {
      it->JobID = sent_ids->first;
      it->CorrelationID = sent_ids->second;
      it->SentAt = Time::Now();
      if (auto st = SaveWatchdogUpdatesLocked(); !st.ok()) {
        Log("warning: storing a sent watchdog update failed: " + st.error().Text());
      }
    }
    *note = "watchdog update of " + wd.ReleaseID + " sent (job_id=" + sent_ids->first + ")";
    return false;
  }
  if (!sent) {
    *note = "the watchdog update of " + wd.ReleaseID + " waits for the agent to connect";
    return false;
  }
  if (sent->CorrelationID.empty()) {
    *note = "the watchdog update of " + wd.ReleaseID + " is being sent";
    return false;
  }
  std::optional<std::string> envelope;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = result_by_correlation_.find(sent->CorrelationID);
    if (it != result_by_correlation_.end()) envelope = it->second;
  }
  const std::string what = "watchdog update job_id=" + sent->JobID;
  if (!envelope) {
    *note = what + " has no result yet";
    return false;
  }
  wire::Envelope env;
  wire::JobResult result;
  if (!json::Unmarshal(*envelope, env).ok() ||
      !json::Unmarshal(env.Payload.text.empty() ? "{}" : env.Payload.text, result).ok() ||
      result.State != wire::kStateSucceeded) {
    *note = what + " did not succeed (state " + Quote(result.State) + ")";
    return false;
  }
  if (watchdog_connected_at <= sent->SentAt) {
    *note = what + " succeeded; no watchdog connected since it was sent";
    return false;
  }
  return true;
}

base::Result<std::pair<std::string, std::string>> Broker::Impl::SendWatchdogUpdate(
    const std::string& agent_id, const wire::OfficialUpdateMetadata& wd) {
  const std::string archive = ReleaseArchivePath(opts_.dir, wd);
  wire::JobRequest job = detail::NewBrokerJob("watchdog.update", std::chrono::minutes(30));
  job.TimeoutSeconds = 600;
  if (wd.Size <= kInlinePackageLimit) {
    ZK_ASSIGN_OR_RETURN(std::string bytes, fs::ReadFile(archive));
    if (base::Sha256Hex(bytes) != wd.SHA256) return Error("the stored archive was changed");
    ZK_ASSIGN_OR_RETURN(SignedPackage signature,
                        SignBundle(opts_.dir, BundleKind::kWatchdog, bytes));
    job.DataBase64 = base::Base64Encode(bytes);
    job.SHA256 = signature.SHA256;
    job.SignatureBase64 = signature.SignatureBase64;
  } else {
    ZK_ASSIGN_OR_RETURN(detail::TransferMeta meta,
                        detail::OfferTransfer(opts_.dir, archive, agent_id));
    if (meta.SHA256 != wd.SHA256) return Error("the stored archive was changed");
    ZK_ASSIGN_OR_RETURN(SignedPackage signature,
                        SignBundleDigest(opts_.dir, BundleKind::kWatchdog, meta.SHA256));
    job.TransferID = meta.ID;
    job.TransferSize = meta.Size;
    job.SHA256 = signature.SHA256;
    job.SignatureBase64 = signature.SignatureBase64;
  }
  const std::string corr = EnqueueJob(agent_id, job.JobID, json::Marshal(job));
  if (corr.empty()) return Error("the broker is stopping");
  Log("watchdog update sent agent_id=" + Quote(agent_id) + " release_id=" + wd.ReleaseID +
      " version=" + Quote(wd.Version) + " job_id=" + job.JobID + " correlation_id=" + corr);
  return std::make_pair(job.JobID, corr);
}

ServerResponse Broker::Impl::PostReleaseResult(const std::string& agent_id,
                                               const std::string& body) {
  ResultPost req;
  if (auto st = json::Unmarshal(body, req); !st.ok()) return ErrorReply(400, st.error().Text());
  if (req.Channel != wire::kChannelAgent && req.Channel != wire::kChannelWatchdog) {
    return ErrorReply(400, "channel must be agent or agent-watchdog");
  }
  if (req.State != wire::kStateSucceeded && req.State != wire::kStateFailed) {
    return ErrorReply(400, "state must be succeeded or failed");
  }
  ReleaseResultEntry e{agent_id,         req.Channel, req.ReleaseID, req.Version, req.Platform,
                       req.Architecture, req.State,   req.Reason,    Time::Now()};
  const std::string line = json::Marshal(e) + "\n";
  const std::string path = fs::Join(ReleasesRoot(opts_.dir), kResultsFile);
  {
    std::lock_guard<std::mutex> lock(releases_mu_);
    auto info = fs::Stat(path);
    if ((info.ok() ? info->size : 0) + static_cast<int64_t>(line.size()) > kResultsFileLimit) {
      return ErrorReply(507, "release results are full");
    }
    if (auto st = fs::AppendFile(path, line, fs::kPrivate); !st.ok()) {
      Log("warning: storing a release result failed: " + st.error().Text());
      return ErrorReply(500, "release result not stored");
    }
  }
  Log("release result agent_id=" + Quote(agent_id) + " channel=" + req.Channel +
      " release_id=" + Quote(req.ReleaseID) + " version=" + Quote(req.Version) +
      " state=" + req.State + (req.Reason.empty() ? "" : " reason=" + Quote(req.Reason)));
  return Reply(200, Json::object());
}

}  // namespace zelkaro::devbroker
