// Stop requests from the console or the process manager for programs that run in the
// foreground until asked to end (Linux: SIGTERM and SIGINT).
#pragma once

#include "base/result.h"

namespace zelkaro::platform {

// Keeps the stop requests from ending the process so that WaitForStopSignal receives them.
// Call it before starting any thread: threads started later inherit the setting.
base::Status BlockStopSignals();

// Blocks until a stop request arrives (after BlockStopSignals).
void WaitForStopSignal();

}  // namespace zelkaro::platform
