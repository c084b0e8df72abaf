// zelkaro-devservices: the test suite's service supervisor (see supervisor_posix.h).
//
//   zelkaro-devservices [-kill-after 10s] <state dir>
//       serves until SIGTERM or SIGINT
//   zelkaro-devservices <state dir> ctl [-display-name T] [-description T] [-automatic-start]
//                       <op> [<name> [<program> [<arg>...]]]
//       sends one request to the supervisor of <state dir> and prints its answer line; exit
//       status 0 when the answer is ok, 1 otherwise, 2 for a wrong command line
#include "platform/main.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/devservices.h"
#include "protocol.h"
#include "supervisor_posix.h"

namespace {

using namespace zelkaro;
using devservices::Json;

constexpr const char* kUsage =
    "usage: zelkaro-devservices [-kill-after 10s] <state dir>\n"
    "       zelkaro-devservices <state dir> ctl [-display-name T] [-description T] "
    "[-automatic-start]\n"
    "                           <op> [<name> [<program> [<arg>...]]]\n"
    "ops: list; open, query, config, start, stop, delete <name>; create, change <name> <program> "
    "[<arg>...]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int ctl(const std::string& dir, const std::vector<std::string>& args) {
  base::FlagSet flags("zelkaro-devservices ctl");
  std::string display_name, description;
  bool automatic_start = false;
  flags.String("display-name", &display_name, "", "create, change: the display name");
  flags.String("description", &description, "", "create, change: the description");
  flags.Bool("automatic-start", &automatic_start, false,
             "create, change: start the service whenever the supervisor starts");
  base::ParseFlagsOrExit(flags, args);
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) return usage();
  const std::string& op = rest[0];
  Json request = Json::object();
  request["op"] = op;
  if (op == "list") {
    if (rest.size() != 1) return usage();
  } else if (op == "open" || op == "query" || op == "config" || op == "start" || op == "stop" ||
             op == "delete") {
    if (rest.size() != 2) return usage();
    request["name"] = rest[1];
  } else if (op == "create" || op == "change") {
    if (rest.size() < 3) return usage();
    request["name"] = rest[1];
    std::error_code ec;
    std::string program = rest[2];
    if (!program.starts_with("/")) program = std::filesystem::absolute(program, ec).string();
    request["program"] = program;
    request["args"] = std::vector<std::string>(rest.begin() + 3, rest.end());
    request["display_name"] = display_name;
    request["description"] = description;
    request["automatic_start"] = automatic_start;
  } else {
    return usage();
  }
  auto answer =
      platform::DevServicesCall(devservices::ControlSocket(dir), base::json::Dump(request));
  if (!answer.ok()) {
    std::fprintf(stderr, "zelkaro-devservices: %s\n", answer.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", answer->c_str());
  auto parsed = base::json::Parse(*answer);
  if (!parsed.ok() || !parsed->is_object()) return 1;
  auto ok = parsed->find("ok");
  return ok != parsed->end() && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}

int Main(const std::vector<std::string>& argv) {
  base::FlagSet flags("zelkaro-devservices");
  std::string kill_after = "10s";
  flags.String("kill-after", &kill_after, "10s",
               "time from a stop request (SIGTERM to the process group) to SIGKILL");
  if (argv.empty()) return usage();
  base::ParseFlagsOrExit(flags, std::vector<std::string>(argv.begin() + 1, argv.end()));
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) return usage();
  if (rest.size() >= 2 && rest[1] == "ctl") {
    return ctl(rest[0], std::vector<std::string>(rest.begin() + 2, rest.end()));
  }
  if (rest.size() != 1) return usage();

  auto duration = base::ParseDuration(kill_after);
  if (!duration.ok() || duration->count() <= 0) {
    std::fprintf(stderr, "zelkaro-devservices: invalid -kill-after %s\n",
                 base::Quote(kill_after).c_str());
    return 2;
  }
  devservices::Options options;
  options.dir = rest[0];
  options.kill_after = std::chrono::ceil<std::chrono::milliseconds>(*duration);
  if (auto st = devservices::RunSupervisor(options); !st.ok()) {
    std::fprintf(stderr, "zelkaro-devservices: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

ZELKARO_MAIN(Main)
