// Recovery commands from the broker: the envelope's job request as the watchdog reads it, run
// through the command table (the commands that only read, or control a scripted service), and
// the log name of a log command, which must never leave the installation root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/testing/fake_service.h"
#include "recovery.h"

namespace {

const std::string& Root() {
  static const std::string root = zelkaro::platform::fs::MakeTempDir("zk-recovery-fuzz-").value();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto none = [](const std::string&) { return std::string(); };
  if (auto path = recovery::recoveryLogPath(Root(), std::string(text), none);
      path.ok() && platform::fs::Dir(*path) != Root()) {
    __builtin_trap();
  }
  wire::JobRequest request;
  if (!base::json::Unmarshal(text, request).ok()) return 0;
  const std::string& p = request.Profile;
  // Updates, restarts and break-glass scripts act on the machine; their checks before acting are
  // covered by the tests.
  if (p == "recovery.update" || p == "recovery.reboot" || p == "recovery.powershell") return 0;
  platform::testing::FakeServices services;
  services.Add("zelkaroAgent", platform::ServiceStatus{platform::kServiceRunning, 7, 0});
  updater::ServiceControl control(services.Factory(), [](std::chrono::milliseconds) {});
  recovery::RecoveryEnv env;
  env.root = Root();
  env.services = &control;
  env.getenv = none;
  wire::JobResult r = recovery::executeRecovery(base::Context::Background(), env, request);
  if (r.State.empty()) __builtin_trap();
  return 0;
}
