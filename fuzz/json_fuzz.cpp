// JSON documents: parsing stays within its bounds, and what parses writes back to text that
// parses to the same document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::Parse(text);
  if (doc.ok()) {
    std::string dumped = json::Dump(*doc);
    auto again = json::Parse(dumped);
    if (!again.ok() || json::Dump(*again) != dumped) __builtin_trap();
    (void)json::SortedObject(*doc);
  }
  (void)json::ParseFirstValue(text);
  return 0;
}
