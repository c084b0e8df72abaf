// Signed companion release records read from downloaded files: decoding, the record's checks,
// the signed form and signature verification.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "portableupdate/portableupdate.h"

namespace {
// The public key of RFC 8032's first test vector; the seed records are signed with its secret.
constexpr std::string_view kPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro;
  using namespace zelkaro::portableupdate;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto record = DecodeRecord(text);
  if (!record.ok()) return 0;

  // Verification fails exactly as validation does for a record that does not validate.
  auto valid = record->Validate();
  auto verified = VerifyRecord(*record, kPublicKeyPem);
  if (!valid.ok() && (verified.ok() || verified.error().Text() != valid.error().Text())) {
    __builtin_trap();
  }

  // The signed form has 7 or 13 fields and names its form first.
  const std::string canonical = Canonical(*record);
  const auto separators = std::count(canonical.begin(), canonical.end(), '\0');
  const bool second = canonical.rfind(std::string_view("pellory-release-v2\0", 19), 0) == 0;
  const bool first = canonical.rfind(std::string_view("pellory-release-v1\0", 19), 0) == 0;
  if (!(first || second)) __builtin_trap();
  if (separators < (second ? 12 : 6)) __builtin_trap();

  // What was read writes back out and reads again to the same text.
  const std::string written = base::json::Marshal(*record);
  if (written.size() <= kMaxRecordSize) {
    auto again = DecodeRecord(written);
    if (!again.ok() || base::json::Marshal(*again) != written) __builtin_trap();
  }

  // The input's text as a key file.
  (void)VerifyRecord(*record, text);
  return 0;
}
