// manifest.json from a package archive, command arguments and results checked against a
// command's schema, and version texts from packages and releases.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "packagekit/diff.h"
#include "packagekit/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro;
  using namespace zelkaro::packagekit;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = readManifest(text);
  if (m.ok()) {
    // An accepted manifest writes back to text that reads to the same manifest, and adds no
    // permission to itself.
    std::string written = base::json::Marshal(*m);
    auto again = readManifest(written);
    if (!again.ok() || base::json::Marshal(*again) != written) __builtin_trap();
    PermissionDiff self = DiffPermissions(*m, *again);
    if (self.Changes.has_value() || self.RequiresApproval) __builtin_trap();
    if (!DiffPermissions(Manifest{}, *m).RequiresApproval) __builtin_trap();
    for (const char* os : {"windows", "linux"}) {
      (void)ValidateRuntime(*m, "agent", PlatformFor(os), "0.9.0");
    }
    for (const auto& [name, command] : m->Commands) {
      (void)ValidateObject(*command.InputSchema, text);
      (void)ValidateObject(*command.OutputSchema, "{}");
    }
  }

  // The first line as a schema, the rest as the value it checks.
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  SchemaObject schema;
  if (base::json::Unmarshal(first, schema).ok()) (void)ValidateObject(schema, rest);

  // Version ordering is antisymmetric and reflexive, whatever the texts.
  int ab = CompareVersion(first, rest);
  if (ab != -CompareVersion(rest, first) || ab < -1 || ab > 1) __builtin_trap();
  if (CompareVersion(first, first) != 0) __builtin_trap();
  // A release orders after its pre-releases.
  if (IsValidVersion(first) && first.find('-') == std::string_view::npos &&
      CompareVersion(first, std::string(first) + "-0") != 1) {
    __builtin_trap();
  }
  return 0;
}
