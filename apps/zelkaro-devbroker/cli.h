// The command line of zelkaro-devbroker: "init" and "serve", and the commands that talk to a
// running broker through its admin API (the address from serve.json, the admin token, and the
// broker's CA for the server certificate).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zelkaro::devbroker {

// The usage text printed for "help" and after a command-line error.
std::string Usage();

// Runs one command line (without the program name) and returns the exit status: 0 on success,
// 1 when the command failed (or a job produced no result), 2 for an unknown command or bad
// arguments. "serve" runs until wait_for_stop returns.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::function<void()>& wait_for_stop);

}  // namespace zelkaro::devbroker
