#include <unistd.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/systemd_posix.h"

namespace zelkaro::platform {

using base::Error;
using base::Result;
using base::Status;

namespace systemd {

bool Running() { return access("/run/systemd/system", F_OK) == 0; }

Result<std::string> Systemctl(const std::vector<std::string>& args) {
  std::string program = "/usr/bin/systemctl";
  if (access(program.c_str(), X_OK) != 0) program = "/bin/systemctl";
  std::string out, err;
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.on_stdout = [&out](std::string_view s) { out.append(s); };
  spec.on_stderr = [&err](std::string_view s) {
    if (err.size() < 4096) err.append(s.substr(0, 4096 - err.size()));
  };
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  ProcessOutcome r = RunProcess(ctx, spec);
  cancel();
  std::string what = "systemctl " + (args.empty() ? std::string() : args.front());
  if (r.error) return Error::Wrap(what, *r.error);
  if (r.killed_by_context) return Error(base::ErrorKind::kTimeout, what + ": timed out");
  if (r.exit_code != 0) {
    std::string text = what + ": exit status " + std::to_string(r.exit_code);
    std::string detail = base::TrimSpace(err);
    if (!detail.empty()) text += ": " + detail;
    return Error(text);
  }
  return out;
}

}  // namespace systemd

namespace {

const char* kUnitDirectory = "/etc/systemd/system/";

class SystemdService : public Service {
 public:
  explicit SystemdService(std::string unit) : unit_(std::move(unit)) {}

  Result<ServiceStatus> QueryStatus() override {
    ZK_ASSIGN_OR_RETURN(auto props, show("ActiveState,SubState,MainPID,ExecMainStatus"));
    return systemd::StatusFromShow(props);
  }

  Result<ServiceConfig> QueryConfig() override {
    ZK_ASSIGN_OR_RETURN(auto props, show("ExecStart,Description,FragmentPath"));
    return systemd::ConfigFromShow(props);
  }

  Status Start() override {
    ZK_ASSIGN_OR_RETURN(ServiceStatus st, QueryStatus());
    if (st.state == kServiceRunning || st.state == kServiceStartPending) {
      return Error("service already running");
    }
    return systemctl({"start", "--no-block", "--", unit_});
  }

  Status Stop() override {
    ZK_ASSIGN_OR_RETURN(ServiceStatus st, QueryStatus());
    if (st.state == kServiceStopped) return Error("service not running");
    return systemctl({"stop", "--no-block", "--", unit_});
  }

  // Removes a unit that was installed as a file of its own in /etc/systemd/system; units of
  // packages live elsewhere and are not ours to delete.
  Status Delete() override {
    ZK_ASSIGN_OR_RETURN(auto props, show("FragmentPath"));
    std::string fragment = props["FragmentPath"];
    if (fragment != kUnitDirectory + unit_) {
      return Error(base::ErrorKind::kPermission,
                   "unit file " + base::Quote(fragment) + " is not in " + kUnitDirectory);
    }
    ZK_RETURN_IF_ERROR(systemctl({"disable", "--", unit_}));
    ZK_RETURN_IF_ERROR(fs::Remove(fragment));
    return systemctl({"daemon-reload"});
  }

 private:
  Result<std::map<std::string, std::string>> show(const std::string& properties) {
    ZK_ASSIGN_OR_RETURN(std::string text,
                        systemd::Systemctl({"show", "-p", properties, "--", unit_}));
    return systemd::ParseShow(text);
  }
  static Status systemctl(const std::vector<std::string>& args) {
    auto r = systemd::Systemctl(args);
    if (!r.ok()) return r.error();
    return base::Ok();
  }

  std::string unit_;
};

class SystemdManager : public ServiceManager {
 public:
  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    std::string unit = systemd::UnitName(name);
    Error not_found(base::ErrorKind::kNotExist, "unit " + base::Quote(unit) + " not found");
    if (!systemd::Running() || !systemd::ValidUnitPrefix(name)) return not_found;
    ZK_ASSIGN_OR_RETURN(std::string text,
                        systemd::Systemctl({"show", "-p", "LoadState", "--", unit}));
    auto props = systemd::ParseShow(text);
    if (props["LoadState"] != "loaded") return not_found;
    return std::unique_ptr<Service>(new SystemdService(unit));
  }
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  return std::unique_ptr<ServiceManager>(new SystemdManager());
}

}  // namespace zelkaro::platform
