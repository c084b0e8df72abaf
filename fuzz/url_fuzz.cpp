// Broker URLs: what parses writes back to a text that parses to the same URL; query parameters
// likewise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = ParseUrl(text);
  if (u.ok()) {
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestTarget();
    auto again = ParseUrl(u->String());
    if (!again.ok() || again->String() != u->String()) __builtin_trap();
  }
  (void)PercentDecode(text, true);
  // Query parameters survive being written and read again.
  QueryValues q = ParseQuery(text);
  if (ParseQuery(EncodeQuery(q)) != q) __builtin_trap();
  return 0;
}
