// Base64, hexadecimal and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::base {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Standard alphabet without padding.
std::string Base64RawEncode(std::string_view data);
// Strict decoders: only the standard alphabet, no white space, padding exactly as the form
// requires, unused bits zero. Errors are kInvalidInput "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64RawDecode(std::string_view text);

std::string HexEncode(std::string_view data);  // lower case
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
Result<std::string> HexDecode(std::string_view text);

std::array<std::uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  std::array<std::uint8_t, 32> Final();
  std::string FinalHex();

 private:
  void* ctx_;
};

// Bytes from the operating system's cryptographically secure random source. Aborts the
// process when the source fails: callers cannot continue safely without it.
std::string RandomBytes(size_t n);

// Overwrites a buffer that held a secret.
void Wipe(std::string& s);

}  // namespace zelkaro::base
