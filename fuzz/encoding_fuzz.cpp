// The strict decoders: Base64 (padded and raw), hexadecimal, RFC 3339 times. Whatever decodes
// encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = Base64Decode(text); b.ok() && Base64Encode(*b) != text) __builtin_trap();
  if (auto b = Base64RawDecode(text); b.ok() && Base64RawEncode(*b) != text) __builtin_trap();
  if (auto h = HexDecode(text); h.ok() && HexEncode(*h) != ToLower(text)) __builtin_trap();
  if (auto t = Time::Parse(text); t.ok()) {
    auto again = Time::Parse(t->Format());
    if (!again.ok() || again->Format() != t->Format()) __builtin_trap();
  }
  return 0;
}
