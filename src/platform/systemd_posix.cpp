#include "platform/systemd_posix.h"

#include <charconv>
#include <string_view>

#include "base/strings.h"

namespace zelkaro::platform::systemd {

std::string UnitName(std::string_view service_name) {
  return std::string(service_name) + ".service";
}

bool ValidUnitPrefix(std::string_view name) {
  if (name.empty() || name.size() > 247) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '-' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::map<std::string, std::string> ParseShow(std::string_view text) {
  std::map<std::string, std::string> props;
  for (const std::string& line : base::Split(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = line.substr(eq + 1);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    props[line.substr(0, eq)] = std::move(value);
  }
  return props;
}

namespace {

uint32_t parseU32(const std::map<std::string, std::string>& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end()) return 0;
  const std::string& s = it->second;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return static_cast<uint32_t>(v);  // a negative status keeps its bits, as Windows codes do
}

}  // namespace

ServiceStatus StatusFromShow(const std::map<std::string, std::string>& props) {
  ServiceStatus st;
  auto it = props.find("ActiveState");
  std::string active = it == props.end() ? "" : it->second;
  if (active == "inactive" || active == "failed") {
    st.state = kServiceStopped;
  } else if (active == "activating") {
    st.state = kServiceStartPending;
  } else if (active == "deactivating") {
    st.state = kServiceStopPending;
  } else if (active == "active" || active == "reloading" || active == "refreshing") {
    st.state = kServiceRunning;
  }
  st.process_id = parseU32(props, "MainPID");
  st.win32_exit_code = parseU32(props, "ExecMainStatus");
  return st;
}

ServiceConfig ConfigFromShow(const std::map<std::string, std::string>& props) {
  ServiceConfig cfg;
  if (auto it = props.find("Description"); it != props.end()) cfg.display_name = it->second;
  auto it = props.find("ExecStart");
  if (it == props.end()) return cfg;
  const std::string& exec = it->second;
  // "{ path=/usr/bin/x ; argv[]=/usr/bin/x -a ; ignore_errors=no ; ... }"
  auto field = [&exec](std::string_view key) -> std::string {
    size_t at = exec.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = exec.find(" ;", at);
    if (end == std::string::npos) end = exec.find(" }", at);
    return base::TrimSpace(
        exec.substr(at, end == std::string::npos ? std::string::npos : end - at));
  };
  cfg.binary_path = field("argv[]=");
  if (cfg.binary_path.empty()) cfg.binary_path = field("path=");
  return cfg;
}

namespace {

base::Error invalid(std::string_view field, std::string_view why) {
  return base::Error(base::ErrorKind::kInvalidInput,
                     "service definition: the " + std::string(field) + " " + std::string(why));
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A Description= value: specifiers ('%') are expanded there, and a final backslash would join
// the next line.
base::Result<std::string> descriptionValue(std::string_view name) {
  if (hasControl(name)) return invalid("display name", "holds a control character");
  if (!name.empty() && name.back() == '\\') return invalid("display name", "ends with a backslash");
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

base::Result<std::string> ExecStartLine(const std::string& program,
                                        const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') {
    return invalid("program", "is not an absolute path: " + base::Quote(program));
  }
  std::string line;
  auto word = [&line](std::string_view w, std::string_view field) -> base::Status {
    if (hasControl(w)) return invalid(field, "holds a control character");
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : w) {
      switch (c) {
        case '\\':
        case '"':
          line += '\\';
          line += c;
          break;
        case '%':
        case '$':
          line += c;
          line += c;
          break;
        default:
          line += c;
      }
    }
    line += '"';
    return base::Ok();
  };
  ZK_RETURN_IF_ERROR(word(program, "program"));
  for (const std::string& a : args) ZK_RETURN_IF_ERROR(word(a, "argument"));
  return line;
}

base::Result<std::string> UnitFile(const ServiceDefinition& d) {
  if (hasControl(d.description)) return invalid("description", "holds a control character");
  ZK_ASSIGN_OR_RETURN(std::string description, descriptionValue(d.display_name));
  ZK_ASSIGN_OR_RETURN(std::string exec, ExecStartLine(d.program, d.args));
  return "[Unit]\nDescription=" + description + "\n\n[Service]\nType=simple\nExecStart=" + exec +
         "\nRestart=always\nRestartSec=5\nKillMode=control-group\n\n[Install]\nWantedBy=multi-user."
         "target\n";
}

base::Result<std::string> DropInFile(const ServiceDefinition& d) {
  if (hasControl(d.description)) return invalid("description", "holds a control character");
  ZK_ASSIGN_OR_RETURN(std::string description, descriptionValue(d.display_name));
  ZK_ASSIGN_OR_RETURN(std::string exec, ExecStartLine(d.program, d.args));
  return "[Unit]\nDescription=" + description + "\n\n[Service]\nExecStart=\nExecStart=" + exec +
         "\n";
}

}  // namespace zelkaro::platform::systemd
