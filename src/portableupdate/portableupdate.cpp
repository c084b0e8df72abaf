#include "portableupdate/portableupdate.h"

#include <regex>

#include "base/encoding.h"
#include "base/strings.h"
#include "pki/ed25519.h"

namespace zelkaro::portableupdate {

using base::Error;
using base::ErrorKind;

namespace {

constexpr const char* kInvalidIdentity = "invalid Pellory release identity";
constexpr const char* kInvalidSizeOrDigest = "invalid Pellory release size or digest";
constexpr const char* kInvalidVerificationMetadata =
    "invalid Pellory release verification metadata";
constexpr const char* kSignatureRequired = "Pellory release signature is required";
constexpr const char* kInvalidTarget = "invalid Pellory release target";
constexpr const char* kInvalidPublicKey = "invalid Pellory release public key";
constexpr const char* kSignatureRejected = "Pellory release signature rejected";

// The regular-expression engine recurses once per character; a version can never be longer than
// a file name, so longer texts are refused before they reach it.
constexpr size_t kMaxVersionLength = 255;
constexpr size_t kMaxTargetLength = 32;

Error Invalid(const char* text) { return Error(ErrorKind::kInvalidInput, text); }

const std::regex& VersionPattern() {
  static const std::regex pattern(
      R"(^(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*))"
      R"((?:(?:\.[1-9][0-9]*)|(?:-[0-9A-Za-z]+(?:[.-][0-9A-Za-z]+)*))?$)");
  return pattern;
}

const std::regex& TargetPattern() {
  static const std::regex pattern(R"(^[a-z0-9][a-z0-9._-]{0,31}$)");
  return pattern;
}

bool ValidToken(std::string_view token) {
  return token.size() <= kMaxTargetLength &&
         std::regex_match(token.begin(), token.end(), TargetPattern());
}

// Whether the record needs the second canonical form.
bool UsesSecondForm(const Release& r) {
  return r.Schema != 0 || !r.Product.empty() || !r.Channel.empty() || !r.SourceCommit.empty() ||
         !r.MinimumVersion.empty() || !r.CandidateValidationFailureIDs.empty();
}

std::string Joined(const std::vector<std::string>& fields, char separator) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += separator;
    out += fields[i];
  }
  return out;
}

}  // namespace

bool ValidVersion(std::string_view version) {
  return version.size() <= kMaxVersionLength &&
         std::regex_match(version.begin(), version.end(), VersionPattern());
}

base::Status ValidateTarget(std::string_view platform, std::string_view architecture) {
  if (!ValidToken(platform) || !ValidToken(architecture)) return Invalid(kInvalidTarget);
  return base::Ok();
}

std::string ExpectedFilenameFor(std::string_view version, std::string_view platform,
                                std::string_view architecture) {
  std::string name = "Brackwell-Pellory-";
  name += version;
  name += '-';
  name += platform;
  name += '-';
  name += architecture;
  if (platform == "windows") name += ".exe";
  return name;
}

base::Status Release::Validate() const {
  const std::string version = base::TrimSpace(Version);
  if (!ValidVersion(version) || !ValidateTarget(Platform, Architecture).ok()) {
    return Invalid(kInvalidIdentity);
  }
  if (Filename != ExpectedFilenameFor(version, Platform, Architecture)) {
    return Invalid(kInvalidIdentity);
  }
  const std::string digest = base::ToUpper(base::TrimSpace(SHA256));
  if (Size < 1 || Size > kMaxExecutableSize || digest.size() != 64) {
    return Invalid(kInvalidSizeOrDigest);
  }
  if (!base::HexDecode(digest).ok()) return Invalid(kInvalidVerificationMetadata);
  if (SignatureBase64.empty()) return Invalid(kSignatureRequired);
  return base::Ok();
}

std::string Canonical(const Release& r) {
  const std::string version = base::TrimSpace(r.Version);
  const std::string digest = base::ToUpper(base::TrimSpace(r.SHA256));
  const std::string size = std::to_string(r.Size);
  if (!UsesSecondForm(r)) {
    return Joined(
        {"pellory-release-v1", version, r.Platform, r.Architecture, r.Filename, size, digest},
        '\0');
  }
  return Joined(
      {"pellory-release-v2", std::to_string(r.Schema), base::TrimSpace(r.Product),
       base::TrimSpace(r.Channel), version, base::ToLower(base::TrimSpace(r.SourceCommit)),
       base::TrimSpace(r.MinimumVersion), r.Platform, r.Architecture, r.Filename, size, digest,
       Joined(r.CandidateValidationFailureIDs, '\x1f')},
      '\0');
}

base::Status VerifyRecord(const Release& record, std::string_view public_key_pem) {
  ZK_RETURN_IF_ERROR(record.Validate());
  auto key = pki::Ed25519PublicKeyFromPem(public_key_pem);
  if (!key.ok()) return Invalid(kInvalidPublicKey);
  auto signature = base::Base64Decode(record.SignatureBase64);
  if (!signature.ok() || signature->size() != pki::kEd25519SignatureSize) {
    return Invalid(kSignatureRejected);
  }
  if (!pki::Ed25519Verify(*key, Canonical(record), *signature).ok()) {
    return Invalid(kSignatureRejected);
  }
  return base::Ok();
}

base::Result<Release> DecodeRecord(std::string_view bytes) {
  if (bytes.size() > kMaxRecordSize) {
    return Error(ErrorKind::kTooLarge, "Pellory release record exceeds size limit");
  }
  Release record;
  auto st = base::json::Unmarshal(bytes, record);
  if (!st.ok()) return Error::Wrap("Pellory release record", st.error());
  return record;
}

}  // namespace zelkaro::portableupdate
