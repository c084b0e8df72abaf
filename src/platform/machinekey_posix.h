// Linux: where the machine key that protects secret files lives (the environment variable
// ZELKARO_MACHINE_KEY_FILE, else the build's default).
#pragma once

#include <string>

namespace zelkaro::platform {

std::string MachineKeyPath();

}  // namespace zelkaro::platform
