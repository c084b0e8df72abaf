// zelkaro-devservices: a small service supervisor for tests and the demo, so that service mode,
// service control and updates run for real where there is no systemd. It keeps a registry of
// services in its state directory, runs each as a process group of its own with systemd's
// readiness protocol (NOTIFY_SOCKET, INVOCATION_ID) and answers the control protocol of
// platform/devservices.h on <dir>/control.sock.
//
// States follow platform::ServiceState: stopped; start pending from the start until READY=1
// arrives (a program that never sends it stays start pending until it ends); running; stop pending
// from STOPPING=1 or from the stop request until the main process ends; stopped again when it has
// ended, with its exit status (the signal number when a signal ended it, as systemd reports it)
// as win32_exit_code. A stop sends SIGTERM to the process group and SIGKILL kill_after later.
// Whatever the main process leaves in its group when it ends is killed. Services are never
// restarted by the supervisor.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace zelkaro::devservices {

struct Options {
  std::string dir;  // the state directory, created (0700) when missing
  std::chrono::milliseconds kill_after{10000};
};

// "<dir>/control.sock".
std::string ControlSocket(const std::string& dir);

// Blocks SIGTERM, SIGINT and SIGCHLD (call it before any thread starts: the program has none),
// loads <dir>/services.json, listens on the control socket, starts the services marked for
// automatic start, and serves until SIGTERM or SIGINT. Then it stops every running service
// (SIGKILL after kill_after) and returns once they have ended. Errors: the supervisor could not
// start (directory, registry file, socket, another supervisor on the socket).
base::Status RunSupervisor(const Options& options);

}  // namespace zelkaro::devservices
