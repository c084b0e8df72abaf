// zelkaro-fake-companion: a stand-in for the remote-access companion that the watchdog starts
// while it replaces the agent or itself. Like the real one it takes its brokers on the command
// line and its bootstrap token as one line on standard input, and checks in at the first broker
// that answers (POST /v1/releases/pellory/checkin, no client certificate: the token authenticates
// it); then it stays until it is killed. The token is never printed, logged or stored.
//
//   zelkaro-fake-companion -broker HOST:PORT[,HOST:PORT...] -non-interactive -bootstrap-stdin
//
// Environment:
//   ZELKARO_FAKE_COMPANION_CA    the CA file (PEM) that the brokers' certificates chain to
//                                (required unless the mode is exit or hang)
//   ZELKARO_FAKE_COMPANION_MODE  online (default): check in and stay;
//                                offline: read the token, never check in, stay;
//                                exit: end at once with status 3;
//                                hang: never read standard input, stay.
//
// Exit status: 1 when no broker took the check-in, 2 for a wrong command line, mode or token
// line, 3 in exit mode.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/https_client.h"
#include "platform/fs.h"
#include "platform/main.h"
#include "platform/system.h"

namespace {

using namespace zelkaro;

constexpr const char* kProgram = "zelkaro-fake-companion";
constexpr size_t kMaxTokenLine = 4096;  // bytes before the line feed
constexpr const char* kCheckinPath = "/v1/releases/pellory/checkin";

[[noreturn]] void StayUntilKilled() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int Usage(const base::FlagSet& flags, const std::string& why) {
  std::cerr << kProgram << ": " << why << "\n" << flags.Usage();
  return 2;
}

// One line of standard input without its line end, at most kMaxTokenLine bytes. false when the
// line is longer (what was read is wiped) or nothing came.
bool ReadTokenLine(std::string* token) {
  char c = 0;
  while (std::cin.get(c) && c != '\n') {
    if (token->size() == kMaxTokenLine) {
      base::Wipe(*token);
      token->clear();
      return false;
    }
    token->push_back(c);
  }
  if (!token->empty() && token->back() == '\r') token->pop_back();
  return !token->empty();
}

// The host of "host:port" or "[v6]:port" as the TLS name to check, or empty.
std::string HostOf(const std::string& address) {
  if (base::StartsWith(address, "[")) {
    auto close = address.find("]:");
    return close == std::string::npos ? std::string() : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return {};
  return address.substr(0, colon);
}

int Main(const std::vector<std::string>& argv) {
  base::FlagSet flags(kProgram);
  std::string brokers;
  bool non_interactive = false, bootstrap_stdin = false;
  flags.String("broker", &brokers, "", "comma-separated HOST:PORT list of brokers");
  flags.Bool("non-interactive", &non_interactive, false, "never ask anything");
  flags.Bool("bootstrap-stdin", &bootstrap_stdin, false,
             "read the bootstrap token from standard input");
  base::ParseFlagsOrExit(
      flags, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  if (!flags.Args().empty()) return Usage(flags, "unexpected argument " + flags.Args()[0]);
  if (!bootstrap_stdin) return Usage(flags, "-bootstrap-stdin is required");
  std::vector<std::string> addresses;
  for (const auto& part : base::Split(brokers, ',')) {
    std::string address = base::TrimSpace(part);
    if (address.empty()) continue;
    if (HostOf(address).empty()) return Usage(flags, "invalid broker " + base::Quote(address));
    addresses.push_back(address);
  }
  if (addresses.empty()) return Usage(flags, "-broker names no broker");

  const std::string mode = platform::GetEnv("ZELKARO_FAKE_COMPANION_MODE");
  if (mode == "exit") return 3;
  if (mode == "hang") StayUntilKilled();
  if (!mode.empty() && mode != "online" && mode != "offline") {
    std::cerr << kProgram << ": unknown ZELKARO_FAKE_COMPANION_MODE " << base::Quote(mode) << "\n";
    return 2;
  }

  const std::string ca_file = platform::GetEnv("ZELKARO_FAKE_COMPANION_CA");
  auto ca = ca_file.empty() ? base::Result<std::string>(base::Error("not set"))
                            : platform::fs::ReadFile(ca_file);
  if (!ca.ok()) {
    std::cerr << kProgram << ": ZELKARO_FAKE_COMPANION_CA: " << ca.error().Text() << "\n";
    return 2;
  }
  std::string token;
  if (!ReadTokenLine(&token)) {
    std::cerr << kProgram << ": standard input holds no bootstrap token line of at most 4 KiB\n";
    return 2;
  }
  if (mode == "offline") {
    base::Wipe(token);
    StayUntilKilled();
  }

  net::HttpRequest req;
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::json::Dump(base::json::Json{{"bootstrap_token", token}});
  base::Wipe(token);
  int status = 1;
  bool answered = false;
  for (const auto& address : addresses) {
    req.url = "https://" + address + kCheckinPath;
    net::TlsClientConfig tls{*ca, HostOf(address), std::nullopt};
    auto res = net::HttpsDo(base::Context::Background(), tls, req);
    if (!res.ok()) {
      std::cerr << kProgram << ": broker " << address << ": " << res.error().Text() << "\n";
      continue;
    }
    answered = true;
    auto body = base::json::Parse(res->body);
    std::string id;
    if (res->status == 200 && body.ok() && body->is_object()) id = body->value("pellory_id", "");
    if (id.empty()) {
      std::cerr << kProgram << ": check-in refused by " << address << ": HTTP " << res->status
                << " " << base::TrimSpace(res->body) << "\n";
      break;
    }
    std::cout << "companion online pellory_id=" << id << " broker=" << address << std::endl;
    status = 0;
    break;
  }
  base::Wipe(req.body);
  if (status == 0) StayUntilKilled();
  if (!answered) std::cerr << kProgram << ": no broker answered\n";
  return status;
}

}  // namespace

ZELKARO_MAIN(Main)
