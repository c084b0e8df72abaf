// Paths named by file jobs and archive entry names: whatever is accepted stays inside its root,
// under both systems' rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/archive.h"
#include "transfer/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro::transfer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* os : {"windows", "linux"}) {
    const bool win = std::string_view(os) == "windows";
    const std::vector<std::string> roots = {win ? "C:\\Data" : "/data"};
    auto loc = Locate(roots, text, os);
    if (!loc.ok()) continue;
    // Accepted: the cleaned target is the root followed by the elements, none of which climbs.
    for (const std::string& e : loc->rel) {
      if (e.empty() || e == "." || e == ".." || e.find(win ? '\\' : '/') != std::string::npos) {
        __builtin_trap();
      }
    }
    auto again = ElementsBelow(roots[0], loc->target, os);
    if (!again || *again != loc->rel) __builtin_trap();
  }
  auto elems = archive::EntryElements(text);
  if (elems.ok()) {
    if (elems->empty()) __builtin_trap();
    for (const std::string& e : *elems) {
      if (e.empty() || e == "." || e == ".." || e.find_first_of("\\/:") != std::string::npos ||
          IsWindowsReservedElement(e)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
