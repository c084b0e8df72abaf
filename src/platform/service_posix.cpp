#include <unistd.h>

#include "base/strings.h"
#include "platform/devservices.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/system.h"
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

Status discard(Result<std::string> r) {
  if (!r.ok()) return r.error();
  return base::Ok();
}

class SystemdService : public Service {
 public:
  SystemdService(std::string unit, std::string unit_dir, systemd::SystemctlRunner run)
      : unit_(std::move(unit)), unit_dir_(std::move(unit_dir)), run_(std::move(run)) {}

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
    return discard(run_({"start", "--no-block", "--", unit_}));
  }

  Status Stop() override {
    ZK_ASSIGN_OR_RETURN(ServiceStatus st, QueryStatus());
    if (st.state == kServiceStopped) return Error("service not running");
    return discard(run_({"stop", "--no-block", "--", unit_}));
  }

  // Removes a unit that was installed as a file of its own in the unit directory (with the
  // drop-in that ChangeConfig wrote); units of packages live elsewhere and are not ours to delete.
  Status Delete() override {
    ZK_ASSIGN_OR_RETURN(auto props, show("FragmentPath"));
    std::string fragment = props["FragmentPath"];
    if (fragment != fs::Join(unit_dir_, unit_)) {
      return Error(base::ErrorKind::kPermission,
                   "unit file " + base::Quote(fragment) + " is not in " + unit_dir_ + "/");
    }
    ZK_RETURN_IF_ERROR(discard(run_({"disable", "--", unit_})));
    ZK_RETURN_IF_ERROR(fs::Remove(fragment));
    const std::string drop_in_dir = dropInDir();
    if (Status st = fs::Remove(fs::Join(drop_in_dir, systemd::kDropInName));
        !st.ok() && !st.error().Is(base::ErrorKind::kNotExist)) {
      return st;
    }
    (void)fs::Remove(drop_in_dir);  // kept when it holds drop-ins of others (or is absent)
    return discard(run_({"daemon-reload"}));
  }

  Status ChangeConfig(const ServiceDefinition& definition) override {
    ZK_ASSIGN_OR_RETURN(std::string text, systemd::DropInFile(definition));
    const std::string dir = dropInDir();
    ZK_RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kPublic));
    ZK_RETURN_IF_ERROR(fs::ReplaceFile(fs::Join(dir, systemd::kDropInName), text, fs::kPublic));
    ZK_RETURN_IF_ERROR(discard(run_({"daemon-reload"})));
    return discard(run_({definition.automatic_start ? "enable" : "disable", "--", unit_}));
  }

 private:
  Result<std::map<std::string, std::string>> show(const std::string& properties) {
    ZK_ASSIGN_OR_RETURN(std::string text, run_({"show", "-p", properties, "--", unit_}));
    return systemd::ParseShow(text);
  }
  std::string dropInDir() const { return fs::Join(unit_dir_, unit_ + ".d"); }

  std::string unit_;
  std::string unit_dir_;
  systemd::SystemctlRunner run_;
};

class SystemdManager : public ServiceManager {
 public:
  SystemdManager(std::string unit_dir, systemd::SystemctlRunner run, std::function<bool()> running)
      : unit_dir_(std::move(unit_dir)), run_(std::move(run)), running_(std::move(running)) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    std::string unit = systemd::UnitName(name);
    Error not_found(base::ErrorKind::kNotExist, "unit " + base::Quote(unit) + " not found");
    if (!running_() || !systemd::ValidUnitPrefix(name)) return not_found;
    ZK_ASSIGN_OR_RETURN(bool loaded, isLoaded(unit));
    if (!loaded) return not_found;
    return open(unit);
  }

  Result<std::unique_ptr<Service>> Create(const std::string& name,
                                          const ServiceDefinition& definition) override {
    std::string unit = systemd::UnitName(name);
    const std::string what = "create unit " + base::Quote(unit);
    if (!systemd::ValidUnitPrefix(name)) {
      return Error(base::ErrorKind::kInvalidInput, what + ": invalid service name");
    }
    ZK_ASSIGN_OR_RETURN(std::string text, systemd::UnitFile(definition));
    if (!running_()) return Error(what + ": systemd is not running");
    const std::string path = fs::Join(unit_dir_, unit);
    ZK_ASSIGN_OR_RETURN(bool loaded, isLoaded(unit));
    if (loaded || fs::Exists(path)) {
      return Error(base::ErrorKind::kExist, what + ": the unit already exists");
    }
    ZK_RETURN_IF_ERROR(fs::ReplaceFile(path, text, fs::kPublic));
    if (Status st = discard(run_({"daemon-reload"})); !st.ok()) {
      (void)fs::Remove(path);
      return st.error();
    }
    if (definition.automatic_start) ZK_RETURN_IF_ERROR(discard(run_({"enable", "--", unit})));
    return open(unit);
  }

 private:
  Result<bool> isLoaded(const std::string& unit) {
    ZK_ASSIGN_OR_RETURN(std::string text, run_({"show", "-p", "LoadState", "--", unit}));
    return systemd::ParseShow(text)["LoadState"] == "loaded";
  }
  std::unique_ptr<Service> open(const std::string& unit) {
    return std::make_unique<SystemdService>(unit, unit_dir_, run_);
  }

  std::string unit_dir_;
  systemd::SystemctlRunner run_;
  std::function<bool()> running_;
};

}  // namespace

namespace systemd {

std::unique_ptr<ServiceManager> NewSystemdManager(std::string unit_dir, SystemctlRunner run,
                                                  std::function<bool()> running) {
  return std::make_unique<SystemdManager>(std::move(unit_dir), std::move(run), std::move(running));
}

}  // namespace systemd

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  // The test suite's service supervisor instead of systemd.
  if (std::string socket = GetEnv("ZELKARO_DEV_SERVICES"); !socket.empty()) {
    return ConnectDevServices(socket);
  }
  return systemd::NewSystemdManager("/etc/systemd/system", systemd::Systemctl, systemd::Running);
}

}  // namespace zelkaro::platform
