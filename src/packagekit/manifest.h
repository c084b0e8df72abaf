// Command package manifests (manifest.json): the records, strict reading, the rules that make a
// manifest acceptable, the admission check of a package on this agent, the small JSON-schema
// subset that checks command arguments and results, and the ordering of version texts. Pure
// computation: no files, no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zelkaro::packagekit {

using base::json::kOmitEmpty;

// A command schema: a JSON object kept as decoded (nested objects with their keys in ascending
// order, the order in which they are written back).
using SchemaObject = std::map<std::string, base::json::Json>;

inline constexpr const char* kSchemaVersion = "1.0";
inline constexpr const char* kRuntimePowerShell = "powershell";
inline constexpr const char* kRuntimeShell = "shell";
inline constexpr const char* kTargetAgent = "agent";
inline constexpr const char* kTargetBroker = "broker";
inline constexpr const char* kTargetPellory = "pellory";
inline constexpr size_t kMaxCommands = 128;
inline constexpr int64_t kMaxTimeoutSeconds = 900;

struct Command {
  std::string Description;
  std::string Entrypoint;  // relative path of the script inside the package
  std::string Runtime;     // "powershell" or "shell"
  bool Mutating = false;
  bool RequiresConfirmation = false;
  int64_t TimeoutSeconds = 0;
  std::optional<SchemaObject> InputSchema;  // absent or null: not declared
  std::optional<SchemaObject> OutputSchema;
  std::vector<std::string> CredentialScopes;
  bool RunAsCredential = false;
  bool OptionalRunAsCredential = false;
  bool EmailErrors = false;

  template <class V>
  void Fields(V& v) {
    v("description", Description);
    v("entrypoint", Entrypoint);
    v("runtime", Runtime);
    v("mutating", Mutating);
    v("requiresConfirmation", RequiresConfirmation);
    v("timeoutSeconds", TimeoutSeconds);
    v("inputSchema", InputSchema);
    v("outputSchema", OutputSchema);
    v("credentialScopes", CredentialScopes, kOmitEmpty);
    v("runAsCredential", RunAsCredential, kOmitEmpty);
    v("optionalRunAsCredential", OptionalRunAsCredential, kOmitEmpty);
    v("emailErrors", EmailErrors, kOmitEmpty);
  }
};

struct Manifest {
  std::string SchemaVersion;
  std::string Name;
  std::string Version;
  std::string Publisher;
  std::string Description;
  std::string ZelkaroVersion;                 // minimum agent version: ">=" and a version
  std::vector<std::string> Platforms;         // "<os>-<architecture>"
  std::vector<std::string> ExecutionTargets;  // empty: "agent" only
  std::vector<std::string> Files;             // declared, forward-slash relative paths
  std::map<std::string, Command> Commands;    // by command name

  template <class V>
  void Fields(V& v) {
    v("schemaVersion", SchemaVersion);
    v("name", Name);
    v("version", Version);
    v("publisher", Publisher);
    v("description", Description);
    v("zelkaroVersion", ZelkaroVersion);
    v("platforms", Platforms);
    v("executionTargets", ExecutionTargets, kOmitEmpty);
    v("files", Files, kOmitEmpty);
    v("commands", Commands);
  }
};

// The patterns of names, versions and platforms, matched by hand in linear time:
//   name      ^[a-z][a-z0-9-]{1,62}$
//   version   ^(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)
//             (?:(?:\.[1-9][0-9]*)|(?:-[A-Za-z0-9]+(?:[.-][A-Za-z0-9]+)*))?$
//   platform  ^[a-z0-9]+-[a-z0-9]+$
bool IsValidName(std::string_view s);
bool IsValidVersion(std::string_view s);
bool IsValidPlatform(std::string_view s);

// The platform string of packages for an operating system ("windows", "linux"): "<os>-amd64".
std::string PlatformFor(std::string_view os);
// The platform of the running build: PlatformFor(platform::kOsName).
std::string RuntimePlatform();

// Whether the manifest is acceptable; the first failing rule's error (kInvalidInput).
base::Status ValidateManifest(const Manifest& manifest);

// ValidateManifest, then whether this package may run for target on platform under the
// running version.
base::Status ValidateRuntime(const Manifest& manifest, std::string_view target,
                             std::string_view platform, std::string_view running_version);

// Empty "executionTargets": true exactly for "agent"; otherwise target is listed (exact match).
bool SupportsTarget(const Manifest& manifest, std::string_view target);

// Checks an argument or result object (raw JSON; only its first value is read) against a
// command schema: "type" "object", "required" and "additionalProperties": false with
// "properties". Nothing else is checked.
base::Status ValidateObject(const SchemaObject& schema, std::string_view raw);

// Version ordering: -1 when a orders before b, 0 when equal, 1 when after. Up to four numeric
// pieces compared by value (of any length; a piece that is not all digits counts as 0), then
// the pre-release after the first "-" (none orders after any).
int CompareVersion(std::string_view a, std::string_view b);
int compareVersion(std::string_view a, std::string_view b);
int comparePrerelease(std::string_view a, std::string_view b);

// Package paths (declared files, entrypoints, archive entries) are cleaned the same way on every
// system: "/" and "\" both separate. The cleaned form with "\":
std::string CleanPackagePath(std::string_view path);
// The cleaned form with "/", as entries and entrypoints are compared.
std::string PackageEntryName(std::string_view path);
// A cleaned ("\") path that is absolute, "." or "..", climbs out, or holds a colon.
bool UnsafePackagePath(std::string_view cleaned);

// Reads manifest.json: one JSON document, unknown keys refused (the decoder's error), then
// ValidateManifest.
base::Result<Manifest> readManifest(std::string_view bytes);

}  // namespace zelkaro::packagekit
