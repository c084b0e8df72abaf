// The official release channel as the watchdog reads it: release metadata, a companion offer and
// a health proof from the broker, and the state files it keeps between passes. Whatever passes
// the checks must name only files below their release paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "companion.h"
#include "official.h"
#include "platform/system.h"
#include "releases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro;
  namespace json = base::json;
  std::string text(reinterpret_cast<const char*>(data), size);

  wire::OfficialUpdateMetadata release;
  if (json::Unmarshal(text, release).ok()) {
    const std::string base = recovery::releaseBasePath(release.Channel);
    if (recovery::validateOfficialUpdateMetadata(release, release.Channel, platform::kOsName,
                                                 platform::kArchitecture, base)
            .ok()) {
      if (!recovery::safeReleaseFilename(release.Filename) ||
          release.DownloadURL != base + "/" + release.Filename || release.Size < 1 ||
          release.Size > recovery::kMaxReleaseSize) {
        __builtin_trap();
      }
    }
  }

  wire::RecoveryBootstrap bootstrap;
  if (json::Unmarshal(text, bootstrap).ok()) {
    wire::OfficialUpdateMetadata agent;
    agent.Platform = platform::kOsName;
    agent.Architecture = platform::kArchitecture;
    if (recovery::validateRecoveryBootstrap(bootstrap, agent).ok()) {
      const auto& p = bootstrap.Pellory;
      const std::string prefix =
          std::string(wire::kPathPellory) + agent.Platform + "-" + agent.Architecture + "/";
      if (!recovery::safeReleaseFilename(p.Filename) || p.DownloadURL != prefix + p.Filename ||
          p.SignatureURL != p.DownloadURL + ".signature.json") {
        __builtin_trap();
      }
    }
  }

  wire::HealthProof proof;
  (void)json::Unmarshal(text, proof);
  recovery::PendingOfficialAgentResult pending;
  (void)json::Unmarshal(text, pending);
  recovery::OfficialWatchdogRecovery standalone;
  (void)json::Unmarshal(text, standalone);
  (void)recovery::brokerHTTPError(static_cast<int>(size), text);
  return 0;
}
