// Signed release records of the remote-access companion (Pellory): the record stored next to the
// executable as "<file name>.signature.json", its checks, the byte string its Ed25519 signature
// covers, and verification with the companion release key built into the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::portableupdate {

// The public key that companion release records must be signed for: one PEM block around the
// raw 32-byte Ed25519 key, 97 characters with the final line feed. A build setting
// (ZELKARO_COMPANION_PUBLIC_KEY_FILE), never a constant of the source.
inline constexpr std::string_view kPelloryUpdatePublicKey = buildconfig::kCompanionPublicKey;

// Bounds: the executable's size, and the record file's.
inline constexpr int64_t kMaxExecutableSize = 536870912;
inline constexpr size_t kMaxRecordSize = 1048576;

// The signed record of one companion executable. Fields marked "omitted" are left out of the
// JSON form when empty.
struct Release {
  int64_t Schema = 0;                                      // omitted
  std::string Product;                                     // omitted
  std::string Channel;                                     // omitted
  std::string Version;                                     // see ValidVersion
  std::string SourceCommit;                                // omitted
  std::string MinimumVersion;                              // omitted
  std::string Platform;                                    // target platform token
  std::string Architecture;                                // target architecture token
  std::string Filename;                                    // exact file name of the executable
  int64_t Size = 0;                                        // executable size in bytes
  std::string SHA256;                                      // 64 hexadecimal digits
  std::string SignatureBase64;                             // standard Base64 over Canonical
  std::string DownloadURL;                                 // omitted
  std::string SignatureURL;                                // omitted
  std::vector<std::string> CandidateValidationFailureIDs;  // omitted

  template <class V>
  void Fields(V& v);

  // The record's own checks, first failure wins (kInvalidInput):
  //   "invalid Pellory release identity": the trimmed version breaks ValidVersion, the target
  //     breaks ValidateTarget, or Filename is not ExpectedFilenameFor(trimmed version, target);
  //   "invalid Pellory release size or digest": Size outside 1..kMaxExecutableSize, or the
  //     trimmed, upper-cased digest is not 64 characters long;
  //   "invalid Pellory release verification metadata": that digest is not hexadecimal;
  //   "Pellory release signature is required": no signature.
  base::Status Validate() const;
};

template <class V>
void Release::Fields(V& v) {
  constexpr unsigned omit = base::json::kOmitEmpty;
  v("schema", Schema, omit);
  v("product", Product, omit);
  v("channel", Channel, omit);
  v("version", Version);
  v("source_commit", SourceCommit, omit);
  v("minimum_version", MinimumVersion, omit);
  v("platform", Platform);
  v("architecture", Architecture);
  v("filename", Filename);
  v("size", Size);
  v("sha256", SHA256);
  v("signature_base64", SignatureBase64);
  v("download_url", DownloadURL, omit);
  v("signature_url", SignatureURL, omit);
  v("candidate_validation_failure_ids", CandidateValidationFailureIDs, omit);
}

// Three numbers without leading zeros, then optionally a fourth number (no leading zero, not 0)
// or a pre-release suffix: "1.2.3", "1.2.3.4", "1.2.3-rc.1". The text is taken as it is (callers
// trim it); texts over 255 bytes are refused whatever they hold.
bool ValidVersion(std::string_view version);

// Both tokens: a lower-case letter or digit, then up to 31 of lower-case letters, digits, ".",
// "_" and "-". Otherwise "invalid Pellory release target" (kInvalidInput).
base::Status ValidateTarget(std::string_view platform, std::string_view architecture);

// "Brackwell-Pellory-<version>-<platform>-<architecture>", with ".exe" for "windows".
std::string ExpectedFilenameFor(std::string_view version, std::string_view platform,
                                std::string_view architecture);

// The bytes the signature covers: text fields joined by single zero bytes. Records that carry a
// schema, product, channel, source commit, minimum version or failure ids use the second form
// ("pellory-release-v2" and 12 more fields, the failure ids joined by 0x1F); others the first
// ("pellory-release-v1", version, platform, architecture, file name, size, digest). Download and
// signature addresses and the signature itself are never covered.
std::string Canonical(const Release& record);

// Validate, then the signature over Canonical with the raw Ed25519 key of the first PEM block of
// public_key_pem. Errors (kInvalidInput): those of Validate; "invalid Pellory release public key"
// when that block is missing or does not hold exactly 32 bytes; "Pellory release signature
// rejected" when the signature is not standard Base64 of 64 bytes or does not verify.
base::Status VerifyRecord(const Release& record, std::string_view public_key_pem);

// Reads a record from the bytes of its file: one JSON object of at most kMaxRecordSize bytes
// (kTooLarge "Pellory release record exceeds size limit" beyond), keys matched without regard to
// case, unknown keys ignored. Decoding errors read "Pellory release record: <reason>"
// (kInvalidInput).
base::Result<Release> DecodeRecord(std::string_view bytes);

}  // namespace zelkaro::portableupdate
